// Reading another program's reports through the exports on loopback: a serving source with its
// data server (its archive a prepared hour file, or the lines it fetches) and a reading source
// with "ARCHIVE:" or "TCP:". A reader that pauses gets every record; a server that stops during a
// transfer is reported once, after which the reader is a closed source, without a fetch spinning.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/qv_loader.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t MsSince(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

// The library's date-time of a local time on 2023-01-01: days since 1899-12-30.
double On20230101(int hour, int minute, int second) {
    return 44927.0 + (hour * 3600 + minute * 60 + second) / 86400.0;
}

// An item of 255 bytes: its length byte, the header word and this many bytes (a size that does not
// divide the pieces archive data travel in, so that a cut transfer leaves an item unfinished).
constexpr size_t kPayload = 252;

// An archived report 7040 (its bytes as hex on its line) numbered seq, with its length byte.
std::string Item(uint32_t seq) {
    std::string item(3 + kPayload, '\0');
    item[0] = static_cast<char>(2 + kPayload);
    item[1] = '\x70';
    item[2] = '\x40';
    for (size_t i = 0; i < kPayload; ++i)
        item[3 + i] = static_cast<char>((i < 4 ? seq >> (8 * (3 - i)) : seq + i) & 0xFF);
    return item;
}

// The line the reading side gives for an item.
std::string ItemLine(const std::string& item) {
    static const char* hex = "0123456789ABCDEF";
    std::string line = "7040; ";
    line.resize(line.size() + 2 * (item.size() - 3));
    for (size_t i = 3, at = 6; i < item.size(); ++i, at += 2) {
        line[at] = hex[static_cast<uint8_t>(item[i]) >> 4];
        line[at + 1] = hex[static_cast<uint8_t>(item[i]) & 0x0F];
    }
    return line;
}

// One record as the archive holds it: start, end (little-endian doubles), length, data.
std::string Record(double start, double end, const std::string& data) {
    std::string r(20, '\0');
    std::memcpy(&r[0], &start, 8);
    std::memcpy(&r[8], &end, 8);
    const int32_t n = static_cast<int32_t>(data.size());
    std::memcpy(&r[16], &n, 4);
    return r + data;
}

// The item a record of a first-generation source begins with: the report $7F60 naming its decoder.
const std::string kFirstGenerationItem = std::string("\x14\x7F\x60") + "1 first generation";

// An hour file of 12:00 with `records` records of `perRecord` items each from 12:00 on, one every
// ten seconds, and a last record at 12:45 (after the end time the readers ask for); each record
// begins with `head` (no item by default).
struct HourFile {
    std::string bytes;
    std::vector<std::string> lines;  // what a reader up to 12:30 gets, in order
    HourFile(int records, int perRecord, const std::string& head = std::string()) {
        uint32_t seq = 0;
        lines.reserve(static_cast<size_t>(records * perRecord));
        for (int r = 0; r < records; ++r) {
            std::string data = head;
            data.reserve(head.size() + static_cast<size_t>(perRecord) * (3 + kPayload));
            for (int i = 0; i < perRecord; ++i, ++seq) {
                const std::string item = Item(seq);
                data += item;
                lines.push_back(ItemLine(item));
            }
            bytes += Record(On20230101(12, 0, 10 * r), On20230101(12, 0, 10 * r + 9), data);
        }
        bytes += Record(On20230101(12, 45, 0), On20230101(12, 45, 1), head + Item(seq));
    }
};

const char* const kSpan = " 20230101_120000;20230101_123000";

// Some 17 MB in 16 records, each larger than the reader's ring (so that it enters the ring in
// pieces), made once for the program.
const HourFile& SeventeenMegabytes() {
    static const HourFile* hour = new HourFile(16, 4200);
    return *hour;
}

