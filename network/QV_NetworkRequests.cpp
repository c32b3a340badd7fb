// The management requests of a network card: every request is one short connection to the
// card's port 1024 (connect, one request, one reply, close). The requests are built byte by byte
// here, and each reply is turned into the device's result, text and flags by one evaluation per
// request kind, which never touches a socket.
#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_ReportText.h"
#include "core/QV_Utils.h"
#include "network/LinuxPing.h"
#include "network/QV_NetworkDevice.h"
#include "network/QV_TcpDataClient.h"
#include "platform/Sleep.h"

namespace {

constexpr TFixedName kName{"TQV_NetworkDevice"};

// ---- the process-wide list of pending disconnects ----

std::mutex& MissingLock() {
    static std::mutex m;  // trivially destructible: no teardown order issue at unloading
    return m;
}
std::vector<TMissingDisconnect>* gMissing = nullptr;  // made by the first device, freed at unloading

// The user digit of a request: '0'..'3' for card users 1..4, a blank for none.
char UserDigit(uint8_t user) { return user >= 1 && user <= 4 ? static_cast<char>('0' + user - 1) : ' '; }

std::string PortBytes(uint16_t port) { return WordToBEBytes(port); }

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// How an exchange that did not end with a reply shows in the tables: the empty reply (time-out),
// the closed row, or the exception row.
enum class TReplyRow { Reply, Closed, Exception };

TReplyRow RowOf(const platform::TcpRequestResult& r) {
    if (r.step == platform::TcpRequestStep::Reply &&
        (r.result.Ok() || r.result.Status() == platform::NetStatus::TimedOut))
        return TReplyRow::Reply;
    return r.result.Status() == platform::NetStatus::ClosedByPeer ? TReplyRow::Closed : TReplyRow::Exception;
}

// A repeat reply of CONNECT ("ta", "fe…"), of DISCONN and TRYBABY ("fe…"), of CMD ("bu", "fe…").
bool IsFe(const std::string& reply) { return StartsWith(reply, "fe"); }

// The text of a CONNECT reply: the bytes before the first CR LF; none without one.
std::string ConnectReplyText(const std::string& bytes) {
    const size_t crlf = bytes.find("\r\n");
    return crlf == std::string::npos ? std::string() : bytes.substr(0, crlf);
}

// After a reply was read and evaluated: the card has closed the connection from its side. A
// request that failed because the card closed (the closed row) says so in its own lines.
void LogPeerClosed(int32_t logID, const char* method, const platform::TcpRequestResult& r) {
    if (r.peerClosed && r.step != platform::TcpRequestStep::Connect && RowOf(r) == TReplyRow::Reply)
        LogLine(logID, kName + "." + method + " DisconnectSocket");
}

}  // namespace

// ---- pending disconnects ----

void AddMissingDisconnect(const std::string& text, const std::string& host) {
    std::lock_guard<std::mutex> g(MissingLock());
    if (!gMissing) gMissing = new std::vector<TMissingDisconnect>();
    gMissing->push_back({text, host});
}

std::vector<TMissingDisconnect> MissingDisconnectsSnapshot() {
    std::lock_guard<std::mutex> g(MissingLock());
    return gMissing ? *gMissing : std::vector<TMissingDisconnect>();
}

void ClearMissingDisconnects() {
    std::lock_guard<std::mutex> g(MissingLock());
    if (gMissing) gMissing->clear();
}

void FinalizeNetworkDeviceUnit() {
    std::lock_guard<std::mutex> g(MissingLock());
    delete gMissing;
    gMissing = nullptr;
}

void EnsureMissingDisconnects() {
    std::lock_guard<std::mutex> g(MissingLock());
    if (!gMissing) gMissing = new std::vector<TMissingDisconnect>();
}

// ---- building ----

std::string TQV_NetworkDevice::CmdHex(const std::string& cmd) const {
    return qv_report_text::IsLoginCommand(cmd) ? "8512" + std::string(qv_report_text::kHiddenLoginBytes)
                                              : StrToHex(cmd);
}

