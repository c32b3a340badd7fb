// Reading another program's reports through the exports on loopback: a serving source with its
// data server (its archive a prepared hour file, or the lines it fetches) and a reading source
// with "ARCHIVE:" or "TCP:". A reader that pauses gets every record; a server that stops during a
// transfer is reported once, after which the reader is a closed source, without a fetch spinning.
#include <chrono>
#include <cstring>
#include <filesystem>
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

constexpr size_t kPayload = 253;  // an item of 255 bytes: the header word and this many bytes

// An archived report 7040 (its bytes as hex on its line) numbered seq, with its length byte.
std::string Item(uint32_t seq) {
    std::string item(1, static_cast<char>(2 + kPayload));
    item += "\x70\x40";
    for (size_t i = 0; i < kPayload; ++i) item += static_cast<char>((i < 4 ? seq >> (8 * (3 - i)) : seq + i) & 0xFF);
    return item;
}

// The line the reading side gives for Item(seq).
std::string ItemLine(uint32_t seq) {
    static const char* hex = "0123456789ABCDEF";
    const std::string item = Item(seq);
    std::string line = "7040; ";
    for (size_t i = 3; i < item.size(); ++i) {
        line += hex[static_cast<uint8_t>(item[i]) >> 4];
        line += hex[static_cast<uint8_t>(item[i]) & 0x0F];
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

// An hour file of 12:00 with `records` records of `perRecord` items each from 12:00 on, one every
// ten seconds, and a last record at 12:45 (after the end time the readers ask for).
struct HourFile {
    std::string bytes;
    std::vector<std::string> lines;  // what a reader up to 12:30 gets, in order
    HourFile(int records, int perRecord) {
        uint32_t seq = 0;
        for (int r = 0; r < records; ++r) {
            std::string data;
            for (int i = 0; i < perRecord; ++i, ++seq) {
                data += Item(seq);
                lines.push_back(ItemLine(seq));
            }
            bytes += Record(On20230101(12, 0, 10 * r), On20230101(12, 0, 10 * r + 9), data);
        }
        bytes += Record(On20230101(12, 45, 0), On20230101(12, 45, 1), Item(seq));
    }
};

const char* const kSpan = " 20230101_120000;20230101_123000";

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
    // Some 16 MB, of which the reader has taken 1 MB when it pauses: far more than its ring and
    // both sockets' buffers hold.
    const HourFile hour(64, 1024);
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

}  // namespace
