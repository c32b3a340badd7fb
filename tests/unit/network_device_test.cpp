// The network card device against the fake card: opening and its failures, the commands of the
// tool context, closing with and without the card, the command write with its stream restart and
// the login text, reads in the tool context, and the data connection: a stranger, a second link,
// a link the card drops.
#include <gtest/gtest.h>

#include "core/QV_Utils.h"
#include "fakes/cdc_blocks.h"
#include "network_card_support.h"

namespace {

using fakecard::Line;
using nettest::Bytes;
using nettest::NetCardTest;
using nettest::WaitUntil;

// Adds two helpers to the card fixture: one opens a fresh device and waits for the card's data
// link, and one turns the fake card's recorded requests into short strings for comparing their
// order.
class Device : public NetCardTest {
protected:
    // Opens the device; the card's data link is up afterwards.
    TQV_NetworkDevice& Opened() {
        // Device() replaces any earlier device, so the reference returned here stays valid only
        // until the next call of Device or Opened.
        TQV_NetworkDevice& d = NetCardTest::Device();
        std::string error;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. A failed open still returns the device, and the test's later checks
        // report the failure.
        EXPECT_TRUE(d.OpenPort(error)) << error;
        EXPECT_TRUE(card_.WaitLink());
        return d;
    }
    // A CMD request becomes "CMD " plus its command bytes in hex, and every other request becomes
    // just its kind. For example, a command of the bytes 0x85 0x10 is listed as "CMD 8510".
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        for (const auto& r : card_.Requests())
            out.push_back(r.kind == "CMD" ? "CMD " + StrToHex(r.command()) : r.kind);
        return out;
    }
};

TEST_F(Device, OpensSubscribesAndClosesAgain) {
    TQV_NetworkDevice& d = Opened();
    EXPECT_TRUE(d.FPortIsOpened.load());
    EXPECT_NE(d.OpenTick(), 0u);
    EXPECT_TRUE(d.HasDataConnection());
    EXPECT_NE(d.ServerPort(), 0);
    EXPECT_EQ(card_.ServerPort(), d.ServerPort()) << "the CONNECT names the device's data server";
    EXPECT_EQ(d.ToString(), "QV_Network: Device=" + Name() + ", Server=127.0.0.1:" + std::to_string(d.ServerPort()) +
                                ", active=True, PeerType=unknown");
    std::string error;
    // A second open on an open device returns true and sends nothing. The requests stay a single
    // CONNECT, and the ping is called only once.
    EXPECT_TRUE(d.OpenPort(error)) << "an open device stays as it is";
    EXPECT_EQ(Commands(), std::vector<std::string>{"CONNECT"});
    EXPECT_EQ(ping_.Calls(), std::vector<std::string>{"-c 1 -W 2 " + card_.Host()});

    // Close sends DISCONN, stops the data server and leaves no pending disconnect. After this,
    // ToString no longer shows the Server and active parts.
    EXPECT_TRUE(d.Close());
    EXPECT_FALSE(d.FPortIsOpened.load());
    EXPECT_EQ(Commands(), (std::vector<std::string>{"CONNECT", "DISCONN"}));
    EXPECT_FALSE(d.HasDataConnection());
    EXPECT_EQ(d.GetLastErrorCode(), QV_No_Err) << d.GetLastErrorText();
    EXPECT_TRUE(MissingDisconnectsSnapshot().empty());
    EXPECT_FALSE(Logged("unexpected")) << "the card's closing after DISCONN is expected";
    EXPECT_EQ(d.ToString(), "QV_Network: Device=" + Name() + ", PeerType=unknown");
    EXPECT_TRUE(Logged("TQV_NetworkDevice.OpenPort ok " + Name()));
    EXPECT_TRUE(Logged("### Close NetworkDevice " + Name() + " ###"));
}

