// The management requests of a network card against the fake card: the bytes of every request,
// each request kind against each kind of reply (result, text, flags), the 100 ms window of
// CONNECT, the command length limit, the FRAM delay, the ping after a lost reply, and the keys of
// the pending disconnects.
#include <gtest/gtest.h>

#include "core/QV_Utils.h"
#include "network_card_support.h"

namespace {

using fakecard::Line;
using fakecard::Reply;
using fakecard::Say;
using nettest::Bytes;
using nettest::NetCardTest;

// Takes the reply by value and returns it with connectBack cleared, so the Reply passed in is left
// as it was. In the CONNECT table every row that ends owed, except "closed", is built through it,
// while the sv, ta, fe, other and ab rows keep connectBack as Line returns it.
Reply NoBack(Reply r) {
    r.connectBack = false;
    return r;
}

// Adds no members of its own: Device(), card_, ping_, Name(), Log() and Logged() all come from
// NetCardTest. Each TEST_F below therefore gets a fresh fixture.
class Requests : public NetCardTest {};

TEST_F(Requests, BytesOfEveryRequest) {
    TQV_NetworkDevice& d = Device();
    d.SetServerIP("10.1.2.3");
    // 0xC350 is sent high byte first, as C3 50, which is why `where` below spells the port as
    // Bytes({0xC3, 0x50}).
    d.SetServerPort(0xC350);
    // Seven bytes in all: the four address bytes, a ':' and the two port bytes.
    const std::string where = Bytes({10, 1, 2, 3}) + ":" + Bytes({0xC3, 0x50});
    const struct {
        uint8_t userID, cfUser, reconnectUser;
        const char* name;
        std::string bytes;
    } cases[] = {
        {4, 255, 255, "CONNECT", "CONNECT3" + where + "\r\n"},
        {255, 255, 255, "CONNECT", "CONNECT " + where + "\r\n"},
        {1, 2, 255, "DISCONN", "DISCONN1" + where + "\r\n"},
        {1, 255, 255, "TRYBABY", "TRYBABY " + where + "\r\n"},
    };
    // The eighth byte is where the rows differ. CONNECT with user 4 expects '3' and with user 255
    // a space. DISCONN with FCFUserID 2 expects '1'. TRYBABY expects a space even though user 1 is
    // set.
    for (const auto& c : cases) {
        d.SetUserID(c.userID);
        d.FCFUserID.store(c.cfUser);
        std::string bytes, logText;
        d.BuildManagementRequest(c.name, bytes, logText);
        EXPECT_EQ(bytes, c.bytes) << c.name;
        // 7 name bytes, the eighth byte, 4 address bytes, ':', 2 port bytes and CR LF make 17
        // bytes whatever the kind.
        EXPECT_EQ(bytes.size(), 17u);
        // The log text keeps the first 8 bytes as they are and hex-encodes the rest. Here 0A010203
        // is the address, 3A the ':' and C350 the port; CR LF does not appear.
        EXPECT_EQ(logText, c.bytes.substr(0, 8) + "0A0102033AC350") << c.name;
    }

    std::string bytes, logText;
    d.BuildCommandRequest(std::string("\x01\x02", 2), bytes, logText);
    // After the 16-byte header comes a single length byte and then the command itself, so the two
    // bytes 01 02 go out as 02 01 02.
    EXPECT_EQ(bytes, "CMD.... " + where + " " + Bytes({2, 1, 2}));
    EXPECT_EQ(logText, "CMD.... 0A0102033AC350 020102");
    const std::string longest(255, '\x07');
    d.BuildCommandRequest(longest, bytes, logText);
    // 8 + 7 + 1 space + 1 length byte + 255 command bytes = 272. 255 is the largest length the
    // single length byte holds.
    EXPECT_EQ(bytes.size(), 272u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[16]), 0xFF);
    // The login's password bytes never reach a log text.
    d.BuildCommandRequest(std::string("\x85\x12\x11\x22\x33\x44", 6), bytes, logText);
    // Only the length (06) and the first two command bytes (85 12) are shown; the four bytes after
    // them are replaced by the marker.
    EXPECT_EQ(logText, "CMD.... 0A0102033AC350 068512<hidden>");
    EXPECT_EQ(bytes.substr(17), std::string("\x85\x12\x11\x22\x33\x44", 6)) << "the bytes sent are unchanged";