void TQV_NetworkDevice::SetServerIP(const std::string& ip) {
    const std::string bytes = IPStrToBytes(ip);
    {
        platform::MutexLock g(FAddressLock);
        FServerIP = ip;
        FServerIPBytes = bytes;
    }
    LogLine(FLogID, kName + ".ServerIP: " + ip + " = 0x" + StrToHex(bytes));
}

std::string TQV_NetworkDevice::ServerIP() const {
    platform::MutexLock g(FAddressLock);
    return FServerIP;
}

void TQV_NetworkDevice::BuildManagementRequest(const std::string& name, std::string& bytes, std::string& logText) {
    uint8_t user = FCFUserID.load();
    if (name == "CONNECT") {
        user = FReconnectUserID.load();
        if (user == 255) user = FUserID.load();
    }
    uint16_t port = FServerPort.load();
    if (name == "DISCONN") {
        platform::Lock g(FErrorLock);
        // The DISCONN of a pending disconnect goes to the port that entry names.
        if (!FMissingDisconnect.empty()) {
            uint32_t entryPort = 0;
            if (FMissingDisconnect.size() >= 4 &&
                qv_report_text::TryHex32(FMissingDisconnect.substr(FMissingDisconnect.size() - 4), entryPort))
                port = static_cast<uint16_t>(entryPort);
            FMissingDisconnect.clear();
        }
    }
    std::string address;
    {
        platform::MutexLock g(FAddressLock);
        address = FServerIPBytes;
    }
    // Before the first CONNECT the address is not known yet: the request keeps its size.
    if (address.size() != 4) address.assign(4, '\0');
    bytes = name.substr(0, 7);
    bytes.resize(7, ' ');
    bytes += UserDigit(user);
    bytes += address + ":" + PortBytes(port) + "\r\n";
    logText = bytes.substr(0, 8) + StrToHex(bytes.substr(8, 7));
}

void TQV_NetworkDevice::BuildCommandRequest(const std::string& cmd, std::string& bytes, std::string& logText) {
    std::string address;
    {
        platform::MutexLock g(FAddressLock);
        address = FServerIPBytes;
    }
    if (address.size() != 4) address.assign(4, '\0');
    const std::string target = address + ":" + PortBytes(FServerPort.load());
    const std::string length(1, static_cast<char>(cmd.size() & 0xFF));
    bytes = "CMD.... " + target + " " + length + cmd;
    logText = "CMD.... " + StrToHex(target) + " " + StrToHex(length) + CmdHex(cmd);
}

void TQV_NetworkDevice::BuildBlockRequest(int32_t length, int32_t target, bool encrypted, std::string& bytes,
                                          std::string& logText) {
    std::string address;
    {
        platform::MutexLock g(FAddressLock);
        address = FServerIPBytes;
    }
    if (address.size() != 4) address.assign(4, '\0');
    const std::string where = address + ":" + PortBytes(FServerPort.load());
    const char* prefix = encrypted ? "BLO.... " : "BLK.... ";
    auto le32 = [](int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
        return s;
    };
    bytes = prefix + where + " " + le32(length) + le32(target);
    logText = prefix + StrToHex(where) + " " + std::to_string(length) + " " + std::to_string(target);
}

std::string TQV_NetworkDevice::SocketError(int32_t code, const std::string& message) {
    std::string text;
    if (code == 101)
        text = "No connection to network";
    else if (code == 113)
        text = "No connection to network device";
    else
        text = "NetworkDevice.SocketError(" + std::to_string(code) + "): " + message;
    LogError(FLogID, "NetworkDevice.SocketError=" + std::to_string(code) + " -> " + text);
    return text;
}

// ---- the frame of every request ----

std::string TQV_NetworkDevice::ConnectFailText(const platform::NetResult& connect, const char* method) {
    const std::string text = connect.Status() == platform::NetStatus::SocketError
                                 ? SocketError(connect.Error(), connect.Text())
                                 : connect.Text();
    LogExceptionText(FLogID, kName + "." + method + ".Connect failed: " + text, NetFailureClass(connect), connect.Text());
    return text;
}