// Each case sets the ping answer and queues the card's replies to CONNECT and DISCONN. It then
// checks the open's result, its error code and text, and the exact sequence of requests the card
// saw.
TEST_F(Device, OpenFailuresAndTheirTexts) {
    // An "ok" reply after which the card never connects back to the device's data server. The open
    // then fails as "no data connection".
    fakecard::Reply noBack = Line("ok");
    noBack.connectBack = false;
    const struct {
        const char* name;
        bool pingAnswers;
        std::vector<fakecard::Reply> connects;
        std::vector<fakecard::Reply> disconnects;
        TQV_Result code;
        std::string text;
        std::vector<std::string> requests;
        bool owesDisconnect;  // the card may hold the subscription: the failed open's close ends it
    } cases[] = {
        {"no ping answer", false, {}, {}, QV_Err_ConnectFailed, "No connection to network device " + card_.Host(), {},
         false},
        {"no data connection", true, {noBack}, {}, QV_Err_RequestFailed,
         "No Data connection to " + card_.Host() + ". Please check firewall settings", {"CONNECT"}, true},
        {"busy four times", true, {Line("ta"), Line("ta"), Line("fe"), Line("ta")}, {}, QV_Err_RepeatRequest,
         "Connect to " + Name() + " failed - command execution denied", {"CONNECT", "CONNECT", "CONNECT", "CONNECT"},
         false},
        {"already connected", true, {Line("sv")}, {}, QV_Err_RequestDenied,
         "CONNECT-Request to " + Name() + " failed: already connected", {"CONNECT", "DISCONN"}, false},
        {"already connected, DISCONN busy, then ok", true, {Line("sv")}, {Line("fe")}, QV_No_Err, "",
         {"CONNECT", "DISCONN", "CONNECT"}, false},
        {"denied", true, {Line("no")}, {}, QV_Err_RequestDenied, "CONNECT-Request to " + Name() + " failed: no",
         {"CONNECT"}, false},
    };
    // Each case starts with an empty request log, so the requests compared belong to this case's
    // open alone.
    for (const auto& c : cases) {
        card_.ClearRequests();
        ping_.Answer(card_.Host(), c.pingAnswers);
        for (const auto& r : c.connects) card_.Queue("CONNECT", r);
        for (const auto& r : c.disconnects) card_.Queue("DISCONN", r);
        TQV_NetworkDevice& d = NetCardTest::Device();
        std::string error;
        const auto t = std::chrono::steady_clock::now();
        EXPECT_EQ(d.OpenPort(error), c.code == QV_No_Err) << c.name;
        EXPECT_EQ(d.GetLastErrorCode(), c.code) << c.name;
        EXPECT_EQ(error, c.text) << c.name;
        EXPECT_EQ(Commands(), c.requests) << c.name;
        // A failed open must leave nothing running: no server, no open tick, and a port that is
        // not open.
        if (c.code != QV_No_Err) {
            EXPECT_FALSE(d.FPortIsOpened.load()) << c.name;
            EXPECT_EQ(d.ToString().find("Server="), std::string::npos) << c.name << ": no server left running";
            EXPECT_EQ(d.OpenTick(), 0u) << c.name;
            EXPECT_EQ(d.PeerClose() == TQV_PeerClose::Owed, c.owesDisconnect) << c.name;
            // Counting the DISCONNs before the close keeps those sent during the open out of the
            // result. For example, "already connected" sends one DISCONN in the open and none in
            // the close.
            const size_t disconns = card_.Count("DISCONN");
            d.Close();
            EXPECT_EQ(card_.Count("DISCONN") - disconns, c.owesDisconnect ? 1u : 0u) << c.name;
            EXPECT_EQ(d.GetLastErrorText(), c.text) << c.name << ": the close keeps the open's error";
        }
        // The four CONNECTs get the replies ta, ta, fe, ta. Three gaps of at least 100 ms make the
        // first and the fourth request at least 300 ms apart.
        if (std::string(c.name) == "busy four times") {
            const auto requests = card_.Requests();
            ASSERT_EQ(requests.size(), 4u);
            EXPECT_GE(requests[3].at - requests[0].at, std::chrono::milliseconds(300)) << "100 ms apart";
        }
        // Every case, retries and time-outs included, must end within 5 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(5)) << c.name;
        // Frees this case's device before the next case clears the requests and queues its
        // replies.
        device_.reset();
    }
}

