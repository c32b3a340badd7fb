// One request on a short TCP connection of its own: connect with a time-out, build the request
// (it may name the connection's local address), write it in one write, read one reply with its
// time-out, close. The management requests to network cards and to remote data servers all take
// this form; what a reply means is the caller's.
//
// Threads: any thread. The client is the caller's for the whole call (it is closed again before
// the call returns); another thread may only Shutdown it, which ends the request at once. No lock
// is taken. Blocks at most connectTimeoutMs + sendTimeoutMs + replyTimeoutMs, and returns at once
// when cancel is signalled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/SocketError.h"
#include "platform/TcpClient.h"

namespace platform {

enum class ReplyMode : uint8_t {
    // One line up to LF, without the LF and a CR in front of it. No whole line within the
    // time-out: TimedOut with an empty reply. maxReply bytes without a LF: LineTooLong.
    Line,
    // Every byte that arrives until the time-out ends (or was there already), at most maxReply;
    // the read ends earlier when complete says the bytes so far are the whole reply, or when the
    // peer closes. Ok with the bytes (possibly none) once the time-out ends; TimedOut only when
    // nothing came at all.
    Burst,
};

struct TcpRequestOptions {
    int connectTimeoutMs = 10000;
    int sendTimeoutMs = 10000;
    int replyTimeoutMs = 10000;
    ReplyMode mode = ReplyMode::Line;
    size_t maxReply = 4096;
    // Burst only: true when the bytes received so far are the whole reply (nullptr: wait for the
    // time-out).
    std::function<bool(const std::string& received)> complete;
    // Ends the request at once when signalled (Cancelled).
    const WakeFd* cancel = nullptr;
};

struct TcpRequestResult {
    // Not Ok: the connection did not come about and nothing was sent (TimedOut, Cancelled or
    // SocketError with its errno).
    NetResult connect;
    // Of the write and the reply: Ok, TimedOut (no reply in time), ClosedByPeer (the peer closed
    // before the reply was whole), SocketError (e.g. a reset), Cancelled, LineTooLong.
    NetResult exchange;
    std::string request;  // the bytes the builder gave (sent when exchange got past the write)
    std::string reply;
    // The peer closed or reset its side before the connection was closed here.
    bool peerClosed = false;
    // The local end of the connection (set once connected).
    std::string localAddress;
    uint16_t localPort = 0;
};

// Builds the request bytes on the connected client (e.g. from its LocalAddress()).
using TcpRequestBuilder = std::function<std::string(const TcpClient& connection)>;

TcpRequestResult TcpRequest(TcpClient& client, const Ipv4Address& address, uint16_t port,
                            const TcpRequestBuilder& build, const TcpRequestOptions& options);

}  // namespace platform