platform::TcpRequestResult TQV_NetworkDevice::Request(
    const char* method, bool burst, const platform::WakeFd* cancel,
    const std::function<std::string(const platform::TcpClient&)>& build) {
    platform::TcpRequestLimits o;
    o.connectTimeoutMs = FConnectTimeoutMs.load();
    o.replyTimeoutMs = burst ? kConnectReplyMs : FReplyTimeoutMs.load();
    o.mode = burst ? platform::ReplyMode::Burst : platform::ReplyMode::Line;
    o.maxReplyLength = kMaxReplyBytes;
    o.lineEnd = false;  // the requests carry their own line end, or none
    if (burst) {
        // A CONNECT reply is whole at its CR LF, except "ab", which may carry the card's user
        // table behind it (20 bytes in all).
        o.complete = [](const std::string& got) {
            if (got.size() >= 20) return true;
            const size_t crlf = got.find("\r\n");
            return crlf != std::string::npos && got.compare(0, crlf, "ab") != 0;
        };
    }
    if (!FHostValid) {
        platform::TcpRequestResult refused;
        refused.result = platform::NetResult::FromErrno(EINVAL);
        return refused;
    }
    platform::TcpRequestResult r = platform::TcpRequest(FHostAddress, FManagementPort, build, o, cancel);
    if (r.step != platform::TcpRequestStep::Connect && RowOf(r) == TReplyRow::Reply)
        LogLine(FLogID, kName + "." + method + " Antwort=" + (burst ? ConnectReplyText(r.reply) : r.reply));
    return r;
}

bool TQV_NetworkDevice::AcquireManagementConnection() {
    platform::Lock g(FErrorLock);
    if (FManagementBusy) return true;
    FManagementBusy = true;
    return false;
}

void TQV_NetworkDevice::ReleaseManagementConnection(bool temporary) {
    if (temporary) return;  // a temporary connection was never the management connection
    platform::Lock g(FErrorLock);
    FManagementBusy = false;
}

// ---- CONNECT ----

bool TQV_NetworkDevice::StartData() {
    LogLine(FLogID, kName + ".StartData: Peer=" + FHost + ":" + std::to_string(FManagementPort));
    // A DISCONN of a connection thread may use the management connection: then one of its own.
    const bool temporary = AcquireManagementConnection();
    std::string logText;
    const platform::TcpRequestResult r =
        Request("StartData", true, CancelFd(), [&](const platform::TcpClient& c) {
            // The card reaches the data server through the interface it was reached through.
            SetServerIP(c.LocalAddress());
            std::string bytes;
            BuildManagementRequest("CONNECT", bytes, logText);
            LogLine(FLogID, kName + ".StartData " + logText + " -> Warte auf Antwort");
            return bytes;
        });
    ReleaseManagementConnection(temporary);
    const bool ok = EvaluateConnectReply(r, logText);
    LogPeerClosed(FLogID, "StartData", r);
    return ok;
}