// An error stored before the open must not change the outcome. The "sv" reply still gives
// QV_Err_RequestDenied with its own text, followed by one DISCONN.
TEST_F(Device, AlreadyConnectedIsARefusalWhateverErrorCameBefore) {
    // A reopen (silence recovery, daily reopen) starts with an error of the silence pending.
    card_.Queue("CONNECT", Line("sv"));
    TQV_NetworkDevice& d = NetCardTest::Device();
    d.SetLastError(QV_Err_DataTransferInterrupted, "Network device: Data transfer interrupted. Please wait...");
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
    EXPECT_EQ(d.GetLastErrorCode(), QV_Err_RequestDenied);
    EXPECT_EQ(error, "CONNECT-Request to " + Name() + " failed: already connected");
    EXPECT_EQ(Commands(), (std::vector<std::string>{"CONNECT", "DISCONN"}));
}

// The peer type is stored before the open, since it picks the commands. A Coldfire card gets CMD
// 80 before CMD 8510, an ESP card only CMD 8510, and both closes send CMD 8511 and then DISCONN.
TEST_F(Device, ToolContextSendsItsCommandsInOrder) {
    const struct {
        TQV_PeerType peer;
        std::vector<std::string> open, close;
    } cases[] = {
        {ptColdfire, {"CONNECT", "CMD 80", "CMD 8510"}, {"CMD 8511", "DISCONN"}},
        {ptESP, {"CONNECT", "CMD 8510"}, {"CMD 8511", "DISCONN"}},
    };
    for (const auto& c : cases) {
        card_.ClearRequests();
        TQV_NetworkDevice& d = NetCardTest::Device();
        d.FPeerType.store(c.peer);
        d.SetContextTool(true);
        std::string error;
        ASSERT_TRUE(d.OpenPort(error)) << error;
        EXPECT_EQ(Commands(), c.open);
        card_.ClearRequests();
        EXPECT_TRUE(d.Close());
        EXPECT_EQ(Commands(), c.close);
    }
    // A failing command of the tool context fails the open and stops the server again.
    card_.ClearRequests();
    // The refusal is queued for the first CMD. With the peer type left unknown, no CMD 80 is sent,
    // so the refused command is 8510.
    card_.Queue("CMD", Line("no"));
    TQV_NetworkDevice& d = NetCardTest::Device();
    d.SetContextTool(true);
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
    // The error text embeds the device's server port as four hex digits, so it is built from the
    // port this run actually got.
    EXPECT_EQ(error, "Request CMD.... 7F0000013A" + IntToHex(d.ServerPort(), 4) + " 028510 failed: no");
    EXPECT_EQ(Commands(), (std::vector<std::string>{"CONNECT", "CMD 8510"}));
    EXPECT_EQ(d.ToString().find("Server="), std::string::npos);
    // The card streamed to the failed open: its close ends the subscription.
    EXPECT_EQ(d.PeerClose(), TQV_PeerClose::Owed);
    d.Close();
    EXPECT_EQ(Commands(), (std::vector<std::string>{"CONNECT", "CMD 8510", "DISCONN"}));
}

// A close whose ping is cut short (the device leaves its source during a recovery) found no card
// missing: the DISCONN is owed, and the next close sends it.
TEST_F(Device, AClosesDisconnCutShortIsSentByTheNextClose) {
    // The interrupter is raised and the ping is slowed to one second, so the close's ping is cut
    // short before it can find the card.
    TQV_NetworkDevice& d = Opened();
    platform::Interrupter cut;
    d.SetInterrupter(&cut);
    card_.ClearRequests();
    ping_.SetDelaySeconds(1);
    cut.Raise();
    // A close cut short returns false and sends no DISCONN. It records no missing card, but it
    // leaves the DISCONN owed.
    EXPECT_FALSE(d.Close());
    ping_.SetDelaySeconds(0);
    EXPECT_FALSE(d.FPortIsOpened.load());
    EXPECT_EQ(card_.Count("DISCONN"), 0u);
    EXPECT_TRUE(MissingDisconnectsSnapshot().empty()) << "a close cut short is no unreachable card";
    // With the interrupter removed and lowered, the next close pings normally. It sends the owed
    // DISCONN exactly once, and the library then closes the data link itself.
    d.SetInterrupter(nullptr);
    cut.Lower();
    d.Close();
    EXPECT_EQ(card_.Count("DISCONN"), 1u);
    EXPECT_TRUE(card_.LinkClosedByLibrary(2000));
}