// A source whose data server serves a prepared archive: its hour file of 2023-01-01 12:00.
class ServingSource {
public:
    explicit ServingSource(const std::string& hourFile) {
        id_ = NewSource();
        const std::string base = dir_.Path() + "/archive";
        GuardedBuffer path(base);
        EXPECT_EQ(QV(Multi_SetupArchive)(id_, path.bytes), 1);
        EXPECT_EQ(QV(Multi_StartTcpServer)(id_, &port_), 1);
        const std::string hours = base + "/" + std::to_string(port_) + "/MeasuringData_Archive";
        std::filesystem::create_directories(hours);
        dir_.Write("archive/" + std::to_string(port_) + "/MeasuringData_Archive/20230101_120000.dat", hourFile);
    }
    // A source that serves the lines it fetches from a looping replay.
    ServingSource() {
        std::string bytes;
        for (int i = 0; i < 200; ++i) bytes += EscapedFrame(Bytes({0x70, 0x15, 0, 0, (i >> 8) & 0xFF, i & 0xFF}));
        int32_t result = 0;
        id_ = OpenNew(dir_.Write("served.bin", bytes) + " LOOP_FOR_EVER", result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(QV(Multi_StartTcpServer)(id_, &port_), 1);
    }
    ~ServingSource() {
        QV(Multi_StopTcpServer)(id_);
        QV(Multi_CloseConnection)(id_);
    }
    ServingSource(const ServingSource&) = delete;
    ServingSource& operator=(const ServingSource&) = delete;

    int32_t Id() const { return id_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    TempDir dir_;
    int32_t id_ = -1;
    uint16_t port_ = 0;
};

// A reading source opened with blocking reads.
int32_t OpenBlocking(const std::string& connection) {
    const int32_t id = NewSource();
    GuardedBuffer buf(connection);
    EXPECT_EQ(QV(Multi_OpenConnection)(id, buf.bytes, 1), 1) << buf.Text();
    return id;
}

struct Fetch {
    int32_t result = 1;
    std::string line;
};

Fetch FetchOne(int32_t id) {
    GuardedBuffer buf;
    Fetch f;
    f.result = QV(Multi_GetReport)(id, buf.bytes);
    EXPECT_TRUE(buf.CanaryIntact());
    f.line = buf.Text();
    return f;
}

// The archive's transfer is flow-controlled: the serving side waits for a reader whose ring and
// socket buffers are full however long it pauses, where a live subscriber's 500 ms would cut it
// (as it did here, some 40 % into the hour).
TEST(RemoteArchive, AReaderPausingMidHourGetsEveryRecordAndThenTheEnd) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    // Some 17 MB, of which the reader has taken 1 MB when it pauses: far more than its ring and
    // both sockets' buffers hold.
    const HourFile& hour = SeventeenMegabytes();
    ServingSource serving(hour.bytes);
    const int32_t reader = OpenBlocking("ARCHIVE:" + serving.Address() + kSpan);
    std::vector<std::string> lines;
    Fetch last;
    bool paused = false;
    const auto start = SteadyClock::now();
    while (MsSince(start) < 120000) {
        last = FetchOne(reader);
        if (last.result != 1) break;
        if (!last.line.empty()) lines.push_back(last.line);
        if (!paused && lines.size() == hour.lines.size() / 16) {
            paused = true;
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
    }
    EXPECT_EQ(last.result, 7) << last.line;
    EXPECT_EQ(last.line, "End of archive data");
    ASSERT_EQ(lines.size(), hour.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], hour.lines[i]) << i;
    QV(Multi_CloseConnection)(reader);
}

// Every record of an archive this library wrote begins with its own report naming the decoder of
// the reports after it, which gives no line. A blocking fetch that takes it goes on to the next
// report: an empty answer is a whole read time-out (200 ms) in which nothing came, never the
// start of a record whose reports are there.
TEST(RemoteArchive, ABlockingFetchGoesOnPastTheDecoderReportAtTheHeadOfEachRecord) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    constexpr int64_t kReadTimeoutMs = 200;
    const HourFile hour(16, 3, kFirstGenerationItem);
    ServingSource serving(hour.bytes);
    const int32_t reader = OpenBlocking("ARCHIVE:" + serving.Address() + kSpan);
    std::vector<std::string> lines;
    Fetch last;
    int hastyEmptyAnswers = 0;
    const auto start = SteadyClock::now();
    while (MsSince(start) < 60000) {
        const auto asked = SteadyClock::now();
        last = FetchOne(reader);
        if (last.result != 1) break;
        if (!last.line.empty()) {
            lines.push_back(last.line);
        } else if (MsSince(asked) < kReadTimeoutMs / 2) {
            ++hastyEmptyAnswers;
        }
    }
    EXPECT_EQ(hastyEmptyAnswers, 0) << "empty answers without the fetch's wait, after " << lines.size() << " lines";
    EXPECT_EQ(last.result, 7) << last.line;
    EXPECT_EQ(last.line, "End of archive data");
    ASSERT_EQ(lines.size(), hour.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], hour.lines[i]) << i;
    QV(Multi_CloseConnection)(reader);
}

