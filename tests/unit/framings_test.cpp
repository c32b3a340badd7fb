// First-generation framings: escaped frames, serial frames with acknowledgement and command
// echo, binary and text replay files, and the device time kept from time-stamp reports.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_FileDevices.h"
#include "platform/Clock.h"
#include "report_test_support.h"

using namespace reptest;

namespace {

// A 0x7016 time-stamp report holding the count 5 in its last four bytes; read as a frame it sets
// FDeviceMs to 500, so this count is taken in 100 ms steps.
const std::string kTs5 = B({0x70, 0x16, 0x00, 0x00, 0x00, 0x05});

// ---- escaped frames ----

TEST(EscapedFrames, TimeStampFrameFromTheCardsExample) {
    // A CDC device, the kind every escaped-frame test here uses; the first argument is the log ID,
    // 0 where no log is captured and LogCapture's ID where one is.
    THookDevice dev(0, QV_CDC);
    // The report device reads through dev, which the test fills with Feed as if the card had sent
    // those bytes.
    TQV_ReportDevice r(&dev);
    // E = 0, L = 8, payload, checksum: 8 + 70 + 16 + 5 = 0x93, so C = 0x6D.
    ASSERT_EQ(EscapedFrame(kTs5), B({0x00, 0x08, 0x70, 0x16, 0x00, 0x00, 0x00, 0x05, 0x6D, 0xBF}));
    dev.Feed(EscapedFrame(kTs5));
    std::string data;
    // GetReport hands back the bare payload: E, L, checksum and the $BF separator are all taken
    // off, and the ring is left empty.
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
    EXPECT_EQ(dev.GetBufferAmount(), 0);
    // Reading the frame also runs the time-stamp check, so the device time follows the report: 5 ×
    // 100 ms = 500.
    EXPECT_EQ(r.FDeviceMs, 500);
    // The separator came with the frame, so no separator is owed to the next call.
    EXPECT_FALSE(r.FIgnoreNextBF);
}

// A frame whose separator has not arrived is still returned; FIgnoreNextBF then lets a later call
// take a leading separator, here $BD, before reading its own frame.
TEST(EscapedFrames, LateSeparatorIsTakenByTheNextCall) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    // kNoEnd leaves the separator off the frame.
    dev.Feed(EscapedFrame(kTs5, kNoEnd));
    std::string data;
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
    EXPECT_TRUE(r.FIgnoreNextBF);
    EXPECT_EQ(r.GetReport(data), QV_No_Err);  // nothing there yet
    EXPECT_TRUE(data.empty());
    // The owed separator stays owed across a call that found nothing.
    EXPECT_TRUE(r.FIgnoreNextBF);

    const std::string next = B({0x70, 0x20, 0x01, 0x02});
    // The late separator is $BD rather than $BF; it is taken as the owed one, and the frame after
    // it is read whole.
    dev.Feed(B({0xBD}) + EscapedFrame(next));
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, next);
    EXPECT_FALSE(r.FIgnoreNextBF);
    EXPECT_EQ(dev.GetBufferAmount(), 0);
}

// A frame fed in two parts is not consumed until it is whole: a cut after the first byte, inside
// the payload, or just before the end leaves every byte in the ring and returns empty data.
TEST(EscapedFrames, SplitFrameIsLeftUntilWhole) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    // The payload holds $BD and $BC, so the frame carries escapes and a cut can fall between an
    // escape and the byte it stands for.
    const std::string frame = EscapedFrame(B({0x70, 0x20, 0xBD, 0xBC, 0x11}));
    std::string data;
    for (size_t cut : {size_t(1), size_t(4), frame.size() - 2}) {
        SCOPED_TRACE(cut);
        dev.Feed(frame.substr(0, cut));
        EXPECT_EQ(r.GetReport(data), QV_No_Err);
        EXPECT_TRUE(data.empty());
        // The reader removed nothing: the ring still holds exactly the bytes fed so far.
        EXPECT_EQ(dev.GetBufferAmount(), static_cast<int32_t>(cut));
        dev.Feed(frame.substr(cut));
        EXPECT_EQ(r.GetReport(data), QV_No_Err);
        EXPECT_EQ(data, B({0x70, 0x20, 0xBD, 0xBC, 0x11}));
        EXPECT_EQ(dev.GetBufferAmount(), 0);
    }
}

