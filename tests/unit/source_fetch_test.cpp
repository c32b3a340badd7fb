// The report fetch of a source with a scripted device installed in place of a card.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/QV_Utils.h"
#include "sources/MultiSource.h"
#include "unit/source_test_support.h"

namespace {

using Installed = TInstalledDevice;
// Each test below gets its source and scripted device through this one call, so the device kind
// alone chooses the case.
Installed Install(TQV_DeviceType kind) { return InstallTestDevice(kind); }

// The result goes out through r and the text is the return value, so a test can check both; the
// milliseconds GetReport fills in are dropped.
std::string Fetch(TSourceItem* s, TQV_Result& r) {
    std::string line;
    int64_t ms = 0;
    r = s->GetReport(line, ms);
    return line;
}

TEST(SourceFetch, ReaderResultsGiveTheirLinesAndCloseOnFatalOnes) {
    struct Case {
        TQV_DeviceType kind;
        TQV_Result code;
        const char* line;
        bool staysOpen;
    };
    // staysOpen tells whether the source still holds its device after the fetch. Only the two USB
    // rows on QV_DeviceNotConnected and the network rows on QV_Err_Reconnected and
    // QV_Err_RequestTimeout keep it. The hardware fault row gives the device's text followed by
    // "Connection closed".
    const Case cases[] = {
        {QV_Remote, QV_Err_ServerDown, "No connection to server. Please check if server is running", false},
        {QV_Remote, QV_WriteError, "No connection to device. Port closed", false},
        {QV_Remote, QV_HardwareFault, "card says no Connection closed", false},
        {QV_CDC, QV_DeviceNotConnected, "No connection to USB device. Please check connector", true},
        {QV_HID, QV_DeviceNotConnected, "No connection to USB device. Please check connector", true},
        {QV_Remote, QV_DeviceNotConnected, "No connection to device. Port closed", false},
        {QV_Remote, QV_Err_Disconnected, "No connection to device. Port closed", false},
        {QV_Remote, QV_Err_Reconnected, "card says no", true},
        {QV_Remote, QV_Err_RequestTimeout, "card says no", true},
    };
    for (const Case& c : cases) {
        // All rows share one loop, so the trace names the failing row by its result and device
        // kind.
        SCOPED_TRACE(ResultToStr(c.code) + " on " + DeviceTypeToStr(c.kind));
        // Each row gets a fresh install, because a row with a fatal result leaves its source
        // without a device.
        Installed in = Install(c.kind);
        in.device->SetLastError(c.code, "card says no");
        TQV_Result r;
        EXPECT_EQ(Fetch(in.source, r), c.line);
        EXPECT_EQ(r, c.code);
        EXPECT_EQ(in.source->HasDevice(), c.staysOpen);
        // Only the rows whose source lost its device are fetched a second time.
        if (!c.staysOpen) {
            // A closed connection answers every later fetch with an empty success.
            EXPECT_EQ(Fetch(in.source, r), "");
            EXPECT_EQ(r, QV_No_Err);
        }
        // Each row closes its own source before the next row installs one.
        CloseSource(in.source);
    }
}

TEST(SourceFetch, ARepeatedErrorTextIsReportedOnce) {
    Installed in = Install(QV_Remote);
    TQV_Result r;
    in.device->SetLastError(QV_Err_RequestTimeout, "slow card");
    EXPECT_EQ(Fetch(in.source, r), "slow card");
    EXPECT_EQ(r, QV_Err_RequestTimeout);
    // The same result with the same text a second time gives an empty line and QV_No_Err. Only the
    // changed text, "slower card", is reported again.
    in.device->SetLastError(QV_Err_RequestTimeout, "slow card");
    EXPECT_EQ(Fetch(in.source, r), "");
    EXPECT_EQ(r, QV_No_Err);
    in.device->SetLastError(QV_Err_RequestTimeout, "slower card");
    EXPECT_EQ(Fetch(in.source, r), "slower card");
    CloseSource(in.source);
}

TEST(SourceFetch, WithoutDeviceAndWithToolsData) {
    // A source with no device: the report fetch is an empty success, but the tools-data fetch
    // answers QV_DeviceNotConnected with "No connection".
    TSourceItem* s = NewSource();
    TQV_Result r;
    EXPECT_EQ(Fetch(s, r), "");
    EXPECT_EQ(r, QV_No_Err);
    std::string text;
    EXPECT_EQ(s->GetToolsData(text), QV_DeviceNotConnected);
    EXPECT_EQ(text, "No connection");

    Installed in = Install(QV_CDC);
    // The three raw bytes come back as uppercase hex, two digits each: 01, AB and FF give
    // "01ABFF". The next fetch finds nothing left and gives an empty text with QV_No_Err.
    ASSERT_TRUE(in.device->FeedTools(std::string("\x01\xAB\xFF", 3)));
    EXPECT_EQ(in.source->GetToolsData(text), QV_No_Err);
    EXPECT_EQ(text, "01ABFF");
    EXPECT_EQ(in.source->GetToolsData(text), QV_No_Err);
    EXPECT_EQ(text, "");
    CloseSource(in.source);
}

TEST(SourceFetch, KeptReportsComeBeforeTheReader) {
    Installed in = Install(QV_CDC);
    // The same six bytes are framed twice, so the report fed after the clear can be told apart
    // from the kept one by its place in the order.
    const std::string report("\x70\x15\x00\x00\x00\x0C", 6);
    ASSERT_TRUE(in.device->Feed(FrameUsbReport(report)));
    // The ring is cleared with the frame in it, then a new frame arrives.
    in.device->ReceiveBuffer()->Clear();
    ASSERT_TRUE(in.device->Feed(FrameUsbReport(report)));
    std::string raw;
    // The first call answers QV_Err_ReceiveBufferCleared with a two-byte raw report of its own.
    // The frame fed after the clear only comes on the next call.
    EXPECT_EQ(in.source->ProcessString(raw), QV_Err_ReceiveBufferCleared);
    EXPECT_EQ(raw, std::string("\x70\x22", 2));
    EXPECT_EQ(in.source->ProcessString(raw), QV_No_Err);
    EXPECT_EQ(raw, report);
    CloseSource(in.source);
}

TEST(SourceFetch, AnOverflowGivesTheSyntheticReport) {
    Installed in = Install(QV_CDC);
    in.device->SetLastError(QV_Err_ReceiveBufferOverflow, "overflow");
    std::string raw;
    // An overflow gives a result and a two-byte report of its own, without any data from the
    // device.
    EXPECT_EQ(in.source->ProcessString(raw), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(raw, std::string("\x7F\x23", 2));
    CloseSource(in.source);
}

TEST(SourceCommands, RefusalsAndTheCommandLimit) {
    TSourceItem* s = NewSource();
    // Without a connection the command string is rewritten into the refusal text, with its bytes
    // in hex: the single byte 0x81 ends the text as "81".
    std::string cmd("\x81", 1);
    EXPECT_EQ(s->SendCommand(cmd), QV_CmdIgnored);
    EXPECT_EQ(cmd, "No connection, Command ignored: 81");

    Installed in = Install(QV_BinFile);  // a replay device takes no direct writes: commands queue
    in.device->FWriteDirect = false;
    // A limit of 2 still lets three commands into the queue. The pending count reaches 3 and only
    // the fourth is refused with the FiFo text.
    in.source->FCommandLimit = 2;
    for (int i = 0; i < 3; ++i) {
        cmd = std::string("\x81", 1);
        EXPECT_EQ(in.source->SendCommand(cmd), QV_No_Err) << i;
    }
    EXPECT_EQ(in.source->GetPendingCmdsCount(), 3);
    cmd = std::string("\x81", 1);
    EXPECT_EQ(in.source->SendCommand(cmd), QV_CmdIgnored);
    EXPECT_EQ(cmd, "Command FiFo full, Command ignored: 81");

    cmd = std::string("\x03\x05", 2);
    // With the limit at 0, the two bytes 03 05 are refused as an invalid command and echoed as
    // "0305".
    in.source->FCommandLimit = 0;
    EXPECT_EQ(in.source->SendCommand(cmd), QV_CmdIgnored);
    EXPECT_EQ(cmd, "Ignore invalid command: 0305");
    CloseSource(in.source);
}

TEST(SourceCommands, LoginBytesNeverShowInTexts) {
    Installed in = Install(QV_Remote);
    {
        // As the export: a login to a network card lets go of the lock while the card answers.
        TSourceAccess access(*in.source);
        in.device->failWrite = true;
        std::string error;
        // A failed write makes the login fail, with the device's write-error text in error. The
        // retry sends exactly one 10-byte frame starting with the bytes 85 12.
        EXPECT_NE(in.source->RemoteLogin(123456, error), QV_No_Err);
        EXPECT_EQ(error, "test write failed");
        in.device->failWrite = false;
        EXPECT_EQ(in.source->RemoteLogin(123456, error), QV_No_Err);
        const auto written = in.device->Written();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].size(), 10u);
        EXPECT_EQ(written[0].substr(0, 2), std::string("\x85\x12", 2));
        in.source->CloseConnection();
    }

