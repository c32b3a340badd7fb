// Report reader object: choice of framing, command queue with the next-command delay, error
// state, masking of login commands in log lines and the version-answer parsers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/QV_BaseDevice.h"
#include "core/QV_Report.h"
#include "platform/Clock.h"
#include "report_test_support.h"
#include "test_output.h"

using namespace reptest;

namespace {

using GR = TQV_ReportDevice::TQV_GetReport;
using PC = TQV_ReportDevice::TQV_ProcessCommand;

// A device kind and peer, the reader and command processor the constructor is expected to pick for
// them, and the expected start value of FIgnoreNextFormatError.
struct ChoiceCase {
    TQV_DeviceType kind;
    TQV_PeerType peer;
    GR reader;
    PC processor;
    bool ignoreFirstFormatError;
};

// For QV_Remote the peer decides: ptESP gets GetESPReport and ptColdfire gets USBGetReport. The
// four kinds with nullptr get no reader, and HasReportReader is then false. Only the HID, CDC and
// Remote rows start with the first format error ignored.
TEST(ReportReaderChoice, ReaderAndProcessorByKindAndPeer) {
    const ChoiceCase cases[] = {
        {QV_Serial, ptUnknown, &TQV_ReportDevice::SerialGetReport, &TQV_ReportDevice::ProcessCommandSerial, false},
        {QV_HID, ptColdfire, &TQV_ReportDevice::USBGetReport, &TQV_ReportDevice::BaseProcessCommand, true},
        {QV_CDC, ptESP, &TQV_ReportDevice::GetESPReport, &TQV_ReportDevice::BaseProcessCommand, true},
        {QV_Remote, ptESP, &TQV_ReportDevice::GetESPReport, &TQV_ReportDevice::BaseProcessCommand, true},
        {QV_Remote, ptColdfire, &TQV_ReportDevice::USBGetReport, &TQV_ReportDevice::BaseProcessCommand, true},
        {QV_BinFile, ptUnknown, &TQV_ReportDevice::FileGetBinReport, &TQV_ReportDevice::FileProcessCommand, false},
        {QV_TxtFile, ptUnknown, &TQV_ReportDevice::FileGetTextReport, &TQV_ReportDevice::FileProcessCommand, false},
        {QV_TCP_Device, ptUnknown, &TQV_ReportDevice::TCPGetReport, &TQV_ReportDevice::BaseProcessCommand, false},
        {QV_TCP_Archive, ptUnknown, &TQV_ReportDevice::TCPArchiveGetReport, &TQV_ReportDevice::BaseProcessCommand,
         false},
        {QV_Simul, ptUnknown, &TQV_ReportDevice::DemoGetReport, &TQV_ReportDevice::DemoProcessCommand, false},
        {QV_RawFile, ptUnknown, nullptr, nullptr, false},
        {QV_CAN_Tarsk, ptUnknown, nullptr, nullptr, false},
        {QV_FPGAUSB, ptUnknown, nullptr, nullptr, false},
        {QV_FPGANet, ptUnknown, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(DeviceTypeToStr(c.kind) + " " + PeerTypeToStr(c.peer));
        // With no source link, the third device argument, 7, is the number in FName.
        THookDevice dev(0, c.kind, 7);
        dev.FPeerType = c.peer;
        TQV_ReportDevice r(&dev);
        EXPECT_EQ(r.FName, "TQV_ReportDevice[7]");
        // Member-function pointers are compared with == inside EXPECT_TRUE.
        EXPECT_TRUE(r.FGetReport == c.reader);
        EXPECT_TRUE(r.FProcessCommand == c.processor);
        EXPECT_EQ(r.FIgnoreNextFormatError, c.ignoreFirstFormatError);
        EXPECT_EQ(r.HasReportReader(), c.reader != nullptr);
    }
}

// A kind without a reader answers success with empty data and leaves the fed bytes unread: the
// buffer still holds 8.
TEST(ReportReaderChoice, KindWithoutFramingAnswersEmptySuccess) {
    THookDevice dev(0, QV_CAN_Tarsk);
    dev.Feed(EscapedFrame(B({0x70, 0x20, 0, 0})));
    TQV_ReportDevice r(&dev);
    // data starts as "x" so the test shows GetReport really empties it.
    std::string data = "x";
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(dev.GetBufferAmount(), 8);
}

// The reader is picked at construction while the peer is ptColdfire. The peer then becomes ptESP,
// and the next GetReport serves the frame through GetESPReport and keeps that as FGetReport.
TEST(ReportReaderChoice, UsbReaderHandsOverOnceThePeerIsSecondGeneration) {
    THookDevice dev(0, QV_Remote);
    dev.FPeerType = ptColdfire;
    TQV_ReportDevice r(&dev);
    dev.FPeerType = ptESP;
    // A time-stamp frame with counter 7 on a whole 100 ms.
    std::string frame = "ZRA2r" + B({0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0});
    // The checksum at index 15 makes all 16 bytes sum to 0 modulo 256. Here the characters sum to
    // 401, plus 7 gives 408, and 408 & 0xFF = 152; the last byte becomes 256 - 152 = 104, and 408
    // + 104 = 512.
    unsigned sum = 0;
    for (char c : frame) sum += static_cast<uint8_t>(c);
    frame[15] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    dev.Feed(frame);
    std::string data;
    // The second-generation reader serves the same call.
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, Ts7016(7));
    EXPECT_TRUE(r.FGetReport == &TQV_ReportDevice::GetESPReport);
}

// A source link overrides the device: FName takes ReportSourceID 42 in place of the device's 1,
// and FLogID takes ReportLoggerID 5.
TEST(ReportReaderChoice, SourceLinkGivesNameLoggerAndReportLog) {
    struct Link : TReportSourceLink {
        int32_t ReportSourceID() const override { return 42; }
        int32_t ReportLoggerID() const override { return 5; }
        bool ReportLogEnabled() const override { return true; }
    } link;
    THookDevice dev(0, QV_CDC, 1);
    TQV_ReportDevice r(&dev, &link);
    EXPECT_EQ(r.FName, "TQV_ReportDevice[42]");
    EXPECT_EQ(r.FLogID, 5);
}

// ---- command queue ----

class CommandQueue : public ::testing::Test {
protected:
    // clock is declared before scoped, so scoped installs a clock that already exists and is
    // removed before that clock is destroyed. Time moves only through Advance.
    platform::ManualClock clock{100000};
    platform::ScopedClock scoped{&clock};
};

TEST_F(CommandQueue, DelayQueuesEvenADirectDeviceAndTheCommandLeavesAfterTheDelayEnded) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    // With a delay pending, even a CDC device, which otherwise writes at once, only queues the
    // command.
    dev.SetDelayNextCmdTicks(20);
    std::string cmd = B({0x02});
    EXPECT_EQ(r.SendCommand(cmd), QV_No_Err);
    EXPECT_EQ(r.FCmdList.size(), 1u);
    EXPECT_TRUE(dev.Written().empty());