TEST(EscapedFrames, EscapesAndLostDataBit) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    std::string data;
    // $BD in the payload comes as $BC $C1 with E = 1.
    const std::string withBD = B({0x70, 0x21, 0xBD, 0x00, 0xBF});
    // The payload has two bytes to escape, $BD and $BF, so the frame's first byte E is 2; kTs5,
    // which has none, has E = 0.
    ASSERT_EQ(EscapedFrame(withBD)[0], 2);
    dev.Feed(EscapedFrame(withBD));
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, withBD);

    // First payload byte $F0 (lost-data bit): a checksum off only in bit 7 is accepted.
    std::string lost = EscapedFrame(B({0xF0, 0x01, 0x02}));
    // With no escapes the frame is E, L, three payload bytes, then the checksum at index 5; here
    // only bit 7 of that checksum is flipped.
    lost[5] = static_cast<char>(static_cast<uint8_t>(lost[5]) ^ 0x80);
    dev.Feed(lost);
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, B({0xF0, 0x01, 0x02}));

    // The library's own synthetic reports read back like the card's.
    dev.Feed(MakeChannelSelectionReport(0xBC0000) + MakeUsbFramesLostReport());
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, B({0x70, 0x21, 0xBC, 0x00, 0x00}));
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, B({0x7F, 0x21}) + "Read error on USB. USB frames lost");
    EXPECT_EQ(dev.GetBufferAmount(), 0);
}

// Frames are unescaped several bytes at a time between escapes: an escaped byte, or a byte
// changed on the way, counts wherever it sits in a frame of any length.
TEST(EscapedFrames, EscapesAndDamageAnywhereInFramesOfEveryLength) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    // Passing over the first format error after opening is switched off, so the checksum error of
    // each damaged frame below is returned rather than swallowed.
    r.FIgnoreNextFormatError = false;
    std::string data;
    for (size_t length = 2; length <= 40; ++length) {  // L of 0 to 3 would stand for 256 to 259
        std::string payload(length, '\0');
        for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(0x11 + 7 * i);  // none in $BC..$BF
        for (size_t at = 0; at < length; ++at) {
            SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(at));
            std::string escaped = payload;
            // The escaped byte cycles through $BC, $BD, $BE and $BF as the position moves, so each
            // of the four lands at every fourth position.
            escaped[at] = static_cast<char>(0xBC + at % 4);
            std::string twice = escaped;  // two escapes side by side where there is room
            // The neighbour gets the mirror value, giving the side-by-side pairs $BC $BF, $BD $BE,
            // $BE $BD and $BF $BC.
            if (at + 1 < length) twice[at + 1] = static_cast<char>(0xBF - at % 4);
            for (const std::string& p : {escaped, twice}) {
                dev.Feed(EscapedFrame(p));
                ASSERT_EQ(r.GetReport(data), QV_No_Err);
                EXPECT_EQ(data, p);
            }
            // One payload byte changed by one (never into $BC..$BF): the checksum catches it, and
            // the next frame is read whole.
            std::string damaged = EscapedFrame(payload);
            // The payload has no escapes, so its byte at position at sits at index 2 + at, after E
            // and L; no payload value is $BB, so adding one never yields $BC..$BF.
            damaged[2 + at] = static_cast<char>(damaged[2 + at] + 1);
            // A good copy follows at once, and the call after the error must read it whole.
            dev.Feed(damaged + EscapedFrame(payload));
            ASSERT_EQ(r.GetReport(data), QV_Err_BadFormat);
            EXPECT_EQ(data, "GetReport: CheckSum error");
            ASSERT_EQ(r.GetReport(data), QV_No_Err);
            EXPECT_EQ(data, payload);
            EXPECT_EQ(dev.GetBufferAmount(), 0);
        }
    }
}

// With FIgnoreNextFormatError left as the device starts, the first format error gives no error and
// empty data and clears the flag; the same cut frame later is reported, and the good frame after
// each cut one is still read.
TEST(EscapedFrames, CutFrameIsPassedOverOnceAfterOpeningThenReported) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    const std::string good = B({0x70, 0x20, 0x00, 0x07});
    // A frame cut by a separator: E = 0, L = 8, two payload bytes, then $BF.
    const std::string cut = B({0x00, 0x08, 0x70, 0x16, 0xBF});
    dev.Feed(cut + EscapedFrame(good) + cut + EscapedFrame(good));
    std::string data;
    EXPECT_EQ(r.GetReport(data), QV_No_Err);  // the first format error after opening
    EXPECT_TRUE(data.empty());
    // Once used, the flag stays off, so the second cut frame is reported.
    EXPECT_FALSE(r.FIgnoreNextFormatError);
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, good);
    EXPECT_EQ(r.GetReport(data), QV_Err_BadFormat);
    EXPECT_EQ(data, "GetReport: unexpected end character received");
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, good);
}