    // Refused for want of a connection: the text masks the login bytes.
    TSourceItem* s = NewSource();
    // A ten-byte login command: the two leading bytes may appear in the refusal text, but the
    // eight after them must not.
    std::string cmd("\x85\x12\x01\x02\x03\x04\x05\x06\x07\x08", 10);
    EXPECT_EQ(s->SendCommand(cmd), QV_CmdIgnored);
    EXPECT_EQ(cmd.find("0102030405060708"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.rfind("No connection, Command ignored: 8512", 0), 0u) << cmd;
}

}  // namespace

namespace {

TEST(SourceTooManyUsers, AKeptReportAndAClearedBufferBothArriveInOrder) {
    Installed in = Install(QV_CDC);
    const std::string first("\x70\x15\x00\x00\x00\x01", 6);
    ASSERT_TRUE(in.device->Feed(FrameUsbReport(first)));
    in.device->ReceiveBuffer()->Clear();
    const std::string second("\x70\x15\x00\x00\x00\x02", 6);
    ASSERT_TRUE(in.device->Feed(FrameUsbReport(second)));
    // The check answers QV_No_Err, yet both reports stay for ProcessString in order: the two-byte
    // cleared report, then the second frame. Unlike the plain fetch test, the cleared report here
    // comes with QV_No_Err.
    EXPECT_EQ(in.source->CheckTooManyUsers(), QV_No_Err);
    std::string raw;
    EXPECT_EQ(in.source->ProcessString(raw), QV_No_Err);
    EXPECT_EQ(raw, std::string("\x70\x22", 2));
    EXPECT_EQ(in.source->ProcessString(raw), QV_No_Err);
    EXPECT_EQ(raw, second);
    CloseSource(in.source);
}

TEST(SourceTooManyUsers, TheCardsRefusalBecomesTheOpenError) {
    Installed in = Install(QV_CDC);
    // The card's refusal is a framed report of the bytes 7F FA followed by text. The error text
    // shows those two bytes in hex before the card's words.
    ASSERT_TRUE(in.device->Feed(FrameUsbReport(std::string("\x7F\xFA", 2) + "Too many users")));
    EXPECT_EQ(in.source->CheckTooManyUsers(), QV_TooManyUser);
    EXPECT_EQ(in.source->ErrorText(), "7FFA: Too many users");
    // Once a user id is set, the error text names that id in place of the card's words, whatever
    // their case.
    in.device->SetUserID(2);
    ASSERT_TRUE(in.device->Feed(FrameUsbReport(std::string("\x7F\xFA", 2) + "too many users")));
    EXPECT_EQ(in.source->CheckTooManyUsers(), QV_TooManyUser);
    EXPECT_EQ(in.source->ErrorText(), "7FFA: UserID 2 already in use");
    CloseSource(in.source);
}

}  // namespace