TEST_F(Device, CloseWithoutTheCardRecordsAPendingDisconnect) {
    TQV_NetworkDevice& d = Opened();
    // The ping now fails, so the close cannot reach the card. It returns false but still closes
    // the port.
    ping_.Answer(card_.Host(), false);
    card_.ClearRequests();
    EXPECT_FALSE(d.Close());
    EXPECT_FALSE(d.FPortIsOpened.load());
    const auto missing = MissingDisconnectsSnapshot();
    ASSERT_EQ(missing.size(), 1u);
    // The user ID is never set in this test, and the pending record carries 255, with the server
    // port as four hex digits.
    EXPECT_EQ(missing[0].text, "UserID=255Port=" + IntToHex(d.ServerPort(), 4));
    EXPECT_EQ(missing[0].host, card_.Host());
    EXPECT_EQ(card_.Count("DISCONN"), 0u);
    EXPECT_NE(d.ToString().find(", active=True"), std::string::npos) << "the server keeps running for the next open";
    EXPECT_TRUE(card_.LinkClosedByLibrary());
    EXPECT_FALSE(Logged("ServerDisconnect: unexpected")) << "the library closed the data link itself";
    // The next open reuses the running server and its port.
    const uint16_t port = d.ServerPort();
    ping_.Answer(card_.Host());
    std::string error;
    EXPECT_TRUE(d.OpenPort(error)) << error;
    EXPECT_EQ(d.ServerPort(), port);
}

// Only an accepted "\x81" starts ignoring data until the stream is interrupted. A refused "\x81"
// restores the previous flag and logs it, while "\xBC" and "\x85\x11" never set it.
TEST_F(Device, StreamRestartFlagAndItsRestoration) {
    TQV_NetworkDevice& d = Opened();
    const struct {
        std::string cmd;
        fakecard::Reply reply;
        bool restarts, ok;
    } cases[] = {
        {"\x81", Line("ok"), true, true},
        {"\x81", Line("no"), true, false},
        {"\xBC", Line("ok"), false, true},
        {std::string("\x85\x11", 2), Line("ok"), false, true},
    };
    for (const auto& c : cases) {
        // The ring is emptied, the cleared mark is consumed and "old" is written.
        // TakeBufferCleared then reports only what this case's write did.
        d.ReceiveBuffer()->Clear();
        d.TakeBufferCleared();
        d.ReceiveBuffer()->WriteAnsiStringAll("old");
        card_.Queue("CMD", c.reply);
        EXPECT_EQ(d.DeviceWrite(c.cmd), c.ok) << StrToHex(c.cmd);
        EXPECT_EQ(d.IgnoreDataUntilStreamInterrupted(), c.restarts && c.ok) << StrToHex(c.cmd);
        // A restart that went out empties the ring and marks it cleared for the report reader.
        EXPECT_EQ(d.TakeBufferCleared(), c.restarts && c.ok) << StrToHex(c.cmd);
        if (c.restarts && !c.ok) {
            EXPECT_TRUE(Logged("restore IgnoreDataUntilStreamInterrupted 0"));
        }
        // The card's cleared buffer ends the restart.
        d.ProcessReceivedData(cdc_blocks::Block("", cdc_blocks::BlockSpec{1, cdc_blocks::kBufferCleared}));
        EXPECT_FALSE(d.IgnoreDataUntilStreamInterrupted());
    }
}