    dev.Feed(EscapedFrame(B({0x70, 0x20, 0x12, 0x34})) + EscapedFrame(B({0x70, 0x20, 0x56, 0x78})));
    std::string data;
    EXPECT_EQ(r.GetReport(data), QV_No_Err);  // reads: the mode changes only after reading
    EXPECT_EQ(data, B({0x70, 0x20, 0x12, 0x34}));
    EXPECT_EQ(r.FReadMode, rxCommand);
    EXPECT_EQ(r.GetReport(data), QV_No_Err);  // the delay still runs: nothing is sent
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(dev.Written().empty());
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, B({0x70, 0x20, 0x56, 0x78}));

    clock.Advance(25);  // run out, but never ended: "report missing"
    // After running out the delay reads 1, not 0, so the command stays held until the delay is set
    // to 0.
    EXPECT_EQ(dev.GetDelayNextCmdTicks(), 1u);
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_TRUE(dev.Written().empty());

    // Clearing the delay is what lets the command out: first a report is read, then the command
    // step writes it.
    dev.SetDelayNextCmdTicks(0);
    dev.Feed(EscapedFrame(B({0x70, 0x20, 0, 1})));
    EXPECT_EQ(r.GetReport(data), QV_No_Err);  // report
    EXPECT_EQ(r.GetReport(data), QV_No_Err);  // command
    ASSERT_EQ(dev.Written().size(), 1u);
    EXPECT_EQ(dev.Written()[0], B({0x02}));
    // After the command is written, reading mode is back to rxData.
    EXPECT_EQ(r.FReadMode, rxData);
}

