// The CDC thread and its block reader on the libusb fake: routing of blocks to users, user
// switches before commands, owner hand-over, stream restarts, the header's flags, bad blocks.
#include <future>
#include <thread>

#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "slow_disk.h"
#include "usb_test_support.h"

namespace {

using usbtest::Bytes;
using usbtest::OutLog;
using usbtest::UsbTest;
using usbtest::WaitFor;

// A card that serves several users: it answers each user's open command ($BE id-1) with a block
// of that user carrying the several-users flag.
void MultiCardAnswer(void*, int card, unsigned char, const unsigned char* data, int length) {
    if (length == 3 && data[1] == 0xBE) {
        cdc_blocks::BlockSpec spec;
        spec.user = static_cast<uint8_t>(data[2] + 1);
        spec.flags = cdc_blocks::kMultiUSB;
        const std::string block = cdc_blocks::Block(cdc_blocks::SecondsReport(1), spec);
        fake_usb_push_in_stream(card, kQvCdcBulkIn, block.data(), static_cast<int>(block.size()), kQvUsbPacketSize);
    }
}

class UsbThread : public UsbTest {
protected:
    // Opens users 1..n on one card that serves several users; each has received its first block.
    std::vector<TQV_UsbDevice*> OpenUsers(int card, int n) {
        fake_usb_set_out_handler(card, &MultiCardAnswer, nullptr);
        std::vector<TQV_UsbDevice*> users;
        for (int u = 1; u <= n; ++u) {
            TQV_UsbDevice* d = MakeDevice(static_cast<uint8_t>(u));
            EXPECT_TRUE(Open(d)) << u << ": " << lastOpenText_;
            EXPECT_TRUE(WaitFor([&] { return d->GetCFUserID() == u && d->FMultiUSB.load(); })) << u;
            EXPECT_TRUE(WaitRing(d, static_cast<uint32_t>(cdc_blocks::SecondsReport(1).size()))) << u;
            d->ReceiveBuffer()->Clear();
            d->ReceiveBuffer()->TakeBufferCleared();
            users.push_back(d);
        }
        return users;
    }
};

TEST_F(UsbThread, FirstBlockFixesAWaitingUser) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(255);
    ASSERT_TRUE(Open(d));
    auto thread = d->UsbThread();
    EXPECT_EQ(thread->NewDevices(), std::vector<TQV_UsbDevice*>{d});
    const std::string report = cdc_blocks::SecondsReport(3);
    PushBlock(card, report, User(2));
    ASSERT_TRUE(WaitRing(d, static_cast<uint32_t>(report.size())));
    EXPECT_EQ(RingText(d), report);
    EXPECT_EQ(d->GetCFUserID(), 2);
    EXPECT_EQ(thread->DeviceOf(2), d);
    EXPECT_TRUE(thread->NewDevices().empty());
}

TEST_F(UsbThread, RoutesBlocksOfFourUsersOnOneCard) {
    const int card = AddCdcCard();
    auto users = OpenUsers(card, 4);
    ASSERT_EQ(users.size(), 4u);
    auto thread = users[0]->UsbThread();
    EXPECT_EQ(thread->DeviceCount(), 4);
    // Interleaved blocks land in their users' rings only.
    for (int round = 0; round < 3; ++round)
        for (uint8_t u = 4; u >= 1; --u) PushBlock(card, cdc_blocks::SecondsReport(u * 10 + round), User(u));
    for (uint8_t u = 1; u <= 4; ++u) {
        const std::string want = cdc_blocks::SecondsReport(u * 10) + cdc_blocks::SecondsReport(u * 10 + 1) +
                                 cdc_blocks::SecondsReport(u * 10 + 2);
        ASSERT_TRUE(WaitRing(users[u - 1], static_cast<uint32_t>(want.size()))) << int(u);
        EXPECT_EQ(RingText(users[u - 1]), want) << int(u);
        EXPECT_EQ(thread->DeviceOf(u), users[u - 1]);
    }
}

