// The legacy ZRM record decoder over a byte source of the test's own: records ended by the top
// bits of the last twelve bytes, their gate labels and number groups, partial records kept from
// call to call, records of a wrong length dropped; and the byte reads from a device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "qv_library.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"
#include "sources/QV_ZR50A_Routinen.h"
#include "local_devices/QV_SerialDevice.h"
#include "unit/pty_peer.h"
#include "unit/test_device.h"

namespace {

// Bytes handed out one at a time; an empty queue is "no byte waits", a poisoned one a read error.
struct ByteSource {
    std::deque<uint8_t> bytes;
    bool failWhenEmpty = false;
    TZRMReadChar Reader() {
        return [this](uint8_t& b) -> int32_t {
            if (bytes.empty()) return failWhenEmpty ? -1 : 0;
            b = bytes.front();
            bytes.pop_front();
            return 1;
        };
    }
    void Add(const std::string& s) {
        for (char c : s) bytes.push_back(static_cast<uint8_t>(c));
    }
};

// count characters whose low seven bits are lows[i] (0 when past its end) and whose top bits, from
// the oldest to the newest, end in the twelve bits of shift (bit 11 first); earlier bytes have no
// top bit, except the one 14th from the end when asked: the patterns with bit 11 set would
// otherwise meet a shorter pattern six bytes before their end.
std::string Record(size_t count, uint16_t shift, const std::vector<uint8_t>& lows = {}, bool guard = false) {
    std::string r;
    for (size_t i = 0; i < count; ++i) {
        const size_t fromEnd = count - 1 - i;  // 0 for the newest byte
        const bool top = (fromEnd < 12 && ((shift >> fromEnd) & 1) != 0) || (guard && fromEnd == 13);
        const uint8_t low = i < lows.size() ? lows[i] : 0;
        r += static_cast<char>((top ? 0x80 : 0) | (low & 0x7F));
    }
    return r;
}

// Every line the stream gives, decoding as ZR_GetZRM does until no byte waits.
std::vector<std::string> Lines(TZRMState& state, ByteSource& source) {
    std::vector<std::string> lines;
    for (;;) {
        const int32_t result = ProcessZRM(state, source.Reader(), state.Record);
        EXPECT_EQ(result, 1);
        if (state.Record.empty()) break;
        lines.push_back(BuildZRMLine(state.Shift, state.Record));
    }
    return lines;
}

std::string Group(uint32_t a, uint32_t b) {
    char text[32];
    std::snprintf(text, sizeof text, ";%11u,%5u", a, b);
    return text;
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ZRMDecoder, RecordsByTheirEndPatterns) {
    const std::string zero = Group(0, 0);
    struct Case {
        const char* what;
        size_t length;
        uint16_t shift;
        std::string line;
    };
    const Case cases[] = {
        {"P1, gate code 0", 24, 0x020, "F001" + Repeat(zero, 4)},
        {"P1, gate code 1", 24, 0x021, "F002" + Repeat(zero, 4)},
        {"P1, gate code 2", 24, 0x022, "F005" + Repeat(zero, 4)},
        {"P1, gate code 3", 24, 0x023, "F010" + Repeat(zero, 4)},
        {"P1, gate code 4", 24, 0x024, "F020" + Repeat(zero, 4)},
        {"P1, gate code 5", 24, 0x025, "F050" + Repeat(zero, 4)},
        {"P1, gate code 6", 24, 0x026, "F100" + Repeat(zero, 4)},
        {"P1, gate code 7", 24, 0x027, "F250" + Repeat(zero, 4)},
        {"P1 of 48 characters", 48, 0x026, "F100" + Repeat(zero, 8)},
        {"P2", 24, 0x02F, "F020" + Repeat(zero, 4)},
        {"P2 of 48 characters", 48, 0x02F, "F020" + Repeat(zero, 8)},
        {"P3, gate code 3", 24, 0x823, "F010" + zero},
        {"P3, gate code 4", 48, 0x9E4, "F020" + zero},
        {"P4", 24, 0xBEF, "F020" + zero},
        {"P4 of 48 characters", 48, 0xBEF, "F020" + zero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TZRMState state;
        ByteSource source;
        source.Add(Record(c.length, c.shift, {}, (c.shift & 0x800) != 0));
        EXPECT_EQ(Lines(state, source), std::vector<std::string>{c.line});
        EXPECT_EQ(state.Shift, c.shift);
        EXPECT_TRUE(state.Accumulator.empty());
    }
}

TEST(ZRMDecoder, GroupsFromTheRecordsEndTowardItsStart) {
    struct Case {
        std::vector<uint8_t> group;  // c1..c6
        uint32_t a, b;
    };
    const Case cases[] = {
        {{1, 0x20, 0, 0, 0, 0}, 1, 1},
        {{5, 0x7F, 0, 0, 0, 0}, 3, 31 * 128 + 5},
        {{0, 0, 1, 0, 0, 0}, 4, 0},
        {{0, 0, 0, 1, 0, 0}, 1u << 9, 0},
        {{0, 0, 0, 0, 1, 0}, 1u << 16, 0},
        {{0, 0, 0, 0, 0, 1}, 1u << 23, 0},
        {{127, 127, 127, 127, 127, 127}, (127u << 23) + (127u << 16) + (127u << 9) + 127 * 4 + 3, 31 * 128 + 127},
    };
    for (const Case& c : cases) {
        std::string record(18, '\0');
        for (uint8_t v : c.group) record += static_cast<char>(v);
        std::string line;
        FormatZRMGroups(0xBEF, record, line);  // one group only
        EXPECT_EQ(line, Group(c.a, c.b));
        EXPECT_EQ(record.size(), 18u);
    }
    // Four groups, the record's last six characters first; the record is consumed.
    std::vector<uint8_t> lows(24, 0);
    for (int g = 0; g < 4; ++g) lows[static_cast<size_t>(g) * 6] = static_cast<uint8_t>(g + 1);
    std::string record = Record(24, 0, lows);
    std::string line = "F001";
    FormatZRMGroups(0x020, record, line);
    EXPECT_EQ(line, "F001" + Group(0, 4) + Group(0, 3) + Group(0, 2) + Group(0, 1));
    EXPECT_TRUE(record.empty());
}

TEST(ZRMDecoder, APartialRecordWaitsForItsRestAcrossCalls) {
    TZRMState state;
    ByteSource source;
    const std::string bytes = Record(24, 0x021);
    source.Add(bytes.substr(0, 10));
    std::string record = "old";
    EXPECT_EQ(ProcessZRM(state, source.Reader(), record), 1);
    EXPECT_EQ(record, "");  // no byte waits: nothing yet
    EXPECT_EQ(state.Accumulator.size(), 10u);
    source.Add(bytes.substr(10));
    EXPECT_EQ(Lines(state, source), std::vector<std::string>{"F002" + Repeat(Group(0, 0), 4)});
}

TEST(ZRMDecoder, RecordsOfOtherLengthsAreDroppedAndTheNextStartsEmpty) {
    TZRMState state;
    ByteSource source;
    source.Add(Record(23, 0x020));        // ends after 23 characters: dropped
    source.Add(Record(24, 0x025));  // then a full record with gate code 5
    EXPECT_EQ(Lines(state, source), std::vector<std::string>{"F050" + Repeat(Group(0, 0), 4)});
    // A long run without an end pattern is dropped at its end, however long it was; the
    // decoder keeps no more of it than tells it that it was too long.
    source.Add(std::string(100000, '\x01'));
    EXPECT_EQ(Lines(state, source), std::vector<std::string>{});
    EXPECT_LE(state.Accumulator.size(), 49u);
    source.Add(Record(24, 0x020));
    EXPECT_EQ(Lines(state, source), std::vector<std::string>{});  // 100000 + 24 characters: dropped
    source.Add(Record(24, 0x020));
    EXPECT_EQ(Lines(state, source), std::vector<std::string>{"F001" + Repeat(Group(0, 0), 4)});
}

TEST(ZRMDecoder, AReadErrorEndsTheCallWithItsText) {
    TZRMState state;
    ByteSource source;
    source.Add(Record(5, 0));
    source.failWhenEmpty = true;
    std::string record;
    EXPECT_EQ(ProcessZRM(state, source.Reader(), record), 0);
    EXPECT_EQ(record, "ProcessZRM: Error in ReadChar");
    EXPECT_EQ(state.Accumulator.size(), 5u);  // what came before the error stays
}

TEST(ZRMDecoder, BytesOfADevice) {
    uint8_t b = 0;
    int32_t count = -1;
    EXPECT_FALSE(ReadOneByte(nullptr, b, count));  // no report reader
    EXPECT_EQ(ReadChar(nullptr, b), -1);

    TTestDevice device;
    std::string error;
    ASSERT_TRUE(device.OpenPort(error));
    ASSERT_TRUE(device.Feed("\x81\x02"));
    EXPECT_TRUE(ReadOneByte(&device, b, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(b, 0x81);
    EXPECT_EQ(ReadChar(&device, b), 1);
    EXPECT_EQ(b, 0x02);
    EXPECT_TRUE(ReadOneByte(&device, b, count));  // none waits
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ReadChar(&device, b), 0);
    device.SetLastError(QV_DeviceNotConnected, "gone");
    EXPECT_FALSE(ReadOneByte(&device, b, count));  // none waits and the device holds an error
    EXPECT_EQ(ReadChar(&device, b), -1);
}

// ZR_GetZRM on source 0 with blocking reads: a read that finds no byte waits for the card, but
// without source 0's lock, so that other threads' queries and commands go on meanwhile; the
// card's bytes end the wait with the line of the same call, a close ends it at once.
TEST(ZRMExport, WaitsForTheCardWithoutTheSourceLock) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPrompt = std::chrono::seconds(3);  // the waits here would last 60 s
    TSourceItem* s = GetSource(DefaultSourceID);
    ASSERT_NE(s, nullptr);
    TTestDevice* device = nullptr;
    {
        auto dev = std::make_unique<TTestDevice>(s->LoggerID(), QV_CDC, DefaultSourceID);
        dev->SetBlockingIO(true);
        dev->SetReadTimeoutMs(60000);
        std::string error;
        ASSERT_TRUE(dev->OpenPort(error));
        device = dev.get();
        TSourceAccess access(*s, TSourceAccess::kEndsWaits);
        s->SetActualDevice(std::move(dev), true);
    }
    struct Call {
        std::atomic<bool> done{false};
        int32_t result = -1;
        std::string line;
        std::thread thread;
        void Start() {
            thread = std::thread([this] {
                char text[] = ",";
                char* p = text;
                result = ZR_GetZRM(&p);
                line = p ? p : "(null)";
                done = true;
            });
        }
    };
    // The lock is free within moments while the call waits, again and again.
    auto lockStaysFree = [&](Call& call) {
        for (int i = 0; i < 20; ++i) {
            const auto until = Clock::now() + kPrompt;
            bool taken = false;
            while (!(taken = s->SourceLock().try_lock()) && Clock::now() < until) std::this_thread::yield();
            ASSERT_TRUE(taken) << "source 0's lock held while ZR_GetZRM waits";
            s->SourceLock().unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_FALSE(call.done.load());
    };

    Call first;
    first.Start();
    lockStaysFree(first);
    // The record's bytes end the wait: the same call gives its line.
    ASSERT_TRUE(device->Feed(Record(24, 0x021)));
    first.thread.join();
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.line, "F002" + Repeat(Group(0, 0), 4));

    // A close ends the wait at once, as a wait that brought nothing.
    Call second;
    second.Start();
    lockStaysFree(second);
    const auto closing = Clock::now();
    ZR_ClosePort();
    second.thread.join();
    EXPECT_LT(Clock::now() - closing, kPrompt);
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(second.line, "(null)");
}

// A card that sends a byte now and then but never ends a record: one ZR_GetZRM call with blocking
// reads waits for it within one bound, then answers "no record" (each byte used to start a wait
// of its own, so the call lasted as long as the bytes came).
TEST(ZRMExport, ATrickleOfBytesEndsTheCallAtItsBound) {
    using Clock = std::chrono::steady_clock;
    TSourceItem* s = GetSource(DefaultSourceID);
    ASSERT_NE(s, nullptr);
    TTestDevice* device = nullptr;
    {
        auto dev = std::make_unique<TTestDevice>(s->LoggerID(), QV_CDC, DefaultSourceID);
        dev->SetBlockingIO(true);
        dev->SetReadTimeoutMs(300);
        std::string error;
        ASSERT_TRUE(dev->OpenPort(error));
        device = dev.get();
        TSourceAccess access(*s, TSourceAccess::kEndsWaits);
        s->SetActualDevice(std::move(dev), true);
    }
    std::atomic<bool> stop{false};
    std::thread card([&] {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!stop && Clock::now() < end) {
            device->Feed("\x05");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char text[] = ",";
    char* p = text;
    const auto start = Clock::now();
    EXPECT_EQ(ZR_GetZRM(&p), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(p, nullptr);
    stop = true;
    card.join();
    ZR_ClosePort();
}

// ZR_GetZRM on a first-generation serial card waits for its line on a descriptor of its own. A
// reopen of the same port ends the wait, and the port opens again: the ended wait holds no part of
// the line while the call waits for source 0 to take it back.
TEST(ZRMExport, AReopenOfTheSerialPortItWaitsOnOpensIt) {
    PtyPeer line;
    TSourceItem* s = GetSource(DefaultSourceID);
    ASSERT_NE(s, nullptr);
    const auto open = [&] {
        auto dev = std::make_unique<TQV_SerialDevice>(s->LoggerID(), DefaultSourceID, nullptr, true, line.SlaveName(),
                                                      115200);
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
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            char text[] = ",";
            char* p = text;
            ZR_GetZRM(&p);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // usually in a wait by now
    {
        TSourceAccess access(*s, TSourceAccess::kEndsWaits);
        s->CloseConnection();
        // The call whose wait ended waits for the source meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto dev = open();
        if (dev) s->SetActualDevice(std::move(dev), true);
    }
    stop = true;
    reader.join();
    ZR_ClosePort();
}

}  // namespace