bool TQV_NetworkDevice::EvaluateConnectReply(const platform::TcpRequestResult& r, const std::string& logText) {
    (void)logText;
    FLastConnectReply.clear();
    if (r.step == platform::TcpRequestStep::Connect) {
        SetLastError(QV_Err_ConnectFailed, ConnectFailText(r.result, "StartData"));
        return false;
    }
    const TReplyRow row = RowOf(r);
    // Written: unless the card's answer refuses it, the card may have taken the subscription
    // (an "ok" read too late, an answer cut short or lost with the connection), and its DISCONN
    // is owed until the open has succeeded. A request cut short before it was written never
    // reached the card.
    bool mayHold;
    if (r.step == platform::TcpRequestStep::Reply) {
        const std::string replied = row == TReplyRow::Reply ? ConnectReplyText(r.reply) : std::string();
        mayHold = row != TReplyRow::Reply || replied == "ok" || replied.empty();
    } else {
        mayHold = r.result.Status() != platform::NetStatus::Cancelled;
    }
    if (mayHold) {
        platform::Lock g(FErrorLock);
        FPeerClose = TQV_PeerClose::Owed;
    }
    if (row == TReplyRow::Closed) {
        const std::string text = "CONNECT-Request failed: TCP-connection closed";
        SetLastError(QV_Err_RequestFailed, text);
        LogExceptionText(FLogID, kName + ".StartData failed: " + text, NetFailureClass(r.result), r.result.Text());
        return false;
    }
    if (row == TReplyRow::Exception) {
        const std::string text = ReplaceLineBreaks(r.result.Text(), ' ');
        SetLastError(QV_Err_RequestFailed, text);
        LogExceptionText(FLogID, kName + ".CONNECT-Request failed: " + text, NetFailureClass(r.result), text);
        return false;
    }
    const std::string reply = ConnectReplyText(r.reply);
    FLastConnectReply = reply;
    if (reply == "ok") {
        LogLine(FLogID, kName + ".StartData successful");
        SetLastReceiveNow();
        return true;
    }
    if (reply == "sv") {
        LogError(FLogID, kName + ".StartData failed: already connected");
        platform::Lock g(FErrorLock);
        FPeerClose = TQV_PeerClose::Due;
        return false;
    }
    if (reply == "ab") {
        const uint8_t digit = r.line.size() > 7 ? static_cast<uint8_t>(r.line[7]) : ' ';
        TakeConnectAbReply(r, digit >= '0' && digit <= '3' ? static_cast<uint8_t>(digit - '0' + 1) : 255);
    } else if (reply == "ta" || IsFe(reply)) {
        SetLastError(QV_Err_RepeatRequest, "Please repeat CONNECT-Request(" + reply + ")");
    } else if (!reply.empty()) {
        SetLastError(QV_Err_RequestDenied, "CONNECT-Request to " + FDeviceName + " failed: " + reply);
    } else {
        SetLastError(QV_Err_RequestTimeout, "CONNECT-Request timed out");
    }
    LogError(FLogID, kName + ".StartData " + GetLastErrorText());
    return false;
}

void TQV_NetworkDevice::TakeConnectAbReply(const platform::TcpRequestResult& r, uint8_t user) {
    // A pending disconnect of this library for the same card and user may hold the slot.
    std::string candidate;
    if (user != 255) {
        const std::string key = "UserID=" + std::to_string(user) + "Port=";
        std::lock_guard<std::mutex> g(MissingLock());
        if (gMissing && !gMissing->empty()) {
            std::vector<TMissingDisconnect> kept;
            for (size_t i = 0; i < gMissing->size(); ++i) {
                const TMissingDisconnect& entry = (*gMissing)[i];
                if (entry.host == FHost && StartsWith(entry.text, key.c_str())) {
                    candidate = entry.text;
                    LogLine(FLogID, kName + ".StartData found misssing disconnect " + entry.text);
                } else {
                    kept.push_back(entry);
                    LogLine(FLogID, kName + ".StartData missing " + std::to_string(i) + " passt nicht: " + entry.text);
                }
            }
            gMissing->swap(kept);
        }
    }
    const uint8_t asked = FUserID.load();
    const std::string reason = asked == 255 ? "Too many users" : "UserID " + std::to_string(asked) + " already in use";
    LogLine(FLogID, kName + ".StartData response ab -> " + reason);
    std::string text = "CONNECT-Request to " + FDeviceName + " failed: " + reason;
    if (r.reply.size() == 20) {
        const std::string table = r.reply.substr(4, 16);
        SetUserConnected(table);
        text += ". " + GetUserConnected();
        if (!candidate.empty()) {
            const std::string slot = IPBytesToStr(table.substr(4 * (user - 1), 4));
            if (slot == ServerIP()) {
                // The slot is held by this library's own earlier subscription: release it first.
                platform::Lock g(FErrorLock);
                FPeerClose = TQV_PeerClose::Due;
                FMissingDisconnect = candidate;
                LogLine(FLogID, kName + ".StartData Abmeldung zu " + "missingDisconnect=" + candidate + " wiederholen");
            }
        }
    }
    SetLastError(QV_TooManyUser, text);
}