TEST_F(UsbThread, SwitchSequencesBeforeCommands) {
    const int card = AddCdcCard();
    auto users = OpenUsers(card, 3);
    TQV_UsbDevice* u1 = users[0];
    TQV_UsbDevice* u2 = users[1];
    TQV_UsbDevice* u3 = users[2];
    struct Step {
        TQV_UsbDevice* sender;
        std::string command;
        std::vector<std::string> wire;
    };
    const std::vector<Step> steps = {
        // The owner (user 1) is current after opening: no switch for its own command.
        {u1, Bytes({0x10}), {Bytes({1, 0x10})}},
        {u2, Bytes({0x11}), {Bytes({2, 0x85, 0x29}), Bytes({1, 0x11})}},
        {u2, Bytes({0x12}), {Bytes({1, 0x12})}},  // same user again: one switch was enough
        // Resume by user and stop switch even the current user.
        {u2, Bytes({0x85, 0x74}), {Bytes({2, 0x85, 0x29}), Bytes({2, 0x85, 0x74})}},
        {u2, Bytes({0x85, 0x60}), {Bytes({2, 0x85, 0x29}), Bytes({2, 0x85, 0x60})}},
        // $BE carries its user itself.
        {u3, Bytes({0xBE, 0x02}), {Bytes({2, 0xBE, 0x02})}},
        {u3, Bytes({0x13}), {Bytes({2, 0x85, 0x2A}), Bytes({1, 0x13})}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        fake_usb_clear_logs(card);
        fake_usb_set_out_handler(card, nullptr, nullptr);
        ASSERT_TRUE(steps[i].sender->DeviceWrite(steps[i].command));
        ASSERT_EQ(fake_usb_wait_out(card, static_cast<int>(steps[i].wire.size()), 3000), 1) << i;
        ASSERT_TRUE(WaitFor([&] { return steps[i].sender->GetPendingCmdsCount() == 0; })) << i;
        EXPECT_EQ(OutLog(card), steps[i].wire) << "step " << i;
    }
}

TEST_F(UsbThread, RefusedUserSendsOnlyBE) {
    const int card = AddCdcCard();
    auto users = OpenUsers(card, 2);
    users[1]->SetTooManyUsers();
    fake_usb_clear_logs(card);
    fake_usb_set_out_handler(card, nullptr, nullptr);
    users[1]->DeviceWrite(Bytes({0x10}));
    users[1]->DeviceWrite(Bytes({0xBE, 0x01}));
    ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
    ASSERT_TRUE(WaitFor([&] { return users[1]->GetPendingCmdsCount() == 0; }));
    EXPECT_EQ(OutLog(card), std::vector<std::string>{Bytes({2, 0xBE, 0x01})});
}

TEST_F(UsbThread, CommandsOfAUserNoBlockNamedYet) {
    // The only user closes before the card named it: the stop goes out to the user the card is
    // on, without a switch that could not name it.
    {
        const int card = AddCdcCard();
        TQV_UsbDevice* d = MakeDevice(255);
        ASSERT_TRUE(Open(d));
        ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
        fake_usb_clear_logs(card);
        d->ClosePort();
        EXPECT_EQ(OutLog(card), std::vector<std::string>{Bytes({2, 0x85, 0x60})});
        Free(d);
        fake_usb_unplug(card);
    }
    // A further user that the card never named leaves with its commands still queued: they are
    // dropped and do not hold back the commands of the user that stays.
    {
        const int card = AddCdcCard();
        auto users = OpenUsers(card, 1);
        TQV_UsbDevice* stays = users[0];
        TQV_UsbDevice* unnamed = MakeDevice(255);  // its open command gets no answer
        ASSERT_TRUE(Open(unnamed)) << lastOpenText_;
        ASSERT_TRUE(WaitFor([&] { return stays->GetPendingCmdsCount() == 0; }));
        ASSERT_TRUE(unnamed->DeviceWrite(Bytes({0x11})));
        fake_usb_set_out_handler(card, nullptr, nullptr);
        unnamed->ClosePort();
        fake_usb_clear_logs(card);
        ASSERT_TRUE(stays->DeviceWrite(Bytes({0x10})));
        ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
        ASSERT_TRUE(WaitFor([&] { return stays->GetPendingCmdsCount() == 0; }));
        EXPECT_EQ(OutLog(card), std::vector<std::string>{Bytes({1, 0x10})});
        Free(unnamed);
        Free(stays);
        fake_usb_unplug(card);
    }
}

TEST_F(UsbThread, OwnerHandOver) {
    const int card = AddCdcCard();
    auto users = OpenUsers(card, 3);
    auto thread = users[0]->UsbThread();
    EXPECT_EQ(thread->Owner(), users[0]);
    // The owner leaves while users 2 and 3 are fixed: user 3 takes over.
    users[0]->ClosePort();
    EXPECT_EQ(thread->Owner(), users[2]);
    EXPECT_EQ(thread->LogID(), users[2]->FLogID);
    EXPECT_EQ(thread->DeviceOf(1), nullptr);
    EXPECT_EQ(thread->DeviceCount(), 2);
    // A user still waiting for its first block takes over when no fixed user is left.
    fake_usb_set_out_handler(card, nullptr, nullptr);
    TQV_UsbDevice* waiting = MakeDevice(4);
    ASSERT_TRUE(Open(waiting));
    users[2]->ClosePort();
    EXPECT_EQ(thread->Owner(), users[1]);
    users[1]->ClosePort();
    EXPECT_EQ(thread->Owner(), waiting);
    EXPECT_EQ(thread->DeviceCount(), 1);
    EXPECT_FALSE(thread->Ended());
    thread.reset();
    waiting->ClosePort();
    EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
}

TEST_F(UsbThread, StreamRestartDropsThatUsersDataUntilClearedBuffer) {
    const int card = AddCdcCard();
    auto users = OpenUsers(card, 3);
    fake_usb_set_out_handler(card, nullptr, nullptr);
    TQV_UsbDevice* u2 = users[1];
    TQV_UsbDevice* u3 = users[2];
    auto thread = u2->UsbThread();
    PushBlock(card, cdc_blocks::SecondsReport(7), User(2));
    ASSERT_TRUE(WaitRing(u2, 1));
    u2->DeviceWrite(Bytes({0x81}));
    // The thread raises the flag, then clears the ring: wait for both.
    ASSERT_TRUE(WaitFor(
        [&] { return thread->IgnoreDataUntilStreamInterrupted(2) && u2->ReceiveBuffer()->GetCount() == 0; }));
    EXPECT_TRUE(u2->TakeBufferCleared());

    PushBlock(card, cdc_blocks::SecondsReport(8), User(2));
    const std::string for3 = cdc_blocks::SecondsReport(9);
    PushBlock(card, for3, User(3));
    ASSERT_TRUE(WaitRing(u3, static_cast<uint32_t>(for3.size())));
    EXPECT_EQ(u2->ReceiveBuffer()->GetCount(), 0u);
    EXPECT_TRUE(u2->TakeBufferCleared());  // the dropped data count as a loss

    const std::string fresh = cdc_blocks::SecondsReport(10);
    PushBlock(card, fresh, User(2, cdc_blocks::kBufferCleared));
    ASSERT_TRUE(WaitRing(u2, static_cast<uint32_t>(fresh.size())));
    EXPECT_FALSE(thread->IgnoreDataUntilStreamInterrupted(2));
    EXPECT_TRUE(u2->TakeBufferCleared());  // reported once
    EXPECT_FALSE(u2->TakeBufferCleared());
    EXPECT_EQ(RingText(u2), fresh);
}

TEST_F(UsbThread, BadBlocksAreReportedInFrontOfTheNextGoodOne) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    auto thread = d->UsbThread();
    struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"wrong magic", std::string(64, '\x11')},
        {"short first read", std::string(20, '\xBF')},
        {"body larger than the buffer", cdc_blocks::Block("xy", 0, 2048).substr(0, 64)},
        {"payload past the body",
         cdc_blocks::Block(std::string(10, 'a'), 0, 480).replace(8, 4, std::string("\x00\x00\x01\xE1", 4)).substr(0, 64)},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        fake_usb_push_in(card, kQvCdcBulkIn, b.bytes.data(), static_cast<int>(b.bytes.size()));
        ASSERT_TRUE(WaitFor([&] { return thread->ErrorCode() == kUsbThreadBadBlock; }));
        const std::string good = cdc_blocks::SecondsReport(5);
        PushBlock(card, good, User(1));
        const std::string want = MakeUsbFramesLostReport() + good;
        ASSERT_TRUE(WaitRing(d, static_cast<uint32_t>(want.size())));
        EXPECT_EQ(RingText(d), want);
        EXPECT_EQ(thread->ErrorCode(), 0);
        d->ReceiveBuffer()->Clear();
        d->ReceiveBuffer()->TakeBufferCleared();
    }
}