// Each bad frame is reported once with its own text and sets FMissingBF; the next call skips to
// the separator, logs what it skipped, and returns the good frame that follows.
TEST(EscapedFrames, ChecksumErrorAndIllegalByteResynchroniseAtTheSeparator) {
    struct Case {
        const char* name;
        std::string bad;
        const char* text;
    };
    // Without its separator the frame's last byte is the checksum, which is raised by one before
    // $BF is put back.
    std::string badSum = EscapedFrame(B({0x70, 0x20, 0x00, 0x01}), kNoEnd);
    badSum.back() = static_cast<char>(static_cast<uint8_t>(badSum.back()) + 1);
    // The $BE case is closed by $BD and the $BC $C3 case by $BF; the latter reads as a checksum
    // error.
    const Case cases[] = {
        {"checksum", badSum + B({0xBF}), "GetReport: CheckSum error"},
        {"illegal $BE", B({0x00, 0x06, 0x70, 0xBE, 0x01, 0x02, 0x03, 0xBD}), "GetReport: received illegal $BE"},
        {"escape at end", B({0x00, 0x04, 0x70, 0x20, 0xBC, 0xC3, 0xBF}), "GetReport: CheckSum error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        THookDevice dev(log.Id(), QV_CDC);
        TQV_ReportDevice r(&dev);
        // Format errors are reported from the first one on.
        r.FIgnoreNextFormatError = false;
        const std::string good = B({0x70, 0x20, 0x00, 0x09});
        dev.Feed(c.bad + EscapedFrame(good));
        std::string data;
        EXPECT_EQ(r.GetReport(data), QV_Err_BadFormat);
        EXPECT_EQ(data, c.text);
        EXPECT_TRUE(r.FMissingBF);
        EXPECT_EQ(r.GetReport(data), QV_No_Err);
        EXPECT_EQ(data, good);
        EXPECT_FALSE(r.FMissingBF);
        EXPECT_EQ(dev.GetBufferAmount(), 0);
        // This text opens the log line written whenever bytes are skipped while resynchronising.
        EXPECT_NE(log.Text().find(".USBGetReport.missingBF überlesen ("), std::string::npos);
    }
}

// A cut frame is in the ring and an error is recorded on the device: the call returns the recorded
// error and its text instead of the format error, and the next call reads the good frame.
TEST(EscapedFrames, DeviceErrorBeatsAFormatError) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    r.FIgnoreNextFormatError = false;
    const std::string good = B({0x70, 0x20, 0x00, 0x03});
    dev.Feed(B({0x00, 0x08, 0x70, 0x16, 0xBF}) + EscapedFrame(good));
    dev.SetLastError(QV_Err_DataTransferInterrupted, "line lost");
    std::string data;
    EXPECT_EQ(r.GetReport(data), QV_Err_DataTransferInterrupted);
    EXPECT_EQ(data, "line lost");
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, good);
    // With nothing in the ring a recorded error is what the call returns.
    dev.SetLastError(QV_Err_ReceiveBufferOverflow, "overflow");
    EXPECT_EQ(r.GetReport(data), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(data, "overflow");
    // After the recorded errors, passing over a format error is switched on again, though it was
    // cleared above.
    EXPECT_TRUE(r.FIgnoreNextFormatError);
}

// A reader thread may clear the ring (and write again) at any time; the reader sees the ring
// before or after that, never half of it.
TEST(EscapedFrames, RingClearedBeforeTheReaderLooks) {
    const std::string first = EscapedFrame(B({0x70, 0x20, 0x00, 0x01}));
    const std::string other = EscapedFrame(B({0x70, 0x20, 0x00, 0x02, 0x03}));
    for (bool markTaken : {false, true}) {
        SCOPED_TRACE(markTaken ? "cleared and refilled" : "cleared");
        THookDevice dev(0, QV_CDC);
        TQV_ReportDevice r(&dev);
        dev.Feed(first);
        // Only the call with 0 acts, so the clearing happens once, before the first look.
        dev.beforeLook = [&](int n) {
            if (n != 0) return;
            // Clearing the ring leaves a mark that TakeBufferCleared returns; in the refill case
            // the hook takes the mark itself before writing the other frame.
            dev.ReceiveBuffer()->Clear();
            if (markTaken) {
                dev.TakeBufferCleared();
                dev.Feed(other);
            }
        };
        std::string data;
        EXPECT_EQ(r.GetReport(data), QV_No_Err);
        if (markTaken) {
            // The frame written after the clearing, whole.
            EXPECT_EQ(data, B({0x70, 0x20, 0x00, 0x02, 0x03}));
            EXPECT_EQ(dev.GetBufferAmount(), 0);
            continue;
        }
        EXPECT_TRUE(data.empty());  // the mark holds the reader back
        // The mark was still set after the reader held back.
        EXPECT_TRUE(dev.TakeBufferCleared());
        dev.Feed(other);
        EXPECT_EQ(dev.GetBufferAmount(), static_cast<int32_t>(other.size()));  // nothing removed
        EXPECT_EQ(r.GetReport(data), QV_No_Err);
        EXPECT_EQ(data, B({0x70, 0x20, 0x00, 0x02, 0x03}));
    }
}

