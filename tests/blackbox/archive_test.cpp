// The measuring-data archive through the exports: a source replays a recording with archiving on
// and serves it; a plain-socket subscriber asks ARCHIVE and GETDATA for the archived hours and
// gets back, in order, the binary reports the application fetched; storing switched on holds
// the archive's folder when the call returns; for every kind of card, a source reading the
// archive through "ARCHIVE:" gets the measurement lines fetched live.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/loopback_peer.h"
#include "blackbox/qv_loader.h"
#include "fakes/network_card.h"
#include "unit/serial_card_support.h"

namespace {

using namespace loopback;

// The hour files of the archive, oldest first.
std::vector<std::string> HourFiles(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "MeasuringData_Archive", ec))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The item a record of a first-generation source begins with: the report $7F60 naming its decoder.
const std::string kFirstGenerationItem = std::string("\x14\x7F\x60") + "1 first generation";

// The data of the blocks in bytes (20-byte header, then as many bytes as it states), joined,
// each without the decoder item it begins with.
std::string BlockData(const std::string& blocks) {
    std::string data;
    size_t p = 0;
    while (p + 20 <= blocks.size()) {
        int32_t n = 0;
        std::memcpy(&n, &blocks[p + 16], 4);
        if (n < 0 || p + 20 + static_cast<size_t>(n) > blocks.size()) break;
        const std::string record = blocks.substr(p + 20, static_cast<size_t>(n));
        EXPECT_EQ(record.compare(0, kFirstGenerationItem.size(), kFirstGenerationItem), 0)
            << "a record begins with the item naming its decoder";
        data += record.substr(std::min(record.size(), kFirstGenerationItem.size()));
        p += 20 + static_cast<size_t>(n);
    }
    EXPECT_EQ(p, blocks.size()) << "whole blocks, back to back";
    return data;
}

// The subscriber key of a data server listening on listenFd.
std::string KeyOf(int listenFd) { return "127.0.0.1:" + std::to_string(PortOf(listenFd)); }

// ARCHIVE from the data server on listenFd: the data connection the server opens, -1 without one.
int ArchiveConnection(uint16_t serverPort, int listenFd, const std::string& hour) {
    if (Ask(serverPort, "ARCHIVE " + KeyOf(listenFd) + " " + hour) != "OK" || !Readable(listenFd)) return -1;
    return ::accept(listenFd, nullptr, nullptr);
}

struct ArchivedSource {
    TempDir dir;
    std::string base;
    int32_t id = -1;
    uint16_t port = 0;
    std::string items;  // what the archive must hold: each report with its length byte, in order
    std::vector<std::string> hours;

    // Replays reports with archiving on, then stops the server: the minute and hour are written.
    void Serve(int reports) {
        std::string bytes;
        for (int i = 0; i < reports; ++i) {
            const std::string stamp = Bytes({0x70, 0x15, 0, 0, (i >> 8) & 0xFF, i & 0xFF});
            const std::string value = Bytes({0x01, 0x00, 0, 0, 0, i & 0xFF, 0, 0, 0, 1, 0, 2, 0, 3});
            bytes += EscapedFrame(stamp) + EscapedFrame(value);
            items += std::string(1, static_cast<char>(stamp.size())) + stamp;
            items += std::string(1, static_cast<char>(value.size())) + value;
        }
        int32_t result = 0;
        id = OpenNew(dir.Write("served.bin", bytes), result);
        ASSERT_EQ(result, 1);
        base = dir.Path() + "/archive";
        GuardedBuffer path(base);
        ASSERT_EQ(QV(Multi_SetupArchive)(id, path.bytes), 1);
        ASSERT_EQ(QV(Multi_EnableArchive)(id, 1), 1);
        ASSERT_EQ(QV(Multi_StartTcpServer)(id, &port), 1);
        GuardedBuffer other(dir.Path() + "/elsewhere");
        EXPECT_EQ(QV(Multi_SetupArchive)(id, other.bytes), 0);
        EXPECT_EQ(other.Text(), "Can't change archiv path. Archiv path in use: " + base);
        const Replay r = FetchUntilEnd(id);
        EXPECT_EQ(r.lastResult, 7);
        EXPECT_GE(r.lines.size(), static_cast<size_t>(2 * reports));
        ASSERT_EQ(QV(Multi_StopTcpServer)(id), 1);
        hours = HourFiles(Root());
        ASSERT_FALSE(hours.empty());
        // Started again on its port, it serves the archive it wrote (the port is bound again; a
        // connection of another program that took it meanwhile is waited for a little).
        int32_t started = 0;
        for (int i = 0; i < 20 && started != 1; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint16_t again = port;
            started = QV(Multi_StartTcpServer)(id, &again);
        }
        ASSERT_EQ(started, 1);
    }
    std::string Root() const { return base + "/" + std::to_string(port) + "/"; }
    ~ArchivedSource() {
        if (id >= 0) {
            QV(Multi_StopTcpServer)(id);
            QV(Multi_CloseConnection)(id);
        }
    }
};