// ---- DISCONN ----

bool TQV_NetworkDevice::StopData() { return StopDataOn(CancelFd()); }

bool TQV_NetworkDevice::StopDataOn(const platform::WakeFd* cancel) {
    {
        platform::Lock g(FErrorLock);
        const bool linked = FDeviceDataConnection && FDeviceDataConnection->Client().Connected();
        if (FPeerClose != TQV_PeerClose::Due && !linked) return true;
    }
    const TDisconnOutcome o = DisconnectRequest(cancel);
    TakeDisconnOutcome(o);
    return o.ok;
}

TQV_NetworkDevice::TDisconnOutcome TQV_NetworkDevice::DisconnectRequest(const platform::WakeFd* cancel) {
    const bool temporary = AcquireManagementConnection();
    if (temporary) LogLine(FLogID, kName + ".StopData temporären Client erzeugt");
    LogLine(FLogID, kName + ".StopData: Peer=" + FHost + ":" + std::to_string(FManagementPort));
    std::string logText;
    const platform::TcpRequestResult r =
        Request("StopData", false, cancel, [&](const platform::TcpClient&) {
            std::string bytes;
            BuildManagementRequest("DISCONN", bytes, logText);
            // The card may close the data connection as soon as it has answered: its closing
            // is expected from the moment the request leaves.
            {
                platform::Lock g(FErrorLock);
                FExpectedDisconnect = true;
            }
            LogLine(FLogID, kName + ".StopData " + logText + " -> Warte auf Antwort");
            return bytes;
        });
    ReleaseManagementConnection(temporary);
    const TDisconnOutcome o = DisconnectOutcome(r, logText);
    LogPeerClosed(FLogID, "StopData", r);
    // Cut short before the card had it: the subscription is still there, and the DISCONN is
    // owed to the close that follows (which nothing cuts short).
    if (o.notSent) LogLine(FLogID, kName + ".StopData cancelled before it was sent -> DISCONN owed");
    if (temporary) LogLine(FLogID, kName + ".StopData temporären Client freigeben");
    return o;
}

bool TQV_NetworkDevice::EvaluateDisconnectReply(const platform::TcpRequestResult& r, const std::string& logText) {
    const TDisconnOutcome o = DisconnectOutcome(r, logText);
    TakeDisconnOutcome(o);
    return o.ok;
}

TQV_NetworkDevice::TDisconnOutcome TQV_NetworkDevice::DisconnectOutcome(const platform::TcpRequestResult& r,
                                                                       const std::string& logText) {
    TDisconnOutcome o;
    o.notSent = r.step != platform::TcpRequestStep::Reply && r.result.Status() == platform::NetStatus::Cancelled;
    if (r.step == platform::TcpRequestStep::Connect) {
        o.code = QV_Err_ConnectFailed;
        o.text = ConnectFailText(r.result, "StopData");
        return o;
    }
    o.connected = true;
    const TReplyRow row = RowOf(r);
    if (row == TReplyRow::Closed) {
        o.code = QV_Err_RequestFailed;
        o.text = "DISCONN-Request failed: TCP connection closed";
        o.expected = false;
        LogExceptionText(FLogID, kName + ".StopData failed: " + o.text, NetFailureClass(r.result), r.result.Text());
    } else if (row == TReplyRow::Exception) {
        o.code = QV_Err_RequestFailed;
        o.text = ReplaceLineBreaks(r.result.Text(), ' ');
        o.expected = false;
        LogExceptionText(FLogID, kName + ".StopData failed: " + o.text, NetFailureClass(r.result), o.text);
    } else if (r.reply == "ok") {
        LogLine(FLogID, kName + ".StopData successful");
        o.ok = true;
    } else {
        if (IsFe(r.reply)) {
            o.code = QV_Err_RepeatRequest;
            o.text = "repeat DISCONN-Request(" + r.reply + ")";
            o.repeat = true;
        } else if (!r.reply.empty()) {
            o.code = QV_Err_RequestDenied;
            o.text = "Request " + logText + " failed: " + r.reply;
            o.expected = false;
        } else {
            o.code = QV_Err_RequestTimeout;
            o.text = "Request " + logText + " timed out";
            o.expected = false;
        }
        LogError(FLogID, kName + ".StopData " + o.text);
    }
    return o;
}