// A card read blocking in place (the checks of an opening) whose bytes come in pieces: the next
// piece arrives whenever a read that found too little lets the device look for more.
class TPiecewiseDevice : public THookDevice {
public:
    // Blocking reads are switched on before OpenPort, since the setting is taken only while
    // closed; each read waits at most 20 ms.
    explicit TPiecewiseDevice(std::vector<std::string> pieces) : THookDevice(0, QV_CDC), pieces_(std::move(pieces)) {
        SetBlockingIO(true);  // only while closed
        SetReadTimeoutMs(20);
        std::string error;
        EXPECT_TRUE(OpenPort(error));
    }
    // Each call stands for one wait by a read that came up short: it counts the call, feeds the
    // next piece while any remain, and reports the device as still open.
    bool CheckDeviceClosed() override {
        ++checks;
        if (next_ < pieces_.size()) Feed(pieces_[next_++]);
        return false;
    }
    // Number of waits, checked against each case's expected count.
    int checks = 0;

private:
    // The pieces handed out one per wait, in order; next_ is the index of the next one.
    std::vector<std::string> pieces_;
    size_t next_ = 0;
};

// The reader looks at a frame's length and its bytes in one step, yet waits as two peeks would:
// once for each of them that comes up short, never twice for the same one.
TEST(EscapedFrames, ABlockingReaderWaitsOnceForEachPartOfAFrameThatIsMissing) {
    const std::string payload = B({0x70, 0x20, 0x00, 0x05});
    const std::string frame = EscapedFrame(payload);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool read;     // the call returns the frame
        int waits;     // reads that found too little and waited
        int32_t left;  // bytes left in the ring
    };
    // With the whole frame in the first piece one wait suffices; with only its first two bytes (E
    // and L) a second wait is made for the rest, and if nothing comes those two bytes stay; a
    // single byte, too little for the length, is waited for only once.
    const Case cases[] = {
        {"whole frame", {frame}, true, 1, 0},
        {"length, then the rest", {frame.substr(0, 2), frame.substr(2)}, true, 2, 0},
        {"length only", {frame.substr(0, 2)}, false, 2, 2},
        {"too little for the length twice", {frame.substr(0, 1)}, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPiecewiseDevice dev(c.pieces);
        TQV_ReportDevice r(&dev);
        std::string data;
        EXPECT_EQ(r.GetReport(data), QV_No_Err);
        // An incomplete frame still gives no error, only empty data.
        EXPECT_EQ(data, c.read ? payload : std::string());
        EXPECT_EQ(dev.checks, c.waits);
        EXPECT_EQ(dev.GetBufferAmount(), c.left);
    }
}

TEST(EscapedFrames, VersionAnswerAnd7901) {
    // The manual clock, installed by ScopedClock for this scope, stands at 1000 unless advanced.
    platform::ManualClock clock(1000);
    platform::ScopedClock scoped(&clock);
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    const std::string version = B({0x70, 0x01}) + "VERSION ZRA: 45UF CF 2020-01-01 / 200115.0A / x / 00C0FFEE / User2";
    // The same version answer is fed twice.
    dev.Feed(EscapedFrame(version) + EscapedFrame(version));
    std::string data;
    ASSERT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, version);
    // The first answer is returned and its fields are stored on the device: firmware number,
    // serial number, FPGA version and user ID.
    EXPECT_TRUE(r.FVersionReceived);
    EXPECT_EQ(dev.FFirmwareVersionNumber.load(), 45);
    EXPECT_EQ(dev.FSerialNumberValue.load(), 0x00C0FFEEu);
    EXPECT_EQ(dev.GetFFPGAVersion(), "200115.0A");
    EXPECT_EQ(dev.GetCFUserID(), 2);
    // This answer yields 0x4003, while the replay file's "42U CF" answer yields 0x0003.
    EXPECT_EQ(dev.FHardFeature.load(), 0x4003);
    ASSERT_EQ(r.GetReport(data), QV_No_Err);  // a second answer without a version command
    EXPECT_TRUE(data.empty());

    // A 7901 report clears a pending command delay: the 20 ticks set here read back as 0.
    dev.SetDelayNextCmdTicks(20);
    dev.Feed(EscapedFrame(B({0x79, 0x01, 0x00, 0x00})));
    ASSERT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(dev.GetDelayNextCmdTicks(), 0u);
}