namespace {

TEST(SourceFetch, ReportsKeptBackDieWithTheirConnection) {
    Installed in = Install(QV_CDC);
    ASSERT_TRUE(in.device->Feed(FrameUsbReport(std::string("\x70\x15\x00\x00\x00\x01", 6))));
    in.device->ReceiveBuffer()->Clear();
    ASSERT_TRUE(in.device->Feed(FrameUsbReport(std::string("\x70\x15\x00\x00\x00\x02", 6))));
    std::string raw;
    ASSERT_EQ(in.source->ProcessString(raw), QV_Err_ReceiveBufferCleared);  // one report now kept back
    // The source is closed while one report is still kept back.
    CloseSource(in.source);

    // A new device on the same logger and source ids is installed in the closed source. Its first
    // ProcessString gives nothing, so the kept report did not outlive its connection.
    auto dev = std::make_unique<TTestDevice>(in.source->LoggerID(), QV_CDC, in.source->ID());
    std::string error;
    ASSERT_TRUE(dev->OpenPort(error));
    in.source->SetActualDevice(std::move(dev), true);
    EXPECT_EQ(in.source->ProcessString(raw), QV_No_Err);
    EXPECT_EQ(raw, "");
    CloseSource(in.source);
}

// A device whose own recovery could not make its link again (a network card whose reopen failed)
// closes the connection at the next fetch: 7 with the device's text, as a fatal result does, and
// the fetches after it find the source closed.
TEST(SourceFetch, ALinkTheDeviceLostClosesTheConnection) {
    Installed in = Install(QV_Remote);
    in.device->SetLastError(QV_Err_RequestTimeout, "CONNECT-Request timed out");
    in.device->ClosePort();
    // The timeout text is set as the last error before the link is marked lost. The fetch still
    // answers with the lost-link text and QV_Err_Disconnected, not the timeout.
    in.device->MarkLinkLost("Network device lost, connection closed!");
    TQV_Result r;
    EXPECT_EQ(Fetch(in.source, r), "Network device lost, connection closed!");
    EXPECT_EQ(r, QV_Err_Disconnected);
    EXPECT_EQ(ResultToExportCode(r), 7);
    EXPECT_FALSE(in.source->HasDevice());
    EXPECT_EQ(Fetch(in.source, r), "");
    EXPECT_EQ(r, QV_No_Err);
    CloseSource(in.source);
}

// A production that took its device out (a fatal result) and then threw: the fetch makes the
// device's close before it returns, rather than leaving it open until the next fetch or close.
TEST(SourceFetch, ADeviceTakenOutBeforeAnExceptionIsClosedByThatFetch) {
    // Sets the shared flag in its destructor, so the test can see when the device it handed over
    // is destroyed.
    class Watched final : public TTestDevice {
    public:
        Watched(int32_t log, int32_t source, std::atomic<bool>& gone) : TTestDevice(log, QV_CDC, source), gone_(gone) {}
        ~Watched() override { gone_ = true; }

    private:
        std::atomic<bool>& gone_;
    };
    testoutput::ExpectExceptionLog();  // the exception is logged as every exception of a fetch
    TSourceItem* s = NewSource();
    std::atomic<bool> gone{false};
    {
        // Access is held only while the device and the hook are put in; it is released before the
        // fetch.
        auto dev = std::make_unique<Watched>(s->LoggerID(), s->ID(), gone);
        std::string error;
        ASSERT_TRUE(dev->OpenPort(error));
        TSourceAccess access(*s);
        s->SetActualDevice(std::move(dev), true);
        // Stands in for the report production: it takes the device out of the source and then
        // throws, so the device is out but not yet destroyed when the exception leaves.
        s->SetReportHookForTest([s](std::string&, int64_t&) -> TQV_Result {
            SourceHeld(s);
            s->DetachDevice();
            throw std::runtime_error("after the device was taken out");
        });
    }
    std::string line;
    // The fetch catches the exception and returns 0; gone must already be true by then.
    EXPECT_EQ(FetchLine(s, line), 0);
    EXPECT_TRUE(gone.load()) << "the device stayed open after the fetch";
    TSourceAccess access(*s);
    // The hook captures s, so it is cleared under access before the test ends.
    s->SetReportHookForTest(nullptr);
    EXPECT_FALSE(s->HasDevice());
}

}  // namespace
