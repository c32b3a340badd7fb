// The report an archive writes to name the decoder of the reports that follow it: its bytes, its
// reading, and the status line a reader that does not know it shows for it.
#include <gtest/gtest.h>

#include "core/QV_ArchiveDecoder.h"
#include "processing_test_support.h"

namespace {

TEST(ArchiveDecoderReport, BytesReadingAndTheLineOfAReaderThatDoesNotKnowIt) {
    const struct {
        TArchiveDecoder decoder;
        std::string report;
        const char* oldLine;  // decoded as every report of an archive was before
    } cases[] = {
        {TArchiveDecoder::FirstGeneration, std::string("\x7F\x60", 2) + "1 first generation",
         "7F60: 1 first generation"},
        {TArchiveDecoder::SecondGeneration, std::string("\x7F\x60", 2) + "2 second generation",
         "7F60: 2 second generation"},
        {TArchiveDecoder::SimulatedCard, std::string("\x7F\x60", 2) + "3 simulated card", "7F60: 3 simulated card"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oldLine);
        EXPECT_EQ(ArchiveDecoderReport(c.decoder), c.report);
        EXPECT_EQ(ArchiveDecoderItem(c.decoder), std::string(1, static_cast<char>(c.report.size())) + c.report);
        TArchiveDecoder read = TArchiveDecoder::None;
        EXPECT_TRUE(ParseArchiveDecoderReport(c.report, read));
        EXPECT_EQ(read, c.decoder);
        proctest::Rig rig;
        EXPECT_EQ(rig.Bin(c.report), c.oldLine);
    }
    EXPECT_EQ(ArchiveDecoderReport(TArchiveDecoder::None), "");
    TArchiveDecoder read = TArchiveDecoder::FirstGeneration;
    EXPECT_TRUE(ParseArchiveDecoderReport(std::string("\x7F\x60", 2) + "9 a later one", read));
    EXPECT_EQ(read, TArchiveDecoder::None) << "named, but not one this library knows";
    for (const std::string& other : {std::string("\x7F\x61", 2) + "1 x", std::string("\xFF\x60", 2) + "1 x",
                                     std::string("\x7F\x60", 2)})
        EXPECT_FALSE(ParseArchiveDecoderReport(other, read)) << other;
}

}  // namespace
