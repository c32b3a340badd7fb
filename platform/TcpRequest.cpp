#include "platform/TcpRequest.h"

#include <cerrno>

namespace platform {

namespace {

NetResult ReadBurst(TcpClient& client, const TcpRequestOptions& o, std::string& reply) {
    const int64_t deadline = DeadlineAfter(o.replyTimeoutMs);
    while (reply.size() < o.maxReply) {
        if (o.complete && !reply.empty() && o.complete(reply)) break;
        const int left = MsLeft(deadline);
        if (left == 0 && !reply.empty()) break;
        const NetResult r = client.ReadSome(reply, o.maxReply - reply.size(), left, o.cancel);
        if (r.Ok()) continue;
        // The window is over, or the peer has said all it will: what came is the reply.
        if ((r.Status() == NetStatus::TimedOut || r.Status() == NetStatus::ClosedByPeer) && !reply.empty()) break;
        return r;
    }
    return NetResult::Success();
}

}  // namespace

TcpRequestResult TcpRequest(TcpClient& client, const Ipv4Address& address, uint16_t port,
                            const TcpRequestBuilder& build, const TcpRequestOptions& o) {
    TcpRequestResult r;
    r.connect = client.Connect(address, port, o.connectTimeoutMs, o.cancel);
    if (!r.connect.Ok()) {
        client.Close();
        return r;
    }
    r.localAddress = client.LocalAddress();
    r.localPort = client.LocalPort();
    r.request = build ? build(client) : std::string();
    if (o.sendTimeoutMs > 0) client.SetSendTimeout(o.sendTimeoutMs);
    // A cancel that came while connecting or building ends the request before anything leaves.
    if (o.cancel && o.cancel->Signalled())
        r.exchange = NetResult::Of(NetStatus::Cancelled, 0, "Request cancelled");
    else
        r.exchange = client.Write(r.request);
    if (r.exchange.Ok()) {
        if (o.mode == ReplyMode::Line)
            r.exchange = client.ReadLine(r.reply, o.maxReply, o.replyTimeoutMs, o.cancel);
        else
            r.exchange = ReadBurst(client, o, r.reply);
        if (!r.exchange.Ok() && o.mode == ReplyMode::Line) r.reply.clear();
    }
    r.peerClosed = client.PeerClosed() ||
                   (r.exchange.Status() == NetStatus::SocketError &&
                    (r.exchange.Error() == ECONNRESET || r.exchange.Error() == EPIPE));
    client.Close();
    return r;
}

}  // namespace platform