TEST_F(UsbThread, TooManyUsersAnswer) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    std::string payload = Bytes({0x00, 0x13, 0x7F, 0xFA}) + "Too Many Users!..";
    ASSERT_EQ(payload.size(), 21u);
    const std::string users = Bytes({0, 0, 0, 2, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4});
    PushBlock(card, payload + users, User(1));
    ASSERT_TRUE(WaitRing(d, 21));
    EXPECT_TRUE(d->FTooManyUsers.load());
    EXPECT_EQ(RingText(d), payload);  // the user list is cut off
    EXPECT_EQ(d->GetUserConnected(), "Connected: USB     10.0.0.1     ---     Serial     ");
}

TEST_F(UsbThread, ToolsDataGoToTheAsker) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    auto thread = d->UsbThread();
    // Tools data nobody asked for are dropped.
    PushBlock(card, "nobody", User(1, cdc_blocks::kToolsData));
    d->DeviceWrite(Bytes({0x85, 0x38}));
    ASSERT_TRUE(WaitFor([&] { return thread->ToolsDevice() == d; }));
    PushBlock(card, "tools!", User(1, cdc_blocks::kToolsData));
    ASSERT_TRUE(WaitFor([&] { return d->ToolsBuffer()->GetCount() == 6; }));
    EXPECT_EQ(d->GetToolsData(), "tools!");
    EXPECT_EQ(d->ReceiveBuffer()->GetCount(), 0u);
    EXPECT_EQ(thread->ToolsDevice(), nullptr);
}