TEST(DataServerArchive, ASubscriberGetsTheArchivedReportsInOrder) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    ExpectExceptionLog();  // the requests with a malformed start time
    ArchivedSource src;
    src.Serve(300);
    ASSERT_FALSE(HasFatalFailure());

    Fd listener(Listen());
    ASSERT_GE(listener.fd, 0);
    const std::string key = KeyOf(listener.fd);
    const std::string first = src.hours.front().substr(0, 15);
    EXPECT_EQ(Ask(src.port, "GETDATA " + key + " " + first), "ERR unknown client: " + key);
    EXPECT_EQ(Ask(src.port, "ARCHIVE " + key + " 2024-05-06"), "ERR bad format (StartTime): 2024-05-06");
    EXPECT_EQ(Ask(src.port, "ARCHIVE " + key + " 20000101_000000"), "ERR no archive data");
    Fd data(ArchiveConnection(src.port, listener.fd, first));
    ASSERT_GE(data.fd, 0);
    std::string pending;
    EXPECT_EQ(ReadLine(data.fd, pending).size(), 18u) << "the authentication line";
    EXPECT_EQ(Ask(src.port, "GETDATA " + key + " 20000101_000000"), "ERR no archive data");
    EXPECT_EQ(Ask(src.port, "GETDATA " + key + " 2000"), "ERR bad format (StartTime): 2000");

    // Hour by hour, as a receiving library asks.
    std::string items;
    for (const std::string& hour : src.hours) {
        ASSERT_EQ(Ask(src.port, "GETDATA " + key + " " + hour.substr(0, 15)), "OK");
        const size_t size = ReadFile(src.Root() + "MeasuringData_Archive/" + hour).size();
        std::string blocks;
        ASSERT_TRUE(ReadExact(data.fd, pending, size, blocks)) << hour;
        items += BlockData(blocks);
    }
    EXPECT_EQ(items, src.items);
}

TEST(DataServerArchive, AStopDuringGetDataEndsEverything) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    ArchivedSource src;
    src.Serve(3000);
    ASSERT_FALSE(HasFatalFailure());
    Fd listener(Listen());
    ASSERT_GE(listener.fd, 0);
    const std::string key = KeyOf(listener.fd);
    const std::string hour = src.hours.front().substr(0, 15);
    Fd data(ArchiveConnection(src.port, listener.fd, hour));
    ASSERT_GE(data.fd, 0);
    // The subscriber reads nothing; requests and a stop run at once.
    std::vector<std::thread> getters;
    for (int i = 0; i < 4; ++i) getters.emplace_back([&] { Ask(src.port, "GETDATA " + key + " " + hour); });
    EXPECT_EQ(QV(Multi_StopTcpServer)(src.id), 1);
    for (std::thread& t : getters) t.join();
    std::string pending, line;
    // The data connection ends (after what was written, or at once).
    for (int i = 0; i < 100000 && line != "<closed>" && line != "<timeout>"; ++i) line = ReadLine(data.fd, pending);
    EXPECT_EQ(line, "<closed>");
}

