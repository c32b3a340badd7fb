// Recovery of USB CDC cards on the libusb fake: a failure at a chosen call ends the card's
// thread, the closed-device check turns that into the device's error and reopens the card with
// the command that restarts its stream; unplug and replug; a reconnection that the card never
// confirms; the owner and a second user of one card; and the texts a source's fetch returns.
#include "platform/Clock.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"
#include "usb_test_support.h"

namespace {

using usbtest::Bytes;
using usbtest::OutLog;
using usbtest::UsbTest;
using usbtest::WaitFor;

constexpr const char* kInterrupted = "UsbDevice: Data transfer interrupted. Please wait...";

// A card that answers each user's open command ($BE id-1) and each restart ($85 $72..$77) with a
// block of that user holding a seconds report; with several users it says so.
struct CardScript {
    bool multi = false;
    uint8_t lastUser = 1;  // the user the card was last switched to
    uint32_t seconds = 1;
};

void ScriptedCard(void* user, int card, unsigned char, const unsigned char* data, int length) {
    auto* script = static_cast<CardScript*>(user);
    uint8_t answerUser = 0;
    if (length == 3 && data[1] == 0x85 && data[2] >= 0x28 && data[2] <= 0x2B)
        script->lastUser = static_cast<uint8_t>(data[2] - 0x27);
    if (length == 3 && data[1] == 0xBE) answerUser = static_cast<uint8_t>(data[2] + 1);
    if (length == 2 && data[1] == 0xBE) answerUser = 1;
    if (length >= 3 && data[1] == 0x85 && data[2] >= 0x72 && data[2] <= 0x77) answerUser = script->lastUser;
    if (answerUser == 0) return;
    cdc_blocks::BlockSpec spec;
    spec.user = answerUser;
    spec.flags = script->multi ? cdc_blocks::kMultiUSB : 0;
    const std::string block = cdc_blocks::Block(cdc_blocks::SecondsReport(script->seconds), spec);
    fake_usb_push_in_stream(card, kQvCdcBulkIn, block.data(), static_cast<int>(block.size()), kQvUsbPacketSize);
}

class UsbRecovery : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        sleeper_ = std::make_unique<platform::ScopedSleeper>(&noSleep_);
    }
    void TearDown() override {
        UsbTest::TearDown();
        sleeper_.reset();
    }

    // Opens the device and waits for its first block (the card user id is then known).
    void OpenAndWaitFirstBlock(TQV_UsbDevice* d) {
        ASSERT_TRUE(Open(d)) << lastOpenText_;
        ASSERT_TRUE(WaitFor([&] { return d->GetCFUserID() != 255 && d->ReceiveBuffer()->GetCount() > 0; }));
        d->ReceiveBuffer()->Clear();
        d->ReceiveBuffer()->TakeBufferCleared();
    }

    // Ends the device's thread with a failed bulk-in read and waits for the end.
    static void FailNextRead(TQV_UsbDevice* d, int error) {
        auto thread = d->UsbThread();
        ASSERT_TRUE(thread);
        fake_usb_fail("libusb_bulk_transfer", kQvCdcBulkIn, 0, error, 0);
        ASSERT_TRUE(thread->WaitEnded(3000));
        EXPECT_EQ(thread->ErrorCode(), kUsbThreadCardGone);
    }

    static int Resets() {
        fake_usb_counters c{};
        fake_usb_get_counters(&c);
        return c.resets;
    }

    usbtest::NoSleep noSleep_;
    std::unique_ptr<platform::ScopedSleeper> sleeper_;
    CardScript script_;
};

