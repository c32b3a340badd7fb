// A network card's link recovery that waits for the card (the reopen of a silent card whose
// subscription the card no longer knows, and the daily renewal) is made by the fetch without its
// source's lock: a query of another thread answers at once meanwhile, the fetch returns once the
// card has answered, and a close cuts the recovery short.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "network_card_support.h"
#include "platform/Clock.h"
#include "unit/source_test_support.h"

namespace {

using fakecard::Line;
using nettest::NetCardTest;
using nettest::WaitUntil;
using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

class SourceRecovery : public NetCardTest {
protected:
    SourceRecovery() : scoped_(&clock_) {}
    void TearDown() override {
        if (source_) CloseSource(source_);
        NetCardTest::TearDown();
    }
    // A source with the card open on it, a time stamp seen (recovery allowed).
    TQV_NetworkDevice* Open() {
        source_ = NewSource();
        auto d = std::make_unique<TQV_NetworkDevice>(source_->LoggerID(), source_->ID(), nullptr, true, card_.Host(), "");
        d->SetRequestTimeouts(3000, 5000);
        std::string error;
        EXPECT_TRUE(d->OpenPort(error)) << error;
        EXPECT_TRUE(card_.WaitLink());
        d->FReceivedSec.store(1);
        TQV_NetworkDevice* raw = d.get();
        TSourceAccess access(*source_);
        source_->SetActualDevice(std::move(d), true);
        return raw;
    }
    std::future<int32_t> Fetch() {
        return std::async(std::launch::async, [this] {
            std::string line;
            return FetchLine(source_, line);
        });
    }

    platform::ManualClock clock_;
    platform::ScopedClock scoped_;
    TSourceItem* source_ = nullptr;
};

TEST_F(SourceRecovery, ARecoveryThatWaitsForTheCardLetsTheSourceGo) {
    testoutput::ExpectExceptionLog();  // the requests a close cuts short are logged with their exception
    constexpr int kHoldMs = 2000;
    const struct {
        const char* name;
        bool daily;  // the daily renewal (the card holds its answer to DISCONN); else the silence
                     // recovery of a card that lost the subscription (its ping answers late)
        bool close;  // a close comes meanwhile
    } cases[] = {
        {"the daily renewal", true, false},
        {"the reopen of a card that no longer knows the subscription", false, false},
        {"a close during the daily renewal", true, true},
        {"a close during the reopen", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQV_NetworkDevice* d = Open();
        if (c.daily) {
            clock_.Advance(TQV_NetworkDevice::kDailyReopenMs + 1);
        } else {
            // A first check starts the TRY, which the card refuses; the next one reopens.
            card_.Queue("TRYBABY", Line("unknown subscription"));
            clock_.Advance(TQV_NetworkDevice::kSilenceMs + 1);
            Fetch().get();
            ASSERT_TRUE(WaitUntil([&] { return d->TryState() == tryFinished; }));
            clock_.Advance(TQV_NetworkDevice::kSilenceMs + 1);
        }
        card_.ClearRequests();
        const size_t pings = ping_.Calls().size();
        if (c.daily)
            card_.Queue("DISCONN", Line("ok", kHoldMs));
        else
            ping_.SetDelaySeconds(kHoldMs / 1000);
        std::future<int32_t> fetch = Fetch();
        if (c.daily) {
            ASSERT_TRUE(card_.WaitRequests("DISCONN", 1)) << "the renewal closes the card first";
        } else {
            ASSERT_TRUE(WaitUntil([&] { return ping_.Calls().size() > pings; })) << "the reopen pings the card first";
        }

        // The card holds its answer: the source answers another thread at once.
        const auto asked = SteadyClock::now();
        {
            TSourceAccess access(*source_);
            EXPECT_TRUE(source_->HasDevice());
            EXPECT_EQ(source_->GetBufferAmount(), 0);
        }
        EXPECT_LT(SteadyClock::now() - asked, Ms(1000));
        EXPECT_EQ(fetch.wait_for(Ms(0)), std::future_status::timeout) << "the card answered before the query";

        if (c.close) {
            const auto closing = SteadyClock::now();
            CloseSource(source_);
            EXPECT_LT(SteadyClock::now() - closing, Ms(kHoldMs)) << "the close cuts the recovery short";
            fetch.get();
            ping_.SetDelaySeconds(0);
            TSourceAccess access(*source_);
            EXPECT_FALSE(source_->HasDevice());
            continue;
        }
        fetch.get();
        ping_.SetDelaySeconds(0);
        EXPECT_EQ(card_.Count("CONNECT"), 1u) << "opened again once the card answered";
        EXPECT_TRUE(card_.WaitLink());
        EXPECT_TRUE(d->FPortIsOpened.load());
        CloseSource(source_);
    }
}

}  // namespace
