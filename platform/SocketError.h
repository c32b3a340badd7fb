// Results of the TCP layer: what a socket operation ended with, in one place, so that every network
// unit turns the same errno into the same text (platform::ErrorText).
#pragma once
#include <string>

namespace platform {

enum class NetStatus {
    Ok,
    TimedOut,      // the time-out given to the operation passed (a read), or the send time-out (a write)
    ClosedByPeer,  // the peer closed its side: no more bytes will come
    SocketError,   // a system error; Error() holds errno
    LineTooLong,   // a line read found no LF within the length allowed
    Cancelled,     // the wake-up given to the operation was signalled (a stop)
};

class NetResult {
public:
    NetResult() = default;
    static NetResult Success() { return NetResult(); }
    static NetResult FromErrno(int err);
    static NetResult Of(NetStatus status, int err, std::string text) {
        NetResult r;
        r.status_ = status;
        r.error_ = err;
        r.text_ = std::move(text);
        return r;
    }

    bool Ok() const { return status_ == NetStatus::Ok; }
    NetStatus Status() const { return status_; }
    // errno of a SocketError (or of a time-out), else 0.
    int Error() const { return error_; }
    // The system's text of the error, or a short description of the other kinds; empty when Ok.
    const std::string& Text() const { return text_; }

private:
    NetStatus status_ = NetStatus::Ok;
    int error_ = 0;
    std::string text_;
};

}  // namespace platform
