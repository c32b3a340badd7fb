// The receiving side of the TCP data service against a remote data server played by the test:
// the request lines byte for byte and each reply, the authentication line and the peer check, the
// FPGA conversion and over-long lines, silence and its TRY answers, and the paced archive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_ReportDecoder.h"
#include "core/QV_Utils.h"
#include "log_test_support.h"
#include "network/QV_TcpReceiver.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "remote_test_support.h"
#include "test_device.h"
#include "test_output.h"

namespace {

using remotetest::Block;
using remotetest::ConnectBack;
using remotetest::FakeRemote;
using remotetest::Sink;
using tcptest::kWaitMs;

// The remote server's data connection, made on the fake's thread and written by the test.
struct DataSide {
    std::mutex m;
    platform::TcpClient c;
    bool Connect(const std::string& request) {
        std::lock_guard<std::mutex> g(m);
        return ConnectBack(c, request);
    }
    bool Send(const std::string& bytes) {
        std::lock_guard<std::mutex> g(m);
        return c.Write(bytes).Ok();
    }
    bool Line(const std::string& line) { return Send(line + "\r\n"); }
    void Close() {
        std::lock_guard<std::mutex> g(m);
        c.Close();
    }
};

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Waits until f holds (checking every millisecond), at most ms.
template <typename F>
bool Eventually(F f, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TcpReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        log_ = CreateLogger();
        ASSERT_TRUE(LogOpen(log_, dir_.File("receiver.log")));
    }
    void TearDown() override { LogOpen(log_, ""); }
    std::string Log() { return logtest::ReadFile(dir_.File("receiver.log")); }
    std::unique_ptr<TQV_TcpReceiver> Receiver(uint16_t port) {
        return std::make_unique<TQV_TcpReceiver>(log_, "127.0.0.1", port, std::ref(sink_));
    }

    logtest::TempDir dir_;
    int32_t log_ = 0;
    Sink sink_;
    DataSide data_;
};

// Answers as the library's data server does: CONNECT and ARCHIVE connect back first.
FakeRemote::Answer Serving(DataSide& data, FakeRemote::Answer other = {}) {
    return [&data, other](const std::string& r) -> std::string {
        if (StartsWith(r, "CONNECT") || StartsWith(r, "ARCHIVE")) return data.Connect(r) ? "OK" : FakeRemote::kClose;
        return other ? other(r) : std::string("OK");
    };
}

