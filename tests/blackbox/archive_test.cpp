// The measuring-data archive through the exports: a source replays a recording with archiving on
// and serves it; a plain-socket subscriber asks ARCHIVE and GETDATA for the archived hours and
// gets back, in order, the binary reports the application fetched.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/loopback_peer.h"
#include "blackbox/qv_loader.h"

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

}  // namespace
