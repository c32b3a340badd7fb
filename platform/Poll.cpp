/*
 * Monotonic-clock time helpers plus a poll wrapper with an eventfd wake-up. PollWait copies the
 * caller's descriptors into one array, appends the wake-up and turns the time-out into a deadline.
 * After each EINTR it polls again with what MsLeft reports is left. The eventfd counter stays
 * readable until Consume reads and clears it, so Signalled and PollWait both see a pending signal.
 */
#include "platform/Poll.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

int64_t MonotonicNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t DeadlineAfter(int timeoutMs) { return timeoutMs < 0 ? -1 : MonotonicNowMs() + timeoutMs; }

int MsLeft(int64_t deadline) {
    if (deadline < 0) return -1;
    const int64_t left = deadline - MonotonicNowMs();
    // Clamped for poll's int time-out: 3,000,000,000 ms left becomes 2147483647, and a passed
    // deadline becomes 0.
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

UniqueFd DuplicateFd(int fd) { return UniqueFd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::Signal() {
    const uint64_t one = 1;
    // A full counter (never reached) or a closed descriptor leave the state signalled anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

bool WakeFd::Consume() {
    uint64_t value = 0;
    return ::read(fd_.Get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value) && value > 0;
}

bool WakeFd::Signalled() const {
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

PollResult PollWait(pollfd* fds, size_t count, const WakeFd* wake, int timeoutMs, int* err) {
    // The wake-up goes last so that the caller's indices stay as given.
    pollfd local[9];
    std::vector<pollfd> heap;
    pollfd* all = local;
    const size_t total = count + (wake ? 1 : 0);
    // Nine entries fit on the stack; count 9 plus a wake-up needs 10 and moves to the vector.
    if (total > sizeof local / sizeof local[0]) {
        heap.resize(total);
        all = heap.data();
    }
    for (size_t i = 0; i < count; ++i) all[i] = {fds[i].fd, fds[i].events, 0};
    if (wake) all[count] = {wake->Fd(), POLLIN, 0};

    const int64_t deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        const int n = ::poll(all, total, MsLeft(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            return PollResult::Failed;
        }
        // Revents go back to the caller on every return except Failed; after a time-out they are
        // all zero.
        for (size_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
        if (n == 0) return PollResult::TimedOut;
        // When a descriptor and the wake-up are both ready, Woken is returned, but the caller's
        // revents still show the ready descriptor.
        if (wake && all[count].revents != 0) return PollResult::Woken;
        return PollResult::Ready;
    }
}

}  // namespace platform