    d.BuildBlockRequest(0x01020304, 300, false, bytes, logText);
    // The block number and the count are sent little-endian. 0x01020304 becomes 04 03 02 01, and
    // 300 = 0x012C becomes 2C 01 00 00. The log shows both in decimal.
    EXPECT_EQ(bytes, "BLK.... " + where + " " + Bytes({4, 3, 2, 1}) + Bytes({0x2C, 1, 0, 0}));
    EXPECT_EQ(logText, "BLK.... 0A0102033AC350 16909060 300");
    // The true flag turns the kind into "BLO" instead of "BLK".
    d.BuildBlockRequest(1, 2, true, bytes, logText);
    EXPECT_EQ(bytes.substr(0, 8), "BLO.... ");
}

TEST_F(Requests, ConnectRepliesGiveTheirResultsTextsAndFlags) {
    // "o" and then "k\r\n" 20 ms later: an ok split across two segments still counts, because the
    // line is only judged once CR LF arrives.
    Reply segments = NoBack(Say("o"));
    segments.segments.push_back("k\r\n");
    segments.gapMs = 20;
    const std::string host = card_.Host();
    const struct {
        const char* name;
        Reply reply;
        bool ok;
        TQV_Result code;
        std::string text;
        bool disconnectNeeded;
        bool owed;  // the card may hold the subscription: until an open succeeds, its DISCONN is owed
    } cases[] = {
        {"ok", NoBack(Line("ok")), true, QV_No_Err, "", false, true},
        {"ok in two segments", segments, true, QV_No_Err, "", false, true},
        {"ok without CR LF", NoBack(Say("ok")), false, QV_Err_RequestTimeout, "CONNECT-Request timed out", false, true},
        {"ok after the 100 ms window", NoBack(Line("ok", 400)), false, QV_Err_RequestTimeout, "CONNECT-Request timed out", false, true},
        {"sv", Line("sv"), false, QV_No_Err, "", true, false},
        {"ta", Line("ta"), false, QV_Err_RepeatRequest, "Please repeat CONNECT-Request(ta)", false, false},
        {"fe", Line("fe17"), false, QV_Err_RepeatRequest, "Please repeat CONNECT-Request(fe17)", false, false},
        {"other", Line("no"), false, QV_Err_RequestDenied, "CONNECT-Request to " + Name() + " failed: no", false, false},
        {"ab in 4 bytes", Line("ab"), false, QV_TooManyUser, "CONNECT-Request to " + Name() + " failed: Too many users", false, false},
        {"closed", fakecard::CloseAtOnce(), false, QV_Err_RequestFailed, "CONNECT-Request failed: TCP-connection closed", false, true},
    };
    // Devices replaced while a DISCONN was still due or owed (the test calls StartData alone,
    // outside an open that would send a due one at once): each sent it as it went.
    size_t owedBefore = 0;
    // Each pass calls Device() again, so each row gets a new device; the one it replaces sends any
    // DISCONN it still owes.
    for (const auto& c : cases) {
        TQV_NetworkDevice& d = Device();
        card_.Queue("CONNECT", c.reply);
        EXPECT_EQ(d.StartData(), c.ok) << c.name;
        EXPECT_EQ(d.GetLastErrorCode(), c.code) << c.name;
        EXPECT_EQ(d.GetLastErrorText(), c.text) << c.name;
        EXPECT_EQ(d.DeviceDisconnectNeccessary(), c.disconnectNeeded) << c.name;
        EXPECT_EQ(d.PeerClose() == TQV_PeerClose::Owed, c.owed) << c.name;
        // Only a CONNECT answered ok leaves a nonzero receive tick. Every failure row expects it
        // to stay 0.
        EXPECT_EQ(d.LastReceiveTick() != 0, c.ok) << c.name << ": a CONNECT answered ok starts the silence clock";
        EXPECT_EQ(d.ServerIP(), "127.0.0.1") << c.name << ": the address the card reaches the library by";
        // The last row is skipped because its device is never replaced inside the loop. Counted
        // here: the four ok/timeout rows (owed) and sv (disconnect needed), so owedBefore ends at
        // 5.
        if (&c != &cases[std::size(cases) - 1] && (c.owed || c.disconnectNeeded)) ++owedBefore;
    }
    const auto requests = card_.Requests();
    ASSERT_EQ(card_.Count("CONNECT"), std::size(cases));
    EXPECT_EQ(card_.Count("DISCONN"), owedBefore);
    // 10 CONNECT requests plus 5 DISCONN requests give 15 in all.
    ASSERT_EQ(requests.size(), std::size(cases) + owedBefore);
    EXPECT_EQ(requests[0].bytes.substr(0, 12), "CONNECT " + Bytes({127, 0, 0, 1}));
    // These lines may come from any of the rows; the check only asks that each appears somewhere
    // in the log.
    EXPECT_TRUE(Logged("ERROR: TQV_NetworkDevice.StartData failed: already connected"));
    EXPECT_TRUE(Logged("ERROR: TQV_NetworkDevice.StartData CONNECT-Request timed out"));
    EXPECT_TRUE(Logged("TQV_NetworkDevice.StartData Antwort=ok"));
}

