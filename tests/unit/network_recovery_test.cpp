// The silence recovery of a network card on the manual clock against the fake card: the rhythm
// of checks with a card that answers TRY but sends nothing, TRY failures counted one to four, a
// refused TRY, a missing data link, a TRY still running, silence before any time stamp, and the
// daily reopen (exactly one day and one millisecond later, and with a failed close). Also the
// thread cases: close while the card streams, a link dropped during a command, and the
// destruction of a device while its TRY waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/cdc_blocks.h"
#include "network_card_support.h"
#include "platform/Clock.h"

namespace {

using fakecard::Line;
using nettest::NetCardTest;
using nettest::WaitUntil;

class Silence : public NetCardTest {
protected:
    Silence() : scoped_(&clock_) {}
    // Opened at the current tick, with a time stamp seen (recovery allowed).
    TQV_NetworkDevice& Opened(int replyMs = 400) {
        TQV_NetworkDevice& d = Device(replyMs);
        std::string error;
        EXPECT_TRUE(d.OpenPort(error)) << error;
        EXPECT_TRUE(card_.WaitLink());
        d.FReceivedSec.store(1);
        return d;
    }
    // One read after the silence limit: one check.
    void Check(TQV_NetworkDevice& d) {
        clock_.Advance(TQV_NetworkDevice::kSilenceMs + 1);
        EXPECT_EQ(d.DeviceRead(1), "");
    }
    bool TryDone(TQV_NetworkDevice& d) {
        return WaitUntil([&] { return d.TryState() == tryFinished; });
    }

