// A turn: one holder at a time, served in the order the places were taken. It orders the
// requests to a peer that answers one at a time (a network card's commands, whose replies take
// up to 10 s) and the changes of something that must not meet another (a source's subscription
// to a remote log stream).
//
// Unlike a mutex, who waits for a turn can always be cut short: a place is taken without any
// wait (under the lock that decides the order, where there is one), and the turn is waited for
// without that lock; a raised cancel token ends the wait at once and gives the place up, so that
// a close never waits behind a request for a peer that does not answer. A holder keeps the turn
// while it waits for its peer; every such wait of a holder takes a cancel token too.
//
// Threads: any. Each turn names its place in the lock order (core/QV_LockOrder.h) where it is
// declared; clang's analysis checks it like a lock's.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/Event.h"
#include "platform/ThreadSafety.h"

namespace platform {

class CAPABILITY("turn") Turn final : public Wakeable {
public:
    // A place in the turn's queue. Given up by its destructor unless it was served; a turn still
    // held when it goes is passed on (only an exception leaves one so).
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept : turn_(other.turn_), number_(other.number_), state_(other.state_) {
            other.turn_ = nullptr;
        }
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();
        // A place of no turn (kinds without one): waiting for it succeeds at once.
        bool Empty() const { return turn_ == nullptr; }

    private:
        friend class Turn;
        enum class State : uint8_t { Waiting, Held, Done };
        Place(Turn* turn, uint64_t number) : turn_(turn), number_(number) {}
        Turn* turn_ = nullptr;
        uint64_t number_ = 0;
        State state_ = State::Waiting;
    };

    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // The next place in the queue; never waits.
    Place TakePlace();
    // Waits for the place's turn. False when cancel is (or becomes) raised first: the place is
    // then given up and the turn not taken. cancel nullptr: the wait is never cut short. An empty
    // place is served at once.
    bool Wait(Place& place, Interrupter* cancel) TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS;
    // Waits for the place's turn without a cancel token: for a change that cuts the holder short
    // (raising the token the holder's waits take) and so never waits long.
    void Take(Place& place) ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { Wait(place, nullptr); }
    // Ends the turn of a served place; the next waiting place is served.
    void End(Place& place) RELEASE() NO_THREAD_SAFETY_ANALYSIS;

    void WakeWaiters() override;

private:
    // Gives a place up (before its turn, or with it) and serves the next one.
    void GiveUp(Place& place);
    void AdvanceLocked();

    std::mutex m_;
    std::condition_variable cv_;
    uint64_t next_ = 0;     // the number of the next place taken
    uint64_t serving_ = 0;  // the place whose turn it is
    std::set<uint64_t> givenUp_;  // places behind serving_ given up before their turn
};

}  // namespace platform