TEST_F(UsbThread, HeaderFlagsReachTheUser) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    cdc_blocks::BlockSpec spec = User(1, cdc_blocks::kChannelSelection | (0x00ABCDu << 8) | cdc_blocks::kRepeatAddress);
    spec.counter = 5;
    spec.readAddress = 0x3001FFFE;
    const std::string report = cdc_blocks::SecondsReport(1);
    PushBlock(card, report, spec);
    const std::string want = MakeChannelSelectionReport(0x00ABCD) + report;
    ASSERT_TRUE(WaitRing(d, static_cast<uint32_t>(want.size())));
    EXPECT_EQ(RingText(d), want);
    EXPECT_EQ(d->FCFBufferAmount.load(), 7);
    EXPECT_EQ(d->FRepeatAddr.load(), 0x3001FFFEu & 0x300FFFFFu);
}

TEST_F(UsbThread, FlashAccessHoldsEveryCommandUntilTheDelayEnds) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
    fake_usb_clear_logs(card);
    // A command whose first byte is $02 (not merely an item of two bytes) starts the delay.
    d->DeviceWrite(Bytes({0x81, 0x00}));
    ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
    EXPECT_EQ(d->GetDelayNextCmdTicks(), 0u);
    d->DeviceWrite(Bytes({0x85, 0x23, 0x00}));
    ASSERT_EQ(fake_usb_wait_out(card, 2, 3000), 1);
    EXPECT_TRUE(WaitFor([&] { return d->GetDelayNextCmdTicks() > 0; }));
    d->DeviceWrite(Bytes({0x10}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake_usb_out_count(card), 2);
    EXPECT_EQ(d->GetPendingCmdsCount(), 1);
    d->SetDelayNextCmdTicks(0);  // the answer report arrived
    ASSERT_EQ(fake_usb_wait_out(card, 3, 3000), 1);
    EXPECT_EQ(usbtest::OutEntry(card, 2), Bytes({1, 0x10}));
    d->DeviceWrite(Bytes({0x02, 0x05}));
    ASSERT_EQ(fake_usb_wait_out(card, 4, 3000), 1);
    EXPECT_TRUE(WaitFor([&] { return d->GetDelayNextCmdTicks() > 0; }));
    d->SetDelayNextCmdTicks(0);
}