    platform::ManualClock clock_;
    platform::ScopedClock scoped_;
};

TEST_F(Silence, CardThatAnswersTryButSendsNothingIsReopenedAtTheFourthCheck) {
    TQV_NetworkDevice& d = Opened();
    d.FCFUserID.store(3);
    EXPECT_EQ(d.DeviceRead(1), "");
    EXPECT_EQ(d.GetLastErrorCode(), QV_No_Err) << "10 s have not passed";

    Check(d);  // 1: error and the first TRY
    EXPECT_EQ(d.GetLastErrorCode(), QV_Err_DataTransferInterrupted);
    EXPECT_EQ(d.GetLastErrorText(), "Network device: Data transfer interrupted. Please wait...");
    ASSERT_TRUE(TryDone(d));
    EXPECT_TRUE(d.TryResult());
    EXPECT_EQ(card_.Count("TRYBABY"), 1u);

    Check(d);  // 2: the card still knows the subscription
    EXPECT_EQ(d.GetLastErrorCode(), QV_No_Err);
    EXPECT_EQ(d.ErrorFlags() & 0x04, 0x04);
    EXPECT_EQ(d.TryState(), tryCleared);

    Check(d);  // 3: the error again and a second TRY
    EXPECT_EQ(d.GetLastErrorCode(), QV_Err_DataTransferInterrupted);
    ASSERT_TRUE(TryDone(d));
    EXPECT_EQ(card_.Count("TRYBABY"), 2u);
    EXPECT_EQ(card_.Count("DISCONN"), 0u);

    Check(d);  // 4: ok again and still nothing: closed and opened again
    EXPECT_EQ(card_.Count("DISCONN"), 1u);
    EXPECT_EQ(card_.Count("CONNECT"), 2u);
    EXPECT_TRUE(d.FPortIsOpened.load());
    EXPECT_TRUE(d.AfterReconnect()) << "the next block is tested for continuity";
    EXPECT_EQ(d.ReconnectUserID(), 3);
    EXPECT_EQ(card_.Requests().back().bytes[7], '2') << "the CONNECT asks for the user the card had assigned";
    EXPECT_EQ(d.GetLastErrorCode(), QV_No_Err);
    EXPECT_TRUE(Logged("##### RecoverFromTCPError: reopened  #####################"));
}

TEST_F(Silence, TryFailuresAreCountedEverySecondCheck) {
    card_.SetDefault("TRYBABY", fakecard::Silent());
    TQV_NetworkDevice& d = Opened(200);
    for (uint32_t n = 1; n <= 4; ++n) {
        Check(d);  // starts a TRY
        ASSERT_TRUE(TryDone(d)) << n;
        EXPECT_EQ(d.TryError(), QV_Err_RequestTimeout);
        Check(d);  // evaluates it
        EXPECT_EQ(d.ErrorCount(), n);
        EXPECT_EQ(d.GetLastErrorCode(), QV_Err_RequestTimeout);
        EXPECT_EQ(d.GetLastErrorText(), "Network device: Data transfer interrupted (" + std::to_string(n) + "). " +
                                            (n > 3 ? "Please check device and network." : "Please wait..."));
    }
    EXPECT_EQ(card_.Count("DISCONN"), 0u) << "a card out of reach is waited for";
    // Data ends the silence: the first read with data resets the count and the error.
    ASSERT_TRUE(card_.Send(cdc_blocks::Block(cdc_blocks::SecondsReport(5), 0x100, 64)));
    ASSERT_TRUE(WaitUntil([&] { return d.ReceiveBuffer()->GetCount() > 0; }));
    EXPECT_NE(d.DeviceRead(2), "");
    EXPECT_EQ(d.ErrorCount(), 0u);
    EXPECT_EQ(d.GetLastErrorCode(), QV_No_Err);
}

TEST_F(Silence, RefusedTryReopensAndATryStillRunningOnlyWaits) {
    fakecard::Reply late = Line("ok", 1500);
    card_.Queue("TRYBABY", late);
    card_.Queue("TRYBABY", Line("unknown subscription"));
    TQV_NetworkDevice& d = Opened(3000);
    Check(d);
    ASSERT_TRUE(card_.WaitRequests("TRYBABY", 1));
    const uint64_t before = d.LastReceiveTick();
    Check(d);  // the TRY is still waiting for its reply
    EXPECT_TRUE(Logged("##### RecoverFromTCPError END, TryIsRunning #####"));
    EXPECT_GT(d.LastReceiveTick(), before);
    ASSERT_TRUE(TryDone(d));
    Check(d);  // ok: still subscribed
    Check(d);  // a new TRY, refused
    ASSERT_TRUE(TryDone(d));
    EXPECT_EQ(d.TryError(), QV_Err_RequestDenied);
    card_.ClearRequests();
    Check(d);
    // The card no longer knows the subscription: no DISCONN, a new CONNECT.
    EXPECT_EQ(card_.Count("DISCONN"), 0u);
    EXPECT_EQ(card_.Count("CONNECT"), 1u);
    EXPECT_TRUE(d.FPortIsOpened.load());
    EXPECT_TRUE(Logged("##### RecoverFromTCPError TRY-Request failed -> CF lost connection"));
}

TEST_F(Silence, MissingDataLinkIsReopenedAtOnce) {
    TQV_NetworkDevice& d = Opened();
    card_.DropLink();
    ASSERT_TRUE(WaitUntil([&] { return !d.FPortIsOpened.load() && !d.HasDataConnection(); }));
    d.ClearLastError();
    card_.ClearRequests();
    Check(d);
    EXPECT_TRUE(Logged("RecoverFromTCPError connection for measurement data already closed"));
    EXPECT_EQ(card_.Count("TRYBABY"), 0u);
    EXPECT_EQ(card_.Count("CONNECT"), 1u);
    EXPECT_TRUE(d.FPortIsOpened.load());
    EXPECT_TRUE(card_.WaitLink());
}

TEST_F(Silence, SilenceBeforeAnyTimeStampIsAHardwareFault) {
    TQV_NetworkDevice& d = Opened();
    d.FReceivedSec.store(0);
    for (int i = 0; i < 2; ++i) {
        Check(d);
        EXPECT_EQ(d.GetLastErrorCode(), QV_HardwareFault);
        EXPECT_EQ(d.GetLastErrorText(),
                  "NetworkDevice does not send measurement data: Please check measurement hardware!");
    }
    EXPECT_EQ(card_.Count("TRYBABY"), 0u);
}

TEST_F(Silence, DailyReopenAndAFailedClose) {
    TQV_NetworkDevice& d = Opened();
    const std::string frame = cdc_blocks::SecondsReport(1);
    // Blocks that continue the card's stream: each read address one frame further.
    cdc_blocks::BlockSpec spec;
    spec.blockSize = 64;
    // Data at the very moment keeps the silence check out of the way.
    auto dataNow = [&] {
        spec.readAddress += static_cast<uint32_t>(frame.size());
        ASSERT_TRUE(card_.Send(cdc_blocks::Block(frame, spec)));
        ASSERT_TRUE(WaitUntil([&] { return d.ReceiveBuffer()->GetCount() >= frame.size(); }));
    };
    clock_.Advance(TQV_NetworkDevice::kDailyReopenMs);
    dataNow();
    EXPECT_EQ(d.DeviceRead(static_cast<uint8_t>(frame.size())), frame);
    EXPECT_EQ(card_.Count("DISCONN"), 0u) << "exactly one day: nothing yet";

    clock_.Advance(1);
    EXPECT_EQ(d.DeviceRead(1), "");
    EXPECT_EQ(card_.Count("DISCONN"), 1u);
    EXPECT_EQ(card_.Count("CONNECT"), 2u);
    EXPECT_TRUE(d.RequestedReconnect());
    EXPECT_TRUE(d.FPortIsOpened.load());
    ASSERT_TRUE(card_.WaitLink());
    const uint64_t reopened = d.OpenTick();
    EXPECT_EQ(reopened, clock_.TickMs());

    // A day later the card does not answer the ping: the close fails and nothing more happens.
    clock_.Advance(TQV_NetworkDevice::kDailyReopenMs);
    dataNow();
    clock_.Advance(1);
    ping_.Answer(card_.Host(), false);
    EXPECT_EQ(d.DeviceRead(static_cast<uint8_t>(frame.size())), frame);
    EXPECT_TRUE(Logged("ERROR: TQV_NetworkDeviceCheckReconnect: close failed"));
    EXPECT_FALSE(d.FPortIsOpened.load());
    EXPECT_EQ(card_.Count("CONNECT"), 2u);
    // The next read finds the port closed and opens it again.
    ping_.Answer(card_.Host());
    EXPECT_EQ(d.DeviceRead(1), "");
    EXPECT_EQ(card_.Count("CONNECT"), 3u);
    EXPECT_TRUE(d.FPortIsOpened.load());
}

TEST_F(Silence, ALossShownWhileTheReopenStillRunsIsKept) {
    TQV_NetworkDevice& d = Device(3000);
    d.SetContextTool(true);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    ASSERT_TRUE(card_.WaitLink());
    const std::string frame = cdc_blocks::SecondsReport(1);
    ASSERT_TRUE(card_.Send(cdc_blocks::Block(frame, 0x100, 64)));
    ASSERT_TRUE(WaitUntil([&] { return d.ReceiveBuffer()->GetCount() == frame.size(); }));
    clock_.Advance(TQV_NetworkDevice::kDailyReopenMs + 1);
    card_.ClearRequests();
    card_.Queue("CMD", Line("ok"));        // $85 $11 of the close
    card_.Queue("CMD", Line("ok", 1000));  // $80 of the reopen: the card streams meanwhile
    std::thread cardSide([&] {
        ASSERT_TRUE(card_.WaitRequests("CMD", 2));
        // The first block after the reopen does not continue the stream.
        cdc_blocks::BlockSpec spec;
        spec.blockSize = 64;
        spec.readAddress = 0x5555;
        ASSERT_TRUE(card_.Send(cdc_blocks::Block(frame, spec)));
        EXPECT_TRUE(WaitUntil([&] { return d.GetLastErrorCode() == QV_Err_Reconnected; }));
    });
    EXPECT_EQ(d.DeviceRead(static_cast<uint8_t>(frame.size())), frame);
    cardSide.join();
    EXPECT_TRUE(d.FPortIsOpened.load());
    EXPECT_EQ(card_.Count("CONNECT"), 1u);
    EXPECT_EQ(d.GetLastErrorCode(), QV_Err_Reconnected) << "the open must not clear the loss";
    EXPECT_EQ(d.GetLastErrorText(), "Data lost! Data transfer restarted");
}

TEST_F(Silence, AReportReaderStepCountsAsAReadForTheDailyReopen) {
    TQV_NetworkDevice& d = Opened();
    const auto nothing = [](TRingView&) { return false; };
    clock_.Advance(TQV_NetworkDevice::kDailyReopenMs + 1);
    d.SetLastReceiveNow();  // not silent: only the day counts
    EXPECT_FALSE(d.ViewReceived(nothing));
    EXPECT_EQ(card_.Count("DISCONN"), 1u);
    EXPECT_EQ(card_.Count("CONNECT"), 2u);
    EXPECT_TRUE(d.RequestedReconnect());
}

// ---- thread cases (also run under ThreadSanitizer) ----

using Threads = NetCardTest;

TEST_F(Threads, CloseWhileTheCardStreams) {
    TQV_NetworkDevice& d = Device();
    std::string error;
    ASSERT_TRUE(d.OpenPort(error));
    ASSERT_TRUE(card_.WaitLink());
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        uint32_t address = 0x100;
        while (!stop.load() && card_.Send(cdc_blocks::Block(cdc_blocks::SecondsReport(address), address, 64)))
            address += 0x20;
    });
    std::thread reader([&] {
        while (!stop.load()) d.ReceiveBuffer()->ReadAnsiString(100);
    });
    ASSERT_TRUE(WaitUntil([&] { return d.FPeerType.load() == ptColdfire; }));
    const auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(d.Close());
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
    stop = true;
    streamer.join();
    reader.join();
    device_.reset();
}