TEST_F(TcpReceiverTest, RequestLinesByteForByte) {
    FakeRemote fake(Serving(data_));
    auto rx = Receiver(fake.Port());
    ASSERT_TRUE(rx->OpenPort("MODE=FREQLOG", true, "hh:nn:ss.zzz"));
    const std::string addr = "127.0.0.1:" + std::to_string(rx->DataPort());
    EXPECT_EQ(rx->DataAddress(), addr);
    EXPECT_EQ(fake.Raw(0), "CONNECT " + addr + " MODE=FREQLOG UTC-Time=hh:nn:ss.zzz\r\n");
    std::string text = "hello world";
    EXPECT_EQ(rx->SendAppData(text), QV_No_Err);
    EXPECT_EQ(text, "OK");
    EXPECT_EQ(fake.Raw(1), "APPDATA " + addr + " hello world\r\n");
    EXPECT_TRUE(rx->ClosePort());
    EXPECT_EQ(fake.Raw(2), "DISCONN " + addr + "\r\n");
    EXPECT_TRUE(rx->ClosePort()) << "closed: nothing to do";
    EXPECT_EQ(fake.Count(), 3u);

    // The pattern travels only with the prefix flag; the data server keeps its port.
    ASSERT_TRUE(rx->OpenPort("MODE=PHASELOG", false, "hh"));
    EXPECT_EQ(fake.Raw(3), "CONNECT " + addr + " MODE=PHASELOG\r\n");
    EXPECT_TRUE(rx->OpenPort("MODE=USERLOG1", false, "")) << "open: nothing to do";
    EXPECT_EQ(fake.Count(), 4u);
    rx.reset();
    EXPECT_EQ(fake.Raw(4), "DISCONN " + addr + "\r\n") << "the destruction ends the subscription";

    // A device subscribes to all reports: no mode part at all, whatever the flag.
    auto device = Receiver(fake.Port());
    ASSERT_TRUE(device->OpenPort("", true, "hh"));
    EXPECT_EQ(fake.Raw(5), "CONNECT 127.0.0.1:" + std::to_string(device->DataPort()) + "\r\n");
    EXPECT_NE(device->ToString().find("QV_TcpReceiver: Peer=127.0.0.1:" + std::to_string(fake.Port()) +
                                      ", DataServer=127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(device->ToString().find(", active=True"), std::string::npos);
}

TEST_F(TcpReceiverTest, EachReplyToConnect) {
    struct Case {
        std::string reply;
        TQV_Result code;
        std::string text;  // "%R" stands for the request line
        bool mayHold;      // the server may have taken the subscription: its DISCONN follows
    };
    const Case cases[] = {
        {"ERR mode not available: MODE=FREQLOG", QV_Err_RequestDenied,
         "Request %R failed: ERR mode not available: MODE=FREQLOG", false},
        {"", QV_Err_RequestTimeout, "CONNECT-Request timed out", true},
        {FakeRemote::kSilent, QV_Err_RequestTimeout, "CONNECT-Request timed out", true},
        {FakeRemote::kClose, QV_Err_RequestFailed, "Start Data failed: TCP-Server closed connection", true},
    };
    // The remote server may have connected back and authenticated before its reply: the end of
    // that connection when the open fails is no error of its own, the cause stays the error.
    auto count = [](const std::string& log, const std::string& what) {
        size_t n = 0;
        for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
        return n;
    };
    const std::string auth = "TcpReceiver.ServerExecuteLine: AUTH-String received";
    for (const bool connectedBack : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.reply + (connectedBack ? ", connected back" : ""));
            DataSide data;
            FakeRemote fake([&](const std::string& r) {
                if (r.rfind("DISCONN ", 0) == 0) return std::string("OK");
                if (!connectedBack) return c.reply;
                const size_t before = count(Log(), auth);
                EXPECT_TRUE(data.Connect(r));
                EXPECT_TRUE(Eventually([&] { return count(Log(), auth) > before; }));
                return c.reply;
            });
            auto rx = Receiver(fake.Port());
            platform::TcpRequestLimits quick;
            quick.replyTimeoutMs = 200;
            rx->SetRequestLimitsForTest(quick);
            EXPECT_FALSE(rx->OpenPort("MODE=FREQLOG", false, ""));
            EXPECT_FALSE(rx->IsOpen());
            std::string text = c.text;
            const size_t r = text.find("%R");
            if (r != std::string::npos) text.replace(r, 2, fake.Request(0));
            EXPECT_EQ(rx->LastError(), c.code);
            EXPECT_EQ(rx->LastErrorText(), text);
            // The own data server is stopped again.
            EXPECT_NE(rx->ToString().find(", active=False"), std::string::npos);
            platform::TcpClient probe;
            EXPECT_FALSE(probe.Connect(tcptest::kLoopback, rx->DataPort(), kWaitMs).Ok());
            // A subscription the server may hold is ended by the close that follows; a refusal
            // leaves none.
            const std::string address = rx->DataAddress();
            EXPECT_TRUE(rx->ClosePort());
            EXPECT_EQ(fake.Request(1, c.mayHold ? kWaitMs : 0), c.mayHold ? "DISCONN " + address : "");
            rx.reset();
            EXPECT_EQ(fake.Count(), c.mayHold ? 2u : 1u) << "one DISCONN at most";
        }
    }
    EXPECT_NE(Log().find("ERROR: ### Failed Open TcpReceiver QV_TcpReceiver: Peer=127.0.0.1:"), std::string::npos);
}