void TQV_NetworkDevice::TakeDisconnOutcome(const TDisconnOutcome& o) {
    if (o.code != QV_No_Err) SetLastError(o.code, o.text);
    platform::Lock g(FErrorLock);
    if (o.connected) FExpectedDisconnect = o.expected;
    // A DISCONN that reached the card is done unless the card asked for it again; one cut short
    // before it left is owed to the close that follows.
    if (o.notSent)
        FPeerClose = TQV_PeerClose::Owed;
    else if (o.Done())
        FPeerClose = TQV_PeerClose::None;
}

// ---- TRYBABY ----

bool TQV_NetworkDevice::TestDataConnected() {
    uint32_t generation;
    {
        platform::Lock g(FErrorLock);
        generation = FTryGeneration;
    }
    FTryState.store(tryRunning, std::memory_order_release);
    TTryJob job(generation);
    return TestDataConnectedJob(job);
}

bool TQV_NetworkDevice::TestDataConnectedJob(TTryJob& job) {
    // Its starter has set the state to running already.
    LogLine(FLogID, kName + ".TestDataConnected check IP via ping");
    std::string pingError;
    if (!CheckIP(FLogID, FHost, pingError, &job.cancel)) {
        LogError(FLogID, kName + ".TestDataConnected ping " + FDeviceName + " failed -> do not send request");
        TTryOutcome o;
        o.error = QV_Err_PingFailed;
        o.text = "No connection to " + FDeviceName;
        return PublishTry(o, job.generation);
    }
    LogLine(FLogID, kName + ".TestDataConnected: Peer=" + FHost + ":" + std::to_string(FManagementPort));
    std::string logText;
    const platform::TcpRequestResult r =
        Request("TestDataConnected", false, &job.cancel, [&](const platform::TcpClient& c) {
            if (ServerIP().empty()) SetServerIP(c.LocalAddress());
            std::string bytes;
            BuildManagementRequest("TRYBABY", bytes, logText);
            LogLine(FLogID, kName + ".TestDataConnected " + logText + " -> Warte auf Antwort");
            return bytes;
        });
    // The reply's lines come first, then those of the disconnect, then the results.
    const TTryOutcome outcome = TryOutcome(r, logText);
    LogPeerClosed(FLogID, "TestDataConnected", r);
    if (r.step != platform::TcpRequestStep::Connect) {
        LogLine(FLogID, kName + ".TestDataConnected disconnect, local port=" + std::to_string(r.localPort));
        LogLine(FLogID, kName + ".TestDataConnected disconnected");
    }
    return PublishTry(outcome, job.generation);
}

bool TQV_NetworkDevice::EvaluateTryReply(const platform::TcpRequestResult& r, const std::string& logText) {
    uint32_t generation;
    {
        platform::Lock g(FErrorLock);
        generation = FTryGeneration;
    }
    return PublishTry(TryOutcome(r, logText), generation);
}

bool TQV_NetworkDevice::PublishTry(const TTryOutcome& o, uint32_t generation) {
    platform::Lock g(FErrorLock);
    if (generation != FTryGeneration) return false;  // a reopen has made this TRY obsolete
    if (o.clearDisconnect && FPeerClose == TQV_PeerClose::Due) FPeerClose = TQV_PeerClose::None;
    FTryError = o.error;
    FTryErrorText = o.text;
    FTryResult = o.result;
    // Last: a reader that sees the TRY finished sees its results.
    FTryState.store(tryFinished, std::memory_order_release);
    return o.result;
}

