// Log lines of the escaped-frame reader: the dumps of what was unescaped before a format error,
// with the raw checksum byte, and the raw frame (with its separator) in the report log and in the
// line of a dropped repeated version answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/QV_Report.h"
#include "report_test_support.h"

using namespace reptest;

namespace {

struct TLogCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;  // texts the log must hold
};

TEST(EscapedFrameLog, FormatErrorsDumpTheBytesUnescapedSoFar) {
    std::string badSum = EscapedFrame(B({0x70, 0x20, 0x00, 0x01}), -1);  // C = $69
    badSum.back() = static_cast<char>(0x6A);
    const TLogCase cases[] = {
        {"checksum",
         badSum + B({0xBF}),
         {".USBGetReport.CHK error: Len=6 ChkFound=01 ChkClaimed=6A",
          ".USBGetReport.bisher verarbeitet(CheckSum): 0006702000016A"}},
        // The checksum byte came escaped ($BC $C1 = $BD): the claimed byte is shown as received.
        {"escaped checksum",
         B({0x01, 0x06, 0x70, 0x20, 0x00, 0x00, 0xBC, 0xC1, 0xBF}),
         {".USBGetReport.CHK error: Len=6 ChkFound=53 ChkClaimed=C1",
          ".USBGetReport.bisher verarbeitet(CheckSum): 010670200000C1"}},
        {"illegal $BE",
         B({0x00, 0x06, 0x70, 0xBE, 0x01, 0x02, 0x03, 0xBD}),
         {".USBGetReport.unerlaubtes $BE empfangen ! ####", ".USBGetReport.bisher verarbeitet($BE): 000670"}},
        {"separator inside",
         B({0x00, 0x08, 0x70, 0xBC, 0xC1, 0x16, 0xBF, 0x01, 0x02}),
         {".USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############",
          ".USBGetReport.bisher verarbeitet($BF/$BD): 000870BD16"}},
        {"escape at the end",
         B({0x00, 0x04, 0x70, 0x20, 0xBC, 0xC3, 0xBF}),
         {".USBGetReport.CHK error: Len=4 escape at frame end"}},
    };
    for (const TLogCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        THookDevice dev(log.Id(), QV_CDC);
        TQV_ReportDevice r(&dev);
        r.FIgnoreNextFormatError = false;
        dev.Feed(c.bytes);
        std::string data;
        EXPECT_EQ(r.GetReport(data), QV_Err_BadFormat);
        const std::string text = log.Text();
        for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(EscapedFrameLog, ReportLogShowsTheRawFrameWithItsSeparator) {
    LogCapture log;
    THookDevice dev(log.Id(), QV_CDC);
    TQV_ReportDevice r(&dev);
    r.FReportLog = true;
    const std::string withEscape = B({0x70, 0x20, 0xBD, 0x01});
    dev.Feed(EscapedFrame(withEscape, 0xBD) + EscapedFrame(withEscape, -1));
    std::string data;
    ASSERT_EQ(r.GetReport(data), QV_No_Err);
    ASSERT_EQ(data, withEscape);
    ASSERT_EQ(r.GetReport(data), QV_No_Err);  // its separator has not come yet
    ASSERT_EQ(data, withEscape);
    // The log lines that end in a frame dump.
    std::vector<std::string> dumps;
    const std::string text = log.Text();
    const std::string blanks = "]" + std::string(15, ' ');
    for (size_t at = text.find(blanks); at != std::string::npos; at = text.find(blanks, at + 1)) {
        const size_t from = at + blanks.size();
        dumps.push_back(text.substr(from, text.find_first_of("\r\n", from) - from));
    }
    EXPECT_EQ(dumps, (std::vector<std::string>{"01067020BCC101ACBD", "01067020BCC101AC"})) << text;
}

TEST(EscapedFrameLog, ARepeatedVersionAnswerIsLoggedAsReceived) {
    LogCapture log;
    THookDevice dev(log.Id(), QV_CDC);
    TQV_ReportDevice r(&dev);
    const std::string version = B({0x70, 0x01}) + "VERSION ZRA: 23 CF 2020-01-01";
    const std::string frame = EscapedFrame(version);
    dev.Feed(frame + frame);
    std::string data;
    ASSERT_EQ(r.GetReport(data), QV_No_Err);
    ASSERT_EQ(data, version);
    ASSERT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_TRUE(data.empty());
    std::string hex;
    for (char c : frame) {
        hex += "0123456789ABCDEF"[static_cast<uint8_t>(c) >> 4];
        hex += "0123456789ABCDEF"[static_cast<uint8_t>(c) & 0x0F];
    }
    EXPECT_NE(log.Text().find(".USBGetReport Ignore multiple version string: " + hex), std::string::npos) << log.Text();
}

}  // namespace