// The login is 0x85 0x12 followed by eight secret bytes. Both error texts and every log line show
// it only as "8512<hidden>".
TEST_F(Device, RefusedLoginSaysSoAndNeverShowsItsBytes) {
    TQV_NetworkDevice& d = Opened();
    card_.Queue("CMD", Line("denied"));
    const std::string login("\x85\x12\xA1\xB2\xC3\xD4\xE5\xF6\x17\x28", 10);
    EXPECT_FALSE(d.DeviceWrite(login));
    EXPECT_EQ(d.GetLastErrorCode(), QV_Err_RequestDenied);
    EXPECT_EQ(d.GetLastErrorText(), "Login failed: invalid password");
    // The card closes the connection at once, which gives the TCP error text. The third write,
    // with no reply queued, succeeds.
    card_.Queue("CMD", fakecard::CloseAtOnce());
    EXPECT_FALSE(d.DeviceWrite(login));
    EXPECT_EQ(d.GetLastErrorText(), "Command (8512<hidden>) failed: TCP connection closed");
    EXPECT_TRUE(d.DeviceWrite(login));
    const std::string log = Log();
    EXPECT_NE(log.find("8512<hidden>"), std::string::npos);
    // No log line may hold the secret bytes in hex, while the card still receives them unchanged.
    EXPECT_EQ(log.find("A1B2"), std::string::npos) << "no log line holds the password bytes";
    EXPECT_EQ(log.find("C3D4"), std::string::npos);
    EXPECT_NE(log.find("{8512<hidden>}"), std::string::npos);
    EXPECT_EQ(card_.Requests().back().command(), login) << "the bytes sent are unchanged";
}

TEST_F(Device, ToolContextReadsReturnAtOnceWithoutChecks) {
    TQV_NetworkDevice& d = NetCardTest::Device();
    d.SetContextTool(true);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error));
    // In the tool context each read returns empty or false at once and logs one line naming the
    // read.
    EXPECT_EQ(d.DeviceRead(4), "");
    std::string out;
    EXPECT_FALSE(d.PeekInto(out, 4));
    uint8_t b;
    EXPECT_FALSE(d.PeekChar(b));
    EXPECT_EQ(d.PeekData(2), "");
    for (const char* what : {"DeviceRead", "PeekAnsi", "PeekChar", "PeekData"})
        EXPECT_TRUE(Logged(std::string("NetworkDevice.") + what + ": ToolsModus nichts gelesen")) << what;
    // Passes only when RecoverFromTCPError returns true.
    EXPECT_FALSE(d.RecoverFromTCPError() == false);
    EXPECT_EQ(d.GetSerialNumberValue(), -1) << "an unknown peer starts no flash read";
}