// With FMissingBF set, the 20000 junk bytes and the $BF are skipped; the log gives the count 20001
// and a cut dump, so no log line reaches 4096 characters.
TEST(EscapedFrames, LongResyncLogsACutDump) {
    LogCapture log;
    THookDevice dev(log.Id(), QV_CDC);
    TQV_ReportDevice r(&dev);
    r.FMissingBF = true;
    dev.Feed(std::string(20000, '\x11') + B({0xBF}) + EscapedFrame(kTs5));
    std::string data;
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
    const std::string text = log.Text();
    EXPECT_NE(text.find("missingBF überlesen (20001): "), std::string::npos);
    EXPECT_NE(text.find("(20001 Bytes)"), std::string::npos);
    for (const auto& line : logtest::Split(text)) EXPECT_LT(line.size(), 4096u);
}

// ---- serial frames ----

class SerialFraming : public ::testing::Test {
protected:
    // The fixture's clock starts at 50000 and moves only through Advance, which drives the echo
    // and in-frame silence timeouts below.
    platform::ManualClock clock{50000};
    platform::ScopedClock scoped{&clock};
    LogCapture log;
    // A serial device: its frames carry no E byte, and the host writes a byte back for each frame.
    THookDevice dev{log.Id(), QV_Serial};
    std::unique_ptr<TQV_ReportDevice> r;
    std::string data;

    void SetUp() override {
        // Cleared before the report device is built in SetUp.
        dev.FWriteDirect = false;
        r = std::make_unique<TQV_ReportDevice>(&dev);
    }
    // Bytes written since the last call.
    std::string Sent() {
        const std::string all = dev.WrittenBytes();
        const std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

private:
    size_t seen_ = 0;
};

// A serial frame is L, payload, checksum and end byte; a good one is acknowledged with $BF and
// counted in FReceivedFrameCount.
TEST_F(SerialFraming, GoodBadAndRepeatedFrameEnds) {
    const std::string frame = SerialFrame(kTs5);
    ASSERT_EQ(frame, B({0x08, 0x70, 0x16, 0x00, 0x00, 0x00, 0x05, 0x6D, 0xBF}));
    dev.Feed(frame);
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
    EXPECT_EQ(Sent(), B({0xBF}));
    EXPECT_EQ(r->FDeviceMs, 500);
    EXPECT_EQ(dev.FReceivedFrameCount.load(), 1);

    std::string bad = frame;
    // Index 7 is the checksum; with it wrong the frame is dropped and answered with $BE.
    bad[7] = 0x6E;
    dev.Feed(bad);
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(Sent(), B({0xBE}));

    dev.Feed(B({0xBF}));  // the card repeats its end byte: the last answer again
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0xBE}));
    dev.Feed(B({0xBD}));  // an end byte of no frame
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0xBC}));

    // A $BE from the card is a format error.
    dev.Feed(B({0xBE}));
    EXPECT_EQ(r->GetReport(data), QV_Err_BadFormat);
    EXPECT_EQ(data, "SerialGetReport: received illegal $BE");
}

TEST_F(SerialFraming, EscapedBytesAndOverlongFrame) {
    const std::string payload = B({0x70, 0x21, 0xBF, 0xBC, 0x01});
    // The frame ends in $BD and its acknowledgement is $BD too; the $BF and $BC in the payload
    // travel escaped and come back unchanged.
    dev.Feed(SerialFrame(payload, 0xBD));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(data, payload);
    EXPECT_EQ(Sent(), B({0xBD}));

    // 300 bytes before an end byte are too many for a frame: nothing is returned and the answer is
    // $BE.
    dev.Feed(std::string(300, '\x05') + B({0xBF}));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(Sent(), B({0xBE}));
}

TEST_F(SerialFraming, EndlessStreamWithoutEndBytesKeepsLogLinesShort) {
    // Bytes with no end byte are consumed rather than left in the ring, and no log line about them
    // reaches 4096 characters.
    dev.Feed(std::string(6000, '\xBC'));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(dev.GetBufferAmount(), 0);
    for (const auto& line : logtest::Split(log.Text())) EXPECT_LT(line.size(), 4096u);
}

TEST_F(SerialFraming, CommandGoesOutByteByByteInPlaceOfTheAcknowledgement) {
    std::string cmd = B({0x82, 0x05});
    // SendCommand only queues: nothing goes out until the next frame arrives.
    ASSERT_EQ(r->SendCommand(cmd), QV_No_Err);
    EXPECT_EQ(Sent(), "");
    dev.Feed(SerialFrame(kTs5));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
    // The command's first byte replaces the frame's acknowledgement, and the reader switches to
    // rxCommand.
    EXPECT_EQ(Sent(), B({0x82}));  // instead of the acknowledgement
    EXPECT_EQ(r->FReadMode, rxCommand);

    EXPECT_EQ(r->GetReport(data), QV_No_Err);  // no echo yet
    EXPECT_EQ(Sent(), "");
    // Each correct echo releases the next command byte; after the last one the held-back $BF goes
    // out and reading returns to rxData.
    dev.Feed(B({0x82}));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0x05}));
    dev.Feed(B({0x05}));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0xBF}));  // the acknowledgement held back
    EXPECT_EQ(r->FReadMode, rxData);
    // TakeStreamReset reports true after a command whose first byte is $80 or more, $82 here.
    EXPECT_TRUE(r->TakeStreamReset());

    dev.Feed(SerialFrame(kTs5));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
    EXPECT_EQ(Sent(), B({0xBF}));
}

