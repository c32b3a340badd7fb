// A network card through the exports: the shipped library, loaded with dlopen, against the fake
// card on its own loopback address and a fake "ping" first on PATH. Opening and its failures,
// the tool context, commands and a refused login, streamed reports, a stranger and a second link,
// a dropped link, a close that cuts a running wait short, and one real ten-second silence.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/cdc_blocks.h"
#include "fakes/network_card.h"
#include "qv_loader.h"

namespace {

using fakecard::Line;
using Ms = std::chrono::milliseconds;

// Turns each byte into two uppercase hex digits, high nibble first; the bytes 0x85 0x12 give
// "8512". Kinds and the login test use it to match commands and log text.
std::string Hex(const std::string& bytes) {
    static const char* k = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s += k[c >> 4];
        s += k[c & 15];
    }
    return s;
}

// Each test gets a fresh source, the fake card, a fake ping that answers for the card's host, and
// a temporary folder that receives the source's "net" debug log.
class NetworkCardExports : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
        ASSERT_TRUE(card_.Ok());
        ping_.Answer(card_.Host());
        id_ = QV(CreateMultiSource)();
        // Both setters answer nullptr on success; from here on the debug log is written to
        // QV_DLL_LOG_net.txt in dir_.
        ASSERT_EQ(QV(Multi_SetOutputPath)(id_, dir_.Path().c_str()), nullptr);
        ASSERT_EQ(QV(Multi_Debug)(id_, 1, "net"), nullptr);
    }
    void TearDown() override {
        // The source is closed before the card stops, so the card's LeftOpen count can be checked
        // for zero. Set QV_SHOW_LOG to print the debug log of a failed test.
        QV(Multi_CloseConnection)(id_);
        QV(Multi_Debug)(id_, 0, nullptr);
        if (HasFailure() && std::getenv("QV_SHOW_LOG")) std::cerr << DebugLog();
        card_.Stop();
        EXPECT_EQ(card_.LeftOpen(), 0);
    }
    // Opens the card (tool context when asked); the result, the text in buf.
    int Open(std::string& text, bool tool = false, const std::string& suffix = "") {
        GuardedBuffer buf(card_.Host() + suffix);
        const int r = tool ? QV(Multi_OpenConnectionTool)(id_, buf.bytes, 0) : QV(Multi_OpenConnection)(id_, buf.bytes, 0);
        // The open writes its result text back into buf; the canary check catches a text that runs
        // past the buffer.
        EXPECT_TRUE(buf.CanaryIntact());
        text = buf.Text();
        return r;
    }
    // Fetches until a non-empty line or a result other than 1 comes (bounded).
    int Fetch(std::string& line, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + Ms(ms);
        for (;;) {
            GuardedBuffer buf;
            const int r = QV(Multi_GetReport)(id_, buf.bytes);
            line = buf.Text();
            // Stops at a non-empty line, at any result other than 1, or past the deadline. With ms
            // 0 the first check usually ends it, so result 1 with an empty line means nothing was
            // pending.
            if (r != 1 || !line.empty() || std::chrono::steady_clock::now() > end) return r;
            std::this_thread::sleep_for(Ms(5));
        }
    }
    std::string DebugLog() { return ReadFile(dir_.Path() + "/QV_DLL_LOG_net.txt"); }
    std::vector<std::string> Kinds() {
        std::vector<std::string> out;
        // Commands are shown with their bytes, such as "CMD 01"; every other request by its kind
        // alone.
        for (const auto& r : card_.Requests()) out.push_back(r.kind == "CMD" ? "CMD " + Hex(r.command()) : r.kind);
        return out;
    }
    // The host with port 1024, the form the failure texts use.
    std::string Name() const { return card_.Host() + ":1024"; }
    // A block with the seconds report n that continues the stream.
    std::string Seconds(uint32_t n) { return cdc_blocks::StreamedSeconds(n); }

    fakecard::FakePing ping_;
    fakecard::FakeCard card_;
    TempDir dir_;
    int32_t id_ = 0;
};

