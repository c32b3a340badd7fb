// One request on a connection of its own: connect (bounded), write one request line, read one
// reply line (bounded), close. Every wait ends at once when the cancel token is signalled.
//
// Threads: any thread; nothing is shared between two calls, so requests of several threads never
// wait for each other. No lock is taken.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Poll.h"
#include "platform/TcpClient.h"

namespace platform {

struct TcpRequestLimits {
    int connectTimeoutMs = 10000;
    int replyTimeoutMs = 10000;
    size_t maxReplyLength = 64 * 1024;  // a longer reply fails with LineTooLong
};

// The step a request ended in.
enum class TcpRequestStep {
    Connect,  // no connection: result says why
    Write,    // connected, the request line could not be written
    Reply,    // written; result Ok with the reply line (may be empty), or why no line came
};

struct TcpRequestResult {
    TcpRequestStep step = TcpRequestStep::Connect;
    NetResult result;
    std::string line;   // the request line sent (without CR LF)
    std::string reply;  // without CR LF
    // The connection's local address and port, once connected.
    std::string localAddress;
    uint16_t localPort = 0;
};

// makeLine runs once connected and gives the request line (it may depend on the connection's
// local address). Blocks at most the connect and reply time-outs plus the send time-out of the
// connection, less when cancel is signalled (Cancelled).
TcpRequestResult TcpRequest(const Ipv4Address& address, uint16_t port,
                            const std::function<std::string(const TcpClient& connection)>& makeLine,
                            const TcpRequestLimits& limits, const WakeFd* cancel);

}  // namespace platform