TEST_F(SerialFraming, WrongEchoStartsTheCommandAgain) {
    std::string cmd = B({0x02, 0x05});
    ASSERT_EQ(r->SendCommand(cmd), QV_No_Err);
    dev.Feed(SerialFrame(kTs5));
    ASSERT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0x02}));
    // $02 echoes the first byte, so $05 is sent; $07 does not match $05, so the command starts
    // again from $02.
    dev.Feed(B({0x02, 0x07}));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0x05, 0x02}));
    // The second round is echoed right and ends with the held-back $BF.
    dev.Feed(B({0x02, 0x05}));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0x05, 0xBF}));
    EXPECT_FALSE(r->TakeStreamReset());  // a command below $80
}

TEST_F(SerialFraming, CardThatKeepsEchoingWronglyDoesNotHoldReadingForEver) {
    std::string cmd = B({0x02, 0x05});
    ASSERT_EQ(r->SendCommand(cmd), QV_No_Err);
    dev.Feed(SerialFrame(kTs5));
    ASSERT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0x02}));
    // Three wrong echoes start the command again each time; the fourth gives it up.
    dev.Feed(B({0x02, 0x07, 0x02, 0x07, 0x02, 0x07}));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    // Each correct $02 echo gets $05 and each wrong $07 restarts with $02.
    EXPECT_EQ(Sent(), B({0x05, 0x02, 0x05, 0x02, 0x05, 0x02}));
    EXPECT_EQ(r->FReadMode, rxCommand);
    dev.Feed(B({0x02, 0x07}));
    // The fourth wrong echo drops the command: QV_CmdIgnored with the command in hex, rxData again
    // and FSerialCmd emptied.
    EXPECT_EQ(r->GetReport(data), QV_CmdIgnored);
    EXPECT_EQ(data, "Command not echoed by the card, Command ignored: 0205");
    // The $05 answers the correct $02 of that fourth round; no acknowledgement is written for the
    // dropped command.
    EXPECT_EQ(Sent(), B({0x05}));
    EXPECT_EQ(r->FReadMode, rxData);
    EXPECT_TRUE(r->FSerialCmd.empty());
    EXPECT_NE(log.Text().find("echo errors, command dropped: 0205"), std::string::npos);

    dev.Feed(SerialFrame(kTs5));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
    EXPECT_EQ(Sent(), B({0xBF}));
}

TEST_F(SerialFraming, EchoedEndByteCountsAsEchoAndRepeatedEndIsPassedOver) {
    std::string cmd = B({0xBF, 0x0C});
    ASSERT_EQ(r->SendCommand(cmd), QV_No_Err);
    // The frame ends in $BF and the command's first byte is also $BF, so the byte sent in place of
    // the acknowledgement looks the same as one.
    dev.Feed(SerialFrame(kTs5, 0xBF));
    ASSERT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0xBF}));  // the command's first byte
    // The card's $BF counts as the echo of the first byte, so $0C follows.
    dev.Feed(B({0xBF}));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0x0C}));
    dev.Feed(B({0xBF, 0x0C}));  // a repeated frame end, then the echo
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0xBF}));
    // Echo complete: back to reading data.
    EXPECT_EQ(r->FReadMode, rxData);
}

TEST_F(SerialFraming, MissingEchoDropsTheCommandAfterASecond) {
    std::string cmd = B({0x02, 0x05});
    ASSERT_EQ(r->SendCommand(cmd), QV_No_Err);
    dev.Feed(SerialFrame(kTs5));
    ASSERT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(Sent(), B({0x02}));
    // 900 ms without an echo does not yet drop the command.
    clock.Advance(900);
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(r->FReadMode, rxCommand);
    // At 1100 ms in total the command is dropped with QV_CmdIgnored.
    clock.Advance(200);
    EXPECT_EQ(r->GetReport(data), QV_CmdIgnored);
    EXPECT_EQ(data, "Command not echoed by the card, Command ignored: 0205");
    EXPECT_EQ(r->FReadMode, rxData);
    // Reading goes on: the silent card is asked for its frame again, then frames flow.
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    // The next call asks the silent card again with $BC.
    EXPECT_EQ(Sent(), B({0xBC}));
    dev.Feed(SerialFrame(kTs5));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
    EXPECT_NE(log.Text().find("no echo, command dropped: 0205"), std::string::npos);
}

