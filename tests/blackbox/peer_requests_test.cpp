// Requests that wait for a peer's answer let their source go: while a network card's command, a
// login, application data for a remote data server or a log subscription waits for a peer that
// does not answer, a query and a fetch of the same source go on, and a close cuts the request
// short. The peers: the fake network card, and a remote data server played here on loopback.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/loopback_peer.h"
#include "blackbox/qv_loader.h"
#include "blackbox/remote_server_peer.h"
#include "fakes/cdc_blocks.h"
#include "fakes/network_card.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// An export called on a thread of its own.
class Call {
public:
    explicit Call(std::function<int32_t()> f) : result_(promise_.get_future()) {
        thread_ = std::thread([this, f = std::move(f)] { promise_.set_value(f()); });
    }
    ~Call() {
        if (thread_.joinable()) thread_.join();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool Returned() const { return result_.wait_for(Ms(0)) == std::future_status::ready; }
    bool ReturnsWithin(Ms bound) const { return result_.wait_for(bound) == std::future_status::ready; }
    int32_t Result() {
        thread_.join();
        return result_.get();
    }

private:
    std::promise<int32_t> promise_;
    std::future<int32_t> result_;
    std::thread thread_;
};

// Fetches until a non-empty line (bounded).
std::string FetchLine(int32_t id) {
    const auto end = SteadyClock::now() + Ms(5000);
    for (;;) {
        GuardedBuffer buf;
        const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
        EXPECT_TRUE(buf.CanaryIntact());
        if (r != 1 || !buf.Text().empty() || SteadyClock::now() > end) return buf.Text();
        std::this_thread::sleep_for(Ms(2));
    }
}

// A block of the network card, the n-th of its stream.
std::string CardBlock(const std::string& payload, uint32_t n) {
    cdc_blocks::BlockSpec spec;
    spec.blockSize = 64;
    spec.readAddress = 0x100 + 16 * n;
    spec.address = 16 * n;
    return cdc_blocks::Block(payload, spec);
}
std::string Seconds(uint32_t n) { return CardBlock(cdc_blocks::SecondsReport(n), n); }

class PeerRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
        ASSERT_TRUE(card_.Ok());
        ASSERT_TRUE(server_.Ok());
        ping_.Answer(card_.Host());
    }
    void TearDown() override {
        for (int32_t id : opened_) {
            QV(Multi_CloseTcpLog)(id);
            QV(Multi_CloseConnection)(id);
        }
        card_.Stop();
        server_.Stop();
        EXPECT_EQ(card_.LeftOpen(), 0);
    }
    // A new source (or source 0) with the card or the remote server open on it.
    int32_t Open(bool card, bool defaultSource) {
        const int32_t id = defaultSource ? 0 : NewSource();
        opened_.push_back(id);
        GuardedBuffer buf(card ? card_.Host() : "TCP:" + server_.Address());
        EXPECT_EQ(QV(Multi_OpenConnection)(id, buf.bytes, 0), 1) << buf.Text();
        if (card) {
            EXPECT_TRUE(card_.WaitLink());
        }
        return id;
    }
    // Something for the source's next fetch: a report of the card or of the remote server.
    void Deliver(bool card) {
        if (card)
            ASSERT_TRUE(card_.Send(Seconds(1)));
        else
            ASSERT_TRUE(server_.SendLine("7015; 1"));
    }

    fakecard::FakePing ping_;
    fakecard::FakeCard card_;
    RemoteServerPeer server_;
    std::vector<int32_t> opened_;
};