TEST_F(Requests, ConnectThatCannotConnectNamesTheSocketError) {
    fakecard::FakeCard nobody;  // an address where nothing listens on port 1024 once it stops
    const std::string host = nobody.Host();
    // Stopping the fake card leaves its address with no listener, so the connect is refused.
    nobody.Stop();
    auto d = std::make_unique<TQV_NetworkDevice>(log_, 1, nullptr, true, host, "");
    EXPECT_FALSE(d->StartData());
    EXPECT_EQ(d->GetLastErrorCode(), QV_Err_ConnectFailed);
    // 111 is Linux's ECONNREFUSED; the text carries both the number and the system's message.
    EXPECT_EQ(d->GetLastErrorText(), "NetworkDevice.SocketError(111): Connection refused");
    EXPECT_TRUE(Logged("ERROR: NetworkDevice.SocketError=111 -> NetworkDevice.SocketError(111): Connection refused"));
    EXPECT_TRUE(Logged("ERROR: TQV_NetworkDevice.StartData.Connect failed: "));
    // 101 (ENETUNREACH) and 113 (EHOSTUNREACH) map to fixed texts; the second argument does not
    // appear in the result.
    EXPECT_EQ(d->SocketError(101, "x"), "No connection to network");
    EXPECT_EQ(d->SocketError(113, "x"), "No connection to network device");
}