TEST_F(Device, OnlyTheCardStreamsAndALaterLinkTakesOver) {
    TQV_NetworkDevice& d = Opened();
    const std::string frameA = cdc_blocks::SecondsReport(1);
    const std::string frameB = cdc_blocks::SecondsReport(2);
    // A stranger's connection is closed unread.
    const int stranger = card_.ConnectFrom("127.0.0.1", card_.ServerAddress(), d.ServerPort());
    ASSERT_GE(stranger, 0);
    ::send(stranger, "\xBF\xBF\xBF\xBFjunk", 8, MSG_NOSIGNAL);
    EXPECT_TRUE(fakecard::detail::PeerClosesWithin(stranger, 5000));
    EXPECT_TRUE(WaitUntil([&] { return Logged("is not the device " + card_.Host() + " -> close"); }));
    // The card's own link still streams.
    ASSERT_TRUE(card_.Send(cdc_blocks::Block(frameA, 0x100, 64)));
    // Only the payload reaches the ring, so its count equals the report's size without the block
    // header.
    EXPECT_TRUE(WaitUntil([&] { return d.ReceiveBuffer()->GetCount() == frameA.size(); }));
    // A second link from the card takes over; the first is closed and never read again.
    const int second = card_.ConnectFrom(card_.Host(), card_.ServerAddress(), d.ServerPort());
    ASSERT_GE(second, 0);
    EXPECT_TRUE(card_.LinkClosedByLibrary());
    const std::string block = cdc_blocks::Block(frameB, 0x200, 64);
    ASSERT_EQ(::send(second, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
    EXPECT_TRUE(WaitUntil([&] { return d.ReceiveBuffer()->GetCount() == frameA.size() + frameB.size(); }));
    EXPECT_EQ(d.DeviceRead(static_cast<uint8_t>(frameA.size() + frameB.size())), frameA + frameB);
    // Closing the replaced link is no loss: the port stays open and no error is set.
    EXPECT_TRUE(d.FPortIsOpened.load()) << "the end of the replaced link is no loss";
    EXPECT_EQ(d.GetLastErrorCode(), QV_No_Err);
}

TEST_F(Device, ADroppedLinkClosesThePortOnce) {
    TQV_NetworkDevice& d = Opened();
    // The user ID is stored so the pending record can be checked for "UserID=2".
    d.FCFUserID.store(2);
    card_.ClearRequests();
    // When the card drops the link, the port closes with QV_Err_Disconnected. A pending disconnect
    // is recorded, one DISCONN goes out and the server stops.
    card_.DropLink();
    EXPECT_TRUE(WaitUntil([&] { return !d.FPortIsOpened.load() && d.GetLastErrorCode() == QV_Err_Disconnected; }));
    EXPECT_TRUE(WaitUntil([&] { return MissingDisconnectsSnapshot().size() == 1; }));
    EXPECT_EQ(MissingDisconnectsSnapshot()[0].text, "UserID=2Port=" + IntToHex(d.ServerPort(), 4));
    EXPECT_EQ(card_.Count("DISCONN"), 1u);
    EXPECT_TRUE(WaitUntil([&] { return d.ToString().find("Server=") == std::string::npos; }));
    EXPECT_TRUE(Logged("ERROR: TQV_NetworkDevice.ServerDisconnect -> QV_Err_Disconnected"));
    // A second close after the drop returns true and sends no further DISCONN.
    EXPECT_TRUE(d.Close()) << "closing a port the card closed does nothing";
    EXPECT_EQ(card_.Count("DISCONN"), 1u);
}

// A DISCONN that went out while no data link stood (here the release of a stale subscription of
// ours before the CONNECT is repeated) expects no closing: a later drop of the link that comes
// afterwards is still a loss.
TEST_F(Device, ADropAfterAnOpenThatReleasedAStaleSubscriptionIsALoss) {
    // A stale pending record for user 1 is seeded, and the card answers the first CONNECT with a
    // 16-byte table. The open then sends one DISCONN and repeats the CONNECT, giving the counts
    // checked below.
    AddMissingDisconnect("UserID=1Port=C350", card_.Host());
    const std::string table = Bytes({127, 0, 0, 1}) + Bytes({0, 0, 0, 0}) + Bytes({0, 0, 0, 0}) + Bytes({0, 0, 0, 0});
    card_.Queue("CONNECT", fakecard::AbWithTable(table));
    TQV_NetworkDevice& d = NetCardTest::Device();
    d.SetUserID(1);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    ASSERT_TRUE(card_.WaitLink());
    EXPECT_EQ(card_.Count("DISCONN"), 1u);
    EXPECT_EQ(card_.Count("CONNECT"), 2u);
    card_.ClearRequests();
    // That DISCONN went out while no data link stood, so the later drop is still unexpected. It is
    // logged as a loss, and it sends exactly one DISCONN.
    card_.DropLink();
    EXPECT_TRUE(WaitUntil([&] { return !d.FPortIsOpened.load() && d.GetLastErrorCode() == QV_Err_Disconnected; }));
    EXPECT_TRUE(WaitUntil([&] { return card_.Count("DISCONN") == 1; }));
    EXPECT_TRUE(Logged("ERROR: TQV_NetworkDevice.ServerDisconnect: unexpected -> StopData"));
}

}  // namespace