// A receiver freed while its owner's cancel token is raised (the owner's next change cuts the one
// that runs, and waits for it) still sends the DISCONN it owes, once: an open subscription's,
// which the token cuts before it leaves, and that of an open the token cut while the server held
// the answer to its CONNECT, before or after the server connected back.
TEST_F(TcpReceiverTest, AReceiverFreedWhileItsTokenIsRaisedStillSendsItsDisconn) {
    testoutput::ExpectExceptionLog();  // the DISCONN the token cuts before it leaves is logged with its exception
    const struct {
        const char* name;
        bool cutOpen;        // the token cuts the open; else it is raised after the open
        bool connectedBack;  // the server connects back before the token is raised
    } cases[] = {
        {"an open subscription", false, true},
        {"an open cut before the server connects back", true, false},
        {"an open cut after the server connected back", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Interrupter token;
        DataSide data;
        FakeRemote fake([&](const std::string& r) {
            if (!StartsWith(r, "CONNECT")) return std::string("OK");
            if (c.connectedBack && !data.Connect(r)) return std::string(FakeRemote::kClose);
            if (!c.cutOpen) return std::string("OK");
            // The next change raises the token while the answer is held.
            token.Raise();
            return std::string(FakeRemote::kSilent);
        });
        auto rx = Receiver(fake.Port());
        rx->SetInterrupter(&token);
        EXPECT_EQ(rx->OpenPort("MODE=PHASELOG", false, ""), !c.cutOpen);
        const std::string address = rx->DataAddress();
        if (c.cutOpen) {
            EXPECT_EQ(rx->PeerClose(), TQV_PeerClose::Owed);
        } else {
            token.Raise();
        }
        ASSERT_TRUE(token.Raised());
        rx.reset();
        token.Lower();
        if (!c.cutOpen) {
            EXPECT_NE(Log().find("TcpReceiver.StopData cancelled before it was sent -> DISCONN owed"), std::string::npos)
                << "the first DISCONN is cut before it leaves";
        }
        EXPECT_EQ(fake.Request(0), "CONNECT " + address + " MODE=PHASELOG");
        EXPECT_EQ(fake.Request(1), "DISCONN " + address);
        EXPECT_EQ(fake.Count(), 2u) << "one DISCONN";
    }
}

// A request is one line: a text with a line break would make the rest of it a request of its own.
TEST_F(TcpReceiverTest, ApplicationDataWithALineBreakIsNotSent) {
    FakeRemote fake(Serving(data_));
    auto rx = Receiver(fake.Port());
    ASSERT_TRUE(rx->OpenPort("", false, ""));
    for (const std::string& bad : {std::string("hello\nDISCONN 127.0.0.1:1"), std::string("\n")}) {
        std::string text = bad;
        EXPECT_EQ(rx->SendAppData(text), QV_Err_BadFormat);
        EXPECT_EQ(text, "APPDATA-Request refused: line break in text");
    }
    std::string text = "a CR\r stays in the line";
    EXPECT_EQ(rx->SendAppData(text), QV_No_Err);
    EXPECT_EQ(fake.Raw(1), "APPDATA " + rx->DataAddress() + " a CR\r stays in the line\r\n");
    EXPECT_TRUE(rx->ClosePort());
    EXPECT_EQ(fake.Request(2), "DISCONN " + rx->DataAddress());
    EXPECT_EQ(fake.Count(), 3u);
    EXPECT_NE(Log().find("ERROR: TcpReceiver.SendAppData APPDATA-Request refused: line break in text"),
              std::string::npos);
}

TEST_F(TcpReceiverTest, NoListenerIsAConnectFailure) {
    auto rx = Receiver(tcptest::ClosedPort());
    EXPECT_FALSE(rx->OpenPort("", false, ""));
    EXPECT_EQ(rx->LastError(), QV_Err_ConnectFailed);
    EXPECT_EQ(rx->LastErrorText(), "TcpReceiver.SocketError(111): Connection refused");
    std::string text = "x";
    EXPECT_EQ(rx->SendAppData(text), QV_Err_ConnectFailed);
    EXPECT_EQ(text, "TcpReceiver.SocketError(111): Connection refused");
    const std::string log = Log();
    EXPECT_NE(log.find("ERROR: TcpReceiver.SocketError=111 -> TcpReceiver.SocketError(111): Connection refused"),
              std::string::npos);
    EXPECT_NE(log.find("ERROR: TcpReceiver.StartData.Connect failed: TcpReceiver.SocketError(111)"), std::string::npos);
}

TEST_F(TcpReceiverTest, OnlyTheRemoteServersAuthenticatedConnectionCarriesData) {
    platform::TcpClient stranger, late;
    platform::NetStatus strangerEnd = platform::NetStatus::Ok;
    FakeRemote fake([&](const std::string& r) -> std::string {
        if (!StartsWith(r, "CONNECT")) return "OK";
        // Another host sends the authentication line first: refused and closed.
        if (tcptest::ConnectFrom(stranger, "127.0.0.2", remotetest::DataPortOf(r))) {
            (void)stranger.WriteLine(kTcpDataAuthLine);
            std::string rest;
            strangerEnd = stranger.ReadSome(rest, 16, kWaitMs).Status();
        }
        // The remote server's own connection: a line before its authentication line is dropped.
        std::lock_guard<std::mutex> g(data_.m);
        if (!data_.c.Connect(tcptest::kLoopback, remotetest::DataPortOf(r), kWaitMs).Ok()) return FakeRemote::kClose;
        (void)data_.c.WriteLine("0100;  1.0");
        (void)data_.c.WriteLine(kTcpDataAuthLine);
        return "OK";
    });
    auto rx = Receiver(fake.Port());
    ASSERT_TRUE(rx->OpenPort("", false, ""));
    // Closed (its line may still have been unread: then reset).
    EXPECT_TRUE(strangerEnd == platform::NetStatus::ClosedByPeer || strangerEnd == platform::NetStatus::SocketError);
    ASSERT_TRUE(data_.Line("0100;  2.0"));
    ASSERT_TRUE(sink_.WaitCount(1));

    // A later connection of the remote server's host never replaces the data connection.
    ASSERT_TRUE(late.Connect(tcptest::kLoopback, rx->DataPort(), kWaitMs).Ok());
    ASSERT_TRUE(late.WriteLine(kTcpDataAuthLine).Ok());
    std::string rest;
    EXPECT_EQ(late.ReadSome(rest, 16, kWaitMs).Status(), platform::NetStatus::ClosedByPeer);
    ASSERT_TRUE(data_.Line("0100;  3.0"));
    ASSERT_TRUE(sink_.WaitCount(2));
    EXPECT_EQ(sink_.Items(), (std::vector<std::string>{"0100;  2.0", "0100;  3.0"})) << "no error was reported";

    const std::string log = Log();
    EXPECT_NE(log.find("ERROR: TcpReceiver.CheckPeer FALSE, socket=Peer=127.0.0.2:"), std::string::npos);
    EXPECT_NE(log.find(", TCP-Server-IP=127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("ERROR: TcpReceiver.ServerExecuteLine: not an AUTH-String=0100;  1.0"), std::string::npos);
    EXPECT_NE(log.find("TcpReceiver.ServerExecuteLine: AUTH-String received"), std::string::npos);
    EXPECT_NE(
        log.find("ERROR: TcpReceiver.ServerExecuteLine: ignore data, NOT from TCP-Server, Connection=Peer=127.0.0.1:"),
        std::string::npos);
}

// The own data server listens on every address: connections from anywhere cost no thread and
// no descriptor for long. Another host's are closed at once; the remote server's host gets a few,
// and each one beyond them closes the one that has waited longest without authenticating.
TEST_F(TcpReceiverTest, AFloodOfConnectionsCostsBoundedResources) {
    FakeRemote fake(Serving(data_));
    auto rx = Receiver(fake.Port());
    rx->SetAuthTimeoutMsForTest(60000);  // only room is made here: no connection runs out of time
    ASSERT_TRUE(rx->OpenPort("", false, ""));
    auto closedAtOnce = [](platform::TcpClient& c) {
        std::string rest;
        return c.ReadSome(rest, 16, kWaitMs).Status() != platform::NetStatus::TimedOut;
    };
    std::vector<platform::TcpClient> strangers(20);
    for (platform::TcpClient& c : strangers) ASSERT_TRUE(tcptest::ConnectFrom(c, "127.0.0.2", rx->DataPort()));
    for (platform::TcpClient& c : strangers) EXPECT_TRUE(closedAtOnce(c)) << "another host, without a word";
    const size_t bound = TQV_TcpReceiver::kMaxDataServerConnections;
    std::vector<platform::TcpClient> idle(2 * bound);
    for (platform::TcpClient& c : idle) ASSERT_TRUE(c.Connect(tcptest::kLoopback, rx->DataPort(), kWaitMs).Ok());
    // The data connection holds one place: all but bound - 1 of them are closed.
    auto closed = [&] {
        size_t n = 0;
        for (platform::TcpClient& c : idle) {
            std::string rest;
            if (c.ReadSome(rest, 16, 0).Status() != platform::NetStatus::TimedOut) ++n;
        }
        return n;
    };
    EXPECT_TRUE(Eventually([&] { return closed() == idle.size() - (bound - 1); })) << closed();
    // The data connection goes on.
    ASSERT_TRUE(data_.Line("0100;  1.0"));
    ASSERT_TRUE(sink_.WaitCount(1));
    EXPECT_EQ(sink_.Items()[0], "0100;  1.0");
    const std::string log = Log();
    EXPECT_NE(log.find("ERROR: TcpReceiver.CheckPeer FALSE, socket=Peer=127.0.0.2:"), std::string::npos);
    EXPECT_NE(log.find("ERROR: TcpReceiver.ServerConnect: too many connections (" + std::to_string(bound) +
                       "), close the connection idle longest ("),
              std::string::npos);
}

// Local connections that never send the authentication line neither stay nor keep the remote
// server's connect-back out: one is closed once its time is up, and a listener full of them still
// takes the connect-back, which then carries the data (also after they are gone).
TEST_F(TcpReceiverTest, IdleLocalConnectionsNeitherStayNorKeepTheConnectBackOut) {
    struct Case {
        const char* name;
        size_t idlers;
        int authMs;
        bool closedForTime;  // the idlers are closed because their time is up (else: for room)
    };
    for (const Case& k : {Case{"one idle connection", 1, 300, true},
                          Case{"a listener full of them", TQV_TcpReceiver::kMaxDataServerConnections, 60000, false}}) {
        SCOPED_TRACE(k.name);
        std::vector<platform::TcpClient> idlers(k.idlers);
        DataSide data;
        Sink sink;
        FakeRemote fake([&](const std::string& r) -> std::string {
            if (!StartsWith(r, "CONNECT")) return "OK";
            // Idle connections come first, from this host, and say nothing.
            for (platform::TcpClient& c : idlers)
                if (!c.Connect(tcptest::kLoopback, remotetest::DataPortOf(r), kWaitMs).Ok()) return FakeRemote::kClose;
            return data.Connect(r) ? "OK" : FakeRemote::kClose;
        });
        auto rx = std::make_unique<TQV_TcpReceiver>(log_, "127.0.0.1", fake.Port(), std::ref(sink));
        rx->SetAuthTimeoutMsForTest(k.authMs);
        ASSERT_TRUE(rx->OpenPort("", false, ""));
        ASSERT_TRUE(data.Line("0100;  1.0"));
        ASSERT_TRUE(sink.WaitCount(1));
        // The idlers end: one for its time, or one for the connect-back's place.
        size_t closed = 0;
        for (platform::TcpClient& c : idlers) {
            std::string rest;
            if (c.ReadSome(rest, 16, k.closedForTime ? kWaitMs : 0).Status() != platform::NetStatus::TimedOut) ++closed;
        }
        EXPECT_EQ(closed, 1u);
        ASSERT_TRUE(data.Line("0100;  2.0"));
        ASSERT_TRUE(sink.WaitCount(2));
        EXPECT_EQ(sink.Items(), (std::vector<std::string>{"0100;  1.0", "0100;  2.0"}));
        const std::string log = Log();
        if (k.closedForTime)
            EXPECT_NE(log.find("ERROR: TcpReceiver.ServerExecuteLine: no AUTH-String within 300 ms, close connection "
                               "Peer=127.0.0.1:" +
                               std::to_string(idlers[0].LocalPort()) + ","),
                      std::string::npos)
                << log;
        else
            EXPECT_NE(log.find("close the connection idle longest ("), std::string::npos) << log;
        rx.reset();
    }
}

TEST_F(TcpReceiverTest, FpgaHexLinesBecomeReportLinesOthersPassUnchanged) {
    // An FPGA report: header word $0301 and one 16-byte value (whole part, then fraction).
    std::string report("\x03\x01", 2);
    const int64_t whole = 123456789;
    const double fraction = 0.25;
    for (int i = 0; i < 8; ++i) report += static_cast<char>((static_cast<uint64_t>(whole) >> (8 * i)) & 0xFF);
    uint64_t bits = 0;
    std::memcpy(&bits, &fraction, 8);
    for (int i = 0; i < 8; ++i) report += static_cast<char>((bits >> (8 * i)) & 0xFF);
    const std::string hex = StrToHex(report);
    const std::string converted = FormatFPGAData(report, 0x0300, TFormatSettings());
    ASSERT_EQ(converted.substr(0, 5), "0300;");

    struct Case {
        std::string line;
        std::string expected;
    };
    const Case cases[] = {
        {hex, converted},
        {"0901; 1.5; 2.5", "0901; 1.5; 2.5"},  // a measurement whose header ends in 1
        {"7901" + hex.substr(4), "7901" + hex.substr(4)},
        {"0301A", "0301A"},  // odd: no bytes
        {"0301", "0300"},    // the header alone
        {"03", "03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        ConvertFpgaLine(line, TFormatSettings());
        EXPECT_EQ(line, c.expected);
    }
    std::string plain = "0100;  1.0";
    EXPECT_FALSE(ConvertFpgaLine(plain, TFormatSettings()));

    // Through a device subscription (all reports); a log subscription passes lines unchanged.
    for (const bool device : {true, false}) {
        SCOPED_TRACE(device);
        Sink sink;
        FakeRemote fake(Serving(data_));
        TQV_TcpReceiver rx(log_, "127.0.0.1", fake.Port(), std::ref(sink));
        ASSERT_TRUE(rx.OpenPort(device ? "" : "MODE=USERLOG1", false, ""));
        ASSERT_TRUE(data_.Line(hex));
        ASSERT_TRUE(sink.WaitCount(1));
        EXPECT_EQ(sink.Items()[0], device ? converted : hex);
    }
}

TEST_F(TcpReceiverTest, ALineLongerThanTheFeedCanStateIsDropped) {
    FakeRemote fake(Serving(data_));
    auto rx = Receiver(fake.Port());
    ASSERT_TRUE(rx->OpenPort("", false, ""));
    const std::string longest(TQV_TcpReceiver::kMaxLineLength, 'a');
    ASSERT_TRUE(data_.Line(longest));
    ASSERT_TRUE(data_.Line(std::string(TQV_TcpReceiver::kMaxLineLength + 1, 'b')));
    ASSERT_TRUE(data_.Line("0100;  4.0"));
    ASSERT_TRUE(sink_.WaitCount(2));
    const auto items = sink_.Items();
    EXPECT_EQ(items[0].size(), longest.size());
    EXPECT_EQ(items[1], "0100;  4.0");
    EXPECT_NE(Log().find("ERROR: TcpReceiver.ServerExecuteLine: line longer than 999999 bytes dropped"),
              std::string::npos);
}

TEST_F(TcpReceiverTest, TheRemoteServerClosingTheDataConnectionIsReportedOnce) {
    FakeRemote fake(Serving(data_));
    auto rx = Receiver(fake.Port());
    ASSERT_TRUE(rx->OpenPort("", false, ""));
    data_.Close();
    ASSERT_TRUE(sink_.WaitCount(1));
    EXPECT_EQ(sink_.Items()[0], "");
    EXPECT_EQ(rx->LastError(), QV_Err_ServerDown);
    EXPECT_EQ(rx->LastErrorText(), "TCP-Server has closed");
    // Nothing can come any more: the subscription counts as lost at the next poll, without
    // waiting for the silence (and nothing to recover).
    EXPECT_TRUE(rx->CheckDataTransferInterrupted());
    EXPECT_TRUE(rx->DataConnectionLost());
    EXPECT_EQ(rx->LastErrorText(), "TCP-Server has closed");
    // A close ends the own connections without an error.
    auto quiet = Receiver(fake.Port());
    Sink& first = sink_;
    ASSERT_TRUE(quiet->OpenPort("", false, ""));
    EXPECT_TRUE(quiet->ClosePort());
    EXPECT_EQ(first.Items().size(), 1u);
}

// Silence of a device subscription: 10 s without data start a TRY request; what it finds decides.
TEST_F(TcpReceiverTest, SilenceStartsATryWhoseAnswerDecides) {
    enum class Try { Known, Unknown, Unreachable };
    for (const Try t : {Try::Known, Try::Unknown, Try::Unreachable}) {
        SCOPED_TRACE(static_cast<int>(t));
        platform::ManualClock clock(1000);
        platform::ScopedClock scoped(&clock);
        DataSide data;
        FakeRemote fake(Serving(data, [&](const std::string& r) -> std::string {
            if (StartsWith(r, "TRYBABY")) return t == Try::Known ? "OK" : "Unknown client: " + r.substr(8);
            return "";
        }));
        Sink sink;
        TQV_TcpReceiver rx(log_, "127.0.0.1", fake.Port(), std::ref(sink));
        ASSERT_TRUE(rx.OpenPort("", false, ""));
        // The data connection is read on its own thread: its first line is there before time moves.
        ASSERT_TRUE(data.Line("0100;  1.0"));
        ASSERT_TRUE(sink.WaitCount(1));
        EXPECT_FALSE(rx.CheckDataTransferInterrupted());
        clock.Advance(10000);
        EXPECT_FALSE(rx.CheckDataTransferInterrupted()) << "exactly 10 s is not yet silence";
        EXPECT_EQ(rx.LastError(), QV_No_Err);
        if (t == Try::Unreachable) fake.StopListening();
        clock.Advance(1);
        EXPECT_FALSE(rx.CheckDataTransferInterrupted()) << "the first step starts the TRY";
        EXPECT_EQ(rx.LastError(), QV_Err_DataTransferInterrupted);
        EXPECT_EQ(rx.LastErrorText(), "TcpReceiver data transfer interrupted. Please wait...");
        ASSERT_TRUE(Eventually([&] { return rx.TryResultForTest().State == reqFinished; }));
        if (t != Try::Unreachable) {
            EXPECT_EQ(fake.Request(1), "TRYBABY " + rx.DataAddress());
        }
        EXPECT_FALSE(rx.CheckDataTransferInterrupted()) << "the next step comes after another 10 s";
        clock.Advance(10001);
        switch (t) {
            case Try::Known:
                EXPECT_FALSE(rx.CheckDataTransferInterrupted());
                EXPECT_EQ(rx.LastError(), QV_No_Err);
                EXPECT_EQ(fake.Count(), 2u) << "the subscription stays";
                break;
            case Try::Unknown:
                // Closed and opened again: a new CONNECT, without DISCONN.
                EXPECT_FALSE(rx.CheckDataTransferInterrupted());
                EXPECT_EQ(fake.Request(2), "CONNECT " + rx.DataAddress());
                EXPECT_TRUE(rx.IsOpen());
                EXPECT_EQ(rx.LastError(), QV_No_Err);
                break;
            case Try::Unreachable:
                EXPECT_TRUE(rx.CheckDataTransferInterrupted());
                EXPECT_EQ(rx.LastError(), QV_Err_ConnectFailed);
                EXPECT_EQ(rx.LastErrorText(), "TcpReceiver data transfer interrupted (1). Please wait...");
                break;
        }
    }
}

TEST_F(TcpReceiverTest, AWorkerWaitingForAReplyDoesNotHoldUpTheDestruction) {
    platform::ManualClock clock(1000);
    platform::ScopedClock scoped(&clock);
    FakeRemote fake(Serving(data_, [](const std::string& r) -> std::string {
        return StartsWith(r, "TRYBABY") ? FakeRemote::kSilent : "OK";
    }));
    auto rx = Receiver(fake.Port());
    ASSERT_TRUE(rx->OpenPort("", false, ""));
    ASSERT_TRUE(data_.Line("0100;  1.0"));
    ASSERT_TRUE(sink_.WaitCount(1));
    clock.Advance(10001);
    EXPECT_FALSE(rx->CheckDataTransferInterrupted());
    ASSERT_FALSE(fake.Request(1).empty());
    const auto start = std::chrono::steady_clock::now();
    rx.reset();
    // The TRY waits up to 10 s for its reply; the destruction cuts it short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// Archive data enter the ring in pieces of at most 10240 bytes, never more than is free.
TEST_F(TcpReceiverTest, ArchivePiecesNeverExceedTheRingsFreeSpace) {
    TTestDevice device(log_, QV_TCP_Archive);
    const uint32_t filler = device.ReceiveBuffer()->GetFreeSpace() - 5000;
    ASSERT_TRUE(device.Feed(std::string(filler, 'f')));
    ASSERT_EQ(device.ReceiveBuffer()->GetFreeSpace(), 5000u);

    std::string small(3000, 's'), large;
    for (int i = 0; i < 30000; ++i) large += static_cast<char>('A' + i % 26);
    const double start = platform::EncodeDateTime(2023, 1, 1, 12, 0, 0, 0);
    FakeRemote fake(Serving(data_, [&](const std::string& r) -> std::string {
        if (!StartsWith(r, "GETDATA")) return "OK";
        data_.Send(Block(start, start + 0.001, small) + Block(start + 0.002, start + 0.003, large));
        return "OK";
    }));
    std::mutex m;
    std::vector<std::pair<size_t, uint32_t>> pieces;  // size, free space when it came
    TQV_TcpReceiver rx(log_, "127.0.0.1", fake.Port(), [&](const std::string& piece) {
        std::lock_guard<std::mutex> g(m);
        pieces.emplace_back(piece.size(), device.ReceiveBuffer()->GetFreeSpace());
        device.Feed(piece);
    });
    ASSERT_TRUE(rx.OpenArchive(&device, start, 0));
    EXPECT_EQ(fake.Request(0), "ARCHIVE " + rx.DataAddress() + " 20230101_120000");
    ASSERT_TRUE(Eventually([&] {
        rx.CheckDataTransferInterrupted();
        return fake.Count() >= 2;
    }));
    EXPECT_EQ(fake.Request(1), "GETDATA " + rx.DataAddress() + " 20230101_120000");
    // The small record and what fits of the large one come; the rest waits until the
    // application reads the ring.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(m);
        return pieces.size() >= 2;
    }));
    EXPECT_EQ(device.ReceiveBuffer()->ReadAnsiString(filler), std::string(filler, 'f'));
    std::string got;
    ASSERT_TRUE(Eventually([&] {
        const uint32_t n = device.ReceiveBuffer()->GetCount();
        if (n) got += device.ReceiveBuffer()->ReadAnsiString(n);
        return got.size() >= small.size() + large.size();
    }));
    EXPECT_EQ(got, small + large);
    std::lock_guard<std::mutex> g(m);
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].first, small.size()) << "a record that fits goes on in one piece";
    EXPECT_LT(pieces[1].second, large.size()) << "the large record did not fit";
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].first, pieces[i].second) << "never more than is free";
        // Once the rest of a record fits, it goes on in one piece.
        if (i > 0 && i + 1 < pieces.size()) {
            EXPECT_LE(pieces[i].first, TQV_TcpReceiver::kArchivePieceBytes);
        }
    }
}

