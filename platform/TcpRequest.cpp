#include "platform/TcpRequest.h"

#include <cerrno>

namespace platform {

namespace {

NetResult ReadBurst(TcpClient& client, const TcpRequestLimits& limits, const WakeFd* cancel, std::string& reply) {
    const int64_t deadline = DeadlineAfter(limits.replyTimeoutMs);
    while (reply.size() < limits.maxReplyLength) {
        if (limits.complete && !reply.empty() && limits.complete(reply)) break;
        const int left = MsLeft(deadline);
        if (left == 0 && !reply.empty()) break;
        const NetResult r = client.ReadSome(reply, limits.maxReplyLength - reply.size(), left, cancel);
        if (r.Ok()) continue;
        // The window is over, or the peer has said all it will: what came is the reply.
        if ((r.Status() == NetStatus::TimedOut || r.Status() == NetStatus::ClosedByPeer) && !reply.empty()) break;
        return r;
    }
    return NetResult::Success();
}

}  // namespace

TcpRequestResult TcpRequest(const Ipv4Address& address, uint16_t port,
                            const std::function<std::string(const TcpClient& connection)>& makeLine,
                            const TcpRequestLimits& limits, const WakeFd* cancel) {
    TcpRequestResult out;
    TcpClient client;
    out.step = TcpRequestStep::Connect;
    out.result = client.Connect(address, port, limits.connectTimeoutMs, cancel);
    if (!out.result.Ok()) return out;
    out.localAddress = client.LocalAddress();
    out.localPort = client.LocalPort();
    // A request line never waits longer for the peer's receive window than for its reply.
    (void)client.SetSendTimeout(limits.replyTimeoutMs);
    out.line = makeLine ? makeLine(client) : std::string();
    out.step = TcpRequestStep::Write;
    // A cancel that came while connecting or building ends the request before anything leaves.
    if (cancel && cancel->Signalled())
        out.result = NetResult::Of(NetStatus::Cancelled, 0, "Request cancelled");
    else
        out.result = limits.lineEnd ? client.WriteLine(out.line) : client.Write(out.line);
    if (out.result.Ok()) {
        out.step = TcpRequestStep::Reply;
        if (limits.mode == ReplyMode::Line) {
            out.result = client.ReadLine(out.reply, limits.maxReplyLength, limits.replyTimeoutMs, cancel);
            if (!out.result.Ok()) out.reply.clear();
        } else {
            out.result = ReadBurst(client, limits, cancel, out.reply);
        }
    }
    out.peerClosed = client.PeerClosed() || (out.result.Status() == NetStatus::SocketError &&
                                             (out.result.Error() == ECONNRESET || out.result.Error() == EPIPE));
    return out;
}

}  // namespace platform
