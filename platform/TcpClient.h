// One TCP connection on a POSIX socket: connecting with a time-out, buffered line and block reads
// with time-outs, whole writes, a send time-out, addresses. Every descriptor is close-on-exec and
// every send uses MSG_NOSIGNAL, so a peer that went away never raises SIGPIPE in the host program.
//
// Threads: one thread at a time reads, one at a time writes (they may be two different threads).
// Shutdown may be called from any thread while the socket is open; it wakes a blocked read or
// write at once. Connect, Adopt and Close belong to the owner alone, never concurrent with other
// calls. No call takes a lock.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Poll.h"
#include "platform/SocketError.h"
#include "platform/UniqueFd.h"

namespace platform {

using Ipv4Address = std::array<uint8_t, 4>;

// Strict dotted decimal "a.b.c.d" (inet_pton); false for anything else.
bool ParseIpv4(const std::string& text, Ipv4Address& address);
std::string Ipv4ToString(const Ipv4Address& address);

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient() { Close(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Takes a connected socket (from a listener's accept).
    void Adopt(UniqueFd socket);

    // Connects to address:port. Blocks at most timeoutMs (-1: the system's own limit), less when
    // cancel is signalled (Cancelled). A previous connection is closed first.
    NetResult Connect(const Ipv4Address& address, uint16_t port, int timeoutMs, const WakeFd* cancel = nullptr);
    // Open and not shut down by Shutdown or a failed read that ended the connection.
    bool Connected() const { return fd_.load(std::memory_order_acquire) >= 0 && !shut_.load(); }
    int Fd() const { return fd_.load(std::memory_order_acquire); }

    // A write that cannot go on for ms milliseconds fails with TimedOut (SO_SNDTIMEO); 0 or less:
    // no limit.
    NetResult SetSendTimeout(int ms);
    // TCP keep-alive: after idleS seconds without traffic a probe every intervalS seconds; after
    // probes unanswered ones the connection fails (reads and writes end with ETIMEDOUT), so a
    // peer that vanished without a word is noticed on a connection that is otherwise quiet.
    NetResult SetKeepAlive(int idleS, int intervalS, int probes);

    // Reads up to LF; the line comes without its LF and without a CR before it. Blocks at most
    // timeoutMs (-1: no limit) or until cancel is signalled. LineTooLong when maxLength bytes came
    // without a LF (the bytes stay buffered). Bytes after the LF stay for the next read.
    NetResult ReadLine(std::string& line, size_t maxLength, int timeoutMs, const WakeFd* cancel = nullptr);
    // Drops the bytes up to and including the next LF (a line too long to take). Blocks at most
    // timeoutMs or until cancel is signalled; keeps no more than one receive's bytes meanwhile.
    NetResult SkipLine(int timeoutMs, const WakeFd* cancel = nullptr);
    // Reads exactly n bytes (appended to out only when all came).
    NetResult ReadExact(std::string& out, size_t n, int timeoutMs, const WakeFd* cancel = nullptr);
    // Reads what is there, at least one byte and at most max (appended to out).
    NetResult ReadSome(std::string& out, size_t max, int timeoutMs, const WakeFd* cancel = nullptr);

    // Writes every byte (going on after partial writes); blocks at most the send time-out per
    // stalled send. On failure some bytes may have left.
    NetResult Write(const void* data, size_t n);
    NetResult Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
    // Writes first and second back to back as one write (gathered). written (when given) receives
    // the count of bytes that left, also on failure. With cancel, a peer that takes nothing is
    // waited for without any time limit (the send time-out does not apply), until it takes the
    // bytes, the connection fails, or cancel is signalled (Cancelled; cancel is not consumed).
    NetResult Write2(std::string_view first, std::string_view second, size_t* written = nullptr,
                     const WakeFd* cancel = nullptr);
    // The line followed by CR LF, in one write.
    NetResult WriteLine(std::string_view line) { return Write2(line, "\r\n"); }

    // The peer has closed or reset its side: a read saw it, or it waits on the socket now (no
    // wait; the bytes still buffered stay). The reading thread only.
    bool PeerClosed();

    // The reading thread holds, or is about to take, bytes its peer sent: set when a wait for
    // them ends with bytes to read (before they leave the socket), cleared when it waits again.
    // Any thread: a server tells by it a connection just spoken to from a silent one also once
    // the bytes are no longer counted unread on the socket.
    bool Heard() const { return heard_.load(); }

    // Ends both directions at once (any thread): blocked reads and writes return, later ones
    // fail. The descriptor stays until Close.
    void Shutdown();
    // Closes the descriptor (owner only, when no other thread uses the connection).
    void Close();

    std::string PeerAddress() const;
    uint16_t PeerPort() const;
    Ipv4Address PeerIpv4() const;
    std::string LocalAddress() const;
    uint16_t LocalPort() const;

private:
    // Waits until the socket is readable; Ok, TimedOut, Cancelled or SocketError.
    NetResult WaitReadable(int64_t deadline, const WakeFd* cancel);
    // One recv into the buffer.
    NetResult Fill(int64_t deadline, const WakeFd* cancel);

    std::atomic<int> fd_{-1};
    std::atomic<bool> shut_{false};
    std::atomic<bool> heard_{false};
    bool peerClosed_ = false;  // a read saw the peer's end (reading thread only)
    std::string in_;  // received bytes not yet handed out (reading thread only)
};

}  // namespace platform
