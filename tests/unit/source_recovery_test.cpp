// A network card's link recovery that waits for the card (the reopen of a silent card whose
// subscription the card no longer knows, and the daily renewal) is made by the fetch without its
// source's lock: a query of another thread answers at once meanwhile, the fetch returns once the
// card has answered, and a close cuts the recovery short. The source stays open meanwhile: a
// command of another thread waits for the reopened card. A reopen that fails closes the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fakes/cdc_blocks.h"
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

    // Through the exports, as an application opens: a new source with the card open on it, its
    // first time stamp fetched (recovery allowed). Its id.
    int32_t OpenThroughExports() {
        source_ = NewSource();
        const int32_t id = source_->ID();
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s", card_.Host().c_str());
        EXPECT_EQ(Multi_OpenConnection(id, buf, 0), 1) << buf;
        EXPECT_TRUE(card_.WaitLink());
        cdc_blocks::BlockSpec spec;
        spec.blockSize = 64;
        spec.readAddress = 0x100;
        EXPECT_TRUE(card_.Send(cdc_blocks::Block(cdc_blocks::SecondsReport(1), spec)));
        EXPECT_EQ(FetchUntilLine(id), "7015; 1");
        return id;
    }
    // Fetches through the export until a line or another result than 1 (bounded).
    static std::string FetchUntilLine(int32_t id, int32_t* result = nullptr) {
        const auto end = SteadyClock::now() + Ms(5000);
        for (;;) {
            char buf[kTextBufferSize];
            const int32_t r = Multi_GetReport(id, buf);
            if (result) *result = r;
            if (r != 1 || buf[0] != '\0' || SteadyClock::now() > end) return buf;
        }
    }
    TQV_NetworkDevice* Card() {
        TSourceAccess access(*source_);
        return static_cast<TQV_NetworkDevice*>(source_->Device());
    }
    // Brings the card to where the next fetch recovers it: the daily renewal due, or a silent
    // card whose TRY the card refused (the next check reopens it).
    void MakeRecoveryDue(bool daily) {
        if (daily) {
            clock_.Advance(TQV_NetworkDevice::kDailyReopenMs + 1);
            return;
        }
        card_.Queue("TRYBABY", Line("unknown subscription"));
        clock_.Advance(TQV_NetworkDevice::kSilenceMs + 1);
        int32_t r = 0;
        FetchUntilLine(source_->ID(), &r);
        TQV_NetworkDevice* d = Card();
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return d->TryState() == tryFinished; }));
        clock_.Advance(TQV_NetworkDevice::kSilenceMs + 1);
    }
    // Holds the recovery's first step (the renewal's DISCONN holdMs, the reopen's pings 1 s each),
    // runs fetch on a thread of its own and returns once the recovery waits for the card.
    template <typename F>
    auto StartRecovery(bool daily, int holdMs, F fetch) -> std::future<decltype(fetch())> {
        card_.ClearRequests();
        const size_t pings = ping_.Calls().size();
        if (daily)
            card_.Queue("DISCONN", Line("ok", holdMs));
        else
            ping_.SetDelaySeconds(1);
        std::future<decltype(fetch())> f = std::async(std::launch::async, fetch);
        if (daily) {
            EXPECT_TRUE(card_.WaitRequests("DISCONN", 1)) << "the renewal closes the card first";
        } else {
            EXPECT_TRUE(WaitUntil([&] { return ping_.Calls().size() > pings; })) << "the reopen pings the card first";
        }
        return f;
    }
    // Index of the last request of that kind (-1: none).
    static int LastIndexOf(const std::vector<fakecard::Request>& requests, const std::string& kind) {
        for (int i = static_cast<int>(requests.size()) - 1; i >= 0; --i)
            if (requests[static_cast<size_t>(i)].kind == kind) return i;
        return -1;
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
        ASSERT_NO_FATAL_FAILURE(MakeRecoveryDue(c.daily));
        std::future<int32_t> fetch = StartRecovery(c.daily, kHoldMs, [this] {
            std::string line;
            return FetchLine(source_, line);
        });
        ASSERT_FALSE(HasFailure());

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

namespace {

// While a fetch recovers the card without the source's lock, the source is open for the other
// threads: a command waits for the recovery and goes to the reopened card (after its CONNECT),
// a query answers at once, and a close ends the waiting command at once.
TEST_F(SourceRecovery, ACommandDuringARecoveryGoesToTheReopenedCard) {
    testoutput::ExpectExceptionLog();  // the requests a close cuts short are logged with their exception
    constexpr int kHoldMs = 2000;
    const struct {
        const char* name;
        bool daily;  // the daily renewal (the card holds its answer to DISCONN); else the reopen of
                     // a card that lost the subscription (its ping answers late)
        bool close;  // a close comes while the command waits
    } cases[] = {
        {"the daily renewal", true, false},
        {"the reopen", false, false},
        {"a close during the daily renewal", true, true},
        {"a close during the reopen", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = OpenThroughExports();
        ASSERT_NO_FATAL_FAILURE(MakeRecoveryDue(c.daily));
        // One fetch: it makes the recovery.
        std::future<int32_t> fetch = StartRecovery(c.daily, kHoldMs, [id] {
            char buf[kTextBufferSize];
            return Multi_GetReport(id, buf);
        });
        ASSERT_FALSE(HasFailure());

        // The card is being reopened: a command of another thread waits for it.
        char commandText[1024] = "\x05";
        std::future<int32_t> command = std::async(std::launch::async, [&] {
            return Multi_SendCommand(id, commandText, 1);
        });
        const auto asked = SteadyClock::now();
        EXPECT_EQ(Multi_GetBufferAmount(id), 0);
        EXPECT_LT(SteadyClock::now() - asked, Ms(1000)) << "the query waited for the recovery";
        EXPECT_EQ(command.wait_for(Ms(200)), std::future_status::timeout)
            << "the command did not wait for the reopened card: " << commandText;

        if (c.close) {
            const auto closing = SteadyClock::now();
            Multi_CloseConnection(id);
            EXPECT_LT(SteadyClock::now() - closing, Ms(kHoldMs)) << "the close cuts the recovery short";
            ASSERT_EQ(command.wait_for(Ms(1000)), std::future_status::ready) << "the close ends the command's wait";
            EXPECT_EQ(command.get(), 11);
            EXPECT_EQ(std::string(commandText).rfind("No connection, Command ignored: ", 0), 0u) << commandText;
            fetch.get();
            ping_.SetDelaySeconds(0);
            EXPECT_EQ(card_.Count("CMD"), 0u);
            continue;
        }
        ASSERT_EQ(command.wait_for(Ms(3 * kHoldMs + 5000)), std::future_status::ready);
        EXPECT_EQ(command.get(), 1) << commandText;
        fetch.get();
        ping_.SetDelaySeconds(0);
        const std::vector<fakecard::Request> requests = card_.Requests();
        ASSERT_EQ(card_.Count("CMD"), 1u);
        EXPECT_GT(LastIndexOf(requests, "CMD"), LastIndexOf(requests, "CONNECT")) << "the command reached the card before its reopen";
        EXPECT_NE(LastIndexOf(requests, "CONNECT"), -1);
        EXPECT_EQ(requests[static_cast<size_t>(LastIndexOf(requests, "CMD"))].command(), "\x05");
        Multi_CloseConnection(id);
    }
}

// A recovery whose reopen fails (the card answers CONNECT after the reply time-out) closes the
// source: the fetch that made it answers 7 with the text, and so does a command of another thread
// that waited for it; from then on the source answers as a closed one, nothing of the device stays
// (no data server takes the card's late link), and the application opens it again.
TEST_F(SourceRecovery, AFailedReopenClosesTheSource) {
    constexpr int kHoldMs = 1000;  // far beyond the reply time-out of a CONNECT
    const std::string lost = "Network device lost, connection closed!";
    const struct {
        const char* name;
        bool daily;
    } cases[] = {
        {"the reopen", false},
        {"the daily renewal", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = OpenThroughExports();
        ASSERT_NO_FATAL_FAILURE(MakeRecoveryDue(c.daily));
        const int connectBacks = card_.ConnectBacks();
        card_.Queue("CONNECT", Line("ok", kHoldMs));
        // The recovery's first step waits for the card a while: time for the command to come.
        std::future<std::pair<int32_t, std::string>> fetch = StartRecovery(c.daily, 1000, [id] {
            int32_t r = 0;
            const std::string line = FetchUntilLine(id, &r);
            return std::make_pair(r, line);
        });
        ASSERT_FALSE(HasFailure());
        char commandText[1024] = "\x05";
        std::future<int32_t> command = std::async(std::launch::async, [&] {
            return Multi_SendCommand(id, commandText, 1);
        });

        const std::pair<int32_t, std::string> met = fetch.get();
        ping_.SetDelaySeconds(0);
        EXPECT_EQ(met.first, 7);
        EXPECT_EQ(met.second, lost);
        EXPECT_EQ(command.get(), 7) << "the waiting command gets the recovery's failure";
        EXPECT_EQ(commandText, lost);
        EXPECT_EQ(card_.Count("CMD"), 0u);

        // Closed from now on.
        char buf[kTextBufferSize];
        EXPECT_EQ(Multi_GetReport(id, buf), 1);
        EXPECT_STREQ(buf, "");
        char again[1024] = "\x05";
        EXPECT_EQ(Multi_SendCommand(id, again, 1), 11);
        EXPECT_EQ(std::string(again).rfind("No connection, Command ignored: ", 0), 0u) << again;
        EXPECT_EQ(Multi_GetActualDevice(id), nullptr);
        // The card connects back late: nothing of the device takes the link.
        ASSERT_TRUE(card_.WaitConnectBacks(connectBacks + 1, kHoldMs + 5000));
        EXPECT_TRUE(card_.LinkClosedByLibrary(2000)) << "a data link into the library stays";

        // The application opens it again.
        char open[256];
        std::snprintf(open, sizeof open, "%s", card_.Host().c_str());
        EXPECT_EQ(Multi_OpenConnection(id, open, 0), 1) << open;
        EXPECT_TRUE(card_.WaitLink());
        Multi_CloseConnection(id);
    }
}

}  // namespace

namespace {

// A daily renewal that fails while the card streams: the reports the ring holds come first, as
// after a data link the card dropped, then 7 with the text, and the source is closed.
TEST_F(SourceRecovery, AFailedRenewalGivesTheReportsOfItsRingFirst) {
    const std::string lost = "Network device lost, connection closed!";
    const int32_t id = OpenThroughExports();
    ASSERT_FALSE(HasFailure());
    for (uint32_t n = 2; n <= 5; ++n) ASSERT_TRUE(card_.Send(cdc_blocks::StreamedSeconds(n)));
    ASSERT_TRUE(WaitUntil([&] { return Multi_GetBufferAmount(id) == 40; })) << Multi_GetBufferAmount(id);
    clock_.Advance(TQV_NetworkDevice::kDailyReopenMs + 1);
    card_.Queue("CONNECT", Line("ok", 1000));  // far beyond the reply time-out of a CONNECT

    std::vector<std::string> lines;
    int32_t r = 1;
    for (int i = 0; i < 10 && r == 1; ++i) {
        lines.push_back(FetchUntilLine(id, &r));
        if (r != 1) lines.back() = std::to_string(r) + " " + lines.back();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"7015; 2", "7015; 3", "7015; 4", "7015; 5", "7 " + lost}));
    char buf[kTextBufferSize];
    EXPECT_EQ(Multi_GetReport(id, buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Multi_GetActualDevice(id), nullptr);
}

// A recovery that the application's own close or open cuts short is no lost link: a command that
// waited for it answers as the source then is (closed: 11; reopened: the new card, or 11), never
// 7, also when its thread runs only after the recovery has ended. An open that replaces nothing
// (a malformed name) leaves the recovery alone: the command goes to the reopened card.
TEST_F(SourceRecovery, TheApplicationsOwnCloseOrOpenDuringARecoveryIsNoLostLink) {
    testoutput::ExpectExceptionLog();  // the requests a close cuts short are logged with their exception
    constexpr int kHoldMs = 1000;
    enum class Cut { Close, Reopen, Malformed };
    const struct {
        const char* name;
        bool daily;
        Cut cut;
    } cases[] = {
        {"a close during the reopen", false, Cut::Close},
        {"a close during the daily renewal", true, Cut::Close},
        {"a reopen during the reopen", false, Cut::Reopen},
        {"a reopen during the daily renewal", true, Cut::Reopen},
        {"a malformed open during the reopen", false, Cut::Malformed},
        {"a malformed open during the daily renewal", true, Cut::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = OpenThroughExports();
        ASSERT_NO_FATAL_FAILURE(MakeRecoveryDue(c.daily));
        TQV_NetworkDevice* card = Card();
        ASSERT_NE(card, nullptr);
        // The command's thread goes on only once the recovery has ended, however it ended.
        auto waiting = std::make_shared<std::atomic<bool>>(false);
        {
            TSourceAccess access(*source_);
            source_->SetRecoveryWaitHookForTest([card, waiting] {
                *waiting = true;
                WaitUntil([card] { return !card->RecoveryRunning(); }, 10000);
            });
        }
        std::future<int32_t> fetch = StartRecovery(c.daily, kHoldMs, [id] {
            char buf[kTextBufferSize];
            return Multi_GetReport(id, buf);
        });
        ASSERT_FALSE(HasFailure());
        char commandText[1024] = "\x05";
        std::future<int32_t> command = std::async(std::launch::async, [&] { return Multi_SendCommand(id, commandText, 1); });
        ASSERT_TRUE(WaitUntil([&] { return waiting->load(); })) << "the command waits for the recovery";

        const size_t connects = card_.Count("CONNECT");
        char open[256];
        std::snprintf(open, sizeof open, "%s", c.cut == Cut::Malformed ? ":5" : card_.Host().c_str());
        if (c.cut == Cut::Close)
            Multi_CloseConnection(id);
        else
            EXPECT_EQ(Multi_OpenConnection(id, open, 0), c.cut == Cut::Reopen ? 1 : 0) << open;
        const int32_t answer = command.get();
        fetch.get();
        {
            TSourceAccess access(*source_);
            source_->SetRecoveryWaitHookForTest(nullptr);
        }
        ping_.SetDelaySeconds(0);
        EXPECT_NE(answer, 7) << commandText;
        if (c.cut == Cut::Close) {
            EXPECT_EQ(answer, 11);
            EXPECT_EQ(std::string(commandText).rfind("No connection, Command ignored: ", 0), 0u) << commandText;
        } else if (c.cut == Cut::Reopen) {
            EXPECT_TRUE(answer == 1 || answer == 11) << answer << " " << commandText;
            EXPECT_NE(Multi_GetActualDevice(id), nullptr) << "the reopened card";
        } else {
            EXPECT_EQ(answer, 1) << commandText;
            EXPECT_GT(card_.Count("CONNECT"), connects) << "the recovery went on";
            const std::vector<fakecard::Request> requests = card_.Requests();
            EXPECT_GT(LastIndexOf(requests, "CMD"), LastIndexOf(requests, "CONNECT"));
            std::string lostText;
            EXPECT_FALSE(card->LinkLost(lostText)) << lostText;
        }
        if (c.cut != Cut::Close) {
            // A source that is open answers as one: the next fetch is no lost link either.
            char buf[kTextBufferSize];
            EXPECT_NE(Multi_GetReport(id, buf), 7) << buf;
        }
        Multi_CloseConnection(id);
    }
}

}  // namespace

namespace {

// A daily renewal whose reopen fails owes the card the DISCONN of the CONNECT it may have taken.
// That DISCONN goes at once, without any lock: the command that waited for the renewal answers 7
// as soon as the reopen has failed, not after the card's answer to the DISCONN (which this card
// never gives), and the card gets it once, before the source's next CONNECT (an open made
// meanwhile waits for it).
TEST_F(SourceRecovery, AFailedRenewalSendsItsDisconnWithoutHoldingUpTheCommandThatWaited) {
    constexpr int kReplyMs = 2500;  // the reply time-out of every request but CONNECT
    const std::string lost = "Network device lost, connection closed!";
    const struct {
        const char* name;
        int renewalDisconns;     // DISCONNs of the renewal's close before it opens again
        fakecard::Reply answer;  // the card's answer to them
        fakecard::Reply connect;
    } cases[] = {
        // The renewal's close answered late, its CONNECT later than the open waits for it.
        {"a CONNECT answered late", 1, Line("ok", 1500), Line("ok", 1000)},
        // The card answers nothing any more: the close sends its DISCONN again with the stop of
        // the data server, since the card keeps the data link.
        {"a card that stops answering", 2, fakecard::Silent(), fakecard::Silent()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = OpenThroughExports();
        ASSERT_FALSE(HasFailure());
        TQV_NetworkDevice* card = Card();
        ASSERT_NE(card, nullptr);
        card->SetRequestTimeouts(3000, kReplyMs);
        auto waiting = std::make_shared<std::atomic<bool>>(false);
        {
            TSourceAccess access(*source_);
            source_->SetRecoveryWaitHookForTest([waiting] { *waiting = true; });
        }
        card_.ClearRequests();
        for (int i = 0; i < c.renewalDisconns; ++i) card_.Queue("DISCONN", c.answer);
        card_.Queue("CONNECT", c.connect);
        card_.Queue("DISCONN", fakecard::Silent());  // the DISCONN the failed reopen owes
        clock_.Advance(TQV_NetworkDevice::kDailyReopenMs + 1);

        std::future<std::pair<int32_t, std::string>> fetch = std::async(std::launch::async, [id] {
            const auto end = SteadyClock::now() + Ms(30000);
            for (;;) {
                char buf[kTextBufferSize];
                const int32_t r = Multi_GetReport(id, buf);
                if (r != 1 || buf[0] != '\0' || SteadyClock::now() > end) return std::make_pair(r, std::string(buf));
            }
        });
        ASSERT_TRUE(card_.WaitRequests("DISCONN", 1)) << "the renewal closes the card first";
        char commandText[1024] = "\x05";
        std::future<int32_t> command = std::async(std::launch::async, [&] { return Multi_SendCommand(id, commandText, 1); });
        ASSERT_TRUE(WaitUntil([&] { return waiting->load(); })) << "the command waits for the renewal";

        // The owed DISCONN leaves once the reopen has failed; by then the command has its answer,
        // or gets it long before the card could have answered that DISCONN.
        const size_t disconns = static_cast<size_t>(c.renewalDisconns) + 1;
        ASSERT_TRUE(card_.WaitRequests("DISCONN", disconns, 3 * kReplyMs + 5000)) << "the owed DISCONN";
        ASSERT_EQ(command.wait_for(Ms(kReplyMs - 1000)), std::future_status::ready)
            << "the command waited for the card's answer to the DISCONN it does not send";
        EXPECT_EQ(command.get(), 7);
        EXPECT_EQ(commandText, lost);

        // An open now waits for that DISCONN's end before its CONNECT.
        char open[256];
        std::snprintf(open, sizeof open, "%s", card_.Host().c_str());
        EXPECT_EQ(Multi_OpenConnection(id, open, 0), 1) << open;
        const std::pair<int32_t, std::string> met = fetch.get();
        // The fetch that made the renewal closes the lost link, unless the open took it first.
        if (met.first != 1) {
            EXPECT_EQ(met.first, 7);
            EXPECT_EQ(met.second, lost);
        }
        {
            TSourceAccess access(*source_);
            source_->SetRecoveryWaitHookForTest(nullptr);
        }

        std::vector<fakecard::Request> subscription;
        for (const fakecard::Request& r : card_.Requests())
            if (r.kind == "CONNECT" || r.kind == "DISCONN") subscription.push_back(r);
        std::vector<std::string> kinds;
        for (const fakecard::Request& r : subscription) kinds.push_back(r.kind);
        std::vector<std::string> expected(static_cast<size_t>(c.renewalDisconns), "DISCONN");
        expected.insert(expected.end(), {"CONNECT", "DISCONN", "CONNECT"});
        ASSERT_EQ(kinds, expected) << "the failed reopen's DISCONN once, before the next CONNECT";
        const fakecard::Request& failed = subscription[expected.size() - 3];
        EXPECT_EQ(subscription[expected.size() - 2].port(), failed.port()) << "the DISCONN of the failed reopen's subscription";
        EXPECT_TRUE(MissingDisconnectsSnapshot().empty());
        Multi_CloseConnection(id);
    }
}

// The DISCONN a failed renewal's reopen owes reaches the card whatever the application calls
// next, also when nothing it calls closes the lost link: a host that reads through ZR_GetZRM (it
// runs the card's renewal, but closes no lost link), and one whose fetch that ran the renewal
// still answered a report of the ring and that then only sends commands. It comes once, for the
// subscription the failed reopen asked for; the close that comes later sends nothing more.
TEST_F(SourceRecovery, AFailedRenewalsDisconnGoesWhateverTheApplicationCallsNext) {
    constexpr int kReplyMs = 2500;      // the reply time-out of every request but CONNECT
    constexpr int kDisconnBoundMs = 10000;  // from the failure to the card's receipt of the DISCONN
    const std::string lost = "Network device lost, connection closed!";
    enum class Host { ZRM, FetchThenCommands };
    const struct {
        const char* name;
        Host host;
    } cases[] = {
        {"ZR_GetZRM every 20 ms", Host::ZRM},
        {"a fetch that answers a report, then commands", Host::FetchThenCommands},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t id;
        if (c.host == Host::ZRM) {
            // The default-source family reads source 0.
            source_ = GetSource(DefaultSourceID);
            ASSERT_NE(source_, nullptr);
            id = DefaultSourceID;
            char open[256];
            std::snprintf(open, sizeof open, "%s", card_.Host().c_str());
            ASSERT_EQ(Multi_OpenConnection(id, open, 0), 1) << open;
            ASSERT_TRUE(card_.WaitLink());
        } else {
            id = OpenThroughExports();
        }
        TQV_NetworkDevice* card = Card();
        ASSERT_NE(card, nullptr);
        card->SetRequestTimeouts(3000, kReplyMs);
        card_.ClearRequests();
        card_.Queue("DISCONN", Line("ok"));            // the renewal's close
        card_.Queue("CONNECT", Line("ok", 1000));      // answered after the open stopped waiting
        card_.Queue("DISCONN", fakecard::Silent());    // the one the failed reopen owes
        clock_.Advance(TQV_NetworkDevice::kDailyReopenMs + 1);
        // The card's data goes on: the read that finds it makes the renewal, and the fetch that
        // runs it still answers the report.
        cdc_blocks::BlockSpec spec;
        spec.blockSize = 64;
        spec.readAddress = c.host == Host::ZRM ? 0x100 : 0x140;
        spec.address = 16;
        ASSERT_TRUE(card_.Send(cdc_blocks::Block(cdc_blocks::SecondsReport(2), spec)));
        ASSERT_TRUE(WaitUntil([&] { return Multi_GetBufferAmount(id) > 0; })) << "the block reached the ring";

        // The call that runs the renewal; the reopen has failed when it returns (the record
        // read meets the failure as a read error).
        if (c.host == Host::ZRM) {
            char* record = nullptr;
            ZR_GetZRM(&record);
        } else {
            EXPECT_EQ(FetchUntilLine(id), "7015; 2") << "the ring's report comes first";
        }
        ASSERT_GE(card_.Count("CONNECT"), 1u) << "the renewal opened again";
        std::string lostText;
        ASSERT_TRUE(card->LinkLost(lostText)) << "the reopen failed";
        const auto failed = SteadyClock::now();

        // The host goes on with its one kind of call only, every 20 ms, until the card has both
        // DISCONNs (the renewal's and the owed one) or the bound has passed.
        while (SteadyClock::now() - failed < Ms(kDisconnBoundMs)) {
            if (c.host == Host::ZRM) {
                char* record = nullptr;
                ZR_GetZRM(&record);
            } else {
                char command[kTextBufferSize] = "\x05";  // the answer's text comes back in it
                if (Multi_SendCommand(id, command, 1) == 7) {
                    EXPECT_EQ(std::string(command), lost);
                }
            }
            if (card_.WaitRequests("DISCONN", 2, 20)) break;
        }
        EXPECT_EQ(card_.Count("DISCONN"), 2u) << "no DISCONN for the failed reopen within the bound";

        // The close afterwards owes nothing more.
        Multi_CloseConnection(id);
        std::vector<fakecard::Request> subscription;
        for (const fakecard::Request& r : card_.Requests())
            if (r.kind == "CONNECT" || r.kind == "DISCONN") subscription.push_back(r);
        std::vector<std::string> kinds;
        for (const fakecard::Request& r : subscription) kinds.push_back(r.kind);
        ASSERT_EQ(kinds, (std::vector<std::string>{"DISCONN", "CONNECT", "DISCONN"}));
        EXPECT_EQ(subscription[2].port(), subscription[1].port()) << "the DISCONN of the failed reopen's subscription";
        EXPECT_TRUE(MissingDisconnectsSnapshot().empty());
        source_ = nullptr;
    }
}

}  // namespace