TEST_F(PeerRequests, TheSourceGoesOnWhileARequestWaitsAndACloseCutsIt) {
    ExpectExceptionLog();  // a request cut short is logged with its exception
    const std::string login("\x85\x12", 2);
    const struct {
        const char* name;
        bool card;            // the network card; else the remote data server ("TCP:")
        bool defaultSource;   // source 0 through the default-source families
        bool logSubscribed;   // a log subscription opened before the request
        const char* waitsFor; // the request the peer leaves unanswered
        std::function<int32_t(int32_t id, const std::string& server)> request;
        std::function<void(int32_t id)> close;
    } cases[] = {
        {"a command to the card", true, false, false, "CMD",
         [](int32_t id, const std::string&) {
             GuardedBuffer cmd("\x01");
             return QV(Multi_SendCommand)(id, cmd.bytes, 1);
         },
         [](int32_t id) { QV(Multi_CloseConnection)(id); }},
        {"the login to the card", true, false, false, "CMD",
         [](int32_t id, const std::string&) {
             GuardedBuffer buf;
             return QV(Multi_RemoteLogin)(id, 4711, buf.bytes);
         },
         [](int32_t id) { QV(Multi_CloseConnection)(id); }},
        {"a command to the card through ZR_SendCommand", true, true, false, "CMD",
         [](int32_t, const std::string&) {
             char cmd[] = "\x05";  // 0x01 would be the escape character of this family
             char* p = cmd;
             return QV(ZR_SendCommand)(&p);
         },
         [](int32_t) { QV(ZR_ClosePort)(); }},
        {"application data through the TCP: device", false, false, false, "APPDATA",
         [](int32_t id, const std::string&) {
             GuardedBuffer buf("hello");
             return QV(Multi_TcpAppData)(id, buf.bytes);
         },
         [](int32_t id) { QV(Multi_CloseConnection)(id); }},
        {"application data through the log subscription", false, false, true, "APPDATA",
         [](int32_t id, const std::string&) {
             GuardedBuffer buf("hello");
             return QV(Multi_TcpAppData)(id, buf.bytes);
         },
         [](int32_t id) { QV(Multi_CloseTcpLog)(id); }},
        {"a log subscription", false, false, false, "CONNECT",
         [](int32_t id, const std::string& server) {
             GuardedBuffer buf(server);
             return QV(Multi_OpenTcpLogTime)(id, buf.bytes, "PHASELOG", "hh:nn:ss");
         },
         [](int32_t id) { QV(Multi_CloseTcpLog)(id); }},
        {"the end of a log subscription", false, false, true, "DISCONN",
         [](int32_t id, const std::string&) {
             QV(Multi_CloseTcpLog)(id);
             return 0;
         },
         [](int32_t id) { QV(Multi_CloseTcpLog)(id); }},
        {"a log subscription through QV_OpenTcpLog", false, true, false, "CONNECT",
         [](int32_t, const std::string& server) {
             char buf[64];
             std::snprintf(buf, sizeof buf, "%s", server.c_str());
             char* p = buf;
             return QV(QV_OpenTcpLog)(&p, "PHASELOG");
         },
         [](int32_t) { QV(QV_CloseTcpLog)(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card_.SetDefault("CMD", fakecard::Silent());
        const int32_t id = Open(c.card, c.defaultSource);
        const std::string waitsFor = c.waitsFor;
        server_.SetSilent([waitsFor](const std::string& line, bool ofLog) {
            return line.rfind(waitsFor + " ", 0) == 0 && (waitsFor == "APPDATA" || ofLog);
        });
        if (c.logSubscribed) {
            GuardedBuffer address(server_.Address());
            ASSERT_EQ(QV(Multi_OpenTcpLog)(id, address.bytes, "PHASELOG"), 1) << address.Text();
        }
        const size_t before = c.card ? card_.Count("CMD") : server_.Count(c.waitsFor);

        Call request([&] { return c.request(id, server_.Address()); });
        ASSERT_TRUE(c.card ? card_.WaitRequests("CMD", before + 1) : server_.WaitRequests(c.waitsFor, before + 1))
            << "the request reaches its peer";
        // The peer stays silent: the source's other calls go on meanwhile.
        QV(Multi_GetBufferAmount)(id);
        QV(Multi_GetSerialNumber)(id);
        GuardedBuffer log;
        EXPECT_EQ(QV(Multi_GetTcpLog)(id, log.bytes), 1);
        GuardedBuffer refused("\x01");
        if (!c.card) {
            EXPECT_EQ(QV(Multi_SendCommand)(id, refused.bytes, 1), 11) << "a command, refused at once";
        }
        Deliver(c.card);
        EXPECT_EQ(FetchLine(id), "7015; 1");
        EXPECT_FALSE(request.Returned()) << "the query and the fetch returned while the request still waited";

        const auto closing = SteadyClock::now();
        c.close(id);
        EXPECT_LT(SteadyClock::now() - closing, Ms(1000)) << "the close cuts the request short";
        EXPECT_TRUE(request.ReturnsWithin(Ms(1000)));
        EXPECT_EQ(request.Result(), 0);
        QV(Multi_CloseTcpLog)(id);
        QV(Multi_CloseConnection)(id);
    }
}

// A close takes its source at once and waits for its peer without it: while a network card
// that serves one request at a time is still busy with a command, or a remote data server is
// slow to answer DISCONN, the source's queries, fetches and commands of other threads answer as
// for a closed source; an open that comes meanwhile waits for the close, so the peer has let the
// old connection go when the new one asks.
TEST_F(PeerRequests, ACloseWaitsForItsPeerWithoutItsSource) {
    ExpectExceptionLog();  // the command cut short by the close is logged with its exception
    constexpr int kHoldMs = 3000;
    char start[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(start, sizeof start, "%Y%m%d_%H%M%S", &local);
    enum class Peer { Card, Live, Archive };
    const struct {
        const char* name;
        Peer peer;
    } cases[] = {
        {"a network card still busy with a command", Peer::Card},
        {"a remote data server slow to answer DISCONN (TCP:)", Peer::Live},
        {"a remote data server slow to answer DISCONN (ARCHIVE:)", Peer::Archive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool card = c.peer == Peer::Card;
        const std::string connection = card                   ? card_.Host()
                                       : c.peer == Peer::Live ? "TCP:" + server_.Address()
                                                              : "ARCHIVE:" + server_.Address() + " " + start;
        const int32_t id = NewSource();
        opened_.push_back(id);
        GuardedBuffer open(connection);
        ASSERT_EQ(QV(Multi_OpenConnection)(id, open.bytes, 0), 1) << open.Text();
        if (card) {
            ASSERT_TRUE(card_.WaitLink());
        }
        const std::string reopenRequest = card ? "CONNECT" : c.peer == Peer::Live ? "CONNECT " : "ARCHIVE ";
        // This case's requests begin here.
        const size_t requestsBefore = card ? card_.Requests().size() : server_.Requests().size();

        // The peer is busy until busyUntil.
        std::unique_ptr<Call> command;
        SteadyClock::time_point busyUntil;
        if (card) {
            card_.SetOneAtATime(true);
            card_.Queue("CMD", fakecard::Line("ok", kHoldMs));
            command = std::make_unique<Call>([&] {
                GuardedBuffer cmd("\x05");
                return QV(Multi_SendCommand)(id, cmd.bytes, 1);
            });
            ASSERT_TRUE(card_.WaitRequests("CMD", 1));
            busyUntil = SteadyClock::now() + Ms(kHoldMs);
        } else {
            server_.Hold("DISCONN ", kHoldMs);
        }
        const size_t disconnsBefore = server_.Count("DISCONN ");
        Call close([&] {
            QV(Multi_CloseConnection)(id);
            return 0;
        });
        // The close has the source once it cut the command short (the card still works on it),
        // or once its DISCONN reached the server.
        if (card) {
            ASSERT_TRUE(command->ReturnsWithin(Ms(2000))) << "the close cuts the command short";
            EXPECT_EQ(command->Result(), 0);
        } else {
            ASSERT_TRUE(server_.WaitRequests("DISCONN ", disconnsBefore + 1));
            busyUntil = SteadyClock::now() + Ms(kHoldMs);
        }

        // The source answers as a closed one, at once, while the close still waits for the peer.
        const auto queried = SteadyClock::now();
        EXPECT_EQ(QV(Multi_GetBufferAmount)(id), 0);
        EXPECT_EQ(QV(Multi_GetSerialNumber)(id), -1);
        GuardedBuffer fetched;
        EXPECT_EQ(QV(Multi_GetReport)(id, fetched.bytes), 1);
        EXPECT_EQ(fetched.Text(), "");
        GuardedBuffer refused("\x05");
        EXPECT_EQ(QV(Multi_SendCommand)(id, refused.bytes, 1), 11);
        EXPECT_EQ(refused.Text().rfind("No connection, Command ignored: ", 0), 0u) << refused.Text();
        EXPECT_LT(SteadyClock::now() - queried, Ms(1000));
        EXPECT_FALSE(close.Returned()) << "the peer answered before the queries were made";

        // An open meanwhile waits for the close.
        Call reopen([&] {
            GuardedBuffer again(connection);
            return QV(Multi_OpenConnection)(id, again.bytes, 0);
        });
        EXPECT_TRUE(close.ReturnsWithin(Ms(kHoldMs + 5000)));
        close.Result();
        EXPECT_LT(SteadyClock::now() - busyUntil, Ms(2000)) << "the close ended soon after the peer answered";
        EXPECT_EQ(reopen.Result(), 1);

        // The peer got the DISCONN before the new connection's request.
        std::vector<std::string> kinds;
        if (card) {
            for (const fakecard::Request& r : card_.Requests()) kinds.push_back(r.kind);
        } else {
            for (const std::string& r : server_.Requests()) kinds.push_back(r.substr(0, r.find(' ') + 1));
        }
        kinds.erase(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(requestsBefore));
        const auto disconn = std::find(kinds.begin(), kinds.end(), card ? "DISCONN" : "DISCONN ");
        ASSERT_NE(disconn, kinds.end()) << "the peer never got the DISCONN";
        EXPECT_EQ(std::count(kinds.begin(), disconn, reopenRequest), 0)
            << "the new connection's request came before the old one's DISCONN";
        EXPECT_EQ(std::count(disconn, kinds.end(), reopenRequest), 1);
        if (card) {
            ASSERT_TRUE(card_.WaitLink());
            card_.SetOneAtATime(false);
        } else {
            server_.Hold("", 0);
        }
        if (c.peer != Peer::Archive) {
            Deliver(card);
            EXPECT_EQ(FetchLine(id), "7015; 1") << "the reopened source reads";
        }
        QV(Multi_CloseConnection)(id);
    }
}

// Commands of one card reach it one at a time, in the order their source took them: a command
// of another thread waits for the answer to the one before instead of being refused.
TEST_F(PeerRequests, CommandsOfOneCardLeaveOneAtATimeInTheirOrder) {
    const int32_t id = Open(true, false);
    card_.Queue("CMD", fakecard::Line("ok", 300));  // the first answer takes 300 ms
    Call first([&] {
        GuardedBuffer cmd("\x01");
        return QV(Multi_SendCommand)(id, cmd.bytes, 1);
    });
    ASSERT_TRUE(card_.WaitRequests("CMD", 1));
    Call second([&] {
        GuardedBuffer cmd("\x05");
        return QV(Multi_SendCommand)(id, cmd.bytes, 1);
    });
    EXPECT_EQ(first.Result(), 1);
    EXPECT_EQ(second.Result(), 1) << "not refused as a request of another thread that runs";
    const auto requests = card_.Requests();
    ASSERT_EQ(requests.size(), 3u);  // CONNECT, then the commands
    EXPECT_EQ(requests[1].command(), "\x01");
    EXPECT_EQ(requests[2].command(), "\x05");
    EXPECT_GE(requests[2].at - requests[1].at, Ms(300)) << "the second left once the first was answered";
}

// A command queued behind a flash command's answer leaves with a fetch's command step: the fetch
// waits for the card's answer without the source, and a close cuts it short.
TEST_F(PeerRequests, AFetchsCommandStepWaitsForTheCardWithoutItsSource) {
    ExpectExceptionLog();  // the step cut short is logged with its exception
    const int32_t id = Open(true, false);
    GuardedBuffer flash("\x02");
    ASSERT_EQ(QV(Multi_SendCommand)(id, flash.bytes, 1), 1);
    card_.SetDefault("CMD", fakecard::Silent());
    GuardedBuffer queued("\x05");
    ASSERT_EQ(QV(Multi_SendCommand)(id, queued.bytes, 1), 1);
    ASSERT_EQ(QV(Multi_GetPendingCmdsCount)(id), 1) << "held until the card answers the flash command";
    // The card's answer (7901) ends the hold; a later fetch sends the queued command as its step.
    ASSERT_TRUE(card_.Send(CardBlock(card_frames::EscapedFrame(std::string("\x79\x01", 2) + std::string(8, '\0')), 1)));
    std::atomic<bool> stop{false};
    std::atomic<int> fetches{0};
    Call fetching([&] {
        while (!stop.load()) {
            GuardedBuffer buf;
            QV(Multi_GetReport)(id, buf.bytes);
            ++fetches;
        }
        return 1;
    });
    ASSERT_TRUE(card_.WaitRequests("CMD", 2)) << "a fetch sends the queued command";
    EXPECT_EQ(card_.Requests().back().command(), "\x05");
    const int during = fetches.load();
    EXPECT_EQ(QV(Multi_GetPendingCmdsCount)(id), 0);
    QV(Multi_GetBufferAmount)(id);
    EXPECT_EQ(fetches.load(), during) << "the query returned while the fetch waited for the card";

    const auto closing = SteadyClock::now();
    QV(Multi_CloseConnection)(id);
    EXPECT_LT(SteadyClock::now() - closing, Ms(1000));
    stop = true;
    EXPECT_TRUE(fetching.ReturnsWithin(Ms(1000)));
    EXPECT_EQ(fetching.Result(), 1);
    EXPECT_EQ(card_.Count("CMD"), 2u);
}

// What a command changes so that the card's answer to it is understood (a version command lets
// the next version answer through, a flash command holds the commands behind it until its answer)
// is in place before the command leaves: the card may send its answer on the data link before
// its "ok" reaches the library, and a fetch of another thread takes that answer meanwhile.
TEST_F(PeerRequests, AnAnswerFetchedBeforeTheCommandsOkIsUnderstood) {
    const struct {
        const char* name;
        std::string command;
        std::string answer;  // the card's answer report
    } cases[] = {
        {"a version command", "\x01", std::string("\x70\x01", 2) + "VERSION ZRA: 72 User2 CF 01.02.2023"},
        {"a flash command", "\x02", std::string("\x79\x01", 2) + std::string(8, '\0')},
    };
    uint32_t block = 0;
    // The answer on the data link; a block of its own with the frame at its start.
    const auto answer = [&](const std::string& report) {
        block += 4;
        return card_.Send(CardBlock(card_frames::EscapedFrame(report), block));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = Open(true, false);
        // Once as usual: the card's "ok" comes first, then its answer.
        GuardedBuffer first(c.command);
        ASSERT_EQ(QV(Multi_SendCommand)(id, first.bytes, 1), 1) << first.Text();
        ASSERT_TRUE(answer(c.answer));
        const std::string line = FetchLine(id);
        ASSERT_FALSE(line.empty());

        // Again, with the answer fetched while the card's "ok" is still on its way.
        const size_t before = card_.Count("CMD");
        card_.Queue("CMD", fakecard::Line("ok", 500));
        Call request([&] {
            GuardedBuffer cmd(c.command);
            return QV(Multi_SendCommand)(id, cmd.bytes, 1);
        });
        ASSERT_TRUE(card_.WaitRequests("CMD", before + 1));
        ASSERT_TRUE(answer(c.answer));
        EXPECT_EQ(FetchLine(id), line) << "the answer was taken as one nobody asked for";
        EXPECT_EQ(request.Result(), 1);

        // Nothing holds the next command: it leaves, at once or with a fetch's command step.
        GuardedBuffer next("\x05");
        ASSERT_EQ(QV(Multi_SendCommand)(id, next.bytes, 1), 1) << next.Text();
        const auto end = SteadyClock::now() + Ms(2000);
        while (card_.Count("CMD") < before + 2 && SteadyClock::now() < end) {
            GuardedBuffer buf;
            QV(Multi_GetReport)(id, buf.bytes);
            std::this_thread::sleep_for(Ms(5));
        }
        EXPECT_EQ(card_.Count("CMD"), before + 2) << "the next command is held for an answer that came already";
        EXPECT_EQ(QV(Multi_GetPendingCmdsCount)(id), 0);
        QV(Multi_CloseConnection)(id);
    }
}

// A flash write of a network card (the calibration table, the FHR table, the flash read behind
// the serial number) is made without the source's lock, as a command is: a fetch of another
// thread runs meanwhile. When the card refuses the write or drops it, the failure is its caller's
// (logged; the export answers as it does for any failing write) and never the fetch's result.
TEST_F(PeerRequests, AFailedFlashWriteStaysWithItsCaller) {
    ExpectExceptionLog();  // a dropped request is logged with its exception
    const struct {
        const char* name;
        std::string command;  // the first bytes of the write
        std::function<int32_t(int32_t id)> call;
        int32_t result;      // what the export answers
        std::string line;    // the error line of the failed write
        bool lineNamesCode;  // the line ends with the failure's result
    } writes[] = {
        {"the calibration table", std::string("\x85\x23\x00\x07\xE0\x00", 6),
         [](int32_t id) { return QV(Multi_SetWLTCalibrationData)(id, "1;2"); }, 1,
         "ERROR: TQV_BaseDevice.SetCalibrationData failed cmd=85230007E000", false},
        {"the FHR table", std::string("\x85\x23\x00\x07\xE0\x80", 6),
         [](int32_t id) { return QV(Multi_SetFHRData)(id, "3.5;1.25;1"); }, 1,
         "ERROR: TQV_BaseDevice.SetFHRData failed cmd=85230007E080", false},
        {"the flash read of the serial number", std::string("\x85\x40\x00\x07\xF0\x00\x4C", 7),
         [](int32_t id) { return QV(Multi_GetSerialNumber)(id); }, -1,
         "ERROR: TQV_BaseDevice.ReadFlash Block1 failed: ErrorCode=", true},
    };
    const struct {
        const char* name;
        fakecard::Reply reply;
        const char* code;  // the failure's result as the log names it
    } failures[] = {
        {"a refusal", fakecard::Line("denied"), "QV_Err_RequestDenied"},
        {"a dropped request", fakecard::CloseAtOnce(), "QV_Err_RequestFailed"},
    };
    uint32_t block = 0;
    for (const auto& w : writes) {
        for (const auto& f : failures) {
            SCOPED_TRACE(std::string(w.name) + ", " + f.name);
            TempDir logDir;
            const int32_t id = NewSource();
            opened_.push_back(id);
            ASSERT_EQ(QV(Multi_SetOutputPath)(id, logDir.Path().c_str()), nullptr);
            ASSERT_EQ(QV(Multi_Debug)(id, 1, "flash"), nullptr);
            GuardedBuffer open(card_.Host());
            ASSERT_EQ(QV(Multi_OpenConnection)(id, open.bytes, 0), 1) << open.Text();
            ASSERT_TRUE(card_.WaitLink());
            // The card's version (firmware 72, no serial number in it): the exports take the write.
            GuardedBuffer version("\x01");
            ASSERT_EQ(QV(Multi_SendCommand)(id, version.bytes, 1), 1) << version.Text();
            block += 4;  // a block of its own with the frame at its start
            ASSERT_TRUE(card_.Send(CardBlock(
                card_frames::EscapedFrame(std::string("\x70\x01", 2) + "VERSION ZRA: 72 User2 CF 01.02.2023"), block)));
            ASSERT_FALSE(FetchLine(id).empty());
            ASSERT_EQ(QV(Multi_GetFirmwareVersion)(id), 72);

            // Another thread fetches all along; it notes every result that is not a plain report.
            std::mutex m;
            std::condition_variable fetched;
            int fetches = 0;
            bool stop = false;
            std::vector<std::string> failed;
            std::thread fetching([&] {
                std::unique_lock<std::mutex> g(m);
                while (!stop) {
                    g.unlock();
                    GuardedBuffer buf;
                    const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
                    g.lock();
                    if (r != 1) failed.push_back(std::to_string(r) + ": " + buf.Text());
                    ++fetches;
                    fetched.notify_all();
                    fetched.wait_for(g, Ms(1), [&] { return stop; });
                }
            });
            const size_t before = card_.Count("CMD");
            card_.Queue("CMD", f.reply);
            EXPECT_EQ(w.call(id), w.result) << "a failing write does not change the answer";
            {
                // Fetches that begin after the write returned find the error state as it left it.
                std::unique_lock<std::mutex> g(m);
                const int after = fetches + 2;
                EXPECT_TRUE(fetched.wait_for(g, Ms(5000), [&] { return fetches >= after; }));
                stop = true;
            }
            fetched.notify_all();
            fetching.join();
            GuardedBuffer last;
            EXPECT_EQ(QV(Multi_GetReport)(id, last.bytes), 1) << last.Text();
            EXPECT_EQ(last.Text(), "");
            EXPECT_EQ(failed, std::vector<std::string>{}) << "a fetch took the write's failure for its own";

            const auto requests = card_.Requests();
            ASSERT_EQ(card_.Count("CMD"), before + 1) << "one write, not repeated";
            EXPECT_EQ(requests.back().command().substr(0, w.command.size()), w.command);
            const std::string log = ReadFile(logDir.Path() + "/QV_DLL_LOG_flash.txt");
            const std::string line = w.lineNamesCode ? w.line + f.code + "\r\n" : w.line;
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
            QV(Multi_Debug)(id, 0, nullptr);
            QV(Multi_CloseConnection)(id);
        }
    }
}

// Two opens of one source while its close waits for the peer: the second waits for that close, and
// when the first has opened meanwhile, the second closes the first's new connection (waiting for
// its peer without the source's lock) before it sends its own CONNECT. The peer never holds two
// subscriptions of the source, every subscription gets its DISCONN, and a third thread's queries
// answer at once throughout.
TEST_F(PeerRequests, TwoOpensRacingACloseNeverOverlapTheirSubscriptions) {
    constexpr int kHoldMs = 2000;
    for (const bool card : {true, false}) {
        SCOPED_TRACE(card ? "a network card" : "a remote data server (TCP:)");
        const std::string connection = card ? card_.Host() : "TCP:" + server_.Address();
        const int32_t id = Open(card, false);
        ASSERT_FALSE(HasFailure());
        const size_t before = card ? card_.Requests().size() : server_.Requests().size();
        if (card)
            card_.SetDefault("DISCONN", fakecard::Line("ok", kHoldMs));
        else
            server_.Hold("DISCONN ", kHoldMs);

        std::atomic<bool> stop{false};
        std::atomic<int64_t> longestQueryMs{0};
        std::thread querying([&] {
            while (!stop) {
                const auto asked = SteadyClock::now();
                QV(Multi_GetBufferAmount)(id);
                QV(Multi_GetUserID)(id);
                const int64_t ms = std::chrono::duration_cast<Ms>(SteadyClock::now() - asked).count();
                if (ms > longestQueryMs) longestQueryMs = ms;
                std::this_thread::sleep_for(Ms(5));
            }
        });
        const auto reopen = [&] {
            GuardedBuffer again(connection);
            return QV(Multi_OpenConnection)(id, again.bytes, 0);
        };
        Call first(reopen);
        ASSERT_TRUE(card ? card_.WaitRequests("DISCONN", 1) : server_.WaitRequests("DISCONN ", 1))
            << "the first open's close waits for the peer";
        Call second(reopen);
        EXPECT_EQ(first.Result(), 1);
        EXPECT_EQ(second.Result(), 1);
        stop = true;
        querying.join();
        EXPECT_LT(longestQueryMs.load(), 1000) << "a query waited for a close";

        // The peer's view: each CONNECT comes after the DISCONN of the subscription before it was
        // answered.
        std::vector<std::string> kinds;
        std::vector<SteadyClock::time_point> times;
        std::vector<std::string> lines;
        if (card) {
            for (const fakecard::Request& r : card_.Requests()) {
                kinds.push_back(r.kind);
                times.push_back(r.at);
            }
        } else {
            lines = server_.Requests();
            times = server_.RequestTimes();
            for (const std::string& r : lines) kinds.push_back(r.substr(0, r.find(' ')));
        }
        kinds.erase(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(before));
        times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(kinds, (std::vector<std::string>{"DISCONN", "CONNECT", "DISCONN", "CONNECT"}));
        for (size_t i = 1; i < kinds.size() && i < times.size(); ++i)
            if (kinds[i] == "CONNECT" && kinds[i - 1] == "DISCONN") {
                EXPECT_GE(times[i] - times[i - 1], Ms(kHoldMs - 50)) << "CONNECT " << i << " while the DISCONN was unanswered";
            }

        if (card)
            card_.SetDefault("DISCONN", fakecard::Line("ok"));
        else
            server_.Hold("", 0);
        QV(Multi_CloseConnection)(id);
        if (!card) {
            // Every subscription the source made ended with its DISCONN.
            lines = server_.Requests();
            std::vector<std::string> subscribed, ended;
            for (const std::string& r : lines) {
                if (r.rfind("CONNECT ", 0) == 0 && r.find("MODE=") == std::string::npos)
                    subscribed.push_back(r.substr(8, r.find(' ', 8) - 8));
                if (r.rfind("DISCONN ", 0) == 0) ended.push_back(r.substr(8));
            }
            for (const std::string& address : subscribed)
                EXPECT_NE(std::find(ended.begin(), ended.end(), address), ended.end()) << address << " never got its DISCONN";
        } else {
            EXPECT_EQ(card_.Count("DISCONN"), card_.Count("CONNECT"));
        }
    }
}

// The data address a request names ("CONNECT 127.0.0.1:4000 MODE=PHASELOG" -> "127.0.0.1:4000").
std::string AddressOf(const std::string& request) {
    const size_t blank = request.find(' ');
    if (blank == std::string::npos) return std::string();
    return request.substr(blank + 1, request.find(' ', blank + 1) - blank - 1);
}

// Polls pred until it holds, at most ms.
template <typename Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
    const auto end = SteadyClock::now() + Ms(ms);
    while (!pred()) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(Ms(2));
    }
    return true;
}

// A close that cuts an open short after its CONNECT left leaves the peer no subscription: the
// card or the remote server gets exactly one DISCONN naming the data port (address) of the
// CONNECT that the open sent, whether the close came while the open waited for the answer or for
// the data link, and also when the answer came too late for the open. An open cut short before
// its CONNECT left owes nothing.
TEST_F(PeerRequests, ACloseThatCutsAnOpenLeavesThePeerNoSubscription) {
    testoutput::ExpectExceptionLog();  // the requests the close cuts short are logged with their exception
    constexpr int kHoldMs = 1000;  // the card's answer: the open has failed by then anyway
    // The ping's and the remote server's: they would let the open go on afterwards, so the close
    // comes long before (it does not wait for them).
    constexpr int kServerHoldMs = 5000;
    enum class Step { Ping, Answer, DataLink };
    const struct {
        const char* name;
        bool card;
        Step step;
        bool connect;  // the open's CONNECT reaches the peer before the close
    } cases[] = {
        {"a card, while its ping is answered", true, Step::Ping, false},
        {"a card, while its CONNECT is answered", true, Step::Answer, true},
        {"a card, while its data link is awaited", true, Step::DataLink, true},
        {"a remote data server, while its CONNECT is answered", false, Step::Answer, true},
        {"a remote data server, before it connects back", false, Step::DataLink, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card_.ClearRequests();
        const size_t accepted = card_.AcceptedPorts().size();
        const size_t firstRequest = server_.Requests().size();
        const size_t firstSubscribed = server_.Subscribed().size();
        const size_t pings = ping_.Calls().size();
        if (c.card) {
            fakecard::Reply answer = fakecard::Line("ok", c.step == Step::Answer ? kHoldMs : 0);
            answer.connectBack = c.step != Step::DataLink;
            if (c.step == Step::Ping)
                ping_.SetDelaySeconds(kServerHoldMs / 1000);  // the close cuts it short
            else
                card_.Queue("CONNECT", answer);
        } else if (c.step == Step::Answer) {
            server_.HoldAnswer("CONNECT ", kServerHoldMs);
        } else {
            server_.Hold("CONNECT ", kServerHoldMs);
        }
        const int32_t id = NewSource();
        opened_.push_back(id);
        const size_t connects = c.card ? card_.Count("CONNECT") : server_.Count("CONNECT ");
        Call open([&] {
            GuardedBuffer buf(c.card ? card_.Host() : "TCP:" + server_.Address());
            return QV(Multi_OpenConnection)(id, buf.bytes, 0);
        });
        if (c.step == Step::Ping)
            ASSERT_TRUE(WaitUntil([&] { return ping_.Calls().size() > pings; }));
        else
            ASSERT_TRUE(c.card ? card_.WaitRequests("CONNECT", connects + 1) : server_.WaitRequests("CONNECT ", connects + 1));
        if (!c.card && c.step == Step::Answer) {
            ASSERT_TRUE(WaitUntil([&] { return server_.Subscribed().size() > firstSubscribed; }))
                << "the server connects back before it holds the answer";
        }
        QV(Multi_CloseConnection)(id);
        EXPECT_EQ(open.Result(), 0) << "the close cut the open short";
        ping_.SetDelaySeconds(0);
        // A held answer comes after the close: the peer takes the subscription then.
        if (c.card && c.step == Step::Answer) {
            EXPECT_TRUE(WaitUntil([&] { return card_.AcceptedPorts().size() > accepted; }, kHoldMs + 5000));
        }
        server_.Hold("", 0);
        server_.HoldAnswer("", 0);
        server_.ReleaseHolds();  // a held request or answer comes no more

        // This row's CONNECTs and DISCONNs, by the data port (card) or address (remote server)
        // they name.
        std::vector<std::string> connected, ended, taken;
        if (c.card) {
            for (const fakecard::Request& r : card_.Requests()) {
                if (r.kind == "CONNECT") connected.push_back(std::to_string(r.port()));
                if (r.kind == "DISCONN") ended.push_back(std::to_string(r.port()));
            }
            const std::vector<uint16_t> ports = card_.AcceptedPorts();
            for (size_t i = accepted; i < ports.size(); ++i) taken.push_back(std::to_string(ports[i]));
        } else {
            const std::vector<std::string> requests = server_.Requests();
            for (size_t i = firstRequest; i < requests.size(); ++i) {
                if (requests[i].rfind("CONNECT ", 0) == 0) connected.push_back(AddressOf(requests[i]));
                if (requests[i].rfind("DISCONN ", 0) == 0) ended.push_back(AddressOf(requests[i]));
            }
            const std::vector<std::string> subscribed = server_.Subscribed();
            taken.assign(subscribed.begin() + static_cast<std::ptrdiff_t>(firstSubscribed), subscribed.end());
            // The held answer's subscription is the one its CONNECT named; a held request was
            // released before the server got to it.
            EXPECT_EQ(taken, c.step == Step::Answer ? connected : std::vector<std::string>());
        }
        EXPECT_EQ(connected.size(), c.connect ? 1u : 0u) << (c.connect ? "the open's CONNECT" : "no CONNECT after a cut ping");
        for (const std::string& port : connected)
            EXPECT_EQ(std::count(ended.begin(), ended.end(), port), 1) << port << ": one DISCONN for its CONNECT";
        EXPECT_EQ(ended.size(), connected.size()) << "a DISCONN for no CONNECT of this row";
        // Every subscription the peer took in this row is one the open asked for, and ended.
        for (const std::string& port : taken)
            EXPECT_NE(std::find(ended.begin(), ended.end(), port), ended.end()) << port << " never got its DISCONN";
    }
}

// A change of the log subscription (a close, or a new open) that cuts an open short while the
// remote server holds the answer to its CONNECT leaves the server no subscription of it: the cut
// open's DISCONN for the data address its CONNECT named goes exactly once, before the next
// CONNECT, whether the server had connected back to that address or not; the subscription made
// afterwards is live.
TEST_F(PeerRequests, AChangeThatCutsALogOpenLetsItsDisconnLeaveFirst) {
    // Longer than the whole case: the change cuts the open short long before the answer comes.
    constexpr int kHoldMs = 5000;
    const struct {
        const char* name;
        bool close;          // the change is a close (then a new open follows); else a new open
        bool connectedBack;  // the server connects back before it holds the answer
    } cases[] = {
        {"a close, before the server connects back", true, false},
        {"a close, after the server connected back", true, true},
        {"a new open, before the server connects back", false, false},
        {"a new open, after the server connected back", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = NewSource();
        opened_.push_back(id);
        const size_t first = server_.Requests().size();
        const size_t connects = server_.Count("CONNECT ");
        if (c.connectedBack)
            server_.HoldAnswer("CONNECT ", kHoldMs);
        else
            server_.Hold("CONNECT ", kHoldMs);
        const std::string address = server_.Address();
        const auto openLog = [id, address] {
            GuardedBuffer buf(address);
            return QV(Multi_OpenTcpLog)(id, buf.bytes, "PHASELOG");
        };
        Call cut(openLog);
        ASSERT_TRUE(server_.WaitRequests("CONNECT ", connects + 1)) << "the open's CONNECT reaches the server";
        // Only that CONNECT is held.
        server_.Hold("", 0);
        server_.HoldAnswer("", 0);
        const std::string cutAddress = AddressOf(server_.Requests()[first]);
        if (c.connectedBack) {
            ASSERT_TRUE(WaitUntil([&] {
                const std::vector<std::string> taken = server_.Subscribed();
                return std::find(taken.begin(), taken.end(), cutAddress) != taken.end();
            })) << "the server connects back before it answers";
        }

        if (c.close) QV(Multi_CloseTcpLog)(id);
        EXPECT_EQ(openLog(), 1) << "the subscription after the change";
        EXPECT_EQ(cut.Result(), 0) << "the change cut the first open short";
        const std::vector<std::string> requests = server_.Requests();
        ASSERT_GT(requests.size(), first);
        const std::string newAddress = AddressOf(requests.back());
        EXPECT_EQ(requests.back().rfind("CONNECT ", 0), 0u) << requests.back();
        EXPECT_NE(newAddress, cutAddress);

        // The new subscription is live: a line the server sends on it reaches the application.
        ASSERT_TRUE(server_.SendLineTo(newAddress, "after the change"));
        std::string line;
        EXPECT_TRUE(WaitUntil([&] {
            GuardedBuffer buf;
            EXPECT_EQ(QV(Multi_GetTcpLog)(id, buf.bytes), 1) << buf.Text();
            EXPECT_TRUE(buf.CanaryIntact());
            line = buf.Text();
            return !line.empty();
        }));
        EXPECT_EQ(line, "after the change");
        QV(Multi_CloseTcpLog)(id);
        server_.ReleaseHolds();

        // The server's view of this case: CONNECT, its DISCONN, the next CONNECT and its DISCONN.
        std::vector<std::string> seen = server_.Requests();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(first));
        EXPECT_EQ(seen, (std::vector<std::string>{"CONNECT " + cutAddress + " MODE=PHASELOG", "DISCONN " + cutAddress,
                                                  "CONNECT " + newAddress + " MODE=PHASELOG", "DISCONN " + newAddress}));
    }
}

}  // namespace