TEST_F(NetworkCardExports, OpenStreamCommandClose) {
    std::string text;
    ASSERT_EQ(Open(text), 1) << text;
    ASSERT_TRUE(card_.WaitLink());
    // Blocks with seconds 1, 2 and 3 are expected back as "7015; 1" to "7015; 3" in that order.
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(card_.Send(Seconds(n)));
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        std::string line;
        ASSERT_EQ(Fetch(line), 1);
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"7015; 1", "7015; 2", "7015; 3"}));
    char cmd[] = "\x01";
    EXPECT_EQ(QV(Multi_SendCommand)(id_, cmd, 1), 1);
    QV(Multi_CloseConnection)(id_);
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"CONNECT", "CMD 01", "DISCONN"}));
    std::string line;
    // After the close the source is empty but still answers 1.
    EXPECT_EQ(Fetch(line, 0), 1);
    EXPECT_EQ(line, "");
}

TEST_F(NetworkCardExports, OpenFailuresAndTheirTexts) {
    // The card answers "ok" but never connects back, so the data link never comes and the open
    // gives the firewall text.
    fakecard::Reply noBack = Line("ok");
    noBack.connectBack = false;
    const struct {
        const char* name;
        bool ping;
        std::vector<fakecard::Reply> connects;
        std::string text;
    } cases[] = {
        {"unreachable", false, {}, "No connection to network device " + card_.Host()},
        {"no data connection", true, {noBack}, "No Data connection to " + card_.Host() + ". Please check firewall settings"},
        {"busy", true, {Line("ta"), Line("ta"), Line("ta"), Line("ta")},
         "Connect to " + Name() + " failed - command execution denied"},
        {"already connected", true, {Line("sv")}, "CONNECT-Request to " + Name() + " failed: already connected"},
        {"too many users", true, {Line("ab")}, "CONNECT-Request to " + Name() + " failed: Too many users"},
    };
    for (const auto& c : cases) {
        // Each case sets the ping again; only "unreachable" passes false, so the open never sends
        // a CONNECT.
        ping_.Answer(card_.Host(), c.ping);
        for (const auto& r : c.connects) card_.Queue("CONNECT", r);
        std::string text;
        EXPECT_EQ(Open(text), 0) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        std::string line;
        // A failed open leaves no device on the source, so a fetch finds nothing.
        EXPECT_EQ(Fetch(line, 0), 1) << c.name << ": no device stays";
        EXPECT_EQ(line, "");
    }
    ping_.Answer(card_.Host());
    std::string text;
    EXPECT_EQ(Open(text, false, ":99999"), 0) << "not a port: no transport takes the name";
}

TEST_F(NetworkCardExports, ToolContextOrder) {
    std::string text;
    ASSERT_EQ(Open(text, true), 1) << text;
    QV(Multi_CloseConnection)(id_);
    // In the tool context the open sends the commands 8510 and 8511 after CONNECT and before any
    // other request.
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"CONNECT", "CMD 8510", "CMD 8511", "DISCONN"}));
}

TEST_F(NetworkCardExports, RefusedLoginKeepsItsBytesOutOfLogsAndTexts) {
    std::string text;
    ASSERT_EQ(Open(text), 1) << text;
    QV(Multi_DebugFlags)(id_, 1, 1);
    card_.Queue("CMD", Line("denied"));
    GuardedBuffer buf;
    EXPECT_EQ(QV(Multi_RemoteLogin)(id_, 123456, buf.bytes), 0);
    EXPECT_EQ(buf.Text(), "Login failed: invalid password");
    const auto requests = card_.Requests();
    ASSERT_EQ(requests.back().kind, "CMD");
    const std::string login = requests.back().command();
    // The login request starts with 0x85 0x12; the bytes after it come from the password 123456.
    ASSERT_EQ(login.substr(0, 2), std::string("\x85\x12", 2));
    const std::string secret = Hex(login.substr(2));
    const std::string log = DebugLog();
    EXPECT_EQ(log.find(secret), std::string::npos) << "the password bytes reach no log line";
    // Even the first four password bytes (eight hex digits) must not appear; the log shows the
    // command as "8512<hidden>".
    EXPECT_EQ(log.find(secret.substr(0, 8)), std::string::npos);
    EXPECT_NE(log.find("8512<hidden>"), std::string::npos);
}