TEST_F(SerialFraming, SilenceInsideAFrameDropsItWithAnEscape) {
    const std::string frame = SerialFrame(kTs5);
    // Only the first four bytes of the frame arrive.
    dev.Feed(frame.substr(0, 4));
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    clock.Advance(500);
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    // 500 ms of silence keeps the partial frame and sends nothing.
    EXPECT_EQ(Sent(), "");
    clock.Advance(600);
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    // After 1100 ms in total the partial frame is dropped and $BC goes out; the whole frame fed
    // next reads normally.
    EXPECT_EQ(Sent(), B({0xBC}));
    EXPECT_TRUE(r->FSerialFrame.empty());
    dev.Feed(frame);
    EXPECT_EQ(r->GetReport(data), QV_No_Err);
    EXPECT_EQ(data, kTs5);
}

TEST_F(SerialFraming, WriteFailureInsideACommandIsReported) {
    std::string cmd = B({0x02, 0x05});
    ASSERT_EQ(r->SendCommand(cmd), QV_No_Err);
    dev.Feed(SerialFrame(kTs5));
    ASSERT_EQ(r->GetReport(data), QV_No_Err);
    // From here writes fail; the echo of $02 makes the reader write $05, the call returns
    // QV_WriteError and the command is dropped.
    dev.silentWriteFail = true;
    dev.Feed(B({0x02}));
    EXPECT_EQ(r->GetReport(data), QV_WriteError);
    EXPECT_EQ(r->FReadMode, rxData);
    EXPECT_TRUE(r->FSerialCmd.empty());
}

TEST_F(SerialFraming, LoginBytesAreMaskedInTheByteLog) {
    const std::string login = B({0x85, 0x12, 0x5A, 0xA5, 0x6B, 0xB6, 0x11, 0x22, 0x33, 0x44});
    // The login command is queued straight into FCmdList and goes out after the next frame, one
    // byte per echo.
    r->FCmdList.push_back(login);
    dev.Feed(SerialFrame(kTs5));
    ASSERT_EQ(r->GetReport(data), QV_No_Err);
    for (char c : login) {
        dev.Feed(std::string(1, c));
        ASSERT_EQ(r->GetReport(data), QV_No_Err);
    }
    // All ten bytes go out, then the held-back $BF.
    EXPECT_EQ(Sent(), login + B({0xBF}));
    const std::string text = log.Text();
    // In the byte log the first byte shows as {Cs85} and later bytes as [**]; none of the four
    // checked values appears in either the {cs or the [ form.
    EXPECT_NE(text.find("{Cs85}"), std::string::npos);
    EXPECT_NE(text.find("[**]"), std::string::npos);
    for (const char* secret : {"5A", "A5", "6B", "B6"}) {
        EXPECT_EQ(text.find(std::string("{cs") + secret), std::string::npos) << secret;
        EXPECT_EQ(text.find(std::string("[") + secret), std::string::npos) << secret;
    }
}

// ---- replay files ----

class ReplayFiles : public ::testing::Test {
protected:
    logtest::TempDir dir;

    // Writes bytes to a file in the temporary folder, builds a file device on it and opens it; a
    // failed open is reported with its error text, yet the device is still returned.
    std::unique_ptr<TQV_FileDeviceItem> Open(const std::string& name, const std::string& bytes) {
        const std::string path = dir.File(name);
        std::ofstream(path, std::ios::binary) << bytes;
        auto dev = std::make_unique<TQV_FileDeviceItem>(0, 3, nullptr, true, path);
        std::string err;
        EXPECT_TRUE(dev->OpenPort(err)) << err;
        return dev;
    }
    // Every report until the end of the replay.
    static std::vector<std::string> ReadAll(TQV_ReportDevice& r, TQV_Result& last) {
        std::vector<std::string> got;
        std::string data;
        // Stops at the first result other than QV_No_Err, keeping only non-empty reports; the
        // bound ends the loop even if the end of the file is never reported.
        for (int i = 0; i < 100000; ++i) {
            last = r.GetReport(data);
            if (last != QV_No_Err) break;
            if (!data.empty()) got.push_back(data);
        }
        return got;
    }
};

TEST_F(ReplayFiles, EscapedFramesAcrossChunksReplayOnce) {
    std::vector<std::string> reports;
    std::string file;
    for (uint32_t i = 0; i < 3000; ++i) {
        reports.push_back(Ts7016(i * 10 + 1));
        // 3000 frames make a file long enough that frames cross the chunks it is read in; each
        // must come back exactly once.
        file += EscapedFrame(reports.back());
    }
    auto dev = Open("card.bin", file);
    TQV_ReportDevice r(dev.get());
    TQV_Result last = QV_No_Err;
    EXPECT_EQ(ReadAll(r, last), reports);
    EXPECT_EQ(last, QV_Err_EndOfFile);
    // From the file's bytes the report device chose the escaped-frame reader.
    EXPECT_TRUE(r.FGetReport == &TQV_ReportDevice::USBGetReport);
}

