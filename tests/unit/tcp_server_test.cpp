// The data server on 127.0.0.1 with a port chosen by the system; the test plays the management
// client and the subscribers' data servers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "platform/Files.h"
#include "archive_test_support.h"
#include "log_test_support.h"
#include "slow_disk.h"
#include "network/QV_TcpDataClient.h"
#include "network/QV_TcpServer.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Event.h"
#include "tcp_test_support.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;
using platform::TcpClient;
using tcptest::kLoopback;
using tcptest::kWaitMs;
using tcptest::Listener;
using tcptest::ReadLineOrError;

// An archive that holds one hour with the records given.
struct FakeArchive {
    std::atomic<bool> active{false};
    std::vector<std::string> items;
    std::vector<TStoreDataRecord> records;
    bool readable = true;
    std::string root;
};

class FakeStore final : public TQV_ArchiveStore {
public:
    explicit FakeStore(std::shared_ptr<FakeArchive> a) : a_(std::move(a)) {}
    void SetActive(bool on) override { a_->active = on; }
    void AddData(const std::string& item) override { a_->items.push_back(item); }
    bool HasHourFile(double time) override { return time >= 45000 && time < 45000 + 1.0 / 24; }
    bool ReadHourRecords(double, const TStoreRecordHandler& each) override {
        if (!a_->readable) return false;
        for (TStoreDataRecord r : a_->records)
            if (!each(r)) break;
        return true;
    }

private:
    std::shared_ptr<FakeArchive> a_;
};

class TcpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        log_ = CreateLogger();
        ASSERT_TRUE(LogOpen(log_, dir_.File("server.log")));
        server_ = std::make_unique<TQV_TcpServer>(log_);
        server_->SetBindAddress("127.0.0.1");
        std::string message;
        server_->SetArchivePath(message, dir_.Path());  // the archive opens there, never under $HOME
        ASSERT_TRUE(server_->StartServer(0));
        port_ = server_->Port();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        server_.reset();
        LogOpen(log_, "");
    }

    // One request on a connection of its own; the reply line (or "<error>").
    // replyMs: how long the reply may take (a GETDATA answers once its hour is queued, which
    // waits for the reader).
    std::string Request(const std::string& line, int replyMs = kWaitMs) {
        TcpClient c;
        if (!c.Connect(kLoopback, port_, kWaitMs).Ok()) return "<no connection>";
        if (!c.WriteLine(line).Ok()) return "<write failed>";
        return ReadLineOrError(c, replyMs);
    }
    std::string Key(const Listener& l) { return "127.0.0.1:" + std::to_string(l.Port()); }
    // CONNECT for the listener's port; the data connection is accepted into data and its
    // authentication line checked.
    void Subscribe(Listener& l, TcpClient& data, const std::string& remainder = std::string()) {
        const std::string line = "CONNECT " + Key(l) + (remainder.empty() ? "" : " " + remainder);
        ASSERT_EQ(Request(line), "OK");
        ASSERT_TRUE(l.Accept(data));
        ASSERT_EQ(ReadLineOrError(data), kTcpDataAuthLine);
    }
    // ARCHIVE for the listener's port from start; the data connection as for Subscribe.
    void ArchiveSubscribe(Listener& l, TcpClient& data, const std::string& start) {
        ASSERT_EQ(Request("ARCHIVE " + Key(l) + " " + start), "OK");
        ASSERT_TRUE(l.Accept(data));
        ASSERT_EQ(ReadLineOrError(data), kTcpDataAuthLine);
    }
    std::string Log() { return ReadFile(dir_.File("server.log")); }
    bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
    // For lines a connection thread writes after the peer already saw its effect.
    bool LoggedSoon(const std::string& text) {
        for (int i = 0; i < kWaitMs / 5; ++i) {
            if (Logged(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Waits until the count of subscribers is n.
    bool ClientCountBecomes(int32_t n) {
        for (int i = 0; i < kWaitMs / 5; ++i) {
            if (server_->GetClientCount() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::shared_ptr<FakeArchive> RestartWithArchive() {
        auto archive = std::make_shared<FakeArchive>();
        server_->StopServer();
        server_->SetArchiveStoreFactory([archive](int32_t, const std::string& root) {
            archive->root = root;
            return std::make_unique<FakeStore>(archive);
        });
        EXPECT_TRUE(server_->StartServer(0));
        port_ = server_->Port();
        return archive;
    }

    // The receive buffer of a subscriber's connection that must let the sender's data back up: a
    // fixed one, as an autotuned buffer may grow to tens of megabytes.
    static constexpr int kSmallReceiveBuffer = 256 * 1024;
    // ArchiveSubscribe for a subscriber listening with kSmallReceiveBuffer, whose data connection
    // must keep that buffer (its size in receiveBuffer).
    void ArchiveSubscribeSlowReader(Listener& l, TcpClient& data, const std::string& start, int& receiveBuffer) {
        ASSERT_NO_FATAL_FAILURE(ArchiveSubscribe(l, data, start));
        receiveBuffer = tcptest::ReceiveBufferOf(data);
        ASSERT_GT(receiveBuffer, 0);
        ASSERT_LE(receiveBuffer, 2 * kSmallReceiveBuffer) << "the kernel doubles SO_RCVBUF, and grows it no further";
    }
    // How many records of 1 MiB an archive hour needs so that its request still waits for room
    // while its subscriber does not read: more than the queue, the batch the writer has taken from
    // it, the sending socket's buffer at the most autotuning gives it on this machine and the
    // reading socket's buffer can hold, with megabytes to spare (and 64 at least).
    static size_t StalledHourRecords(int receiveBuffer) {
        const size_t held = 2 * TClientThread::kMaxPendingBytes + tcptest::TcpSendBufferLimit() +
                            static_cast<size_t>(receiveBuffer);
        return std::max<size_t>(64, held / (1u << 20) + 8);
    }

    TempDir dir_;
    int32_t log_ = -1;
    std::unique_ptr<TQV_TcpServer> server_;
    uint16_t port_ = 0;
};

TEST_F(TcpServerTest, RequestLinesAndTheirReplies) {
    Listener closed;
    const std::string closedKey = Key(closed);
    closed.Close();
    const std::string p = std::to_string(port_);
    const struct {
        std::string line, reply;
    } cases[] = {
        {"CONNECTX 127.0.0.1:80", "ERR unknown request: CONNECTX 127.0.0.1:80"},
        {"CON 127.0.0.1:80", "ERR unknown request: CON 127.0.0.1:80"},
        {"CONNECT", "ERR unknown request: CONNECT"},
        {"CONNECT 1.2.3:80", "ERR bad format (IP:Port): 1.2.3:80"},
        {"CONNECT 1.2.3.4.5:80", "ERR bad format (IP:Port): 1.2.3.4.5:80"},
        {"CONNECT 1.2:3.4:80", "ERR bad format (IP:Port): 1.2:3.4:80"},
        {"CONNECT 127.0.0.1:65536", "ERR bad format (IP:Port): 127.0.0.1:65536"},
        {"CONNECT 127.0.0.1:", "ERR bad format (IP:Port): 127.0.0.1:"},
        {"CONNECT 127.0.0.1: 80", "ERR bad format (IP:Port): 127.0.0.1: 80"},
        {"XXXXXXX 127.0.0.1:80", "ERR request not supported: XXXXXXX"},
        {"connect 127.0.0.1:80", "ERR request not supported: connect"},
        {"DISCONN 127.0.0.1:80", ""},
        {"TRYBABY 127.0.0.1:80", "Unknown client: 127.0.0.1:80"},
        {"TRYBABY 127.0.0.1:0080 x", "Unknown client: 127.0.0.1:80"},
        {"CONNECT 127.0.0.1:80 MODE=", "ERR bad format (MODE=): MODE="},
        {"CONNECT 127.0.0.1:80 MODE=NOLOG", "ERR bad format (MODE=): MODE=NOLOG"},
        {"CONNECT 127.0.0.1:80 MODE=FREQLOG", "ERR mode not available: MODE=FREQLOG"},
        {"CONNECT 127.0.0.1:80 MODE=USERLOG2 UTC-Time=hh", "ERR mode not available: MODE=USERLOG2"},
        {"ARCHIVE 127.0.0.1:80 20240506_070000", "ERR no archive data"},
        {"GETDATA 127.0.0.1:80 20240506_070000", "ERR no archive data"},
        {"APPDATA 127.0.0.1:80 hello", "ERR: Unknown client: 127.0.0.1:80"},
        {"CONNECT " + closedKey,
         "ERR Connect to data server failed: SocketError(111): " + platform::ErrorText(ECONNREFUSED)},
        // Requests act only for the requester's own host.
        {"CONNECT 10.0.0.1:" + p, "ERR address is not the requester's: 10.0.0.1"},
        {"DISCONN 127.0.0.2:80", "ERR address is not the requester's: 127.0.0.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(Request(c.line), c.reply) << c.line;
    EXPECT_EQ(server_->GetClientCount(), 0);
    EXPECT_EQ(server_->LastError(), QV_Err_ConnectFailed);
    EXPECT_TRUE(Logged("TCP-Server.DoRequest: req=CONNECT"));
    EXPECT_TRUE(Logged("TCP-Server.DoRequest: port=80"));
    EXPECT_TRUE(Logged("TCP-Server.ServerExecute: response=ERR request not supported: XXXXXXX"));
    EXPECT_TRUE(Logged("ERROR: TCP-Server.DoRequest: ERR address is not the requester's: 10.0.0.1, Peer=127.0.0.1:"));
}

TEST_F(TcpServerTest, OneConnectionCarriesSeveralRequestsAndEmptyLines) {
    TcpClient c;
    ASSERT_TRUE(c.Connect(kLoopback, port_, kWaitMs).Ok());
    ASSERT_TRUE(c.Write("\r\nTRYBABY 127.0.0.1:1\r\nTRYBABY 127.0.0.1:2\n").Ok());
    EXPECT_EQ(ReadLineOrError(c), "Unknown client: 127.0.0.1:1");
    EXPECT_EQ(ReadLineOrError(c), "Unknown client: 127.0.0.1:2");
    EXPECT_TRUE(Logged("ERROR: TCP-Server.ServerExecute: empty request, Timeout=False"));
}

TEST_F(TcpServerTest, IdleAndOverlongManagementConnectionsAreClosed) {
    server_->SetIdleTimeoutMs(50);
    TcpClient idle;
    ASSERT_TRUE(idle.Connect(kLoopback, port_, kWaitMs).Ok());
    std::string line;
    EXPECT_EQ(idle.ReadLine(line, 10, kWaitMs).Status(), platform::NetStatus::ClosedByPeer);
    EXPECT_TRUE(Logged("ERROR: TCP-Server.ServerExecute: empty request, Timeout=True"));
    EXPECT_TRUE(LoggedSoon("TCP-Server.ServerExecute: close connection ok"));

    server_->SetIdleTimeoutMs(kWaitMs);
    TcpClient flood;
    ASSERT_TRUE(flood.Connect(kLoopback, port_, kWaitMs).Ok());
    (void)flood.Write(std::string(kTcpMaxRequestLine + 10, 'A'));
    EXPECT_NE(flood.ReadLine(line, 10, kWaitMs).Status(), platform::NetStatus::TimedOut);
    EXPECT_TRUE(LoggedSoon("bytes, close connection"));
}

TEST_F(TcpServerTest, SubscriberGetsTheAuthenticationLineThenEveryReportInOrder) {
    Listener l;
    TcpClient data;
    Subscribe(l, data);
    EXPECT_EQ(server_->GetClientCount(), 1);
    EXPECT_EQ(Request("TRYBABY " + Key(l)), "OK");
    server_->TakeDllData("0000;1");
    server_->TakeDllData("");  // never on the wire
    server_->TakeDllData("0000;2");
    EXPECT_EQ(ReadLineOrError(data), "0000;1");
    EXPECT_EQ(ReadLineOrError(data), "0000;2");
    EXPECT_TRUE(Logged("TCP-Server.StartData: Client createdTcpDataClient: Peer=127.0.0.1:" + std::to_string(l.Port()) +
                       ", Mode=all Reports"));
    EXPECT_TRUE(Logged("TcpServer.SendData=0000;1 to client=TcpDataClient: Peer="));

    EXPECT_EQ(Request("DISCONN " + Key(l)), "OK");
    EXPECT_EQ(server_->GetClientCount(), 0);
    std::string line;
    EXPECT_EQ(data.ReadLine(line, 100, kWaitMs).Status(), platform::NetStatus::ClosedByPeer);
}

TEST_F(TcpServerTest, TimePrefixInTheSubscribersPattern) {
    platform::ManualClock clock(1000, platform::EncodeDateTime(2024, 5, 6, 7, 8, 9, 123));
    platform::ScopedClock scoped(&clock);
    Listener l;
    TcpClient data;
    Subscribe(l, data, " UTC-Time=hh:nn:ss.zzz");  // no mode word: all reports
    server_->TakeDllData("0000;1");
    EXPECT_EQ(ReadLineOrError(data), "07:08:09.123 0000;1");

    Listener empty, none;
    TcpClient data2, plain;
    Subscribe(empty, data2, " UTC-Time=");
    Subscribe(none, plain);
    clock.Advance(1);
    server_->TakeDllData("0000;2");
    EXPECT_EQ(ReadLineOrError(data), "07:08:09.124 0000;2");
    EXPECT_EQ(ReadLineOrError(data2), " 0000;2") << "an empty pattern still gives the blank";
    EXPECT_EQ(ReadLineOrError(plain), "0000;2") << "the same line, handed over once, without a prefix";
    server_->StopServer();  // its threads read the clock: they end before the clock goes
}

TEST_F(TcpServerTest, KeptFramBlockReportsGoOnceToEachSubscriber) {
    Listener early;
    TcpClient a;
    Subscribe(early, a);
    server_->TakeDllData("7901; block 1");
    server_->TakeDllData("0000;1");
    Listener late;
    TcpClient b;
    Subscribe(late, b);
    server_->TakeDllData("0000;2");
    server_->TakeDllData("0000;3");
    for (const char* expected : {"7901; block 1", "0000;1", "0000;2", "0000;3"}) EXPECT_EQ(ReadLineOrError(a), expected);
    for (const char* expected : {"7901; block 1", "0000;2", "0000;3"}) EXPECT_EQ(ReadLineOrError(b), expected);
    EXPECT_TRUE(Logged("TcpServer.TakeDllData: bewahre 7901-Report 7901; block 1"));
    EXPECT_TRUE(Logged("TcpServer.TakeDllData: send 7901 to client TcpDataClient: Peer=127.0.0.1:" +
                       std::to_string(late.Port())));
}

TEST_F(TcpServerTest, LogModesFollowTheLogLinesAndTheReportKind) {
    Listener l;
    TcpClient data;
    const std::string line = "CONNECT " + Key(l) + " MODE=FREQLOG";
    EXPECT_EQ(Request(line), "ERR mode not available: MODE=FREQLOG");
    server_->TakeDllData("0000;1");  // kind 1
    server_->TakeLogData("freq 1", 1);
    Subscribe(l, data, "MODE=FREQLOG");
    server_->TakeLogData("freq 2", 1);
    server_->TakeLogData("phase", 0);  // another type: not for this subscriber
    server_->TakeLogData("refused", 8);
    EXPECT_EQ(ReadLineOrError(data), "freq 2");
    server_->TakeDllData("0000;2");  // same kind: still available
    Listener l2;
    TcpClient data2;
    Subscribe(l2, data2, "MODE=FREQLOG");
    server_->TakeDllData("2000;1");  // another kind
    EXPECT_EQ(Request("CONNECT 127.0.0.1:9 MODE=FREQLOG"), "ERR mode not available: MODE=FREQLOG");
    EXPECT_EQ(Request("CONNECT 127.0.0.1:9 MODE=USERLOG1"), "ERR mode not available: MODE=USERLOG1");
    EXPECT_TRUE(Logged("ERROR: TQV_TcpServer.TakeLogData logType(8) abgewiesen"));
}

TEST_F(TcpServerTest, SavedLogLinesReachOnlyLaterSubscribersOnce) {
    server_->TakeLogData("first", 3);
    Listener present;
    TcpClient a;
    Subscribe(present, a, "MODE=WLTLOG");
    server_->SaveLogData("saved", 3, 0x7A, 2);
    server_->SaveLogData("other type", 4, 0x7A, 2);
    Listener later;
    TcpClient b;
    Subscribe(later, b, "MODE=WLTLOG");
    server_->TakeLogData("next", 3);
    server_->TakeLogData("after", 3);
    EXPECT_EQ(ReadLineOrError(a), "next");
    EXPECT_EQ(ReadLineOrError(a), "after");
    for (const char* expected : {"saved", "next", "after"}) EXPECT_EQ(ReadLineOrError(b), expected);

    // A cleared line goes to nobody; a replaced one only to subscribers that come afterwards.
    server_->SaveLogData("gone", 3, 1, 1);
    server_->ClearLogData(3, 1, 1);
    server_->SaveLogData("saved again", 3, 0x7A, 2);
    Listener third;
    TcpClient c;
    Subscribe(third, c, "MODE=WLTLOG");
    server_->TakeDllData("0000;1");  // a report hand-over also delivers saved lines
    server_->TakeLogData("last", 3);
    EXPECT_EQ(ReadLineOrError(c), "saved again");
    EXPECT_EQ(ReadLineOrError(c), "last");
    EXPECT_EQ(ReadLineOrError(b), "last");
}

TEST_F(TcpServerTest, ApplicationDataQueueAndHandler) {
    Listener l;
    TcpClient data;
    Subscribe(l, data);
    const std::string req = "APPDATA " + Key(l) + " ";
    for (int i = 0; i < 101; ++i) ASSERT_EQ(Request(req + "text " + std::to_string(i)), "OK") << i;
    EXPECT_EQ(Request(req + "one too many"), "ERR: Too many strings");
    std::string text;
    ASSERT_TRUE(server_->GetAppData(text));
    EXPECT_EQ(text, "text 0");
    EXPECT_TRUE(Logged("TQV_TcpServer.GetAppData text 0"));
    EXPECT_EQ(Request(req + "fits again"), "OK");

    server_->SetOnAppData([](const std::string& t, std::string& reply) {
        if (t == "mine") {
            reply = "MINE OK";
            return true;
        }
        if (t == "silent") return true;  // handled without a reply
        return false;
    });
    EXPECT_EQ(Request(req + "mine"), "MINE OK");
    EXPECT_EQ(Request(req + "silent"), "ERR: Unknown client: " + Key(l));
    EXPECT_EQ(Request(req + "yours"), "ERR: Too many strings") << "left to the queue, which is full";
    server_->SetOnAppData(nullptr);
    EXPECT_TRUE(Logged("TQV_TcpServer.SetOnAppData user defined handling"));
    EXPECT_TRUE(Logged("TQV_TcpServer.SetOnAppData default handling"));
    int n = 0;
    while (server_->GetAppData(text)) ++n;
    EXPECT_EQ(n, 101);
}

TEST_F(TcpServerTest, AResetSubscriberIsRemovedAndTheOthersGoOn) {
    Listener bad, good;
    TcpClient a, b;
    Subscribe(bad, a);
    Subscribe(good, b);
    tcptest::Reset(a);
    // Lines keep coming; the writer's first failed write marks the subscriber, the next
    // hand-over removes it.
    for (int i = 0; i < 2000 && server_->GetClientCount() == 2; ++i) {
        server_->TakeDllData("0000;" + std::to_string(i));
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(ClientCountBecomes(1));
    EXPECT_TRUE(Logged("ERROR: TcpServer.TakeDllData: lösche Client TcpDataClient: Peer=127.0.0.1:" +
                       std::to_string(bad.Port())));
    EXPECT_TRUE(Logged(").WriteLn failed: "));
    EXPECT_EQ(Request("TRYBABY " + Key(good)), "OK");
    EXPECT_EQ(ReadLineOrError(b), "0000;0");
}

TEST_F(TcpServerTest, AStalledSubscriberIsFailedOnceItsQueueIsFullInBytes) {
    Listener l;
    TcpClient data;
    Subscribe(l, data);  // and then never read
    LogOpen(log_, "");   // thousands of hand-over lines need no file
    // Long lines: a bound in entries would let a stalled subscriber hold gigabytes of them.
    const std::string line = "0000;" + std::string(64 * 1024, '5');
    const size_t limit = 96u * 1024u * 1024u;  // the bound, the writer's batch and the socket buffers fit
    size_t sent = 0;
    while (server_->GetClientCount() == 1 && sent < limit) {
        server_->TakeDllData(line);
        sent += line.size();
    }
    EXPECT_EQ(server_->GetClientCount(), 0) << sent << " bytes handed over";
    // Failed by its full queue, or earlier by the send time-out of its writer on a loaded machine
    // (the writes after that one fail at once on the connection it shut down).
    const std::string error = server_->LastErrorText();
    EXPECT_EQ(server_->LastError(), QV_WriteError);
    EXPECT_TRUE(error == "Too many bytes waiting (16777216), subscriber too slow" || error.find("SocketError(") == 0)
        << error;
}

TEST_F(TcpServerTest, StopWithSubscribersConnectedAndRestartOnOtherPorts) {
    Listener l1, l2;
    TcpClient a, b;
    Subscribe(l1, a);
    Subscribe(l2, b, " UTC-Time=hh");
    server_->TakeDllData("0000;1");
    const uint16_t first = port_;
    EXPECT_TRUE(server_->StartServer(0));
    EXPECT_EQ(server_->Port(), first) << "port 0 keeps a running server";
    EXPECT_TRUE(server_->StopServer());
    EXPECT_EQ(server_->GetClientCount(), 0);
    EXPECT_EQ(ReadLineOrError(a), "0000;1") << "what was queued is written before the stop ends";
    std::string line;
    EXPECT_EQ(a.ReadLine(line, 10, kWaitMs).Status(), platform::NetStatus::ClosedByPeer);
    EXPECT_EQ(b.ReadLine(line, 100, kWaitMs).Ok(), true);
    EXPECT_EQ(b.ReadLine(line, 10, kWaitMs).Status(), platform::NetStatus::ClosedByPeer);
    EXPECT_TRUE(Logged("TQV_TcpServer.StopServer: Server stopped on port: " + std::to_string(first)));
    EXPECT_TRUE(server_->StopServer()) << "stopping a stopped server is fine";

    Listener free;
    const uint16_t wanted = free.Port();
    free.Close();
    ASSERT_TRUE(server_->StartServer(wanted));
    EXPECT_EQ(server_->Port(), wanted);
    port_ = wanted;
    EXPECT_EQ(Request("TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
}

TEST_F(TcpServerTest, AStopCutsOffASubscriberTooSlowForWhatWasQueued) {
    Listener l;
    TcpClient data;
    Subscribe(l, data);
    LogOpen(log_, "");  // thousands of hand-over lines need no file
    const std::string line = "0000;" + std::string(10000, '5');
    for (int i = 0; i < 1200; ++i) server_->TakeDllData(line);  // within the bound of its queue
    ASSERT_EQ(server_->GetClientCount(), 1);
    // The subscriber takes its data, but slowly: the writes go on without failing, and writing
    // all of it would take far longer than a stop may.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buf(256 * 1024);
        while (!done && ::recv(data.Fd(), buf.data(), buf.size(), 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_->StopServer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    done = true;
    reader.join();
    EXPECT_EQ(server_->GetClientCount(), 0);
}

TEST_F(TcpServerTest, AStartDoesNotWaitForAHandlerThatStoppedTheServer) {
    Listener l;
    TcpClient data;
    Subscribe(l, data);
    // Shared with the handler, which may still run when the test body has ended.
    struct HandlerState {
        platform::ManualEvent stopped, release, finished;
        std::atomic<bool> done{false};
    };
    auto st = std::make_shared<HandlerState>();
    TQV_TcpServer* server = server_.get();  // freed only after the handler's thread was joined
    server_->SetOnAppData([st, server](const std::string&, std::string& reply) {
        server->StopServer();  // from the listener's own connection thread
        st->stopped.Set();
        st->release.Wait(kWaitMs);
        st->done = true;
        reply = "OK";
        st->finished.Set();
        return true;
    });
    const std::string request = "APPDATA " + Key(l) + " stop";
    std::thread requester([this, request] { Request(request); });  // its reply never comes: the server stopped
    const bool stopped = st->stopped.Wait(kWaitMs);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(server_->StartServer(0));
    EXPECT_FALSE(st->done.load()) << "the start waited for the handler's thread";
    EXPECT_TRUE(server_->StopServer());
    EXPECT_FALSE(st->done.load()) << "the stop waited for the handler's thread";
    st->release.Set();
    EXPECT_TRUE(st->finished.Wait(kWaitMs));
    requester.join();
    ASSERT_TRUE(server_->StartServer(0));
    port_ = server_->Port();
    EXPECT_EQ(Request("TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
}

TEST_F(TcpServerTest, ArchiveSubscriberReceivesTheRecordsOfTheHourAsBlocks) {
    auto archive = RestartWithArchive();
    const std::string port = std::to_string(port_);
    EXPECT_NE(archive->root.find("/" + port + "/"), std::string::npos) << archive->root;
    const double hour = 45000.0;
    archive->records = {{hour, hour + 0.0001, std::string("\x02\x70\x15", 3)},
                        {hour - 0.5, hour - 0.4, "old"},  // ends before the start: skipped
                        {hour + 0.001, hour + 0.002, std::string("\x00\x01", 2)},
                        {hour + 0.002, hour + 0.003, std::string(300, 'r')}};
    const std::string start = DateTimeToArchiveTimeStr(hour);
    Listener l;
    const std::string key = Key(l);
    EXPECT_EQ(Request("GETDATA " + key + " " + start), "ERR unknown client: " + key);
    EXPECT_EQ(Request("ARCHIVE " + key + " 2024"), "ERR bad format (StartTime): 2024");
    EXPECT_EQ(Request("ARCHIVE " + key + " 20000101_000000"), "ERR no archive data");
    ASSERT_EQ(Request("ARCHIVE " + key + " " + start), "OK");
    TcpClient data;
    ASSERT_TRUE(l.Accept(data));
    EXPECT_EQ(ReadLineOrError(data), kTcpDataAuthLine);
    EXPECT_TRUE(Logged("Mode=FF"));
    EXPECT_EQ(Request("GETDATA " + key + " " + start), "OK");
    for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
        std::string block;
        ASSERT_TRUE(data.ReadExact(block, 20, kWaitMs).Ok());
        double s = 0, e = 0;
        int32_t n = 0;
        std::memcpy(&s, block.data(), 8);
        std::memcpy(&e, block.data() + 8, 8);
        std::memcpy(&n, block.data() + 16, 4);
        EXPECT_EQ(s, archive->records[i].StartTime);
        EXPECT_EQ(e, archive->records[i].EndTime);
        ASSERT_EQ(n, static_cast<int32_t>(archive->records[i].Data.size()));
        std::string payload;
        ASSERT_TRUE(data.ReadExact(payload, static_cast<size_t>(n), kWaitMs).Ok());
        EXPECT_EQ(payload, archive->records[i].Data);
    }
    EXPECT_TRUE(Logged("TQV_TcpServer.SendArchive ignore record "));

    // Report lines never go to an archive subscriber, and GETDATA is for archive subscribers only.
    server_->TakeDllData("0000;1");
    Listener reports;
    TcpClient rdata;
    Subscribe(reports, rdata);
    EXPECT_EQ(Request("GETDATA " + Key(reports) + " " + start), "ERR unknown client: " + Key(reports));
    archive->readable = false;
    EXPECT_EQ(Request("GETDATA " + key + " " + start), "ERR sending archive data failed: archive records cannot be read");
}

// Reads one archive block from data into s, e and payload; false when none came.
bool ReadBlock(TcpClient& data, double& s, double& e, std::string& payload) {
    std::string header;
    if (!data.ReadExact(header, kArchiveBlockHeader, kWaitMs).Ok()) return false;
    int32_t n = 0;
    std::memcpy(&s, header.data(), 8);
    std::memcpy(&e, header.data() + 8, 8);
    std::memcpy(&n, header.data() + 16, 4);
    payload.clear();
    return n >= 0 && data.ReadExact(payload, static_cast<size_t>(n), kWaitMs).Ok();
}

TEST_F(TcpServerTest, AnArchiveHourLargerThanAQueueGoesOutWholeAndAStalledReaderIsWaitedFor) {
    auto archive = RestartWithArchive();
    const double hour = 45000.0;
    // Several times the bound of a subscriber's queue: the blocks wait for room, none is lost.
    for (int i = 0; i < 24; ++i)
        archive->records.push_back(
            {hour + i * 1e-5, hour + (i + 1) * 1e-5, std::string(1u << 20, static_cast<char>('a' + i))});
    const std::string start = DateTimeToArchiveTimeStr(hour);
    // The stalled hour below must outgrow everything that takes its bytes without a reader.
    Listener l(kSmallReceiveBuffer);
    const std::string key = Key(l);
    TcpClient data;
    int receiveBuffer = 0;
    ASSERT_NO_FATAL_FAILURE(ArchiveSubscribeSlowReader(l, data, start, receiveBuffer));
    std::atomic<int> good{0};
    std::thread reader([&] {
        for (const TStoreDataRecord& r : archive->records) {
            double s = 0, e = 0;
            std::string payload;
            if (!ReadBlock(data, s, e, payload) || s != r.StartTime || e != r.EndTime || payload != r.Data) return;
            ++good;
        }
    });
    // The reply comes once the last records are queued, after the reader took the rest of 24 MB:
    // on a loaded machine that takes longer than a plain request.
    EXPECT_EQ(Request("GETDATA " + key + " " + start, 6 * kWaitMs), "OK");
    reader.join();
    EXPECT_EQ(good.load(), 24);

    // Two requests for the same subscriber at once: both wait for room in its one queue, and
    // both go out whole (each block one of the records, none broken by the other's).
    std::atomic<int> blocks{0};
    std::thread reader2([&] {
        for (int b = 0; b < 48; ++b) {
            double s = 0, e = 0;
            std::string payload;
            if (!ReadBlock(data, s, e, payload)) return;
            const size_t i = static_cast<size_t>(payload.empty() ? 0 : payload[0] - 'a');
            if (i >= 24 || s != archive->records[i].StartTime || payload != archive->records[i].Data) return;
            ++blocks;
        }
    });
    std::string replies[2];
    std::thread second([&] { replies[1] = Request("GETDATA " + key + " " + start, 6 * kWaitMs); });
    replies[0] = Request("GETDATA " + key + " " + start, 6 * kWaitMs);
    second.join();
    reader2.join();
    EXPECT_EQ(replies[0], "OK");
    EXPECT_EQ(replies[1], "OK");
    EXPECT_EQ(blocks.load(), 48);

    // Now nobody reads: the writer waits for its reader far longer than a live subscriber's send
    // time-out, and so does the request waiting for room; a DISCONN ends both at once. The hour
    // is larger than all that can hold its records while nobody reads: its request stays
    // unanswered by construction, on any kernel.
    while (archive->records.size() < StalledHourRecords(receiveBuffer))
        archive->records.push_back({hour + 0.01, hour + 0.02, std::string(1u << 20, 'z')});
    std::string reply;
    platform::ManualEvent answered;
    std::thread getter([&] {
        reply = Request("GETDATA " + key + " " + start, 6 * kWaitMs);  // until the DISCONN
        answered.Set();
    });
    EXPECT_FALSE(answered.Wait(1200)) << "given up on a reader that only pauses: " << reply;
    EXPECT_EQ(Request("TRYBABY " + key), "OK") << "the subscriber stays";
    EXPECT_EQ(Request("DISCONN " + key), "OK");
    EXPECT_TRUE(answered.Wait(kWaitMs));
    getter.join();
    EXPECT_EQ(reply, "OK");
    EXPECT_FALSE(Logged("TQV_TcpServer.SendArchive break after error"));
    EXPECT_FALSE(Logged("WriteLn failed"));
}

TEST_F(TcpServerTest, AStopEndsARequestWaitingForRoomInTheQueue) {
    auto archive = RestartWithArchive();
    const double hour = 45000.0;
    const std::string start = DateTimeToArchiveTimeStr(hour);
    // The reader is slow and its connection's buffer small and fixed: the hour outgrows what the
    // buffers hold, so its request is still waiting for room when the stop comes.
    Listener l(kSmallReceiveBuffer);
    const std::string key = Key(l);
    TcpClient data;
    int receiveBuffer = 0;
    ASSERT_NO_FATAL_FAILURE(ArchiveSubscribeSlowReader(l, data, start, receiveBuffer));
    while (archive->records.size() < StalledHourRecords(receiveBuffer))
        archive->records.push_back({hour, hour + 0.01, std::string(1u << 20, 's')});
    // The subscriber reads, slowly: the writes go on, so the request waits for room.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buf(64 * 1024);
        while (!done && ::recv(data.Fd(), buf.data(), buf.size(), 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::thread requester([this, key, start] { Request("GETDATA " + key + " " + start); });
    ASSERT_TRUE(LoggedSoon("TCP-Server.ServerExecute: request=GETDATA"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_->StopServer());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    requester.join();
    done = true;
    reader.join();
}

TEST_F(TcpServerTest, ArchiveSettingsAndItems) {
    auto archive = RestartWithArchive();
    EXPECT_FALSE(archive->active.load());
    server_->SetStorageEnabled(true);
    EXPECT_TRUE(archive->active.load());
    server_->StoreArchiveData(std::string("\x02\x70\x15", 3));
    ASSERT_EQ(archive->items.size(), 1u);
    std::string message;
    server_->SetArchivePath(message, dir_.Path());
    EXPECT_EQ(message, "") << "the path in use, unchanged";
    server_->SetArchivePath(message, dir_.File("other"));
    EXPECT_EQ(message, "Can't change archiv path. Archiv path in use: " + dir_.Path());
    server_->StopServer();
    message.clear();
    server_->SetArchivePath(message, dir_.Path() + "/");
    EXPECT_EQ(message, "");
    ASSERT_TRUE(server_->StartServer(0));
    EXPECT_EQ(archive->root, dir_.Path() + "/" + std::to_string(server_->Port()) + "/");
    EXPECT_TRUE(archive->active.load()) << "the store opens with the storage flag";
}

// A stop while the application's thread hands an item to the archive (here: the write of a
// minute file that the disk holds up): the stop closes the archive (state written, lock file
// removed) before it returns, so that the server started again on its port opens the archive.
TEST_F(TcpServerTest, AStopClosesTheArchiveAnItemIsBeingStoredInSoThatARestartOpensIt) {
    using archivetest::At;
    platform::ManualClock clock(1000, At(10, 5, 10));
    platform::ScopedClock scoped(&clock);
    server_->SetStorageEnabled(true);
    server_->StoreArchiveData(archivetest::Item(1));
    const std::string current = dir_.Path() + "/" + std::to_string(port_) + "/MeasuringData_Current/";
    slowdisk::SlowDisk disk(current + "20240506_100500.dat.tmp");
    disk.Hold();
    clock.SetNow(At(10, 6, 10));
    std::thread fetch([this] { server_->StoreArchiveData(archivetest::Item(2)); });  // ends the minute 10:05
    ASSERT_TRUE(disk.WaitBlocked());
    platform::ManualEvent restarted;
    bool started = false;
    std::thread restart([&] {
        server_->StopServer();
        started = server_->StartServer(port_);
        restarted.Set();
    });
    // The restart may not finish while the item is being stored; whether it waits or not, the
    // disk is let go at the latest after a while.
    restarted.Wait(300);
    disk.Release();
    fetch.join();
    restart.join();
    ASSERT_TRUE(started);
    EXPECT_FALSE(Logged("TCP-Server-Archiv failed on path ")) << "the archive was still open";
    EXPECT_EQ(Request("ARCHIVE 127.0.0.1:1 20000101_000000"), "ERR no archive data");
    // Both items are in the minute file, and the state of the first store was taken over.
    EXPECT_EQ(archivetest::Records(current + "20240506_100500.dat").at(0).items, (std::vector<uint32_t>{1, 2}));
    server_.reset();  // its threads end before the clock they read goes
}

TEST_F(TcpServerTest, AnArchiveThatCannotOpenLeavesTheServerRunning) {
    server_->StopServer();
    server_->SetArchiveStoreFactory(
        [](int32_t, const std::string&) -> std::unique_ptr<TQV_ArchiveStore> { throw std::runtime_error("locked"); });
    ASSERT_TRUE(server_->StartServer(0));
    port_ = server_->Port();
    EXPECT_TRUE(Logged("TCP-Server-Archiv failed on path "));
    EXPECT_EQ(Request("ARCHIVE 127.0.0.1:1 20240506_070000"), "ERR no archive");
}

TEST_F(TcpServerTest, TheArchiveAnswersGetDataWithTheRecordsOfItsHourFile) {
    using archivetest::At;
    platform::ManualClock clock(1000, At(7, 58, 5));
    platform::ScopedClock scoped(&clock);
    server_->SetStorageEnabled(true);
    // An item every 20 s from 07:58:05 to 08:00:05: minutes 07:58 and 07:59 make the hour file 07.
    uint32_t k = 0;
    for (int s = 0; s <= 120; s += 20) {
        clock.SetNow(At(7, 58, 5 + s));
        server_->StoreArchiveData(archivetest::Item(k++));
    }
    ASSERT_TRUE(server_->FlushArchive(kWaitMs)) << "the archive's writer has built the hour";
    const std::string hourFile =
        dir_.Path() + "/" + std::to_string(port_) + "/MeasuringData_Archive/20240506_070000.dat";
    const std::string file = ReadFile(hourFile);
    const std::vector<archivetest::Rec> recs = archivetest::ParseRecords(file);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].items, archivetest::Range(0, 3));
    EXPECT_EQ(recs[0].end, At(7, 59, 5));

    Listener l;
    const std::string key = Key(l);
    EXPECT_EQ(Request("GETDATA " + key + " 20240506_070000"), "ERR unknown client: " + key);
    EXPECT_EQ(Request("ARCHIVE " + key + " 20240506_080000"), "ERR no archive data") << "the running hour";
    EXPECT_EQ(Request("ARCHIVE " + key + " 20240506_07000"), "ERR bad format (StartTime): 20240506_07000");
    EXPECT_EQ(Request("ARCHIVE " + key + " 20240506_250000"), "ERR bad format (StartTime): 20240506_250000");
    ASSERT_EQ(Request("ARCHIVE " + key + " 20240506_070000"), "OK");
    TcpClient data;
    ASSERT_TRUE(l.Accept(data));
    EXPECT_EQ(ReadLineOrError(data), kTcpDataAuthLine);
    EXPECT_EQ(Request("GETDATA " + key + " 20240506_070000"), "OK");
    std::string blocks;
    ASSERT_TRUE(data.ReadExact(blocks, file.size(), kWaitMs).Ok());
    EXPECT_EQ(blocks, file) << "the blocks are the hour file's records unchanged";
    // A start after the end of the first record skips it.
    EXPECT_EQ(Request("GETDATA " + key + " 20240506_075906"), "OK");
    const size_t first = 20 + 4 * 5;
    std::string rest;
    ASSERT_TRUE(data.ReadExact(rest, file.size() - first, kWaitMs).Ok());
    EXPECT_EQ(rest, file.substr(first));
    EXPECT_TRUE(Logged("TQV_TcpServer.SendArchive ignore record "));
    EXPECT_EQ(Request("GETDATA " + key + " 20240506_090000"), "ERR no archive data");
    EXPECT_TRUE(Logged("TQV_TcpServer.DoGet: ERR no archive data, UTC="));
    EXPECT_EQ(Request("GETDATA " + key + " x"), "ERR bad format (StartTime): x");
    server_.reset();  // its threads end before the clock they read goes
}

TEST_F(TcpServerTest, AGetDataQueuesItsRecordsWithoutHoldingTheSubscriberList) {
    struct Gate {
        platform::ManualEvent first, release;
    };
    auto gate = std::make_shared<Gate>();
    // Hands the first record, then waits until the test lets it hand the second.
    class GatedStore final : public TQV_ArchiveStore {
    public:
        explicit GatedStore(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
        void SetActive(bool) override {}
        void AddData(const std::string&) override {}
        bool HasHourFile(double) override { return true; }
        bool ReadHourRecords(double, const TStoreRecordHandler& each) override {
            TStoreDataRecord r{45000.0, 45000.1, archivetest::Item(1)};
            if (!each(r)) return true;
            g_->first.Set();
            g_->release.Wait(kWaitMs);
            r = TStoreDataRecord{45000.1, 45000.2, archivetest::Item(2)};
            each(r);
            return true;
        }

    private:
        std::shared_ptr<Gate> g_;
    };
    server_->StopServer();
    server_->SetArchiveStoreFactory([gate](int32_t, const std::string&) { return std::make_unique<GatedStore>(gate); });
    ASSERT_TRUE(server_->StartServer(0));
    port_ = server_->Port();

    Listener archive, reports;
    const std::string key = Key(archive);
    ASSERT_EQ(Request("ARCHIVE " + key + " 20230313_000000"), "OK");
    TcpClient adata, rdata;
    ASSERT_TRUE(archive.Accept(adata));
    EXPECT_EQ(ReadLineOrError(adata), kTcpDataAuthLine);
    Subscribe(reports, rdata);

    std::string reply;
    std::thread getter([&] { reply = Request("GETDATA " + key + " 20230313_000000"); });
    ASSERT_TRUE(gate->first.Wait(kWaitMs));
    // Meanwhile the hand-over reaches the other subscribers, and requests find the subscriber.
    platform::ManualEvent handed;
    std::thread handover([&] {
        server_->TakeDllData("0000;1");
        handed.Set();
    });
    EXPECT_TRUE(handed.Wait(kWaitMs)) << "a fetch waited for the GETDATA";
    EXPECT_EQ(ReadLineOrError(rdata), "0000;1");
    EXPECT_EQ(Request("TRYBABY " + key), "OK");
    // The subscriber leaves in the middle: the GETDATA still holds it, its writer takes no more.
    EXPECT_EQ(Request("DISCONN " + key), "OK");
    gate->release.Set();
    handover.join();
    getter.join();
    EXPECT_EQ(reply, "OK");
    std::string block;
    ASSERT_TRUE(adata.ReadExact(block, 25, kWaitMs).Ok());
    EXPECT_EQ(block.substr(20), archivetest::Item(1));
    EXPECT_EQ(ReadLineOrError(adata).front(), '<') << "closed after the first record";
    EXPECT_TRUE(LoggedSoon(").Send already terminated, ignore rec="));
}

TEST(TcpRequestParse, FieldsOfAWellFormedLine) {
    TTcpRequest r;
    std::string reply;
    std::vector<std::string> log;
    ASSERT_TRUE(ParseTcpRequest("CONNECT 192.168.001.020:4000 MODE=PHASELOG UTC-Time=hh nn", r, reply,
                                [&](const std::string& s) { log.push_back(s); }));
    EXPECT_EQ(r.Cmd, "CONNECT");
    EXPECT_EQ(r.Address, "192.168.001.020");
    EXPECT_EQ(r.AddressBytes, (platform::Ipv4Address{192, 168, 1, 20}));
    EXPECT_EQ(r.Port, 4000);
    EXPECT_EQ(r.Remainder, "MODE=PHASELOG UTC-Time=hh nn");
    EXPECT_EQ(reply, "");
    EXPECT_EQ(log, (std::vector<std::string>{"TCP-Server.DoRequest: req=CONNECT", "TCP-Server.DoRequest: ip=192.168.001.020",
                                             "TCP-Server.DoRequest: port=4000",
                                             "TCP-Server.DoRequest: data=MODE=PHASELOG UTC-Time=hh nn"}));
}

TEST(TcpProtocol, ModeNamesAndTimePrefix) {
    EXPECT_EQ(ModeName(7), "all Reports");
    EXPECT_EQ(ModeName(2), "FREQ");
    EXPECT_EQ(ModeName(21), "PHASEPREDECESSORLOG");
    EXPECT_EQ(ModeName(255), "FF");
    EXPECT_EQ(ModeName(9), "09");
    const double t = platform::EncodeDateTime(2024, 5, 6, 7, 8, 9, 45);
    EXPECT_EQ(FormatTimePrefix("yyyy-mm-dd hh:nn:ss.zzz", t), "2024-05-06 07:08:09.045 ");
    EXPECT_EQ(FormatTimePrefix("%s%n%x 'lit'", t), "%9%8%x lit ") << "no printf on the peer's text";
    std::string longPattern;
    for (int i = 0; i < 1000; ++i) longPattern += "h-";
    EXPECT_EQ(FormatTimePrefix(longPattern, t).size(), kTcpMaxTimePrefix + 1);
}

}  // namespace
