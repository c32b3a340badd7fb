#include "platform/Turn.h"

namespace platform {

Turn::Place::~Place() {
    if (turn_ && state_ != State::Done) turn_->GiveUp(*this);
}

Turn::Place Turn::TakePlace() {
    std::lock_guard<std::mutex> g(m_);
    return Place(this, next_++);
}

void Turn::WakeWaiters() {
    // Taking the lock orders the wake-up after a waiter's check of the cancel token.
    { std::lock_guard<std::mutex> g(m_); }
    cv_.notify_all();
}

bool Turn::Wait(Place& place, Interrupter* cancel) {
    if (place.Empty()) return true;
    if (cancel && !cancel->Attach(this)) {
        GiveUp(place);
        return false;
    }
    bool served;
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return serving_ == place.number_ || (cancel && cancel->Raised()); });
        // A raised token wins over a turn that came at the same moment: who raised it wants the
        // waiter gone.
        served = !(cancel && cancel->Raised());
        if (served) place.state_ = Place::State::Held;
    }
    if (cancel) cancel->Detach(this);
    if (!served) GiveUp(place);
    return served;
}

void Turn::End(Place& place) {
    if (place.Empty()) return;
    GiveUp(place);
}

void Turn::GiveUp(Place& place) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (place.state_ == Place::State::Done) return;
        place.state_ = Place::State::Done;
        if (place.number_ == serving_)
            AdvanceLocked();
        else
            givenUp_.insert(place.number_);
    }
    cv_.notify_all();
}

void Turn::AdvanceLocked() {
    ++serving_;
    // Places given up before their turn are passed over.
    while (givenUp_.erase(serving_) != 0) ++serving_;
}

}  // namespace platform
