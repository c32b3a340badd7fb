// A turn serves its places in the order they were taken, whatever order their waiters come in; a
// raised cancel token ends a wait at once and the place it gives up, like one dropped unused, is
// passed over.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Turn.h"

namespace {

using Ms = std::chrono::milliseconds;

// Waits for place on a thread of its own and notes its name when served; the result: served.
std::future<bool> WaitOn(platform::Turn& turn, platform::Turn::Place& place, platform::Interrupter* cancel,
                         std::mutex& m, std::vector<std::string>& served, const std::string& name) {
    return std::async(std::launch::async, [&turn, &place, cancel, &m, &served, name] {
        if (!turn.Wait(place, cancel)) return false;
        {
            std::lock_guard<std::mutex> g(m);
            served.push_back(name);
        }
        turn.End(place);
        return true;
    });
}

TEST(PlatformTurn, ServesPlacesInTheOrderTheyWereTaken) {
    platform::Turn turn;
    platform::Turn::Place a = turn.TakePlace();
    platform::Turn::Place b = turn.TakePlace();
    platform::Turn::Place c = turn.TakePlace();
    std::mutex m;
    std::vector<std::string> served;
    ASSERT_TRUE(turn.Wait(a, nullptr));
    // The later place waits first: it is served last all the same.
    std::future<bool> third = WaitOn(turn, c, nullptr, m, served, "c");
    std::future<bool> second = WaitOn(turn, b, nullptr, m, served, "b");
    EXPECT_EQ(second.wait_for(Ms(50)), std::future_status::timeout) << "a holds the turn";
    turn.End(a);
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(third.get());
    EXPECT_EQ(served, (std::vector<std::string>{"b", "c"}));
}

TEST(PlatformTurn, ACutWaitAndAnUnusedPlaceArePassedOver) {
    platform::Turn turn;
    platform::Interrupter cancel;
    platform::Turn::Place a = turn.TakePlace();
    platform::Turn::Place b = turn.TakePlace();
    std::optional<platform::Turn::Place> unused(turn.TakePlace());
    platform::Turn::Place d = turn.TakePlace();
    std::mutex m;
    std::vector<std::string> served;
    ASSERT_TRUE(turn.Wait(a, nullptr));
    std::future<bool> cut = WaitOn(turn, b, &cancel, m, served, "b");
    std::future<bool> last = WaitOn(turn, d, nullptr, m, served, "d");
    cancel.Raise();
    ASSERT_EQ(cut.wait_for(Ms(5000)), std::future_status::ready) << "the raise ends the wait at once";
    EXPECT_FALSE(cut.get());
    cancel.Lower();
    unused.reset();
    turn.End(a);
    EXPECT_TRUE(last.get());
    EXPECT_EQ(served, std::vector<std::string>{"d"});
    // A wait that starts while the token is raised gives its place up at once.
    platform::Turn::Place e = turn.TakePlace();
    cancel.Raise();
    EXPECT_FALSE(turn.Wait(e, &cancel));
    cancel.Lower();
    platform::Turn::Place f = turn.TakePlace();
    EXPECT_TRUE(turn.Wait(f, &cancel));
    turn.End(f);
}

}  // namespace