TEST_F(CommandQueue, QueuedCommandsAlternateWithReports) {
    THookDevice dev(0, QV_CDC);
    // With FWriteDirect false, every command is queued instead of written.
    dev.FWriteDirect = false;
    TQV_ReportDevice r(&dev);
    std::string c1 = B({0x02}), c2 = B({0x05});
    ASSERT_EQ(r.SendCommand(c1), QV_No_Err);
    ASSERT_EQ(r.SendCommand(c2), QV_No_Err);
    EXPECT_EQ(r.GetPendingCmdsCount(), 2);
    // The last byte, 0 to 2, tells the three fed frames apart.
    for (int i = 0; i < 3; ++i) dev.Feed(EscapedFrame(B({0x70, 0x20, 0, i})));

    std::string data;
    std::string kinds;
    // Each call is classed as C when it wrote something, R when it returned data and - when it did
    // neither. The expected "RCRCR" shows reports and command steps taking turns, in the order
    // they were sent.
    for (int i = 0; i < 5; ++i) {
        const size_t before = dev.Written().size();
        ASSERT_EQ(r.GetReport(data), QV_No_Err);
        kinds += dev.Written().size() > before ? 'C' : (data.empty() ? '-' : 'R');
    }
    EXPECT_EQ(kinds, "RCRCR");
    EXPECT_EQ(dev.Written(), (std::vector<std::string>{c1, c2}));
    EXPECT_EQ(r.GetPendingCmdsCount(), 0);
}

TEST_F(CommandQueue, VersionCommandClearsTheMarkOnlyWhenSent) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    r.FVersionReceived = true;
    std::string v = B({0x81});
    // A successful send clears FVersionReceived, and SendCommand's argument is an in-out string.
    EXPECT_EQ(r.SendCommand(v), QV_No_Err);
    EXPECT_FALSE(r.FVersionReceived);

    r.FVersionReceived = true;
    dev.failWrite = true;
    std::string v2 = B({0x01});
    // On a recorded write failure the code is returned, the argument is replaced by the device's
    // text, and FVersionReceived stays set.
    EXPECT_EQ(r.SendCommand(v2), QV_WriteError);
    EXPECT_EQ(v2, "test write failed");  // the device's text replaces the command
    EXPECT_TRUE(r.FVersionReceived);
}