TEST_F(UsbRecovery, RestartCommandAfterAFailedRead) {
    struct Case {
        const char* name;
        int error;  // the failure of the read
        uint8_t user;
        int32_t firmware;
        uint32_t repeat;
        int32_t seconds;
        std::vector<std::string> wire;  // after the reopen
    };
    const Case cases[] = {
        {"resume address, user 1", LIBUSB_ERROR_IO, 1, 64, 0x11223344, 5,
         {Bytes({2, 0x85, 0x28}), Bytes({6, 0x85, 0x74, 0x11, 0x22, 0x33, 0x44})}},
        {"resume address, old firmware", LIBUSB_ERROR_NO_DEVICE, 1, 63, 0x11223344, 5,
         {Bytes({6, 0x85, 0x73, 0x11, 0x22, 0x33, 0x44})}},
        {"resume address, user 3", LIBUSB_ERROR_IO, 3, 64, 0xA0B0C0D0, 5,
         {Bytes({2, 0x85, 0x2A}), Bytes({6, 0x85, 0x76, 0xA0, 0xB0, 0xC0, 0xD0})}},
        {"time stamp only", LIBUSB_ERROR_NO_DEVICE, 1, 64, 0, 0x0103, {Bytes({3, 0x85, 0x72, 0x03})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int card = AddCdcCard();
        fake_usb_set_out_handler(card, &ScriptedCard, &script_);
        TQV_UsbDevice* d = MakeDevice(c.user);
        OpenAndWaitFirstBlock(d);
        d->SetFirmwareVersionNumber(c.firmware);
        d->SetRepeatAddr(c.repeat);
        d->SetReceivedSec(c.seconds);
        d->ReceiveBuffer()->WriteAnsiStringAll("old");
        FailNextRead(d, c.error);
        fake_usb_set_out_handler(card, nullptr, nullptr);
        fake_usb_clear_logs(card);
        const int resets = Resets();

        EXPECT_TRUE(d->CheckDeviceClosed());
        ASSERT_EQ(fake_usb_wait_out(card, static_cast<int>(c.wire.size()), 3000), 1);
        ASSERT_TRUE(WaitFor([&] { return d->GetPendingCmdsCount() == 0; }));
        EXPECT_EQ(OutLog(card), c.wire);
        EXPECT_EQ(Resets(), resets + 1);  // reset when it reopened
        // The interruption reaches the application once the card is back.
        EXPECT_EQ(d->GetLastErrorCode(), QV_Err_DataTransferInterrupted);
        EXPECT_EQ(d->GetLastErrorText(), kInterrupted);
        EXPECT_TRUE(d->FPortIsOpened.load());
        EXPECT_TRUE(d->FReconnected.load());
        EXPECT_FALSE(d->RecoverPending());
        // Without a resume address the stream starts afresh: what the ring held is gone.
        EXPECT_EQ(d->ReceiveBuffer()->GetCount(), c.repeat == 0 ? 0u : 3u);
        // The card's next block confirms the reconnection.
        PushBlock(card, cdc_blocks::SecondsReport(9), User(c.user));
        ASSERT_TRUE(WaitFor([&] { return !d->FReconnected.load(); }));
        Free(d);
        fake_usb_unplug(card);
    }
}

TEST_F(UsbRecovery, UnplugBeforeTheFirstTimeStampIsAHardwareFault) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    auto thread = d->UsbThread();
    fake_usb_unplug(card);
    ASSERT_TRUE(thread->WaitEnded(3000));
    thread.reset();
    const int opens = [] {
        fake_usb_counters c{};
        fake_usb_get_counters(&c);
        return c.open_calls;
    }();
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->GetLastErrorCode(), QV_HardwareFault);
    EXPECT_EQ(d->GetLastErrorText(), "UsbDevice does not send measurement data: Please check measurement hardware!");
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.open_calls, opens);  // no recovery
    EXPECT_FALSE(d->RecoverPending());
}

