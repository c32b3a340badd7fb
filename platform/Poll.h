// Waiting on descriptors together with a wake-up: the one place where the library's threads
// block on sockets, serial ports and their own stop requests.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "platform/UniqueFd.h"

namespace platform {

// An eventfd that another thread signals to wake a poll. Signalled stays signalled until
// Consume (a stop request is never lost between two polls).
class WakeFd {
public:
    WakeFd();
    bool Valid() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    void Signal();
    // Clears the signal; true when it was set.
    bool Consume();
    bool Signalled() const;

private:
    UniqueFd fd_;
};

// A second descriptor of the same open file (closed on exec), for a wait that must not depend on
// the owner keeping its own open; invalid when the system refused it.
UniqueFd DuplicateFd(int fd);

enum class PollResult { Ready, Woken, TimedOut, Failed };

// Waits until one of fds reports one of its events (revents are filled), the wake-up is signalled
// (not consumed here) or timeoutMs passed (-1: no limit). EINTR restarts with the time left.
// Failed sets err to errno.
PollResult PollWait(pollfd* fds, size_t count, const WakeFd* wake, int timeoutMs, int* err = nullptr);

// Milliseconds on the real monotonic clock (never the replaceable clock seam): the deadlines of
// waits on descriptors bound real system calls.
int64_t MonotonicNowMs();
// The deadline of a time-out (-1 stays -1: none).
int64_t DeadlineAfter(int timeoutMs);
// Milliseconds left until a deadline, for poll (-1: none; 0 when passed).
int MsLeft(int64_t deadline);

}  // namespace platform