// While a fetch produces from a kind whose writes wait for the card (a network card), the reader
// writes nothing itself: a command step and a command sent while reports are read are left to
// the fetch in their order, and a failure the fetch hands back is the reader's next answer.
TEST_F(CommandQueue, AFetchWritesAPeerKindsCommandsAndItsFailureIsTheNextAnswer) {
    THookDevice dev(0, QV_Remote);
    TQV_ReportDevice r(&dev);
    // The delay holds queued in FCmdList; the delay is then cleared, so the next command step
    // takes it.
    dev.SetDelayNextCmdTicks(20);
    std::string queued = B({0x05});
    ASSERT_EQ(r.SendCommand(queued), QV_No_Err);  // held behind the delay
    dev.SetDelayNextCmdTicks(0);
    // In Defer mode a command step hands the command to TakeDeferredCommand instead of writing it,
    // and returns success with empty data.
    dev.SetWaitMode(TQV_WaitMode::Defer);
    std::string data;
    ASSERT_EQ(r.GetReport(data), QV_No_Err);  // nothing to read: the next call is a command step
    ASSERT_EQ(r.FReadMode, rxCommand);
    EXPECT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_TRUE(data.empty());
    // A command sent during Defer also goes to the deferred commands behind queued and is not
    // written.
    std::string slice = B({0x85, 0x41, 2});
    EXPECT_EQ(r.SendCommand(slice), QV_No_Err);
    EXPECT_TRUE(dev.Written().empty()) << "the fetch writes them";
    std::string cmd;
    // Deferred commands come out first in, first out, and false means none are left.
    ASSERT_TRUE(r.TakeDeferredCommand(cmd));
    EXPECT_EQ(cmd, queued);
    ASSERT_TRUE(r.TakeDeferredCommand(cmd));
    EXPECT_EQ(cmd, slice);
    EXPECT_FALSE(r.TakeDeferredCommand(cmd));

    // DeferredCommandWritten returns false for an outcome with ok set. For a failed one it returns
    // true, and its code and text become the very next GetReport answer, given only once.
    TQV_WriteOutcome written;
    written.ok = true;
    EXPECT_FALSE(r.DeferredCommandWritten(queued, written)) << "a success has nothing to say";
    TQV_WriteOutcome refused;
    refused.code = QV_Err_RequestTimeout;
    refused.text = "Request timed out";
    EXPECT_TRUE(r.DeferredCommandWritten(slice, refused));
    EXPECT_EQ(r.GetReport(data), QV_Err_RequestTimeout);
    EXPECT_EQ(data, "Request timed out");
    EXPECT_EQ(r.GetReport(data), QV_No_Err) << "answered once";

    // Outside a fetch the reader writes in place.
    dev.SetWaitMode(TQV_WaitMode::Inline);
    std::string now = B({0x01});
    EXPECT_EQ(r.SendCommand(now), QV_No_Err);
    EXPECT_EQ(dev.Written(), std::vector<std::string>{now});
}

TEST_F(CommandQueue, WriteFailureWithoutRecordedErrorIsNeverSuccess) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    // silentWriteFail makes the write fail without a recorded error. The result is QV_CmdIgnored,
    // and the text holds the command as hex, here 01.
    dev.silentWriteFail = true;
    std::string cmd = B({0x01});
    r.FVersionReceived = true;
    EXPECT_EQ(r.SendCommand(cmd), QV_CmdIgnored);
    EXPECT_EQ(cmd, "Command not sent, write failed: 01");
    EXPECT_TRUE(r.FVersionReceived);

    // The same through the queue: the fetch that sends the command reports it.
    dev.FWriteDirect = false;
    std::string queued = B({0x02});
    // With FWriteDirect false the same failure comes out of the command step, not SendCommand.
    ASSERT_EQ(r.SendCommand(queued), QV_No_Err);
    dev.Feed(EscapedFrame(B({0x70, 0x20, 0, 0})));
    std::string data;
    ASSERT_EQ(r.GetReport(data), QV_No_Err);
    // The first GetReport read the frame; this command step returns the failure, drops the command
    // and goes back to rxData.
    EXPECT_EQ(r.GetReport(data), QV_CmdIgnored);
    EXPECT_EQ(data, "Command not sent, write failed: 02");
    EXPECT_EQ(r.FReadMode, rxData);
    EXPECT_TRUE(r.FCmdList.empty());
}