TQV_NetworkDevice::TTryOutcome TQV_NetworkDevice::TryOutcome(const platform::TcpRequestResult& r,
                                                             const std::string& logText) {
    TQV_Result error = QV_No_Err;
    std::string text;
    bool ok = false;
    bool clearDisconnect = false;
    if (r.step == platform::TcpRequestStep::Connect) {
        text = ConnectFailText(r.result, "TestDataConnected");
        error = QV_Err_ConnectFailed;
    } else {
        const TReplyRow row = RowOf(r);
        if (row == TReplyRow::Closed) {
            text = "Test Data Connected failed: TCP connection closed";
            error = QV_Err_RequestFailed;
            LogExceptionText(FLogID, kName + text, NetFailureClass(r.result), r.result.Text());
        } else if (row == TReplyRow::Exception) {
            text = ReplaceLineBreaks(r.result.Text(), ' ');
            error = QV_Err_RequestFailed;
            LogExceptionText(FLogID, kName + ".TestDataConnected failed: " + text, NetFailureClass(r.result), text);
        } else if (r.reply == "ok") {
            LogLine(FLogID, kName + ".TestDataConnected successful");
            ok = true;
        } else {
            if (IsFe(r.reply)) {
                error = QV_Err_RepeatRequest;
                text = "repeat TRYBABY-Request(" + r.reply + ")";
            } else if (!r.reply.empty()) {
                error = QV_Err_RequestDenied;
                text = "Request " + logText + " failed: " + r.reply;
                clearDisconnect = true;
            } else {
                error = QV_Err_RequestTimeout;
                text = "Request " + logText + " timed out";
            }
            LogError(FLogID, kName + ".TestDataConnected " + text);
        }
    }
    TTryOutcome o;
    o.result = ok;
    o.error = error;
    o.text = text;
    o.clearDisconnect = clearDisconnect;
    return o;
}

// ---- CMD ----

bool TQV_NetworkDevice::SendServerCmd(const std::string& cmd) {
    TQV_WriteOutcome out;
    if (CommandRequest(cmd, out)) {
        ClearCommandErrors();
        return true;
    }
    SetLastError(out.code, out.text);
    return false;
}

void TQV_NetworkDevice::ClearCommandErrors() {
    platform::Lock g(FErrorLock);
    if (FLastErrorCode != QV_Err_Disconnected && FLastErrorCode != QV_Err_ReceiveBufferOverflow &&
        FLastErrorCode != QV_Err_Reconnected && FLastErrorCode != QV_Err_ReceiveServerFailed) {
        FLastErrorCode = QV_No_Err;
        FLastErrorText.clear();
    }
}