// While archive data wait for room in the ring, the application is slow, not the remote server:
// however long that lasts, the archive does not end at the silence before they are read.
TEST_F(TcpReceiverTest, ArchiveDataWaitingForRoomAreNoSilence) {
    TTestDevice device(log_, QV_TCP_Archive);
    const uint32_t filler = device.ReceiveBuffer()->GetFreeSpace() - 5000;
    ASSERT_TRUE(device.Feed(std::string(filler, 'f')));
    const std::string record(30000, 'r');
    const double start = platform::EncodeDateTime(2023, 1, 1, 12, 0, 0, 0);
    FakeRemote fake(Serving(data_, [&](const std::string& r) -> std::string {
        if (StartsWith(r, "GETDATA")) data_.Send(Block(start, start + 0.001, record));
        return "OK";
    }));
    platform::ManualClock clock(1000);
    platform::ScopedClock scoped(&clock);
    TQV_TcpReceiver rx(log_, "127.0.0.1", fake.Port(), [&](const std::string& piece) { device.Feed(piece); });
    ASSERT_TRUE(rx.OpenArchive(&device, start, 0));
    auto pauses = [&] {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(".Sleep(100)"); at != std::string::npos; at = log.find(".Sleep(100)", at + 1)) ++n;
        return n;
    };
    // The only hour is answered, and what fits of its record came: the rest waits.
    ASSERT_TRUE(Eventually([&] {
        EXPECT_FALSE(rx.CheckDataTransferInterrupted());
        return rx.GetResultForTest().State == reqFinished && pauses() > 0;
    }));
    clock.Advance(3 * TQV_TcpReceiver::kSilenceMs);
    const size_t before = pauses();
    ASSERT_TRUE(Eventually([&] { return pauses() >= before + 2; }));
    EXPECT_FALSE(rx.CheckDataTransferInterrupted());
    EXPECT_EQ(rx.LastError(), QV_No_Err);
    EXPECT_EQ(device.ReceiveBuffer()->ReadAnsiString(filler), std::string(filler, 'f'));
    std::string got;
    ASSERT_TRUE(Eventually([&] {
        const uint32_t n = device.ReceiveBuffer()->GetCount();
        if (n) got += device.ReceiveBuffer()->ReadAnsiString(n);
        return got.size() >= record.size();
    }));
    EXPECT_EQ(got, record);
    // Then the silence after the last record ends it.
    clock.Advance(TQV_TcpReceiver::kSilenceMs + 1);
    EXPECT_TRUE(rx.CheckDataTransferInterrupted());
    EXPECT_EQ(rx.LastErrorText(), "End of archive data");
}