TEST_F(CommandQueue, QueuedCommandWithRecordedWriteErrorReturnsThatError) {
    THookDevice dev(0, QV_CDC);
    dev.FWriteDirect = false;
    TQV_ReportDevice r(&dev);
    std::string cmd = B({0x02});
    ASSERT_EQ(r.SendCommand(cmd), QV_No_Err);
    // The command step is forced without reading a report first.
    r.FReadMode = rxCommand;
    dev.failWrite = true;
    std::string data;
    // The device's recorded error and text are returned, and the command is dropped rather than
    // queued again.
    EXPECT_EQ(r.GetReport(data), QV_WriteError);
    EXPECT_EQ(data, "test write failed");
    EXPECT_TRUE(r.FCmdList.empty());  // not queued again
}

TEST_F(CommandQueue, FileAndDemoProcessors) {
    THookDevice file(0, QV_BinFile);
    TQV_ReportDevice rf(&file);
    rf.FCmdList.push_back(B({0x02}));
    std::string err = "x";
    // The file processor takes the queued command, writes nothing, empties err and succeeds.
    EXPECT_EQ(rf.FileProcessCommand(err), QV_No_Err);
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(rf.FCmdList.empty());
    EXPECT_TRUE(file.Written().empty());

    THookDevice cdc(0, QV_CDC);
    TQV_ReportDevice rc(&cdc);
    rc.FReadMode = rxCommand;
    // On a non-simulated kind the demo processor refuses with an internal error, but it still
    // resets reading mode to rxData.
    EXPECT_EQ(rc.DemoProcessCommand(err), QV_DLL_internalError);
    EXPECT_EQ(err, "Commands not supported");
    EXPECT_EQ(rc.FReadMode, rxData);

    THookDevice sim(0, QV_Simul);
    TQV_ReportDevice rs(&sim);
    rs.FCmdList.push_back(B({0x05}));
    // On QV_Simul the demo processor writes the queued command.
    EXPECT_EQ(rs.DemoProcessCommand(err), QV_No_Err);
    EXPECT_EQ(sim.Written(), std::vector<std::string>{B({0x05})});
}

// ---- error state and small operations ----

TEST(ReportReaderState, CheckDeviceErrorTakesTheErrorOnce) {
    // Each code is handed out once with the device's text, and the second call returns success and
    // leaves msg as it was. Overflow and Reconnected set FIgnoreNextFormatError; EndOfFile does
    // not.
    for (TQV_Result code : {QV_Err_ReceiveBufferOverflow, QV_Err_Reconnected, QV_Err_EndOfFile}) {
        SCOPED_TRACE(ResultToStr(code));
        THookDevice dev(0, QV_BinFile);
        TQV_ReportDevice r(&dev);
        dev.SetLastError(code, "what happened");
        std::string msg = "unchanged";
        EXPECT_EQ(r.CheckDeviceError(msg), code);
        EXPECT_EQ(msg, "what happened");
        EXPECT_EQ(r.FIgnoreNextFormatError, code != QV_Err_EndOfFile);
        msg = "unchanged";
        EXPECT_EQ(r.CheckDeviceError(msg), QV_No_Err);
        EXPECT_EQ(msg, "unchanged");
    }
}

TEST(ReportReaderState, ReSyncStreamResetWltAndPendingCount) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    r.FDeviceMs = 123;
    // ReSync sets FDeviceMs back to 0.
    r.ReSync();
    EXPECT_EQ(r.FDeviceMs, 0);

    r.FStreamReset = true;
    // TakeStreamReset returns the flag and clears it, so only the first call sees true.
    EXPECT_TRUE(r.TakeStreamReset());
    EXPECT_FALSE(r.TakeStreamReset());

    const struct {
        uint16_t features;
        bool wltOnly;
    } wlt[] = {{0x0002, true}, {0x0003, false}, {0x0001, false}, {0x4006, true}, {0, false}};
    for (const auto& w : wlt) {
        r.FHardFeature = w.features;
        EXPECT_EQ(r.IsWLTOnly(), w.wltOnly) << w.features;
    }

    // GetPendingCmdsCount counts FCmdList entries, here pushed by hand.
    r.FCmdList.push_back("a");
    r.FCmdList.push_back("b");
    EXPECT_EQ(r.GetPendingCmdsCount(), 2);
}