TEST_F(UsbThread, TwoSourcesOpenAndCloseOnOneCard) {
    // Two application threads open and close their users of one card at once; every round
    // leaves the card and the fake clean.
    const int card = AddCdcCard();
    fake_usb_set_out_handler(card, &MultiCardAnswer, nullptr);
    auto worker = [&](uint8_t user) {
        for (int round = 0; round < 4; ++round) {
            auto d = std::make_unique<TQV_UsbDevice>(0, user, nullptr, true, CdcInfo());
            d->SetUserID(user);
            std::string text;
            if (d->OpenPort(text)) {
                WaitFor([&] { return d->ReceiveBuffer()->GetCount() > 0; }, 1000);
                d->DeviceWrite(Bytes({0x10}));
            }
            d->ClosePort();
        }
    };
    std::thread a(worker, 1);
    std::thread b(worker, 2);
    a.join();
    b.join();
    EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
}

// The save file of a user takes the raw blocks (header and body) when its name says "Raw",
// else the reports as the user receives them (the library's channel-selection report, then the
// payloads).
TEST_F(UsbThread, SaveFileTakesRawBlocksOrReports) {
    const uint32_t selection = 0x00ABCD;
    cdc_blocks::BlockSpec first = User(1, cdc_blocks::kChannelSelection | (selection << 8));
    const std::string blocks[2] = {cdc_blocks::Block(cdc_blocks::SecondsReport(1), first),
                                   cdc_blocks::Block(cdc_blocks::SecondsReport(2), User(1))};
    struct Case {
        const char* name;
        std::string want;
    } cases[] = {
        {"Raw.bin", blocks[0] + blocks[1]},
        {"Reports.bin", MakeChannelSelectionReport(selection) + cdc_blocks::SecondsReport(1) + cdc_blocks::SecondsReport(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempDir dir;
        const int card = AddCdcCard();
        TQV_UsbDevice* d = MakeDevice(1);
        ASSERT_TRUE(Open(d));
        ASSERT_TRUE(d->SaveBinaryData(dir.File(c.name)));
        for (const std::string& block : blocks) Push(card, block);
        const uint32_t ringBytes = static_cast<uint32_t>(
            MakeChannelSelectionReport(selection).size() + 2 * cdc_blocks::SecondsReport(1).size());
        ASSERT_TRUE(WaitRing(d, ringBytes));
        // The save file is written after the ring: wait for all of it.
        EXPECT_TRUE(WaitFor([&] { return logtest::ReadFile(dir.File(c.name)).size() == c.want.size(); }));
        d->StopSaveBinaryData();
        EXPECT_EQ(logtest::ReadFile(dir.File(c.name)), c.want);
        Free(d);
        fake_usb_unplug(card);
    }
}

// A save file whose disk stalls holds up only the reading of the card: the application's threads
// still queue and count commands, which take the card's lock.
TEST_F(UsbThread, ASlowSaveFileHoldsNoLockOfTheCard) {
    logtest::TempDir dir;
    const std::string path = dir.File("Raw.bin");
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    ASSERT_TRUE(d->SaveBinaryData(path));
    const std::string block = cdc_blocks::Block(cdc_blocks::SecondsReport(1), User(1));
    bool commandsWentOn = false;
    {
        slowdisk::SlowDisk disk(path);
        disk.Hold();
        Push(card, block);
        if (disk.WaitBlocked()) {
            auto command = std::async(std::launch::async, [&] {
                return d->DeviceWrite(Bytes({0x10})) && d->GetPendingCmdsCount() >= 0;
            });
            commandsWentOn = command.wait_for(std::chrono::seconds(5)) == std::future_status::ready && command.get();
            disk.Release();
            if (!commandsWentOn) command.wait();
        } else {
            ADD_FAILURE() << "the block was not saved";
        }
    }
    EXPECT_TRUE(commandsWentOn) << "a stalled save file held up the card's commands";
    EXPECT_TRUE(WaitFor([&] { return OutLog(card).size() == 2 && logtest::ReadFile(path) == block; }));
    EXPECT_EQ(OutLog(card).back(), Bytes({0x01, 0x10}));
}

}  // namespace