// The remote server answers GETDATA once the hour's records are queued, which waits for this side
// to take them: the answer is waited for however long that takes, and the archive then ends.
TEST_F(TcpReceiverTest, AGetDataAnswerIsWaitedForAsLongAsTheRecordsTake) {
    const double start = platform::EncodeDateTime(2023, 1, 1, 12, 0, 0, 0);
    FakeRemote fake(Serving(data_, [&](const std::string& r) -> std::string {
        if (StartsWith(r, "GETDATA")) {
            data_.Send(Block(start, start + 0.001, "A"));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return "OK";
    }));
    platform::ManualClock clock(1000);
    platform::ScopedClock scoped(&clock);
    auto rx = Receiver(fake.Port());
    platform::TcpRequestLimits quick;
    quick.replyTimeoutMs = 100;
    rx->SetRequestLimitsForTest(quick);
    TTestDevice device(log_, QV_TCP_Archive);
    ASSERT_TRUE(rx->OpenArchive(&device, start, 0));
    ASSERT_TRUE(Eventually([&] {
        EXPECT_FALSE(rx->CheckDataTransferInterrupted());
        return rx->GetResultForTest().State == reqFinished;
    }));
    EXPECT_TRUE(rx->GetResultForTest().Ok) << rx->GetResultForTest().ErrorText;
    EXPECT_EQ(sink_.Items(), std::vector<std::string>{"A"});
    clock.Advance(TQV_TcpReceiver::kSilenceMs + 1);
    EXPECT_TRUE(rx->CheckDataTransferInterrupted());
    EXPECT_EQ(rx->LastErrorText(), "End of archive data");
}

// The archive is asked for hour by hour; an hour without data is passed over; a record after the
// end time ends it, or, when no hour is left, the silence after the records asked for.
TEST_F(TcpReceiverTest, ArchiveHourByHourToItsEnd) {
    const double h12 = platform::EncodeDateTime(2023, 1, 1, 12, 0, 0, 0);
    const double hour = 1.0 / 24;
    const double minute = hour / 60;
    const double end = h12 + 3 * hour;  // 15:00
    struct Case {
        const char* name;
        bool lastHourHasData;
    };
    for (const Case& c : {Case{"a record after the end", true}, Case{"no hour left", false}}) {
        SCOPED_TRACE(c.name);
        DataSide data;
        FakeRemote fake(Serving(data, [&](const std::string& r) -> std::string {
            if (!StartsWith(r, "GETDATA")) return "OK";
            const std::string at = r.substr(r.rfind(' ') + 1);
            if (at == "20230101_120000") {
                data.Send(Block(h12 + 10 * minute, h12 + 20 * minute, "A"));
            } else if (at == "20230101_130000" || !c.lastHourHasData) {
                return "ERR no archive data";
            } else {
                data.Send(Block(h12 + 2 * hour + 10 * minute, h12 + 2 * hour + 20 * minute, "B") +
                          Block(end + 10 * minute, end + 20 * minute, "C"));
            }
            return "OK";
        }));
        TTestDevice device(log_, QV_TCP_Archive);
        Sink sink;
        platform::ManualClock clock(1000);
        platform::ScopedClock scoped(&clock);
        TQV_TcpReceiver rx(log_, "127.0.0.1", fake.Port(), std::ref(sink));
        ASSERT_TRUE(rx.OpenArchive(&device, h12, end));
        if (c.lastHourHasData) {
            ASSERT_TRUE(Eventually([&] { return rx.CheckDataTransferInterrupted(); }));
        } else {
            // Every hour asked for, the last one answered: the records of an earlier hour could
            // still be on their way.
            ASSERT_TRUE(Eventually([&] {
                EXPECT_FALSE(rx.CheckDataTransferInterrupted());
                return fake.Count() >= 4 && rx.GetResultForTest().State == reqFinished;
            }));
            EXPECT_FALSE(rx.CheckDataTransferInterrupted());
            clock.Advance(10000);
            EXPECT_FALSE(rx.CheckDataTransferInterrupted());
            clock.Advance(1);
            EXPECT_TRUE(rx.CheckDataTransferInterrupted());
        }
        EXPECT_EQ(rx.LastError(), QV_Err_EndOfFile);
        EXPECT_EQ(rx.LastErrorText(), "End of archive data");
        const std::string addr = rx.DataAddress();
        EXPECT_EQ(fake.Request(0), "ARCHIVE " + addr + " 20230101_120000");
        EXPECT_EQ(fake.Request(1), "GETDATA " + addr + " 20230101_120000");
        EXPECT_EQ(fake.Request(2), "GETDATA " + addr + " 20230101_130000");
        EXPECT_EQ(fake.Request(3), "GETDATA " + addr + " 20230101_140000");
        EXPECT_EQ(fake.Count(), 4u) << "15:00 is not before the end";
        const std::vector<std::string> expected =
            c.lastHourHasData ? std::vector<std::string>{"A", "B"} : std::vector<std::string>{"A"};
        EXPECT_EQ(sink.Items(), expected);
        EXPECT_TRUE(rx.CheckDataTransferInterrupted()) << "the end stays";
        EXPECT_NE(rx.ToString().find(", ARCHIVE 20230101_140000"), std::string::npos);
    }
}

}  // namespace
