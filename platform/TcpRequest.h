// One request on a connection of its own: connect (bounded), write one request (a line, or bytes
// as they are), read one reply (a line, or every byte of a short window), close. Every wait ends
// at once when the cancel token is signalled. The management requests of remote data servers and
// of network cards are all of this form; what a reply means is the caller's.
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

enum class ReplyMode : uint8_t {
    // One line up to LF, without the LF and a CR in front of it. No whole line within the
    // time-out: TimedOut with an empty reply; maxReplyLength bytes without a LF: LineTooLong.
    Line,
    // Every byte that arrives until the time-out ends (or was there already), at most
    // maxReplyLength; the read ends earlier when complete says the bytes so far are the whole
    // reply, or when the peer closes. Ok with the bytes once the time-out ends; TimedOut only when
    // nothing came at all.
    Burst,
};

struct TcpRequestLimits {
    int connectTimeoutMs = 10000;
    int replyTimeoutMs = 10000;
    size_t maxReplyLength = 64 * 1024;  // a longer reply line fails with LineTooLong
    ReplyMode mode = ReplyMode::Line;
    // Burst only: true when the bytes received so far are the whole reply (nullptr: the window).
    std::function<bool(const std::string& received)> complete;
    // The request goes out with CR LF behind it; false: its bytes as they are.
    bool lineEnd = true;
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
    std::string line;   // the request sent (without the CR LF added by lineEnd)
    std::string reply;  // a line without CR LF, or the bytes of a burst
    // The peer closed or reset its side before the connection was closed here.
    bool peerClosed = false;
    // The connection's local address and port, once connected.
    std::string localAddress;
    uint16_t localPort = 0;
};

// makeLine runs once connected and gives the request (it may depend on the connection's local
// address). Blocks at most the connect and reply time-outs plus the send time-out of the
// connection, less when cancel is signalled (Cancelled).
TcpRequestResult TcpRequest(const Ipv4Address& address, uint16_t port,
                            const std::function<std::string(const TcpClient& connection)>& makeLine,
                            const TcpRequestLimits& limits, const WakeFd* cancel);

}  // namespace platform