TEST_F(UsbRecovery, UnpluggedCardIsTriedAtEveryCheckUntilReplugged) {
    logtest::TempDir dir;
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir.File("log.txt")));
    const int card = AddCdcCard();
    fake_usb_set_out_handler(card, &ScriptedCard, &script_);
    TQV_UsbDevice* d = MakeDevice(1, false, 200, "12AB_Lab3", log);
    OpenAndWaitFirstBlock(d);
    d->SetReceivedSec(0x0103);
    auto thread = d->UsbThread();
    fake_usb_unplug(card);
    ASSERT_TRUE(thread->WaitEnded(3000));
    thread.reset();

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(d->CheckDeviceClosed());
        EXPECT_EQ(d->GetLastErrorCode(), QV_DeviceNotConnected);
        EXPECT_EQ(d->GetSystemErrorCode(), 6);
        EXPECT_EQ(d->GetLastErrorText(), "Lab3: (6)=No such device or address");
        EXPECT_TRUE(d->RecoverPending());
        EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
    }
    fake_usb_replug(card);
    fake_usb_clear_logs(card);
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_FALSE(d->RecoverPending());
    ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
    EXPECT_EQ(OutLog(card), std::vector<std::string>{Bytes({3, 0x85, 0x72, 0x03})});
    ASSERT_TRUE(WaitRing(d, 1));
    Free(d);
    LogOpen(log, "");
    const std::string text = logtest::ReadFile(dir.File("log.txt"));
    EXPECT_NE(text.find("ERROR: CDCCheckThreadEnd UsbDevice: Data transfer interrupted. Please wait... (1) "
                        "ErrorCode=QV_Err_DataTransferInterrupted"),
              std::string::npos);
    EXPECT_NE(text.find("ERROR: RecoverFromUSBError: failed to reopen USB:, SystemLastError=6"), std::string::npos);
    EXPECT_NE(text.find("RecoverFromUSBError: RecoverNeeded = True, ErrorCode=QV_DeviceNotConnected"),
              std::string::npos);
    EXPECT_NE(text.find("##### RecoverFromUSBError: reopened USB: #####################"), std::string::npos);
    EXPECT_NE(text.find("##### RecoverFromUSBError: is reconnected"), std::string::npos);
}

TEST_F(UsbRecovery, RepeatedInterruptionsSetTheCodeOncePerOutage) {
    platform::ManualClock clock;
    platform::ScopedClock useClock(&clock);
    logtest::TempDir dir;
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir.File("log.txt")));
    const int card = AddCdcCard();
    fake_usb_set_out_handler(card, &ScriptedCard, &script_);
    TQV_UsbDevice* d = MakeDevice(1, false, 200, "12AB_Lab3", log);
    OpenAndWaitFirstBlock(d);
    d->SetReceivedSec(5);
    fake_usb_set_out_handler(card, nullptr, nullptr);  // the card stays silent after a restart
    std::string text;

    clock.Advance(1000);
    FailNextRead(d, LIBUSB_ERROR_IO);
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->TakeLastError(text), QV_Err_DataTransferInterrupted);
    // Again without data in between: counted, not reported again.
    clock.Advance(1000);
    FailNextRead(d, LIBUSB_ERROR_IO);
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_NE(d->GetLastErrorCode(), QV_Err_DataTransferInterrupted) << ResultToStr(d->GetLastErrorCode());
    // Data came: the next interruption is a new outage.
    clock.Advance(1000);
    PushBlock(card, cdc_blocks::SecondsReport(9), User(1));
    ASSERT_TRUE(WaitRing(d, 1));
    clock.Advance(1000);
    FailNextRead(d, LIBUSB_ERROR_IO);
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->TakeLastError(text), QV_Err_DataTransferInterrupted);
    Free(d);
    LogOpen(log, "");
    const std::string all = logtest::ReadFile(dir.File("log.txt"));
    const std::string first = "CDCCheckThreadEnd UsbDevice: Data transfer interrupted. Please wait... (1) ";
    const size_t a = all.find(first);
    ASSERT_NE(a, std::string::npos);
    // The second keeps the read's own error: the interruption is not reported again.
    EXPECT_NE(all.find("CDCCheckThreadEnd Reading from USB failed: (1)=LIBUSB_ERROR_IO (2) ErrorCode=QV_System_Err", a),
              std::string::npos);
    EXPECT_NE(all.find(first, a + 1), std::string::npos);  // counted from 1 again
}