// ---- log lines ----

TEST(ReportReaderLog, LoginCommandBytesNeverReachALogLine) {
    // After 0x85 0x12 everything is masked, even when nothing follows. 0x85 0x11 and other
    // commands are shown in full hex.
    EXPECT_EQ(CommandToLogHex(B({0x85, 0x12, 0x11, 0x22})), "8512<hidden>");
    EXPECT_EQ(CommandToLogHex(B({0x85, 0x12})), "8512<hidden>");
    EXPECT_EQ(CommandToLogHex(B({0x85, 0x11, 0xAB})), "8511AB");
    EXPECT_EQ(CommandToLogHex(B({0x02})), "02");

    platform::ManualClock clock(5000);
    platform::ScopedClock scoped(&clock);
    LogCapture log;
    THookDevice dev(log.Id(), QV_Remote);
    TQV_ReportDevice r(&dev);
    // secret is the hex of the eight bytes after 0x85 0x12, which is what an unmasked log line
    // would contain.
    const std::string login = B({0x85, 0x12, 0xA7, 0x3C, 0xD9, 0x5E, 0x61, 0xF2, 0x0B, 0x94});
    const std::string secret = "A7C6F089767137B2";

    // The login goes out three ways: written directly, queued behind a delay, and failing. Each
    // one's log output is checked.
    std::string direct = login;
    ASSERT_EQ(r.SendCommand(direct), QV_No_Err);
    EXPECT_EQ(dev.Written().back(), login);  // the bytes sent stay as they are

    dev.SetDelayNextCmdTicks(20);
    std::string delayed = login;
    ASSERT_EQ(r.SendCommand(delayed), QV_No_Err);
    dev.SetDelayNextCmdTicks(0);
    r.FReadMode = rxCommand;
    std::string data;
    ASSERT_EQ(r.GetReport(data), QV_No_Err);
    EXPECT_EQ(dev.Written().back(), login);

    dev.silentWriteFail = true;
    std::string failing = login;
    EXPECT_EQ(r.SendCommand(failing), QV_CmdIgnored);
    // The failure text given back to the caller is masked as well, not only the log.
    EXPECT_EQ(failing.find(secret), std::string::npos);

    const std::string text = log.Text();
    EXPECT_NE(text.find("8512<hidden>"), std::string::npos);
    // Even the first four hex digits must be absent, so no partial leak passes.
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find("A73C"), std::string::npos);
}

TEST(ReportReaderLog, LongHexDumpsAreCut) {
    // 5000 bytes would make 10000 hex digits. The dump stays under 4096 characters and names the
    // full size.
    const std::string big(5000, '\x11');
    const std::string dump = HexForLog(big);
    EXPECT_LT(dump.size(), 4u * 1024u);
    EXPECT_EQ(dump.substr(0, 4), "1111");
    EXPECT_NE(dump.find("(5000 Bytes)"), std::string::npos);
    // Short input comes back as whole upper-case hex without a size note.
    EXPECT_EQ(HexForLog(B({0xAB, 0x01})), "AB01");
}

// ---- version answers ----

std::string Report7001(const std::string& text) { return B({0x70, 0x01}) + text; }

// An answer text and the expected return value, firmware number, feature bits, date, FPGA text and
// serial number.
struct FirstGenCase {
    std::string text;
    bool answer;
    int32_t firmware;
    uint16_t features;
    std::string date;
    std::string fpga;
    int32_t serial;
};