TEST_F(Requests, AbWithTheUserTableTakesOnlyTheMatchingPendingDisconnect) {
    const std::string host = card_.Host();
    // Slot 1 holds this library's own address: an earlier subscription of ours.
    const std::string table = Bytes({127, 0, 0, 1}) + Bytes({0, 0, 0, 2}) + Bytes({0, 0, 0, 0}) + Bytes({10, 0, 0, 9});
    const struct {
        const char* name;
        std::vector<TMissingDisconnect> before;
        bool table;
        std::vector<std::string> after;  // texts left
        // Empty when no DISCONN is to be sent for any entry.
        std::string taken;               // the entry the next DISCONN serves
    } cases[] = {
        {"matching entry with the table",
         {{"UserID=10Port=1111", host}, {"UserID=1Port=C350", host}, {"UserID=1Port=2222", "127.9.9.9"}},
         true,
         {"UserID=10Port=1111", "UserID=1Port=2222"},
         "UserID=1Port=C350"},
        {"matching entry without the table", {{"UserID=1Port=C350", host}, {"UserID=255Port=C350", host}}, false,
         {"UserID=255Port=C350"}, ""},
        {"no entry for user 1", {{"UserID=12Port=C350", host}, {"UserID=2Port=C350", host}}, true,
         {"UserID=12Port=C350", "UserID=2Port=C350"}, ""},
    };
    for (const auto& c : cases) {
        // The pending-disconnect list outlives the device, so each row starts from an empty list.
        ClearMissingDisconnects();
        for (const auto& e : c.before) AddMissingDisconnect(e.text, e.host);
        TQV_NetworkDevice& d = Device();
        d.SetUserID(1);
        card_.Queue("CONNECT", c.table ? fakecard::AbWithTable(table) : Line("ab"));
        EXPECT_FALSE(d.StartData()) << c.name;
        EXPECT_EQ(d.GetLastErrorCode(), QV_TooManyUser) << c.name;
        std::string text = "CONNECT-Request to " + Name() + " failed: UserID 1 already in use";
        if (c.table) text += ". Connected: 127.0.0.1     USB     ---     10.0.0.9     ";
        EXPECT_EQ(d.GetLastErrorText(), text) << c.name;
        std::vector<std::string> left;
        for (const auto& e : MissingDisconnectsSnapshot()) left.push_back(e.text);
        EXPECT_EQ(left, c.after) << c.name;
        EXPECT_EQ(d.MissingDisconnect(), c.taken) << c.name;
        // A DISCONN is needed exactly when an entry was taken.
        EXPECT_EQ(d.DeviceDisconnectNeccessary(), !c.taken.empty()) << c.name;
        if (c.taken.empty()) continue;
        // The DISCONN goes to the port of the entry, with the user the card assigned (none yet).
        card_.ClearRequests();
        EXPECT_TRUE(d.StopData()) << c.name;
        const auto requests = card_.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].kind, "DISCONN");
        // A space in the user byte: the card has assigned no user to this device yet.
        EXPECT_EQ(requests[0].bytes[7], ' ');
        // The port comes from the entry's text, C350, not from anything the device set itself.
        EXPECT_EQ(requests[0].port(), 0xC350);
        // Once sent, the taken entry and the need are both cleared.
        EXPECT_EQ(d.MissingDisconnect(), "");
        EXPECT_FALSE(d.DeviceDisconnectNeccessary());
    }
}

TEST_F(Requests, DisconnectRepliesGiveTheirResultsTextsAndFlags) {
    Reply silent = fakecard::Silent();
    const struct {
        const char* name;
        Reply reply;
        bool ok;
        TQV_Result code;
        std::string text;  // after "Request " + log text for the denied and empty rows
        bool expected, stillNeeded;
    } cases[] = {
        {"ok", Line("ok"), true, QV_No_Err, "", true, false},
        {"fe", Line("fe3"), false, QV_Err_RepeatRequest, "repeat DISCONN-Request(fe3)", true, true},
        {"other", Line("no"), false, QV_Err_RequestDenied, " failed: no", false, false},
        {"no reply", silent, false, QV_Err_RequestTimeout, " timed out", false, false},
        {"closed", fakecard::CloseAtOnce(), false, QV_Err_RequestFailed, "DISCONN-Request failed: TCP connection closed",
         false, false},
    };
    for (const auto& c : cases) {
        TQV_NetworkDevice& d = Device(300);
        // "sv" makes a DISCONN due, so StopData has something to send in every row.
        card_.Queue("CONNECT", Line("sv"));  // the card still knows a subscription: a DISCONN is due
        d.StartData();
        ASSERT_TRUE(d.DeviceDisconnectNeccessary());
        card_.Queue("DISCONN", c.reply);
        EXPECT_EQ(d.StopData(), c.ok) << c.name;
        EXPECT_EQ(d.GetLastErrorCode(), c.code) << c.name;
        // Port 0 here, giving "DISCONN 7F0000013A0000".
        const std::string logText = "DISCONN " + StrToHex(Bytes({127, 0, 0, 1}) + ":" + std::string(2, '\0'));
        const bool requestText = c.code == QV_Err_RequestDenied || c.code == QV_Err_RequestTimeout;
        // Only denied and timed-out rows prefix the text with "Request " and the log text, e.g.
        // "Request DISCONN 7F0000013A0000 failed: no". The fe and closed rows use their text
        // alone.
        EXPECT_EQ(d.GetLastErrorText(), requestText ? "Request " + logText + c.text : c.text) << c.name;
        EXPECT_EQ(d.ExpectedDisconnect(), c.expected) << c.name;
        // Only fe leaves the DISCONN still needed; ok and fe set ExpectedDisconnect.
        EXPECT_EQ(d.DeviceDisconnectNeccessary(), c.stillNeeded) << c.name;
    }
    // Nothing due: no request at all.
    card_.ClearRequests();
    TQV_NetworkDevice& d = Device();
    // With nothing due, StopData succeeds and the card sees no DISCONN.
    EXPECT_TRUE(d.StopData());
    EXPECT_EQ(card_.Count("DISCONN"), 0u);
}