bool TQV_NetworkDevice::CommandRequest(const std::string& cmd, TQV_WriteOutcome& out) {
    out = TQV_WriteOutcome();
    if (cmd.size() >= 256) {
        out.code = QV_Err_BadFormat;
        out.text = "CMD too long (" + std::to_string(cmd.size()) + ")";
        LogError(FLogID, kName + ".SendServerCmd failed: " + out.text);
        return false;
    }
    if (FPingNeeded.load()) {
        std::string pingError;
        if (!CheckIP(FLogID, FHost, pingError, CancelFd())) {
            out.code = QV_Err_ConnectFailed;
            out.text = "No connection to network device " + FHost;
            if (!pingError.empty()) out.text += ": " + pingError;
            LogError(FLogID, kName + ".SendServerCmd failed " + FDeviceName);
            return false;
        }
        FPingNeeded.store(false);
    }
    const uint64_t delay = GetDelayNextCmdTicks();
    if (delay > 0) {
        LogError(FLogID, kName + ".SendServerCmd: delay cmd [ms] " + std::to_string(delay));
        platform::SleepMs(delay, Interrupter());
    }
    {
        // The busy test and the start of the request are one step.
        platform::Lock g(FErrorLock);
        if (FManagementBusy) {
            out.code = QV_Err_RepeatRequest;
            out.text = "Previous Request is running";
            return false;
        }
        FManagementBusy = true;
    }
    // A command that reaches the card's FRAM or flash holds the next commands until the card's
    // answer ends the next-command delay. The answer may come on the data link before the "ok",
    // and a fetch of another thread takes it as soon as it is there (the command is written
    // without the source's lock): the delay runs from the moment the command leaves, anew from
    // the "ok" unless the answer ended it meanwhile. A command that failed ends the delay it
    // started, not one that held commands before it.
    const uint8_t b0 = cmd.empty() ? 0 : static_cast<uint8_t>(cmd[0]);
    const uint8_t b1 = cmd.size() > 1 ? static_cast<uint8_t>(cmd[1]) : 0;
    const bool framAccess = (b0 == 0x85 && (b1 == 0x23 || b1 == 0x43)) || b0 == 0x02 || b0 == 0x03;
    bool delayStarted = false, delayRanBefore = false;
    std::string logText;
    const platform::TcpRequestResult r =
        Request("SendServerCmd", false, CancelFd(), [&](const platform::TcpClient&) {
            std::string bytes;
            BuildCommandRequest(cmd, bytes, logText);
            LogLine(FLogID, kName + ".SendServerCmd " + logText + " -> Warte auf Antwort");
            if (framAccess) {
                delayRanBefore = SetDelayNextCmdTicks(20);
                delayStarted = true;
            }
            return bytes;
        });
    ReleaseManagementConnection(false);
    const bool ok = EvaluateCommandReply(r, cmd, logText.substr(0, 40), out);
    LogPeerClosed(FLogID, "SendServerCmd", r);
    if (framAccess && ok) {
        if (RenewOwnNextCmdDelay(20))
            LogLine(FLogID, kName + ".SendServerCmd: FRAM access -> delay next command");
        else
            LogLine(FLogID, kName + ".SendServerCmd: FRAM access, answered already");
    } else if (delayStarted && !delayRanBefore) {
        RenewOwnNextCmdDelay(0);
    }
    return ok;
}

bool TQV_NetworkDevice::EvaluateCommandReply(const platform::TcpRequestResult& r, const std::string& cmd,
                                             const std::string& logText, TQV_WriteOutcome& out) {
    out = TQV_WriteOutcome();
    if (r.step == platform::TcpRequestStep::Connect) {
        const std::string shown = qv_report_text::IsLoginCommand(cmd) || cmd.size() < 11
                                      ? CmdHex(cmd)
                                      : StrToHex(cmd.substr(0, 10)) + "...";
        out.code = QV_Err_ConnectFailed;
        out.text = "Command (" + shown + ") failed: " + r.result.Text();
        const std::string length(1, static_cast<char>(cmd.size() & 0xFF));
        LogExceptionText(FLogID, kName + ".SendServerCmd.Connect (" + StrToHex(length) + CmdHex(cmd) + ") failed: " + out.text,
                         NetFailureClass(r.result), r.result.Text());
        FPingNeeded.store(true);
        return false;
    }
    const TReplyRow row = RowOf(r);
    if (row != TReplyRow::Reply) {
        const std::string why =
            row == TReplyRow::Closed ? std::string("TCP connection closed") : ReplaceLineBreaks(r.result.Text(), ' ');
        out.code = QV_Err_RequestFailed;
        out.text = "Command (" + CmdHex(cmd) + ") failed: " + why;
        LogExceptionText(FLogID, kName + ".SendServerCmd failed: " + out.text, NetFailureClass(r.result), r.result.Text());
        return false;
    }
    if (r.reply == "ok") {
        out.ok = true;
        return true;
    }
    if (r.reply == "bu" || IsFe(r.reply)) {
        out.code = QV_Err_RepeatRequest;
        out.text = "Command execution denied (busy), please repeat CMD";
    } else if (!r.reply.empty()) {
        out.code = QV_Err_RequestDenied;
        out.text = "Request " + logText + " failed: " + r.reply;
    } else {
        out.code = QV_Err_RequestTimeout;
        out.text = "Request " + logText + " timed out -> PingNeeded";
        FPingNeeded.store(true);
    }
    LogError(FLogID, kName + ".SendServerCmd " + out.text);
    return false;
}
