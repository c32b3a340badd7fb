#include "platform/TcpRequest.h"

namespace platform {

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
    out.result = client.WriteLine(out.line);
    if (!out.result.Ok()) return out;
    out.step = TcpRequestStep::Reply;
    out.result = client.ReadLine(out.reply, limits.maxReplyLength, limits.replyTimeoutMs, cancel);
    if (!out.result.Ok()) out.reply.clear();
    return out;
}

}  // namespace platform