// ---- the folder held from the switch on --------------------------------------------------------

constexpr char kLockFileName[] = "Measuring Data Write Access is exclusive";

// What a previous run left under root: count minute files of 2024-05-06 10:00, each one record of
// items of 256 bytes, listed in the state file. That hour is long over: the next start's resume
// builds its hour file first.
void WritePreviousRun(const std::string& root, int count, int items) {
    const std::string current = root + "MeasuringData_Current/";
    std::filesystem::create_directories(current);
    std::filesystem::create_directories(root + "MeasuringData_Archive");
    std::string data;
    for (int k = 0; k < items; ++k) data += '\xFF' + std::string(255, static_cast<char>(k));
    std::string state = "ArchivListCount=" + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "20240506_10%02d00.dat", i);
        // Start 10:ii:10 and end a minute later, as days since 1899-12-30, then the length.
        const double start = 45418.0 + (10 * 3600 + i * 60 + 10) / 86400.0, end = start + 60 / 86400.0;
        const int32_t n = static_cast<int32_t>(data.size());
        std::string header(20, '\0');
        std::memcpy(&header[0], &start, 8);
        std::memcpy(&header[8], &end, 8);
        std::memcpy(&header[16], &n, 4);
        std::ofstream(current + name, std::ios::binary) << header << data;
        state += "CurrentFile" + std::to_string(i + 1) + "=" + current + name + "\n";
    }
    std::ofstream(current + "StoreData.ini", std::ios::binary) << state;
}

// Storing switched on through the exports, at the data server's start or on a running server,
// holds the archive's folder when the call returns: the folders are there and the lock file is
// this program's, or the refusal is logged and another program's lock file is left alone. So a
// second program starting on the folder right then finds it taken, also while the writer's
// resume still builds the previous run's hour (8 MB here, long against the return).
TEST(DataServerArchive, StoringSwitchedOnHoldsTheFolderWhenTheCallReturns) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    const std::string other = "/opt/other/program";
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    constexpr int kMinutes = 16, kItems = 2048;
    const struct {
        const char* name;
        bool atStart;       // enabled before the start, else enabled on the running server
        bool resume;        // a previous run's minutes to build into their hour first
        bool otherProgram;  // another program's lock file is there when storing is switched on
    } cases[] = {
        {"a fresh folder, on at the start", true, false, false},
        {"a resume that builds an hour first, on at the start", true, true, false},
        {"another program's lock file, on at the start", true, false, true},
        {"a fresh folder, enabled on the running server", false, false, false},
        {"a resume that builds an hour first, enabled on the running server", false, true, false},
        {"another program's lock file, enabled on the running server", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const int32_t id = NewSource();
        struct Ended {
            int32_t id;
            ~Ended() {
                QV(Multi_StopTcpServer)(id);
                QV(Multi_Debug)(id, 0, nullptr);
                QV(Multi_CloseConnection)(id);
            }
        } ended{id};
        ASSERT_EQ(QV(Multi_SetOutputPath)(id, dir.Path().c_str()), nullptr);
        ASSERT_EQ(QV(Multi_Debug)(id, 1, "lock"), nullptr);
        const std::string base = dir.Path() + "/archive";
        GuardedBuffer path(base);
        ASSERT_EQ(QV(Multi_SetupArchive)(id, path.bytes), 1);
        if (c.atStart) {
            ASSERT_EQ(QV(Multi_EnableArchive)(id, 1), 1);
        }
        // On a port picked here, so that its folder is laid out before the start.
        uint16_t port = 0;
        std::string root;
        for (int i = 0; i < 5 && port == 0; ++i) {
            uint16_t picked = ClosedLoopbackPort();
            root = base + "/" + std::to_string(picked) + "/";
            if (c.resume) WritePreviousRun(root, kMinutes, kItems);
            if (c.otherProgram && c.atStart) {
                std::filesystem::create_directories(root);
                std::ofstream(root + kLockFileName) << other;
            }
            if (QV(Multi_StartTcpServer)(id, &picked) == 1) port = picked;
        }
        ASSERT_NE(port, 0);
        const std::string lock = root + kLockFileName;
        if (!c.atStart) {
            if (c.otherProgram) {
                std::filesystem::create_directories(root);
                std::ofstream(lock) << other;
            }
            ASSERT_EQ(QV(Multi_EnableArchive)(id, 1), 1);
        }

        // Right at the return.
        if (c.otherProgram) {
            EXPECT_EQ(ReadFile(lock), other) << "another program's lock file is left alone";
            EXPECT_NE(ReadFile(dir.Path() + "/QV_DLL_LOG_lock.txt")
                          .find("Storage Root Directory " + root + " is already used by " + other),
                      std::string::npos);
        } else {
            EXPECT_EQ(ReadFile(lock), program) << "the lock file is there when the call returns";
            EXPECT_TRUE(std::filesystem::is_directory(root + "MeasuringData_Current"));
            EXPECT_TRUE(std::filesystem::is_directory(root + "MeasuringData_Archive"));
        }

        ASSERT_EQ(QV(Multi_StopTcpServer)(id), 1);
        if (c.otherProgram)
            EXPECT_EQ(ReadFile(lock), other);
        else
            EXPECT_FALSE(std::filesystem::exists(lock)) << "the stop lets go of the folder";
        if (c.resume) {
            ASSERT_EQ(HourFiles(root), std::vector<std::string>{"20240506_100000.dat"});
            EXPECT_EQ(std::filesystem::file_size(root + "MeasuringData_Archive/20240506_100000.dat"),
                      kMinutes * (20u + kItems * 256u))
                << "every minute of the previous run in its hour";
        }
    }
}