TEST_F(Requests, TryRepliesWriteOnlyTheTryFields) {
    Reply silent = fakecard::Silent();
    const struct {
        const char* name;
        Reply reply;
        bool ok;
        TQV_Result error;
        std::string text;
    } cases[] = {
        {"ok", Line("ok"), true, QV_No_Err, ""},
        {"fe", Line("fe"), false, QV_Err_RepeatRequest, "repeat TRYBABY-Request(fe)"},
        {"other", Line("unknown"), false, QV_Err_RequestDenied, " failed: unknown"},
        {"no reply", silent, false, QV_Err_RequestTimeout, " timed out"},
        {"closed", fakecard::CloseAtOnce(), false, QV_Err_RequestFailed, "Test Data Connected failed: TCP connection closed"},
    };
    for (const auto& c : cases) {
        TQV_NetworkDevice& d = Device(300);
        // Planted so the checks below can show that a TRY writes only the try fields and leaves
        // the device's last error as it was.
        d.SetLastError(QV_Err_DataTransferInterrupted, "kept");
        card_.Queue("TRYBABY", c.reply);
        EXPECT_EQ(d.TestDataConnected(), c.ok) << c.name;
        EXPECT_EQ(d.TryState(), tryFinished) << c.name;
        EXPECT_EQ(d.TryResult(), c.ok) << c.name;
        EXPECT_EQ(d.TryError(), c.error) << c.name;
        const bool requestText = c.error == QV_Err_RequestDenied || c.error == QV_Err_RequestTimeout;
        // Before the first CONNECT the TRY takes the address from its own connection.
        const std::string logText = "TRYBABY " + StrToHex(Bytes({127, 0, 0, 1}) + ":" + std::string(2, '\0'));
        EXPECT_EQ(d.TryErrorText(), requestText ? "Request " + logText + c.text : c.text) << c.name;
        EXPECT_EQ(d.GetLastErrorCode(), QV_Err_DataTransferInterrupted) << c.name;
        EXPECT_EQ(d.GetLastErrorText(), "kept") << c.name;
    }
    // A card that does not answer the ping gets no request.
    card_.ClearRequests();
    // With the ping failing, the TRY ends before any request is sent and reports
    // QV_Err_PingFailed.
    ping_.Answer(card_.Host(), false);
    TQV_NetworkDevice& d = Device();
    EXPECT_FALSE(d.TestDataConnected());
    EXPECT_EQ(d.TryState(), tryFinished);
    EXPECT_EQ(d.TryError(), QV_Err_PingFailed);
    EXPECT_EQ(d.TryErrorText(), "No connection to " + Name());
    EXPECT_EQ(card_.Count("TRYBABY"), 0u);
}

