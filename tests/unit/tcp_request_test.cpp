// The one-request helper of platform/ against a scripted loopback peer: what is sent (a line or
// bytes as they are), how each kind of reply ends (line, burst window, no line end, late,
// endless, closed), the connect failure, the cancel token, and that the connection is closed
// after every request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/TcpRequest.h"
#include "tcp_test_support.h"
#include "test_thread.h"

namespace {

using platform::NetStatus;
using platform::ReplyMode;
using tcptest::Exchange;
using tcptest::kLoopback;

// Whole milliseconds since t on the monotonic clock, so each case can check that the call returned
// before tcptest::kWaitMs ran out.
int64_t MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The request's bytes as they are (no line end added), so the peer sees exactly "REQ".
platform::TcpRequestLimits Options(ReplyMode mode, int replyMs) {
    // maxReplyLength of 4096 is below the 5000-byte endless reply, so that case ends with
    // LineTooLong instead of a time-out.
    platform::TcpRequestLimits o;
    o.connectTimeoutMs = tcptest::kWaitMs;
    o.replyTimeoutMs = replyMs;
    o.mode = mode;
    o.maxReplyLength = 4096;
    o.lineEnd = false;
    return o;
}

// The builder ignores the connected client and always yields "REQ", and cancel is optional, so the
// cases differ only in their limits.
platform::TcpRequestResult SendReq(uint16_t port, const platform::TcpRequestLimits& o, const platform::WakeFd* cancel = nullptr) {
    return platform::TcpRequest(kLoopback, port, [](const platform::TcpClient&) { return std::string("REQ"); }, o,
                                cancel);
}

TEST(TcpRequest, RepliesOfEveryKind) {
    const std::string endless(5000, 'x');
    // Twenty bytes: "ab\r\n" and then 16 bytes of 0x07. The CR LF in the middle must not end a
    // burst, so the whole table is the expected reply.
    const std::string table = std::string("ab\r\n", 4) + std::string(16, '\x07');
    // Each case pairs a peer script (request, reply, delay in ms, close after replying, going by
    // the case names) with the reply mode, the reply time-out or window, and the expected status
    // and reply text.
    const struct Case {
        const char* name;
        Exchange exchange;
        ReplyMode mode;
        int replyMs;
        NetStatus status;
        std::string reply;
    } cases[] = {
        {"line with CR LF", {"REQ", "ok\r\nmore", 0, true}, ReplyMode::Line, 2000, NetStatus::Ok, "ok"},
        {"line with LF only", {"REQ", "ok\n", 0, false}, ReplyMode::Line, 2000, NetStatus::Ok, "ok"},
        {"no line end, peer stays", {"REQ", "ok", 0, false}, ReplyMode::Line, 100, NetStatus::TimedOut, ""},
        {"no line end, peer closes", {"REQ", "ok", 0, true}, ReplyMode::Line, 2000, NetStatus::ClosedByPeer, ""},
        {"no reply at all, peer closes", {"REQ", "", 0, true}, ReplyMode::Line, 2000, NetStatus::ClosedByPeer, ""},
        {"line later than the time-out", {"REQ", "ok\r\n", 400, false}, ReplyMode::Line, 100, NetStatus::TimedOut, ""},
        {"endless line", {"REQ", endless, 0, false}, ReplyMode::Line, 2000, NetStatus::LineTooLong, ""},
        {"burst within the window", {"REQ", "ok\r\n", 0, false}, ReplyMode::Burst, 100, NetStatus::Ok, "ok\r\n"},
        {"burst of 20 bytes", {"REQ", table, 0, false}, ReplyMode::Burst, 100, NetStatus::Ok, table},
        {"burst later than the window", {"REQ", "ok\r\n", 400, false}, ReplyMode::Burst, 100, NetStatus::TimedOut, ""},
        {"burst, peer closes", {"REQ", "sv\r\n", 0, true}, ReplyMode::Burst, 2000, NetStatus::Ok, "sv\r\n"},
    };
    for (const Case& c : cases) {
        // A fresh peer for each case, so one case's connection cannot spill into the next.
        tcptest::ScriptedPeer peer({c.exchange});
        const auto t = std::chrono::steady_clock::now();
        const platform::TcpRequestResult r = SendReq(peer.Port(), Options(c.mode, c.replyMs));
        // The time is checked before Join, so it measures only the request and not the peer's
        // shutdown.
        EXPECT_LT(MsSince(t), tcptest::kWaitMs) << c.name;
        peer.Join();
        // Every case connects and sends, so even failed replies report the Reply step.
        EXPECT_EQ(r.step, platform::TcpRequestStep::Reply) << c.name;
        EXPECT_EQ(r.result.Status(), c.status) << c.name << ": " << r.result.Text();
        EXPECT_EQ(r.reply, c.reply) << c.name;
        EXPECT_EQ(r.line, "REQ") << c.name;
        EXPECT_EQ(peer.Received(), std::vector<std::string>{"REQ"}) << c.name;
        // The client closes the connection in every case, even when the peer closed first or the
        // reply failed.
        EXPECT_TRUE(peer.AllClosedByClient()) << c.name;
        // Only ClosedByPeer cases check the flag. "burst, peer closes" ends Ok and its peerClosed
        // is left unchecked.
        if (c.status == NetStatus::ClosedByPeer) {
            EXPECT_TRUE(r.peerClosed) << c.name;
        }
    }
}

TEST(TcpRequest, BurstEndsEarlyWhenTheReplyIsComplete) {
    tcptest::ScriptedPeer peer({{"REQ", "ok\r\n", 0, false}});
    platform::TcpRequestLimits o = Options(ReplyMode::Burst, 3000);
    // With a 3000 ms window, returning in under 2500 ms shows that the predicate ended the burst
    // as soon as "\r\n" arrived.
    o.complete = [](const std::string& got) { return got.find("\r\n") != std::string::npos; };
    const auto t = std::chrono::steady_clock::now();
    const auto r = SendReq(peer.Port(), o);
    EXPECT_LT(MsSince(t), 2500) << "the complete reply ends the window";
    EXPECT_TRUE(r.result.Ok());
    EXPECT_EQ(r.reply, "ok\r\n");
}

TEST(TcpRequest, BuilderSeesTheLocalAddressAndALineGetsItsLineEnd) {
    // The peer expects the built line with CR LF added, because lineEnd is turned on below.
    tcptest::ScriptedPeer peer({{"CMD 127.0.0.1\r\n", "ok\n", 0, true}});
    platform::TcpRequestLimits o = Options(ReplyMode::Line, 2000);
    o.lineEnd = true;
    const auto r = platform::TcpRequest(
        kLoopback, peer.Port(), [](const platform::TcpClient& c) { return "CMD " + c.LocalAddress(); }, o, nullptr);
    peer.Join();
    EXPECT_EQ(r.localAddress, "127.0.0.1");
    EXPECT_NE(r.localPort, 0);
    // r.line holds the built line without the added line end, while the peer received it with CR
    // LF.
    EXPECT_EQ(r.line, "CMD 127.0.0.1");
    EXPECT_EQ(peer.Received(), std::vector<std::string>{"CMD 127.0.0.1\r\n"});
    // In Line mode a reply ending in LF only still yields "ok".
    EXPECT_EQ(r.reply, "ok");
}

TEST(TcpRequest, RefusedConnectSendsNothing) {
    uint16_t port;
    {
        tcptest::Listener l;
        port = l.Port();
    }
    bool built = false;
    // built stays false because the builder is called only after a successful connect.
    const auto r = platform::TcpRequest(kLoopback, port, [&](const platform::TcpClient&) {
        built = true;
        return std::string("X");
    }, Options(ReplyMode::Line, 100), nullptr);
    EXPECT_EQ(r.step, platform::TcpRequestStep::Connect);
    EXPECT_EQ(r.result.Status(), NetStatus::SocketError);
    // Error() carries the errno of the failed connect.
    EXPECT_EQ(r.result.Error(), ECONNREFUSED);
    EXPECT_FALSE(built);
}

TEST(TcpRequest, CancelEndsALongWaitAtOnce) {
    // The peer sends nothing and stays open, so only the 10000 ms time-out or the cancel can end
    // the wait.
    tcptest::ScriptedPeer peer({{"REQ", "", 0, false}});
    platform::WakeFd cancel;
    const platform::TcpRequestLimits o = Options(ReplyMode::Line, 10000);
    FnThread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.Signal();
    });
    const auto t = std::chrono::steady_clock::now();
    const auto r = SendReq(peer.Port(), o, &cancel);
    EXPECT_LT(MsSince(t), 5000);
    EXPECT_EQ(r.result.Status(), NetStatus::Cancelled);
    // The signalling thread is joined before the peer, so the cancel has surely been raised.
    late.WaitFor();
    peer.Join();
    EXPECT_TRUE(peer.AllClosedByClient());

    // Raised before the call: nothing is even connected.
    const auto r2 = SendReq(peer.Port(), o, &cancel);
    EXPECT_EQ(r2.step, platform::TcpRequestStep::Connect);
    EXPECT_EQ(r2.result.Status(), NetStatus::Cancelled);
}

}  // namespace