// ---- the archive read back, for every kind of card -----------------------------------------

// One packed first-generation value: exponent nibble and 52-bit mantissa in 7 bytes.
std::string Packed(int exponent, uint64_t m) {
    std::string v(1, static_cast<char>((exponent << 4) | ((m >> 48) & 0x0F)));
    for (int b = 5; b >= 0; --b) v += static_cast<char>((m >> (8 * b)) & 0xFF);
    return v;
}

bool IsMeasurementLine(const std::string& line) { return !line.empty() && line[0] != '7'; }

// Fetches until n measurement lines came (other lines are passed over), a result other than 1,
// or 10 s are up; the measurement lines.
std::vector<std::string> MeasurementLines(int32_t id, size_t n) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines.size() < n && std::chrono::steady_clock::now() < end) {
        GuardedBuffer buf;
        const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
        if (r != 1) {
            ADD_FAILURE() << "result " << r << ": " << buf.Text();
            break;
        }
        if (IsMeasurementLine(buf.Text()))
            lines.push_back(buf.Text());
        else if (buf.Text().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lines;
}

// A serving source of one kind of card: opened (result 1), with what keeps its fakes alive.
struct Served {
    int32_t id = -1;
    std::shared_ptr<void> fakes;
};

// The serving application fetches n measurement lines live with archiving on, stops its server
// (its archive written) and starts it again on the port; a second source reads the archive
// through "ARCHIVE:" from the first hour to the end of the last, and gets the same lines.
void RoundTrip(TempDir& dir, const Served& src, size_t n) {
    ASSERT_GE(src.id, 0);
    const std::string base = dir.Path() + "/archive";
    GuardedBuffer path(base);
    ASSERT_EQ(QV(Multi_SetupArchive)(src.id, path.bytes), 1);
    ASSERT_EQ(QV(Multi_EnableArchive)(src.id, 1), 1);
    uint16_t port = 0;
    ASSERT_EQ(QV(Multi_StartTcpServer)(src.id, &port), 1);
    const std::vector<std::string> live = MeasurementLines(src.id, n);
    ASSERT_EQ(live.size(), n);
    ASSERT_EQ(QV(Multi_StopTcpServer)(src.id), 1);
    int32_t started = 0;
    for (int i = 0; i < 20 && started != 1; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint16_t again = port;
        started = QV(Multi_StartTcpServer)(src.id, &again);
    }
    ASSERT_EQ(started, 1);
    const std::vector<std::string> hours = HourFiles(base + "/" + std::to_string(port) + "/");
    ASSERT_FALSE(hours.empty());
    const std::string first = hours.front().substr(0, 15), last = hours.back().substr(0, 11) + "5959";
    int32_t result = 0;
    std::string error;
    const int32_t reader =
        OpenNew("ARCHIVE:127.0.0.1:" + std::to_string(port) + " " + first + ";" + last, result, &error);
    ASSERT_EQ(result, 1) << error;
    const std::vector<std::string> read = MeasurementLines(reader, n);
    ASSERT_EQ(read.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(read[i], live[i]) << "line " << i;
    QV(Multi_CloseConnection)(reader);
    QV(Multi_StopTcpServer)(src.id);
}

TEST(DataServerArchive, EveryArchivedReportReadsBackWithTheDecoderOfItsCard) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    constexpr size_t kLines = 300;
    const struct {
        const char* name;
        std::function<Served(TempDir&)> open;
    } cases[] = {
        {"simulated card",
         [](TempDir&) {
             Served s;
             int32_t result = 0;
             s.id = OpenNew("DemoData", result);
             EXPECT_EQ(result, 1);
             GuardedBuffer gate("\x20");  // the shortest gate: 1 ms
             EXPECT_EQ(QV(Multi_SendCommand)(s.id, gate.bytes, 1), 1);
             return s;
         }},
        {"binary replay of a first-generation card (packed values that wrap)",
         [](TempDir& dir) {
             std::string bytes;
             for (uint64_t f = 0; f < kLines; ++f) {
                 std::string report = Bytes({0x03, 0x00});
                 for (uint64_t c = 0; c < 4; ++c)
                     report += Packed(7, ((c + 1) * 0x12345678ABull + f * (0x3B9ACA07ull << (8 * c))) &
                                             ((uint64_t(1) << 52) - 1));
                 bytes += EscapedFrame(report);
             }
             Served s;
             int32_t result = 0;
             s.id = OpenNew(dir.Write("first.bin", bytes), result);
             EXPECT_EQ(result, 1);
             return s;
         }},
        {"network card sending second-generation frames",
         [](TempDir&) {
             struct Card {
                 fakecard::FakePing ping;
                 fakecard::FakeCard card;
                 ~Card() { card.Stop(); }
             };
             auto c = std::make_shared<Card>();
             Served s;
             s.fakes = c;
             if (!c->card.Ok()) return s;
             c->ping.Answer(c->card.Host());
             int32_t result = 0;
             std::string error;
             s.id = OpenNew(c->card.Host(), result, &error);
             EXPECT_EQ(result, 1) << error;
             EXPECT_TRUE(c->card.WaitLink());
             // Phase frames of a 10 ms gate (type $03), in step on the card's 20 s time grid.
             std::string frames;
             for (uint32_t k = 1; k <= kLines; ++k) {
                 std::string area;
                 for (int ch = 0; ch < 4; ++ch) area += serialtest::Values(1, 1000.25 * ch + 0.37 * k * k);
                 frames += serialtest::EspFrame(0x03, 0x100 + 8 * k, area, 1, static_cast<uint16_t>((10 * k) % 20000));
             }
             EXPECT_TRUE(c->card.Send(frames));
             return s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Served src = c.open(dir);
        RoundTrip(dir, src, kLines);
        QV(Multi_CloseConnection)(src.id);
    }
}

}  // namespace