TEST_F(NetworkCardExports, StrangerAndSecondLink) {
    std::string text;
    ASSERT_EQ(Open(text), 1) << text;
    ASSERT_TRUE(card_.WaitLink());
    const int stranger = card_.ConnectFrom("127.0.0.1", card_.ServerAddress(), card_.ServerPort());
    ASSERT_GE(stranger, 0);
    const std::string junk = Seconds(9);
    ::send(stranger, junk.data(), junk.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(fakecard::detail::PeerClosesWithin(stranger, 5000)) << "a stranger is closed unread";
    ASSERT_TRUE(card_.Send(Seconds(1)));
    std::string line;
    ASSERT_EQ(Fetch(line), 1);
    EXPECT_EQ(line, "7015; 1");
    // A second link from the card's address replaces the first: the library closes the old one and
    // reads blocks from the new one.
    const int second = card_.ConnectFrom(card_.Host(), card_.ServerAddress(), card_.ServerPort());
    ASSERT_GE(second, 0);
    EXPECT_TRUE(card_.LinkClosedByLibrary()) << "the later link takes over";
    const std::string block = Seconds(2);
    ::send(second, block.data(), block.size(), MSG_NOSIGNAL);
    ASSERT_EQ(Fetch(line), 1);
    EXPECT_EQ(line, "7015; 2");
}

TEST_F(NetworkCardExports, DroppedLinkReportsSevenOnce) {
    std::string text;
    ASSERT_EQ(Open(text), 1) << text;
    ASSERT_TRUE(card_.WaitLink());
    card_.ClearRequests();
    // When the link drops, one fetch returns 7 with the "Port closed" text, and later fetches go
    // back to 1 with nothing.
    card_.DropLink();
    std::string line;
    int r = 1;
    const auto end = std::chrono::steady_clock::now() + Ms(5000);
    while (r == 1 && std::chrono::steady_clock::now() < end) r = Fetch(line, 50);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(line, "No connection to device. Port closed");
    EXPECT_EQ(Fetch(line, 0), 1);
    EXPECT_EQ(line, "");
    // The card never got a DISCONN from the dropped link, so the library sends one on its own and
    // logs that it did.
    EXPECT_EQ(Kinds(), std::vector<std::string>{"DISCONN"});
    EXPECT_NE(DebugLog().find("added missing disconnect UserID=255Port="), std::string::npos);
}

TEST_F(NetworkCardExports, CloseCutsAnOpenThatWaitsForThePing) {
    // With the ping delayed five seconds, the open is still waiting when the close comes at 300
    // ms. The close must return within 1.5 s and make the open answer 0.
    ping_.SetDelaySeconds(5);
    std::thread opener([&] {
        std::string text;
        EXPECT_EQ(Open(text), 0);
    });
    std::this_thread::sleep_for(Ms(300));
    const auto t = std::chrono::steady_clock::now();
    QV(Multi_CloseConnection)(id_);
    EXPECT_LT(std::chrono::steady_clock::now() - t, Ms(1500));
    opener.join();
    ping_.SetDelaySeconds(0);
}

TEST_F(NetworkCardExports, CloseDuringATryReturnsAtOnce) {
    // The card never answers TRYBABY, so the close comes while the try is still waiting.
    card_.SetDefault("TRYBABY", fakecard::Silent());
    std::string text;
    ASSERT_EQ(Open(text), 1) << text;
    ASSERT_TRUE(card_.WaitLink());
    ASSERT_TRUE(card_.Send(Seconds(1)));
    std::string line;
    ASSERT_EQ(Fetch(line), 1);
    ASSERT_EQ(line, "7015; 1");
    // Ten real seconds of silence: the next fetch reports it and a TRY goes to the card.
    const auto end = std::chrono::steady_clock::now() + Ms(15000);
    int r = 1;
    while (r == 1 && std::chrono::steady_clock::now() < end) r = Fetch(line, 200);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(line, "Network device: Data transfer interrupted. Please wait...");
    ASSERT_TRUE(card_.WaitRequests("TRYBABY", 1));
    const auto t = std::chrono::steady_clock::now();
    QV(Multi_CloseConnection)(id_);
    EXPECT_LT(std::chrono::steady_clock::now() - t, Ms(1000));
    // The close that cut the try short still sends exactly one DISCONN.
    EXPECT_EQ(card_.Count("DISCONN"), 1u);
}

}  // namespace
