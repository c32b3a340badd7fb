// The waits a fetch makes for the card: without the source lock, so that queries and commands of
// other threads get the source at once and never end the wait; ended at once by a close or a
// reopen; and each kind of wait (receive event, pacing deadline, a serial line) cut short at once
// by the source's interrupter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/QV_ArchiveDecoder.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_SerialDevice.h"
#include "platform/Event.h"
#include "platform/SerialPort.h"
#include "pty_peer.h"
#include "serial_card_support.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"
#include "test_device.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Far below the 60 s the waits here would last, far above what ending them takes on a loaded
// machine.
constexpr int64_t kPromptMs = 3000;
constexpr uint32_t kLongWaitMs = 60000;

int64_t MsSince(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

// A source with a test device (by default of kind CDC: escaped frames) that reads blocking (unless
// asked otherwise) and waits up to 60 s for data.
struct WaitingSource {
    TSourceItem* source = NewSource();
    TTestDevice* device = nullptr;
    const TQV_DeviceType kind;
    const bool blocking;

    explicit WaitingSource(TQV_DeviceType k = QV_CDC, bool b = true) : kind(k), blocking(b) { Install(); }
    ~WaitingSource() {
        TSourceAccess access(*source, TSourceAccess::kEndsWaits);
        source->CloseConnection();
    }
    std::unique_ptr<TTestDevice> Make() {
        auto dev = std::make_unique<TTestDevice>(source->LoggerID(), kind, source->ID());
        dev->SetBlockingIO(blocking);  // only while closed
        dev->SetReadTimeoutMs(kLongWaitMs);
        std::string error;
        EXPECT_TRUE(dev->OpenPort(error));
        return dev;
    }
    void Install() {
        auto dev = Make();
        device = dev.get();
        TSourceAccess access(*source, TSourceAccess::kEndsWaits);
        source->SetActualDevice(std::move(dev), true);
    }
};

// One fetch on its own thread.
struct FetchThread {
    std::atomic<bool> done{false};
    int32_t result = -1;
    std::string line;
    SteadyClock::time_point ended;
    std::thread thread;
    explicit FetchThread(TSourceItem* s) : thread([this, s] {
        result = FetchLine(s, line);
        ended = SteadyClock::now();
        done = true;
    }) {}
    ~FetchThread() {
        if (thread.joinable()) thread.join();
    }
    void Join() { thread.join(); }
};

TEST(FetchWait, QueriesAndCommandsNeitherWaitForTheFetchNorEndItsWait) {
    WaitingSource w;
    FetchThread fetch(w.source);
    // Other threads use the source meanwhile: each call takes the lock at once and leaves the
    // fetch waiting for the card.
    for (int i = 0; i < 100; ++i) {
        {
            TSourceAccess access(*w.source);
            EXPECT_EQ(w.source->GetBufferAmount(), 0);
            EXPECT_EQ(w.source->GetPendingCmdsCount(), 0);
            std::string cmd("\x01");
            EXPECT_EQ(w.source->SendCommand(cmd), QV_No_Err) << cmd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(fetch.done.load());
    // The card's report ends the wait: the same fetch delivers it.
    const auto sent = SteadyClock::now();
    ASSERT_TRUE(w.device->Feed(FrameUsbReport(std::string("\x70\x15\x00\x00\x00\x07", 6))));
    fetch.Join();
    EXPECT_EQ(fetch.result, 1);
    EXPECT_EQ(fetch.line, "7015; 7");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(fetch.ended - sent).count(), kPromptMs);
}

// A report whose first bytes are there and whose rest is still on its way: a blocking fetch waits
// for the rest, as a blocking read waits once for the bytes it peeks, and delivers the report.
TEST(FetchWait, AReportStillArrivingIsWaitedFor) {
    const std::string report("\x70\x15\x00\x00\x00\x07", 6);
    struct Case {
        const char* name;
        TQV_DeviceType kind;
        std::string bytes;
    } cases[] = {
        {"escaped frame", QV_CDC, FrameUsbReport(report)},
        {"archive record", QV_TCP_Archive, std::string(1, static_cast<char>(report.size())) + report},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingSource w(c.kind);
        ASSERT_TRUE(w.device->Feed(c.bytes.substr(0, 3)));
        FetchThread fetch(w.source);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // usually in its wait by now
        ASSERT_TRUE(w.device->Feed(c.bytes.substr(3)));
        fetch.Join();
        EXPECT_EQ(fetch.result, 1);
        EXPECT_EQ(fetch.line, "7015; 7");
    }
}

// Every record of an archive begins with the library's own report naming the decoder of the
// reports after it ($7F60), which gives no line. The fetch that takes it goes on to the next
// report: at once when it is there; else a blocking fetch waits for it as for any report, without
// the source's lock, and a non-blocking one answers as an empty read does.
TEST(FetchWait, AnArchivesDecoderReportIsNoAnswerOfItsOwn) {
    const std::string report("\x70\x15\x00\x00\x00\x07", 6);
    const std::string item = std::string(1, static_cast<char>(report.size())) + report;
    const std::string decoder = ArchiveDecoderItem(TArchiveDecoder::FirstGeneration);
    auto ringEmpty = [](TTestDevice* d) { return d->ReceiveBuffer()->GetCount() == 0; };
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        {
            SCOPED_TRACE("the report there behind it");
            WaitingSource w(QV_TCP_Archive, blocking);
            ASSERT_TRUE(w.device->Feed(decoder + item));
            std::string line;
            EXPECT_EQ(FetchLine(w.source, line), 1);
            EXPECT_EQ(line, "7015; 7");
        }
        SCOPED_TRACE("the report still to come");
        WaitingSource w(QV_TCP_Archive, blocking);
        ASSERT_TRUE(w.device->Feed(decoder));
        FetchThread fetch(w.source);
        if (blocking) {
            // The decoder report is taken, and the same fetch waits for what follows it; queries
            // get the source meanwhile.
            ASSERT_TRUE(serialtest::WaitUntil([&] { return ringEmpty(w.device); }, kPromptMs));
            {
                TSourceAccess access(*w.source);
                EXPECT_EQ(w.source->GetBufferAmount(), 0);
            }
            EXPECT_FALSE(fetch.done.load()) << fetch.line;
            ASSERT_TRUE(w.device->Feed(item));
            fetch.Join();
        } else {
            fetch.Join();
            EXPECT_EQ(fetch.result, 1);
            EXPECT_EQ(fetch.line, "") << "nothing there yet";
            ASSERT_TRUE(ringEmpty(w.device)) << "the decoder report was taken";
            ASSERT_TRUE(w.device->Feed(item));
            fetch.result = FetchLine(w.source, fetch.line);
        }
        EXPECT_EQ(fetch.result, 1);
        EXPECT_EQ(fetch.line, "7015; 7");
    }
}

// A remote server could send nothing but decoder reports: one fetch passes over a bounded number
// of them in a row and then answers as an empty read, so that it gives its source back.
TEST(FetchWait, AFetchPassesOverABoundedNumberOfDecoderReports) {
    const std::string report("\x70\x15\x00\x00\x00\x07", 6);
    WaitingSource w(QV_TCP_Archive);
    std::string bytes;
    for (uint32_t i = 0; i < 3 * kDecoderReportsPerFetch; ++i)
        bytes += ArchiveDecoderItem(TArchiveDecoder::FirstGeneration);
    ASSERT_TRUE(w.device->Feed(bytes + std::string(1, static_cast<char>(report.size())) + report));
    std::string line;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(FetchLine(w.source, line), 1);
        EXPECT_EQ(line, "");
    }
    EXPECT_EQ(FetchLine(w.source, line), 1);
    EXPECT_EQ(line, "7015; 7");
}