// The serving program stops its server in the middle of a transfer: the reader gets the reports
// that reached it, in order, then the cause once (for the archive, read with the binary reports'
// result table, the text of a server that went down), and then is a closed source. Meanwhile a
// blocking fetch that has nothing waits instead of answering at once.
TEST(RemoteReads, AServerStoppedDuringATransferIsReportedOnceAndTheSourceCloses) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    ExpectExceptionLog();  // the GETDATA request, still queueing the hour, loses its connection
    struct Case {
        const char* name;
        bool archive;
        const char* text;
    };
    for (const Case& c : {Case{"archive", true, "No connection to server. Please check if server is running"},
                          Case{"live", false, "TCP-Server has closed"}}) {
        SCOPED_TRACE(c.name);
        const HourFile& hour = SeventeenMegabytes();
        std::unique_ptr<ServingSource> serving =
            c.archive ? std::make_unique<ServingSource>(hour.bytes) : std::make_unique<ServingSource>();
        const int32_t reader =
            OpenBlocking((c.archive ? "ARCHIVE:" : "TCP:") + serving->Address() + (c.archive ? kSpan : ""));
        // The served source fetches (and so serves) its replay at a modest pace.
        std::atomic<bool> serve{!c.archive};
        std::thread serving_thread([&] {
            for (int i = 0; serve; ++i) {
                FetchOne(serving->Id());
                if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::vector<std::string> lines;
        const auto start = SteadyClock::now();
        while (lines.size() < 100 && MsSince(start) < 5000) {
            const Fetch f = FetchOne(reader);
            ASSERT_EQ(f.result, 1) << f.line;
            if (!f.line.empty()) lines.push_back(f.line);
        }
        ASSERT_EQ(lines.size(), 100u);
        EXPECT_EQ(QV(Multi_StopTcpServer)(serving->Id()), 1);
        const auto stopped = SteadyClock::now();
        // Fetched until an answer that ends a reading loop (4 or 7), for a few seconds at most
        // after the last line: what reached the reader before the stop comes first, which takes
        // a while on a slow machine.
        std::vector<Fetch> failures;
        int emptyAnswers = 0;
        auto progress = stopped;
        while (MsSince(progress) < 3000) {
            const Fetch f = FetchOne(reader);
            if (f.result != 1) {
                failures.push_back(f);
                if (f.result == 4 || f.result == 7) break;
            } else if (f.line.empty()) {
                ++emptyAnswers;
            } else {
                lines.push_back(f.line);
                progress = SteadyClock::now();
            }
        }
        const int64_t elapsed = MsSince(stopped);
        serve = false;
        serving_thread.join();
        ASSERT_EQ(failures.size(), 1u) << (failures.empty() ? "none" : failures.front().line);
        EXPECT_EQ(failures[0].result, 4);
        EXPECT_EQ(failures[0].line, c.text);
        // A blocking fetch with nothing to give waits up to its read time-out (200 ms): a few such
        // answers a second, where one that answers at once spins a million times.
        EXPECT_LE(emptyAnswers, 50 + elapsed / 5) << "in " << elapsed << " ms";
        if (c.archive) {
            ASSERT_LT(lines.size(), hour.lines.size()) << "the stop came after the end";
            for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], hour.lines[i]) << i;
        }
        // A closed source: commands are refused for want of a connection, fetches give nothing,
        // and the cause is not reported again.
        GuardedBuffer cmd("\x01");
        EXPECT_EQ(QV(Multi_SendCommand)(reader, cmd.bytes, 1), 11);
        EXPECT_EQ(cmd.Text(), "No connection, Command ignored: 01");
        for (int i = 0; i < 20; ++i) {
            const Fetch f = FetchOne(reader);
            ASSERT_EQ(f.result, 1) << f.line;
            ASSERT_EQ(f.line, "");
        }
        QV(Multi_CloseConnection)(reader);
    }
}

}  // namespace
