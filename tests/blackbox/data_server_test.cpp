// A replaying source with its data server started: a plain socket subscriber on 127.0.0.1
// receives exactly the lines the application fetches, and application data sent by a subscriber
// comes back to the application first.
#include <string>

#include "blackbox/loopback_peer.h"
#include "blackbox/qv_loader.h"

namespace {

using namespace loopback;

// Counts every call through userData, then writes "pong" and returns 1 only for the text "ping";
// any other text returns 0, which sends that text on to the report queue.
QV_BOOL PongHandler(void* userData, const char* text, char* reply) {
    ++*static_cast<int*>(userData);
    if (std::string(text) != "ping") return 0;
    std::strcpy(reply, "pong");
    return 1;
}

TEST(DataServer, SubscriberReceivesTheLinesTheApplicationFetches) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        // Each iteration writes two escaped frames, and the first carries i as a high byte then a
        // low byte: i=258 gives 0x01, 0x02.
        bytes += EscapedFrame(Bytes({0x70, 0x15, 0, 0, (i >> 8) & 0xFF, i & 0xFF}));
        bytes += EscapedFrame(Bytes({0x01, 0x00, 0, 0, 0, i & 0xFF, 0, 0, 0, 1}));
    }
    int32_t result = 0;
    const int32_t id = OpenNew(dir.Write("served.bin", bytes), result);
    ASSERT_EQ(result, 1);
    uint16_t port = 0;
    // The port the data server listens on comes back through the pointer, so zero means none was
    // reported.
    ASSERT_EQ(QV(Multi_StartTcpServer)(id, &port), 1);
    ASSERT_NE(port, 0);

    Fd listener(Listen());
    ASSERT_GE(listener.fd, 0);
    // The key names the test's own listener; CONNECT makes the server dial back to it, which is
    // why the listener must become readable and accept a connection.
    const std::string key = "127.0.0.1:" + std::to_string(PortOf(listener.fd));
    ASSERT_EQ(Ask(port, "CONNECT " + key), "OK");
    ASSERT_TRUE(Readable(listener.fd));
    Fd data(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(data.fd, 0);
    std::string pending;
    // The first line on the data socket is the authentication line "QV-DATASERVER-AUTH", which is
    // 18 characters.
    EXPECT_EQ(ReadLine(data.fd, pending).size(), 18u) << "the authentication line";

    // Application data from the subscriber comes to the application before any report.
    EXPECT_EQ(Ask(port, "APPDATA " + key + " hello"), "OK");
    GuardedBuffer first;
    ASSERT_EQ(QV(Multi_GetReport)(id, first.bytes), 1);
    EXPECT_EQ(first.Text(), "7F40; hello");
    int calls = 0;
    // With a callback set, the APPDATA answer is the callback's reply when it returns 1, and "OK"
    // with the text queued when it returns 0.
    ASSERT_EQ(QV(Multi_SetTcpAppDataCallback)(id, &PongHandler, &calls), 1);
    EXPECT_EQ(Ask(port, "APPDATA " + key + " ping"), "pong");
    EXPECT_EQ(Ask(port, "APPDATA " + key + " other"), "OK") << "left to the queue";
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(QV(Multi_SetTcpAppDataCallback)(id, nullptr, nullptr), 1);

    // The queued "other" text is fetched first, ahead of the replayed frames.
    const Replay r = FetchUntilEnd(id);
    EXPECT_EQ(r.lastResult, 7);
    ASSERT_GE(r.lines.size(), 601u);
    EXPECT_EQ(r.lines[0], "7F40; other");
    // The lines from index 1 must arrive on the subscriber socket in fetch order; pending keeps
    // partial bytes between ReadLine calls.
    for (size_t i = 1; i < r.lines.size(); ++i) ASSERT_EQ(ReadLine(data.fd, pending), r.lines[i]) << i;

    EXPECT_EQ(QV(Multi_StopTcpServer)(id), 1);
    // Stopping the server closes each subscriber socket.
    EXPECT_EQ(ReadLine(data.fd, pending), "<closed>");
    EXPECT_EQ(QV(Multi_GetTcpServerError)(id), nullptr);
    QV(Multi_CloseConnection)(id);
}

// The wire of a live subscription as the README describes it to programs without the library.
TEST(DataServer, ALiveSubscriptionOnTheWire) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    const int32_t id = NewSource();
    uint16_t port = 0;
    ASSERT_EQ(QV(Multi_StartTcpServer)(id, &port), 1);
    Fd listener(Listen());
    ASSERT_GE(listener.fd, 0);
    const std::string key = "127.0.0.1:" + std::to_string(PortOf(listener.fd));
    const std::string subscribe = "CONNECT " + key + " MODE=FREQLOG UTC-Time=hh:nn:ss";
    EXPECT_EQ(Ask(port, subscribe), "ERR mode not available: MODE=FREQLOG");
    EXPECT_EQ(Ask(port, "CONNECT " + key + " MODE=FREQ"), "ERR bad format (MODE=): MODE=FREQ");
    QV(Multi_TcpReportLog)(id, "first", 1);
    ASSERT_EQ(Ask(port, subscribe), "OK");
    ASSERT_TRUE(Readable(listener.fd));
    Fd data(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(data.fd, 0);
    std::string pending;
    EXPECT_EQ(ReadLine(data.fd, pending), "QV-DATASERVER-AUTH");
    QV(Multi_TcpReportLog)(id, "second", 1);
    const std::string line = ReadLine(data.fd, pending);
    // UTC-Time=hh:nn:ss puts an 8-character time and a space before each line, so "12:34:56
    // second" is 15 characters.
    ASSERT_EQ(line.size(), 8u + 1u + 6u) << line;  // "hh:nn:ss second"
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line.substr(8), " second");

    EXPECT_EQ(Ask(port, "TRYBABY " + key), "OK");
    EXPECT_EQ(Ask(port, "DISCONN " + key), "OK");
    EXPECT_EQ(ReadLine(data.fd, pending), "<closed>");
    // After DISCONN the key is unknown, and each request reports that in its own way.
    EXPECT_EQ(Ask(port, "TRYBABY " + key), "Unknown client: " + key);
    EXPECT_EQ(Ask(port, "DISCONN " + key), "");
    EXPECT_EQ(Ask(port, "APPDATA " + key + " hello"), "ERR: Unknown client: " + key);
    // CONNECT must name the requester's own address, and only the IP part is checked.
    EXPECT_EQ(Ask(port, "CONNECT 10.1.2.3:" + std::to_string(PortOf(listener.fd))),
              "ERR address is not the requester's: 10.1.2.3");
    // A verb the server does not know and a verb it knows but refuses give different errors.
    EXPECT_EQ(Ask(port, "SUBSCRIBE " + key), "ERR unknown request: SUBSCRIBE " + key);
    EXPECT_EQ(Ask(port, "REQUEST " + key), "ERR request not supported: REQUEST");
    EXPECT_EQ(QV(Multi_StopTcpServer)(id), 1);
}

}  // namespace