TEST_F(Threads, LinkDroppedDuringACommand) {
    TQV_NetworkDevice& d = Device(3000);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error));
    ASSERT_TRUE(card_.WaitLink());
    card_.Queue("CMD", Line("ok", 300));
    std::thread dropper([&] {
        card_.WaitRequests("CMD", 1);
        card_.DropLink();
    });
    EXPECT_TRUE(d.DeviceWrite(std::string("\x01", 1)));
    dropper.join();
    // The DISCONN of the lost link went out on a client of its own while the command waited.
    ASSERT_TRUE(WaitUntil([&] { return card_.Count("DISCONN") == 1 && !d.FPortIsOpened.load(); }));
    ASSERT_TRUE(WaitUntil([&] { return d.GetLastErrorCode() == QV_Err_Disconnected; }));
    device_.reset();
}

TEST_F(Threads, DestroyDuringATry) {
    card_.SetDefault("TRYBABY", fakecard::Silent());
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    TQV_NetworkDevice& d = Device(10000);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error));
    ASSERT_TRUE(card_.WaitLink());
    d.FReceivedSec.store(1);
    clock.Advance(TQV_NetworkDevice::kSilenceMs + 1);
    d.DeviceRead(1);
    ASSERT_TRUE(card_.WaitRequests("TRYBABY", 1));
    const auto t = std::chrono::steady_clock::now();
    device_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2)) << "the TRY's wait is cut short";
}

}  // namespace