// The transport records an error while a fetch waits for the card, and again while the next one
// waits: the application learns of it once, the repeat is an empty success.
TEST(FetchWait, AnErrorRecordedDuringTheWaitReachesTheApplicationOnce) {
    WaitingSource w;
    const std::string text = "Data transfer interrupted. Please check connection cable";
    for (const bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "repeat" : "first");
        FetchThread fetch(w.source);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // usually in its wait by now
        w.device->SetLastError(QV_Err_DataTransferInterrupted, text);
        w.device->ReceiveEvent()->SetEvent();  // the transport wakes the reader
        fetch.Join();
        EXPECT_EQ(fetch.result, repeat ? 1 : 0);
        EXPECT_EQ(fetch.line, repeat ? "" : text);
    }
}

TEST(FetchWait, ACloseOrAReopenEndsTheWaitAtOnce) {
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopen" : "close");
        WaitingSource w;
        FetchThread fetch(w.source);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // usually in its wait by now
        const auto t = SteadyClock::now();
        if (reopen) {
            w.Install();
        } else {
            TSourceAccess access(*w.source, TSourceAccess::kEndsWaits);
            w.source->CloseConnection();
        }
        EXPECT_LT(MsSince(t), kPromptMs);
        fetch.Join();
        // As a wait that brought nothing.
        EXPECT_EQ(fetch.result, 1);
        EXPECT_EQ(fetch.line, "");
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(fetch.ended - t).count(), kPromptMs);
    }
}