TEST_F(Requests, ReplyLinesComeBeforeThoseOfTheDisconnect) {
    // first: a line of the reply's evaluation; then: a line of the disconnect that follows it
    // (empty: none to check); absent: a line that must not appear for this request.
    const struct {
        const char* name;
        const char* kind;
        Reply reply;
        std::string first, then, absent;
    } cases[] = {
        {"TRYBABY fe", "TRYBABY", Line("fe"), ".TestDataConnected repeat TRYBABY-Request(fe)",
         ".TestDataConnected disconnect, local port=", ""},
        {"TRYBABY closed", "TRYBABY", fakecard::CloseAtOnce(), "Test Data Connected failed: TCP connection closed",
         ".TestDataConnected disconnect, local port=", ".TestDataConnected DisconnectSocket"},
        {"CMD closed", "CMD", fakecard::CloseAtOnce(), ".SendServerCmd failed: Command (01) failed: TCP connection closed",
         "", ".SendServerCmd DisconnectSocket"},
        {"CONNECT closed", "CONNECT", fakecard::CloseAtOnce(), ".StartData failed: CONNECT-Request failed: TCP-connection closed",
         "", ".StartData DisconnectSocket"},
    };
    for (const auto& c : cases) {
        TQV_NetworkDevice& d = Device(300);
        // Only the log written from here on is searched, so earlier rows cannot satisfy this row's
        // checks.
        const size_t from = Log().size();
        card_.Queue(c.kind, c.reply);
        const std::string kind = c.kind;
        if (kind == "TRYBABY")
            d.TestDataConnected();
        else if (kind == "CMD")
            d.SendServerCmd("\x01");
        else
            d.StartData();
        const std::string log = Log().substr(from);
        const size_t first = log.find(c.first);
        ASSERT_NE(first, std::string::npos) << c.name;
        if (!c.then.empty()) {
            // The search starts at the reply's line, so the disconnect line must come after it.
            EXPECT_NE(log.find(c.then, first), std::string::npos) << c.name << ": after the reply's lines";
        }
        if (!c.absent.empty()) {
            // Searched across the whole of this row's log.
            EXPECT_EQ(log.find(c.absent), std::string::npos) << c.name;
        }
    }
}