TEST_F(ReplayFiles, SerialFramesReplayOnceFromTheStart) {
    struct Case {
        const char* name;
        int frames;
    };
    for (const Case& c : {Case{"small", 1}, Case{"several", 5}, Case{"many", 2000}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reports;
        std::string file;
        for (int i = 0; i < c.frames; ++i) {
            reports.push_back(Ts7016(static_cast<uint32_t>(i + 1)));
            // End bytes alternate between $BF and $BD.
            file += SerialFrame(reports.back(), i % 2 ? 0xBD : 0xBF);
        }
        auto dev = Open(std::string(c.name) + ".bin", file);
        TQV_ReportDevice r(dev.get());
        TQV_Result last = QV_No_Err;
        EXPECT_EQ(ReadAll(r, last), reports);
        EXPECT_EQ(last, QV_Err_EndOfFile);
        // Serial frames in the file select SerialGetReport and FileProcessCommand, for 1, 5 or
        // 2000 frames alike.
        EXPECT_TRUE(r.FGetReport == &TQV_ReportDevice::SerialGetReport);
        EXPECT_TRUE(r.FProcessCommand == &TQV_ReportDevice::FileProcessCommand);
        // Replaying leaves no buffer-cleared mark.
        EXPECT_FALSE(dev->TakeBufferCleared());
    }
}

TEST_F(ReplayFiles, TextLinesWithVersionAnswer) {
    auto dev =
        Open("x_QV_ReportData.txt", "7001VERSION ZRA: 42U CF 2021-02-03 / 210101.0A\r\n7015; 12\r\n0100; 1; 2\r\n");
    TQV_ReportDevice r(dev.get());
    std::string cmd = B({0x02});
    ASSERT_EQ(r.SendCommand(cmd), QV_No_Err);  // accepted and dropped by the replay
    TQV_Result last = QV_No_Err;
    const auto lines = ReadAll(r, last);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"7001VERSION ZRA: 42U CF 2021-02-03 / 210101.0A", "7015; 12", "0100; 1; 2"}));
    EXPECT_EQ(last, QV_Err_EndOfFile);
    // The version line is parsed as the card's answer would be: firmware 42, FHardFeature 0x0003.
    EXPECT_EQ(dev->FFirmwareVersionNumber.load(), 42);
    EXPECT_EQ(dev->FHardFeature.load(), 0x0003);
}

// ---- device time ----

TEST(DeviceTime, TimeStampsAndMeasurementIntervals) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    const std::string meas5 = B({0x05, 0x00, 1, 2, 3, 4, 5, 6, 7});  // gate code 5: 50 ms
    // CheckTimestamps takes a report and p, the 1-based position of its header word; a measurement
    // before any time stamp leaves FDeviceMs at -1.
    r.CheckTimestamps(meas5, 1);
    EXPECT_EQ(r.FDeviceMs, -1);  // nothing before the first time stamp

    // A 0x7015 report with 3 sets 3000 ms and a 100 ms count of 30; the first measurement after it
    // leaves the time, the second adds its 50 ms gate; gate code 9 adds 1000 ms even with the
    // lost-data bit; a short 0x7016 changes nothing; read from position 2, $F016 with 0x012C = 300
    // gives 30000 ms; the last two reports change nothing.
    const struct {
        std::string report;
        int32_t p;
        int64_t deviceMs;
        uint32_t count100ms;
    } steps[] = {
        {B({0x70, 0x15, 0, 0, 0, 3}), 1, 3000, 30},
        {meas5, 1, 3000, 30},
        {meas5, 1, 3050, 30},
        {B({0x89, 0x00, 1}), 1, 3050 + 1000, 30},               // lost-data bit set, gate code 9
        {B({0x70, 0x16, 0, 0}), 1, 4050, 30},                   // too short: no change
        {B({0xAA, 0xF0, 0x16, 0, 0, 1, 0x2C}), 2, 30000, 300},  // from position 2, bit 15 set
        {B({0x70, 0x20, 0, 0}), 1, 30000, 300},
        {B({0x70}), 1, 30000, 300},
    };
    for (const auto& s : steps) {
        r.CheckTimestamps(s.report, s.p);
        EXPECT_EQ(r.FDeviceMs, s.deviceMs) << StrToHex(s.report);
        EXPECT_EQ(r.F100msCount, s.count100ms) << StrToHex(s.report);
    }
}

}  // namespace