TEST(FetchWait, EachKindOfWaitEndsAtOnceWhenTheInterrupterIsRaised) {
    PtyPeer line;
    platform::SerialPort port;
    int err = 0;
    ASSERT_TRUE(port.Open(line.SlaveName(), err)) << err;
    TQV_Event event;
    struct Case {
        const char* name;
        TQV_DeferredWait::Kind kind;
    } cases[] = {
        {"receive event", TQV_DeferredWait::Kind::ReceiveEvent},
        {"pacing deadline", TQV_DeferredWait::Kind::Deadline},
        {"serial line", TQV_DeferredWait::Kind::Readable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQV_DeferredWait wait;
        wait.kind = c.kind;
        wait.event = &event;
        wait.timeoutMs = kLongWaitMs;
        wait.untilTick = GetTickMs() + kLongWaitMs;
        wait.fd = platform::DuplicateFd(port.Fd());
        platform::Interrupter interrupter;
        std::atomic<int> result{-1};
        const auto t = SteadyClock::now();
        std::thread waiter([&] {
            result = static_cast<int>(WaitForCard(wait, GetTickMs() + kLongWaitMs, &interrupter));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        interrupter.Raise();
        waiter.join();
        EXPECT_EQ(result.load(), static_cast<int>(TQV_CardWait::Interrupted));
        EXPECT_LT(MsSince(t), kPromptMs);
        // Raised before the wait began: it does not begin.
        EXPECT_EQ(WaitForCard(wait, GetTickMs() + kLongWaitMs, &interrupter), TQV_CardWait::Interrupted);
    }
}

TEST(FetchWait, ASerialLineIsWaitedForWithoutTheLockAndItsCloseEndsTheFetch) {
    // A first-generation card on a pseudo-terminal, read blocking on the application's thread.
    PtyPeer line;
    TSourceItem* s = NewSource();
    {
        auto dev = std::make_unique<TQV_SerialDevice>(s->LoggerID(), s->ID(), nullptr, true, line.SlaveName(), 115200);
        dev->SetBlockingIO(true);
        std::string error;
        ASSERT_TRUE(dev->OpenPort(error)) << error;
        TSourceAccess access(*s, TSourceAccess::kEndsWaits);
        s->SetActualDevice(std::move(dev), true);
    }
    EXPECT_EQ(line.Read(2, 3000), std::string("\x01\xBE", 2));  // the open command

    // The card answers while fetches wait for its line: the report arrives.
    serialtest::FirstGenCard card(line);
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::thread fetcher([&] {
        while (!stop) {
            std::string got;
            if (FetchLine(s, got) == 1 && got == "7015; 9") ++lines;
        }
    });
    EXPECT_EQ(card.SendFrame(serialtest::SerialFrame(std::string("\x70\x15\x00\x00\x00\x09", 6))), "");
    EXPECT_TRUE(serialtest::WaitUntil([&] { return lines.load() == 1; }, 5000));

    // The card falls silent; a close from another thread ends the fetches' waits on its line.
    const auto t = SteadyClock::now();
    {
        TSourceAccess access(*s, TSourceAccess::kEndsWaits);
        s->CloseConnection();
    }
    EXPECT_LT(MsSince(t), kPromptMs);
    stop = true;
    fetcher.join();
    EXPECT_EQ(lines.load(), 1);
}

// A fetch waits for a serial line on a descriptor of its own. Once its wait is over the line is
// free again: a reopen of the same port, made while the fetch wants its source back, succeeds.
TEST(FetchWait, AFetchThatLeftItsWaitKeepsNoHoldOnTheSerialLine) {
    PtyPeer line;
    TSourceItem* s = NewSource();
    const auto open = [&] {
        auto dev = std::make_unique<TQV_SerialDevice>(s->LoggerID(), s->ID(), nullptr, true, line.SlaveName(), 115200);
        dev->SetBlockingIO(true);
        std::string error;
        const bool opened = dev->OpenPort(error);
        EXPECT_TRUE(opened) << error;
        return opened ? std::move(dev) : nullptr;
    };
    {
        auto dev = open();
        ASSERT_TRUE(dev);
        TSourceAccess access(*s, TSourceAccess::kEndsWaits);
        s->SetActualDevice(std::move(dev), true);
    }
    // The card stays silent: the fetch waits for the line, up to the read time-out.
    FetchThread fetch(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // usually in its wait by now
    {
        TSourceAccess access(*s);
        // Held past the read time-out: the fetch's wait has ended and it waits for the source.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        s->CloseConnection();
        auto dev = open();
        ASSERT_TRUE(dev);
        s->SetActualDevice(std::move(dev), true);
    }
    fetch.Join();
    EXPECT_EQ(fetch.result, 1);
    TSourceAccess access(*s, TSourceAccess::kEndsWaits);
    s->CloseConnection();
}

}  // namespace