TEST_F(Requests, CommandRepliesGiveTheirResultsTextsAndFlags) {
    const std::string cmd("\x01\x02", 2);
    const std::string logText40 = ("CMD.... " + StrToHex(Bytes({0, 0, 0, 0, ':', 0, 0})) + " 020102").substr(0, 40);
    const struct {
        const char* name;
        Reply reply;
        bool ok;
        TQV_Result code;
        std::string text;
        bool pingNeeded;
    } cases[] = {
        {"ok", Line("ok"), true, QV_No_Err, "", false},
        {"bu", Line("bu"), false, QV_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD", false},
        {"fe", Line("fe1"), false, QV_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD", false},
        {"other", Line("nope"), false, QV_Err_RequestDenied, "Request " + logText40 + " failed: nope", false},
        {"no reply", fakecard::Silent(), false, QV_Err_RequestTimeout, "Request " + logText40 + " timed out -> PingNeeded",
         true},
        {"closed", fakecard::CloseAtOnce(), false, QV_Err_RequestFailed, "Command (0102) failed: TCP connection closed",
         false},
        {"endless line", [] {
             // An "x" that never ends its line makes the read give up with "Line too long".
             Reply r = Say("x");
             r.endless = true;
             return r;
         }(),
         false, QV_Err_RequestFailed, "Command (0102) failed: Line too long", false},
    };
    for (const auto& c : cases) {
        TQV_NetworkDevice& d = Device(300);
        card_.Queue("CMD", c.reply);
        EXPECT_EQ(d.SendServerCmd(cmd), c.ok) << c.name;
        EXPECT_EQ(d.GetLastErrorCode(), c.code) << c.name;
        EXPECT_EQ(d.GetLastErrorText(), c.text) << c.name;
        // Only a command left without any reply marks a ping as needed.
        EXPECT_EQ(d.PingNeeded(), c.pingNeeded) << c.name;
    }
    const auto requests = card_.Requests();
    ASSERT_FALSE(requests.empty());
    // The first CMD carries the zero address and port, as 308 assumes.
    EXPECT_EQ(requests[0].bytes, "CMD.... " + Bytes({0, 0, 0, 0, ':', 0, 0}) + " " + Bytes({2, 1, 2}));
}

TEST_F(Requests, CommandLengthPingAfterALostReplyAndTheFramDelay) {
    TQV_NetworkDevice& d = Device(300);
    EXPECT_TRUE(d.SendServerCmd(std::string(255, '\x07')));
    // Waits until the fake card has recorded the command before its bytes are read.
    ASSERT_TRUE(card_.WaitRequests("CMD", 1));
    EXPECT_EQ(card_.Requests()[0].bytes.size(), 272u);
    card_.ClearRequests();
    // 256 cannot fit the one length byte, so the command is refused with QV_Err_BadFormat before
    // anything is sent.
    EXPECT_FALSE(d.SendServerCmd(std::string(256, '\x07')));
    EXPECT_EQ(d.GetLastErrorCode(), QV_Err_BadFormat);
    EXPECT_EQ(d.GetLastErrorText(), "CMD too long (256)");
    EXPECT_EQ(card_.Count("CMD"), 0u);

    // A command without reply makes the next one ping first; a failed ping sends nothing.
    card_.Queue("CMD", fakecard::Silent());
    EXPECT_FALSE(d.SendServerCmd("\x01"));
    ASSERT_TRUE(d.PingNeeded());
    ping_.Answer(card_.Host(), false);
    card_.ClearRequests();
    // The ping comes first, and its failure stops the command before any bytes go out.
    EXPECT_FALSE(d.SendServerCmd("\x01"));
    EXPECT_EQ(d.GetLastErrorCode(), QV_Err_ConnectFailed);
    EXPECT_EQ(d.GetLastErrorText(), "No connection to network device " + card_.Host());
    EXPECT_EQ(card_.Count("CMD"), 0u);
    ping_.Answer(card_.Host());
    // With the ping answered again, the command goes out and clears the need to ping.
    EXPECT_TRUE(d.SendServerCmd("\x01"));
    EXPECT_FALSE(d.PingNeeded());

    // FRAM and flash commands hold the next command for 20 ms; others do not.
    const struct {
        std::string cmd;
        bool delays;
    } delays[] = {{std::string("\x85\x23\x00", 3), true}, {std::string("\x85\x43", 2), true}, {"\x02", true},
                  {"\x03", true}, {std::string("\x85\x40", 2), false}, {"\x01", false}};
    for (const auto& c : delays) {
        // Cleared before each command, so any hold seen afterwards comes from that command alone.
        d.SetDelayNextCmdTicks(0);
        EXPECT_TRUE(d.SendServerCmd(c.cmd));
        EXPECT_EQ(d.GetDelayNextCmdTicks() != 0, c.delays) << StrToHex(c.cmd);
    }
    // One the card refuses holds nothing, and leaves the hold of a command before it.
    d.SetDelayNextCmdTicks(0);
    card_.Queue("CMD", Line("bu"));
    // A command the card refuses ("bu") sets no hold.
    EXPECT_FALSE(d.SendServerCmd("\x02"));
    EXPECT_EQ(d.GetDelayNextCmdTicks(), 0u);
    d.SetDelayNextCmdTicks(20);
    card_.Queue("CMD", Line("bu"));
    // A refusal also leaves in place a hold set by an earlier command.
    EXPECT_FALSE(d.SendServerCmd("\x02"));
    EXPECT_NE(d.GetDelayNextCmdTicks(), 0u) << "still waiting for the answer to the command before";
    d.SetDelayNextCmdTicks(0);
}

}  // namespace