TEST_F(UsbRecovery, UnconfirmedReconnectionIsRecoveredWithDataLost) {
    platform::ManualClock clock;
    platform::ScopedClock useClock(&clock);
    const int card = AddCdcCard();
    fake_usb_set_out_handler(card, &ScriptedCard, &script_);
    TQV_UsbDevice* d = MakeDevice(1);
    OpenAndWaitFirstBlock(d);
    d->SetReceivedSec(0x0103);
    fake_usb_set_out_handler(card, nullptr, nullptr);  // the card does not answer the restart
    FailNextRead(d, LIBUSB_ERROR_IO);
    EXPECT_TRUE(d->CheckDeviceClosed());
    ASSERT_TRUE(d->FReconnected.load());
    std::string text;
    d->TakeLastError(text);

    // Silent for twice the read time-out (the source set no other time-out): not yet ...
    clock.Advance(400);
    EXPECT_FALSE(d->CheckDeviceClosed());
    EXPECT_EQ(d->FReconnectTimeout.load(), 400u);
    // ... and then it is recovered again: stop, leave the thread, reopen, restart for user 1.
    ASSERT_TRUE(WaitFor([&] { return OutLog(card).back() == Bytes({3, 0x85, 0x72, 0x03}); }));
    fake_usb_clear_logs(card);
    const std::shared_ptr<TQV_UsbThread> oldThread = d->UsbThread();
    const int resets = Resets();
    clock.Advance(1);
    EXPECT_TRUE(d->CheckDeviceClosed());
    ASSERT_EQ(fake_usb_wait_out(card, 3, 3000), 1);
    EXPECT_EQ(OutLog(card), (std::vector<std::string>{Bytes({2, 0x85, 0x28}), Bytes({2, 0x85, 0x60}), Bytes({2, 0xBE, 0x00})}));
    // A single user's card reopens afresh: its old thread ended first.
    EXPECT_NE(d->UsbThread(), oldThread);
    EXPECT_TRUE(oldThread->Ended());
    EXPECT_EQ(TQV_UsbThreadList::Count(), 1);
    EXPECT_EQ(Resets(), resets + 1);
    EXPECT_EQ(d->GetLastErrorCode(), QV_Err_Reconnected);
    EXPECT_EQ(d->GetLastErrorText(), "Data lost! Data transfer restarted");
}

TEST_F(UsbRecovery, ReopenThatFailsWhileTheCardIsThereGivesUp) {
    testoutput::ExpectExceptionLog();  // the failed reopen
    expectNoContext_ = false;  // the search for the card leaves the context in place
    const int card = AddCdcCard();
    fake_usb_set_out_handler(card, &ScriptedCard, &script_);
    TQV_UsbDevice* d = MakeDevice(1);
    OpenAndWaitFirstBlock(d);
    d->SetReceivedSec(7);
    FailNextRead(d, LIBUSB_ERROR_IO);
    fake_usb_fail("libusb_reset_device", -1, 0, LIBUSB_ERROR_IO, 0);
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->GetSystemErrorCode(), 6);
    EXPECT_NE(d->GetLastErrorText().find("Error open Quorvel device \"Lab3\": "), std::string::npos);
    EXPECT_FALSE(d->RecoverPending());  // given up: the error stays until the port closes
    fake_usb_counters before{};
    fake_usb_get_counters(&before);
    EXPECT_TRUE(d->CheckDeviceClosed());
    fake_usb_counters after{};
    fake_usb_get_counters(&after);
    EXPECT_EQ(after.open_calls, before.open_calls);
}