TEST(VersionAnswers, FirstGeneration) {
    // The family before the colon and the letters after the number pick the feature bits: for
    // example ZRA gives 0x0007 and an unknown family 0x8000. A serial number is taken only from
    // the unbroken four-part row. "beta" fails with firmware 0, and a missing colon fails with -1.
    const FirstGenCase cases[] = {
        {"VERSION ZRA: 23US CF 2020-01-01 / 200115.0A / xyz / 1234ABCD\r\n", true, 23, 0x0007, "2020-01-01",
         "200115.0A", -1},
        {"VERSION ZRA: 45US CF 2020-01-01 / 200115.0A / xyz / 1234ABCD", true, 45, 0x0007, "2020-01-01", "200115.0A",
         0x1234ABCD},
        {"VERSION ZRA: 45US CF 2020-01-01 / 200115.0A / 1234ABCD", true, 45, 0x0007, "2020-01-01", "200115.0A", -1},
        {"VERSION ZRB: 80F CF 2023-02-03", true, 80, 0x6001, "2023-02-03", "", -1},
        {"VERSION WLT: 12 CF 2019-05-06 x", true, 12, 0x0002, "2019-05-06", "", -1},
        {"VERSION ZR50: 30S CF 2021-01-01", true, 30, 0x000C, "2021-01-01", "", -1},
        {"VERSION RawZRA: 31 CF 2021-01-01", true, 31, 0x0001, "2021-01-01", "", -1},
        {"VERSION ABC: 31", true, 31, 0x8000, "", "", -1},
        {"VERSION ZRA: beta CF 2021-01-01", false, 0, 0x0001, "2021-01-01", "", -1},
        {"VERSION without colon", false, -1, 0x8000, "", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        THookDevice dev(0, QV_CDC);
        TQV_ReportDevice r(&dev);
        EXPECT_EQ(r.ExtractFirmware(Report7001(c.text)), c.answer);
        EXPECT_EQ(r.FFirmwareVersion, c.firmware);
        EXPECT_EQ(r.FHardFeature, c.features);
        EXPECT_EQ(r.FVersionDate, c.date);
        EXPECT_EQ(r.FFPGAVersionText, c.fpga);
        EXPECT_EQ(r.FVersionSerialNumber, c.serial);
        // The device copy of the feature bits is checked only where parsing got as far as a
        // firmware number.
        if (c.firmware != -1) {
            EXPECT_EQ(dev.FHardFeature.load(), c.features);
        }
    }
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    // A report that is not 0x70 0x01 is rejected, and so is an empty one.
    EXPECT_FALSE(r.ExtractFirmware(B({0x70, 0x02}) + "VERSION ZRA: 23"));
    EXPECT_FALSE(r.ExtractFirmware(""));
}

TEST(VersionAnswers, TextReplayLine) {
    THookDevice dev(0, QV_TxtFile);
    TQV_ReportDevice r(&dev);
    // A replay line starts with the report number as text. 61UF gives 0x4003, and there is no FPGA
    // text.
    EXPECT_TRUE(r.ExtractFirmwareVersionDateTextReport("7001VERSION ZRA: 61UF CF 2022-04-05 / 220101.0B  "));
    EXPECT_EQ(r.FFirmwareVersion, 61);
    EXPECT_EQ(r.FHardFeature, 0x4003);
    EXPECT_EQ(r.FVersionDate, "2022-04-05");
    EXPECT_EQ(r.FFPGAVersionText, "");  // no FPGA nor serial number from a text line
    EXPECT_EQ(dev.FHardFeature.load(), 0x4003);

    EXPECT_FALSE(r.ExtractFirmwareVersionDateTextReport("7001VERSION nothing here"));
    // A failed text parse resets firmware to -1 and features to 0x8000.
    EXPECT_EQ(r.FFirmwareVersion, -1);
    EXPECT_EQ(r.FHardFeature, 0x8000);
    EXPECT_FALSE(r.ExtractFirmwareVersionDateTextReport("7015; 12"));
}

TEST(VersionAnswers, UserId) {
    // "User x" makes the parse fail inside with a logged exception. ExtractUserID then returns
    // false and leaves id at 9, as it does for a missing number or a missing VERSION.
    testoutput::ExpectExceptionLog();  // an answer whose user id is no number
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    uint8_t id = 0;
    EXPECT_TRUE(r.ExtractUserID(Report7001("VERSION ZRA: 23 User3"), id));
    EXPECT_EQ(id, 3);
    id = 9;
    EXPECT_FALSE(r.ExtractUserID(Report7001("VERSION ZRA: 23 User x"), id));
    EXPECT_FALSE(r.ExtractUserID(Report7001("VERSION ZRA: 23 User"), id));
    EXPECT_FALSE(r.ExtractUserID(Report7001("ZRA: 23 User4"), id));
    EXPECT_EQ(id, 9);
}

// An answer text and the values expected after ESPExtractFirmware, including the device copy of
// the feature bits.
struct EspCase {
    std::string text;
    bool answer;
    int32_t major, minor;
    std::string date, kind, fpga, ip;
    int32_t serial;
    uint8_t user;
    uint16_t features;
};

TEST(VersionAnswers, SecondGeneration) {
    // The IP hex is read in reverse byte order: C0.A8.01.0A gives 192.168.1.10. "Ea-1.23b" gives
    // kind a, major 1 and minor 23. An unknown family gives 0x8000, a minor of "b23" fails with
    // -1, and an unparsed user stays 255.
    const EspCase cases[] = {
        {"ZRA2 / 1234ABCD 3 / FW: Ea-1.23b 2023-01-15 / HW: 230115.0A / IP: 0A01A8C0\r", true, 1, 23, "2023-01-15", "a",
         "230115.0A", "192.168.1.10", 0x1234ABCD, 3, 0x0001},
        {"XYZ / 00000010 2 / FW: Ek-2.5 d / HW: 230115.0A", true, 2, 5, "d", "k", "230115.0A", "", 0x10, 2, 0x8000},
        {"ZRA2 / 1234ABCD 3 / FW: Ea-1.b23 2023 / HW: x", false, 1, -1, "b23 2023", "a", "x", "", 0x1234ABCD, 3,
         0x0001},
        {"ZRA2 / nohex / XW: 1 / HV: 1 / IP: zz", false, -1, -1, "", "", "", "", -1, 255, 0x0001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        THookDevice dev(0, QV_CDC);
        TQV_ReportDevice r(&dev);
        EXPECT_EQ(r.ESPExtractFirmware(Report7001(c.text)), c.answer);
        EXPECT_EQ(r.FESPMajor, c.major);
        EXPECT_EQ(r.FESPMinor, c.minor);
        EXPECT_EQ(r.FVersionDate, c.date);
        EXPECT_EQ(r.FFirmwareKind, c.kind);
        EXPECT_EQ(r.FFPGAVersionText, c.fpga);
        EXPECT_EQ(r.FIPText, c.ip);
        EXPECT_EQ(r.FVersionSerialNumber, c.serial);
        EXPECT_EQ(r.FVersionUserID, c.user);
        EXPECT_EQ(r.FHardFeature, c.features);
        EXPECT_EQ(dev.FHardFeature.load(), c.features);
    }
}

TEST(VersionAnswers, SecondGenerationMalformed) {
    THookDevice dev(0, QV_CDC);
    TQV_ReportDevice r(&dev);
    // An answer with nothing in it fails and leaves the features at 0x8000.
    EXPECT_FALSE(r.ESPExtractFirmware(Report7001(" \r\n")));
    EXPECT_EQ(r.FHardFeature, 0x8000);
    // Fewer than four fields: parsing stops at the first missing one and the fetch fails.
    EXPECT_THROW(r.ESPExtractFirmware(Report7001("ZRA2 / 1234ABCD 3 / FW: Ea-1.23b x")), std::exception);
    // Fields parsed before the throw stay set: major 1 and the serial number.
    EXPECT_EQ(r.FESPMajor, 1);
    EXPECT_EQ(r.FVersionSerialNumber, 0x1234ABCD);
}

}  // namespace