TEST_F(UsbRecovery, OverflowIsReportedByTheNextCheck) {
    AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    d->SetBufferOverflow();
    EXPECT_FALSE(d->CheckDeviceClosed());
    EXPECT_EQ(d->GetLastErrorCode(), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(d->GetLastErrorText(), "UsbDevice: Receive buffer overflow, buffer cleared");
    EXPECT_FALSE(d->FBufferOverflow.load());
}

TEST_F(UsbRecovery, OwnerAndSecondUserOfOneCard) {
    for (bool ownerFirst : {false, true}) {
        SCOPED_TRACE(ownerFirst ? "owner checks first" : "second user checks first");
        const int card = AddCdcCard();
        script_.multi = true;
        fake_usb_set_out_handler(card, &ScriptedCard, &script_);
        TQV_UsbDevice* owner = MakeDevice(1);
        OpenAndWaitFirstBlock(owner);
        TQV_UsbDevice* second = MakeDevice(2, false, 200, "12AB_Lab3", 0);
        OpenAndWaitFirstBlock(second);
        ASSERT_EQ(owner->UsbThread(), second->UsbThread());
        owner->SetReceivedSec(0x0101);
        second->SetReceivedSec(0x0202);
        FailNextRead(owner, LIBUSB_ERROR_IO);
        fake_usb_clear_logs(card);
        std::string text;

        if (ownerFirst) {
            EXPECT_TRUE(owner->CheckDeviceClosed());
            EXPECT_TRUE(owner->UsbThread());  // the owner reopened the card
            // The second user finds the card open but still has to report the interruption.
            EXPECT_TRUE(second->CheckDeviceClosed());
            EXPECT_TRUE(second->FSlave.load());
            EXPECT_TRUE(second->RecoverPending());
        } else {
            // The second user cannot reopen the card before the owner did: it waits.
            EXPECT_TRUE(second->CheckDeviceClosed());
            EXPECT_TRUE(second->FSlave.load());
            EXPECT_TRUE(second->RecoverPending());
            EXPECT_EQ(second->UsbThread(), nullptr);
            EXPECT_TRUE(owner->CheckDeviceClosed());
            EXPECT_FALSE(owner->FSlave.load());
        }
        EXPECT_EQ(owner->GetLastErrorCode(), QV_Err_DataTransferInterrupted);
        EXPECT_EQ(second->TakeLastError(text), QV_Err_DataTransferInterrupted);
        EXPECT_EQ(text, kInterrupted);
        // Once the application has taken the interruption, the second user rejoins the card.
        EXPECT_TRUE(second->CheckDeviceClosed());
        EXPECT_FALSE(second->RecoverPending());
        ASSERT_TRUE(second->UsbThread());
        EXPECT_EQ(second->UsbThread(), owner->UsbThread());
        ASSERT_EQ(fake_usb_wait_out(card, 3, 3000), 1);
        EXPECT_EQ(OutLog(card), (std::vector<std::string>{Bytes({3, 0x85, 0x72, 0x01}), Bytes({2, 0x85, 0x29}),
                                                          Bytes({3, 0x85, 0x72, 0x02})}));
        // The card answered both restarts; then both get their blocks again.
        const uint32_t answer = static_cast<uint32_t>(cdc_blocks::SecondsReport(1).size());
        ASSERT_TRUE(WaitRing(owner, answer));
        ASSERT_TRUE(WaitRing(second, answer));
        owner->ReceiveBuffer()->Clear();
        second->ReceiveBuffer()->Clear();
        owner->ReceiveBuffer()->TakeBufferCleared();
        second->ReceiveBuffer()->TakeBufferCleared();
        PushBlock(card, cdc_blocks::SecondsReport(11), User(1));
        PushBlock(card, cdc_blocks::SecondsReport(22), User(2));
        ASSERT_TRUE(WaitRing(owner, static_cast<uint32_t>(cdc_blocks::SecondsReport(11).size())));
        ASSERT_TRUE(WaitRing(second, static_cast<uint32_t>(cdc_blocks::SecondsReport(22).size())));
        EXPECT_EQ(RingText(owner), cdc_blocks::SecondsReport(11));
        EXPECT_EQ(RingText(second), cdc_blocks::SecondsReport(22));
        Free(second);
        Free(owner);
        EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
        fake_usb_unplug(card);
    }
}

// ---- what the application fetches ----

class UsbRecoveryFetch : public UsbRecovery {
protected:
    void TearDown() override {
        if (source_) CloseSource(source_);
        UsbRecovery::TearDown();
    }

    // A source with an opened USB card; the card answers the open command.
    TQV_UsbDevice* OpenSource(uint32_t readTimeoutMs = 200) {
        source_ = NewSource();
        auto d = std::make_unique<TQV_UsbDevice>(source_->LoggerID(), source_->ID(), nullptr, true, CdcInfo());
        d->SetUserID(1);
        d->FReadTimeoutMs.store(readTimeoutMs);
        std::string text;
        EXPECT_TRUE(d->OpenPort(text)) << text;
        TQV_UsbDevice* raw = d.get();
        source_->SetActualDevice(std::move(d), true);
        return raw;
    }

    // Fetches until a line comes (at most tries fetches, a few milliseconds apart).
    std::string FetchLine(TQV_Result& r, int tries = 500) {
        std::string line;
        for (int i = 0; i < tries && line.empty(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            int64_t ms = 0;
            r = source_->GetReport(line, ms);
        }
        return line;
    }

    TSourceItem* source_ = nullptr;
};

TEST_F(UsbRecoveryFetch, UnplugAndReplugAsTheApplicationSeesIt) {
    testoutput::ExpectExceptionLog();  // reopens while the card is away
    const int card = AddCdcCard();
    script_.seconds = 3;
    fake_usb_set_out_handler(card, &ScriptedCard, &script_);
    TQV_UsbDevice* d = OpenSource();
    TQV_Result r;
    EXPECT_EQ(FetchLine(r), "7015; 3");
    EXPECT_EQ(d->FReceivedSec.load(), 3);

    auto thread = d->UsbThread();
    fake_usb_unplug(card);
    ASSERT_TRUE(thread->WaitEnded(3000));
    thread.reset();
    EXPECT_EQ(FetchLine(r, 1), "No connection to USB device. Please check connector");
    EXPECT_EQ(r, QV_DeviceNotConnected);
    EXPECT_TRUE(source_->HasDevice());
    // Every fetch tries again; the same error is not repeated.
    EXPECT_EQ(FetchLine(r, 1), "");
    EXPECT_EQ(r, QV_No_Err);
    EXPECT_TRUE(source_->HasDevice());

    fake_usb_replug(card);
    script_.seconds = 4;
    fake_usb_clear_logs(card);
    EXPECT_EQ(FetchLine(r), "7015; 4");
    EXPECT_EQ(r, QV_No_Err);
    EXPECT_EQ(OutLog(card).front(), Bytes({3, 0x85, 0x72, 0x03}));
}

TEST_F(UsbRecoveryFetch, SilentCardClosesTheConnection) {
    const int card = AddCdcCard();
    script_.seconds = 3;
    fake_usb_set_out_handler(card, &ScriptedCard, &script_);
    TQV_UsbDevice* d = OpenSource(10);
    TQV_Result r;
    EXPECT_EQ(FetchLine(r), "7015; 3");
    fake_usb_clear_logs(card);
    // Six empty reads end the thread; the stop goes out and the connection closes.
    ASSERT_TRUE(d->UsbThread()->WaitEnded(3000));
    EXPECT_EQ(FetchLine(r, 1), "No connection to device. Port closed");
    EXPECT_EQ(r, QV_WriteError);
    EXPECT_FALSE(source_->HasDevice());
    EXPECT_EQ(OutLog(card), (std::vector<std::string>{Bytes({2, 0x85, 0x28}), Bytes({2, 0x85, 0x60})}));
}

TEST_F(UsbRecoveryFetch, UnplugBeforeTheFirstTimeStampClosesTheConnection) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = OpenSource();
    auto thread = d->UsbThread();
    fake_usb_unplug(card);
    ASSERT_TRUE(thread->WaitEnded(3000));
    thread.reset();
    TQV_Result r;
    EXPECT_EQ(FetchLine(r, 1),
              "UsbDevice does not send measurement data: Please check measurement hardware! Connection closed");
    EXPECT_EQ(r, QV_HardwareFault);
    EXPECT_FALSE(source_->HasDevice());
}

}  // namespace
