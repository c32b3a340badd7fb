// The receiver's subscription: its own data server, opening and closing, and the management
// requests it sends on connections of their own.
#include "network/QV_TcpReceiver.h"

#include <cerrno>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpDataClient.h"
#include "network/QV_TcpProtocol.h"
#include "platform/Clock.h"

namespace {

// The message of a failed socket operation, as the TCP layer's exceptions word it.
std::string NetMessage(const platform::NetResult& r) {
    if (r.Status() == platform::NetStatus::SocketError)
        return "Socket Error # " + std::to_string(r.Error()) + " " + ReplaceLineBreaks(r.Text(), ' ');
    return ReplaceLineBreaks(r.Text(), ' ');
}

}  // namespace

TQV_TcpReceiver::TQV_TcpReceiver(int32_t logID, std::string host, uint16_t port, TQV_TcpReceivedObject onReceived)
    : FLogID(logID), FHost(std::move(host)), FPort(port), FOnReceivedObject(std::move(onReceived)) {
    // The address as the library reads it ("010.0.0.1" is 10.0.0.1), and as the system writes
    // a peer's address.
    const std::string bytes = IPStrToBytes(FHost);
    if (bytes.size() == 4)
        for (size_t i = 0; i < 4; ++i) FHostAddress[i] = static_cast<uint8_t>(bytes[i]);
    FHostText = platform::Ipv4ToString(FHostAddress);
    LogLine(FLogID, "TcpReceiver.CreateManagementClient, Peer=" + FHost + ":" + std::to_string(FPort));
    LogLine(FLogID, "Created TcpReceiver: " + ToString());
}

TQV_TcpReceiver::~TQV_TcpReceiver() {
    FClosing.store(true);
    // The workers' requests end at once; then nothing but the data-server threads runs.
    FWorkerStop.Signal();
    JoinWorkers();
    try {
        // The DISCONN of an open subscription: the owner's token may cut it, before it left or
        // while its answer is awaited (the owner's next step need not wait for a silent server).
        StopServer();
        // A DISCONN a failed open owes, or one the token cut before it left: nothing can send it
        // once the receiver is gone, so the token no longer cuts it; its own time-outs bound it.
        FInterrupter.store(nullptr);
        StopData();
    } catch (const std::exception& e) {
        LogException(FLogID, "TcpReceiver.Destroy", e);
    }
    FServer.reset();
}

TQV_PeerClose TQV_TcpReceiver::PeerClose() {
    platform::MutexLock g(FLock);
    return FDataStarted && !FOpen.load() ? TQV_PeerClose::Owed : TQV_PeerClose::None;
}

// ---- state ----

void TQV_TcpReceiver::SetError(TQV_Result code, const std::string& text) {
    platform::MutexLock g(FLock);
    FLastError = code;
    FLastErrorText = text;
}

void TQV_TcpReceiver::ClearError() { SetError(QV_No_Err, std::string()); }

TQV_Result TQV_TcpReceiver::LastError() {
    platform::MutexLock g(FLock);
    return FLastError;
}

std::string TQV_TcpReceiver::LastErrorText() {
    platform::MutexLock g(FLock);
    return FLastErrorText;
}

void TQV_TcpReceiver::GetLastError(TQV_Result& code, std::string& text) {
    platform::MutexLock g(FLock);
    code = FLastError;
    text = FLastErrorText;
}

bool TQV_TcpReceiver::DataConnectionLost() {
    platform::MutexLock g(FLock);
    return FDataLost;
}

uint16_t TQV_TcpReceiver::DataPort() {
    platform::MutexLock g(FLock);
    return FDataPort;
}

std::string TQV_TcpReceiver::DataAddressLocked() const {
    return (FLocalIP.empty() ? std::string("0.0.0.0") : FLocalIP) + ":" + std::to_string(FDataPort);
}

std::string TQV_TcpReceiver::DataAddress() {
    platform::MutexLock g(FLock);
    return DataAddressLocked();
}

std::string TQV_TcpReceiver::ToStringLocked() const {
    std::string s = "QV_TcpReceiver: Peer=" + FHost + ":" + std::to_string(FPort);
    if (FServerCreated) s += ", DataServer=" + DataAddressLocked() + ", active=" + BoolToStr(FServerActive);
    if (FArchiveMode) s += ", ARCHIVE " + FArchiveStartText;
    return s;
}

std::string TQV_TcpReceiver::ToString() {
    platform::MutexLock g(FLock);
    return ToStringLocked();
}

void TQV_TcpReceiver::SetDataPort(uint16_t port) {
    const uint16_t old = DataPort();
    LogLine(FLogID, "TcpReceiver.SetDataPort: old=" + std::to_string(old) + ", new=" + std::to_string(port));
    if (FOpen.load()) {
        LogError(FLogID, "TcpReceiver: DataPort kann im laufenden Betrieb nicht geändert werden");
        return;
    }
    platform::MutexLock g(FLock);
    FDataPort = port;
}

const platform::WakeFd* TQV_TcpReceiver::OwnerCancel() const {
    platform::Interrupter* i = FInterrupter.load();
    return i ? &i->CancelFd() : nullptr;
}

std::string TQV_TcpReceiver::SocketError(const platform::NetResult& r) {
    const int n = r.Error();
    std::string text;
    if (n == ENETUNREACH)
        text = "No connection to network";
    else if (n == EHOSTUNREACH)
        text = "No connection to TCP-Server";
    else
        text = "TcpReceiver.SocketError(" + std::to_string(n) + "): " + ReplaceLineBreaks(r.Text(), ' ');
    LogError(FLogID, "TcpReceiver.SocketError=" + std::to_string(n) + " -> " + text);
    return text;
}

// ---- own data server ----

bool TQV_TcpReceiver::StartServer() {
    if (!FServer) {
        LogLine(FLogID, "TcpReceiver.CreateServer");
        try {
            platform::TcpServerHandlers h;
            h.onConnect = [this](platform::TcpConnection& c) { ServerConnect(c); };
            h.onExecute = [this](platform::TcpConnection& c) { ServerExecute(c); };
            h.onDisconnect = [this](platform::TcpConnection& c) { ServerDisconnect(c); };
            h.onException = [this](platform::TcpConnection& c, const std::exception* e) { ServerException(c, e); };
            h.onRefused = [this](const std::string& binding, size_t limit) {
                LogError(FLogID, "TcpReceiver.ServerConnect: too many connections (" + std::to_string(limit) +
                                     "), close connection: " + binding);
            };
            // Connections that have not authenticated make room for the remote server's; the
            // data connection is never closed for room.
            h.onEvicted = [this](const std::string& binding, size_t limit, uint64_t idleMs) {
                LogError(FLogID, "TcpReceiver.ServerConnect: too many connections (" + std::to_string(limit) +
                                     "), close the connection idle longest (" + std::to_string(idleMs) +
                                     " ms): " + binding);
            };
            FServer = std::make_unique<platform::TcpServer>("TcpReceiver", std::move(h), kMaxDataServerConnections);
        } catch (const std::exception& e) {
            const std::string text = "TcpReceiver.CreateServer failed (" + ExceptionClassName(e) + "): " +
                                     ReplaceLineBreaks(e.what(), ' ');
            SetError(QV_Err_CreateServerFailed, text);
            LogError(FLogID, text);
            return false;
        }
        platform::MutexLock g(FLock);
        FServerCreated = true;
    }
    const uint16_t wanted = DataPort();
    // A port set while closed moves the listener there.
    if (FServer->Active() && wanted != 0 && FServer->Port() != wanted) FServer->Stop();
    if (!FServer->Active()) {
        LogLine(FLogID, "TcpReceiver.StartServer");
        const platform::NetResult r = FServer->Start(wanted);
        if (!r.Ok()) {
            const std::string text =
                "TcpReceiver.StartServer failed (" + std::string(NetFailureClass(r)) + "): " + NetMessage(r);
            SetError(QV_Err_StartServerFailed, text);
            LogError(FLogID, text);
            return false;
        }
        const uint16_t port = FServer->Port();
        {
            platform::MutexLock g(FLock);
            FDataPort = port;
            FServerActive = true;
        }
        LogLine(FLogID, "TcpReceiver.Server started on port: " + std::to_string(port) + " = 0x" + IntToHex(port, 4));
    }
    return true;
}

bool TQV_TcpReceiver::StopServer(bool disconnect) {
    if (!FServer || !FServer->Active()) return true;
    LogLine(FLogID, "TcpReceiver.StopServer");
    if (disconnect) StopData();
    // Joins the data-server threads: no callback runs after this.
    FServer->Stop();
    {
        platform::MutexLock g(FLock);
        FServerActive = false;
    }
    LogLine(FLogID, "TcpReceiver.StopServer: Server stopped: " + DataAddress());
    return true;
}

// ---- opening and closing ----

bool TQV_TcpReceiver::OpenPort(const std::string& modeText, bool utc, const std::string& pattern) {
    if (FOpen.load()) return true;
    {
        platform::MutexLock g(FLock);
        FModeText = modeText;
        FUtc = utc;
        FTimeFormat = pattern;
    }
    return Open();
}

bool TQV_TcpReceiver::OpenArchive(TQV_BaseDevice* device, double start, double end) {
    {
        platform::MutexLock g(FLock);
        FDevice = device;
    }
    if (FOpen.load()) return true;
    {
        platform::MutexLock g(FLock);
        FArchiveMode = true;
        FArchiveNext = start;
        FArchiveEnd = end;
        FArchiveStartText = DateTimeToArchiveTimeStr(start);
        FArchiveRecordsAsked = false;
        FArchiveEndsAtSilence = false;
    }
    return Open();
}

bool TQV_TcpReceiver::Open() {
    LogLine(FLogID, "### Open TcpReceiver " + ToString() + " ###");
    {
        platform::MutexLock g(FLock);
        FLastDataTick = 0;
        FDataLost = false;
    }
    const bool ok = StartServer() && StartData();
    if (!ok) {
        // A data connection the remote server made before its reply ends with the open: that is
        // no error of its own, the cause stays the error. A request the server may have taken
        // owes its DISCONN to the close that follows, which nothing cuts short (the close that
        // cut this open would cut a DISCONN sent now).
        FClosing.store(true);
        StopServer(false);
        FClosing.store(false);
        if (PeerClose() == TQV_PeerClose::Owed) LogError(FLogID, "TcpReceiver.StartData failed -> DISCONN owed");
    }
    FOpen.store(ok);
    if (ok) {
        ClearError();
        LogLine(FLogID, "### Opened TcpReceiver " + ToString() + " ###");
    } else {
        // The cause stays in the last error.
        LogError(FLogID, "### Failed Open TcpReceiver " + ToString() + " ###");
    }
    return ok;
}

bool TQV_TcpReceiver::ClosePort() {
    if (!FOpen.load()) {
        if (PeerClose() != TQV_PeerClose::Owed) return true;
        LogLine(FLogID, "### Close TcpReceiver " + ToString() + ": DISCONN owed ###");
        // Its own failure is only logged: why the subscription ended stays the last error.
        TQV_Result code = QV_No_Err;
        std::string text;
        GetLastError(code, text);
        FClosing.store(true);
        const bool sent = StopData();
        FClosing.store(false);
        SetError(code, text);
        return sent;
    }
    LogLine(FLogID, "### Close TcpReceiver " + ToString() + " ###");
    FClosing.store(true);
    if (StopData()) {
        // The remote server drops the data connection on DISCONN; the wait ends when it has.
        platform::Interrupter* interrupter = FInterrupter.load();
        bool gone = false;
        for (int i = 1; i <= 20; ++i) {
            if (FDataGone.IsSet()) break;
            LogLine(FLogID, "### TcpReceiver.ClosePort: " + std::to_string(i) + ". Sleep 10 ms");
            FDataGone.Wait(kDataCloseWaitMs / 20, interrupter);
        }
        gone = FDataGone.IsSet();
        if (gone) LogLine(FLogID, "### TcpReceiver.ClosePort: TCP-Server hat Datenverbindung geschlossen");
    }
    const bool r = StopServer();
    FOpen.store(false);
    FClosing.store(false);
    return r;
}

// ---- requests ----

TQV_TcpReceiver::TRequestOutcome TQV_TcpReceiver::Exchange(
    const char* name, TRequestStyle style, const char* closedText,
    const std::function<std::string(const std::string&)>& makeLine, const platform::WakeFd* cancel,
    const platform::TcpRequestLimits* limits) {
    const std::string tag = std::string("TcpReceiver.") + name;
    TRequestOutcome out;
    const platform::TcpRequestResult r = platform::TcpRequest(
        FHostAddress, FPort,
        [&](const platform::TcpClient& connection) {
            std::string line = makeLine(connection.LocalAddress());
            LogLine(FLogID, line + "  -> Warte auf Antwort");
            return line;
        },
        limits ? *limits : FLimits, cancel);
    out.request = r.line;
    out.localPort = r.localPort;
    out.written = r.step == platform::TcpRequestStep::Reply ||
                  (r.step == platform::TcpRequestStep::Write && r.result.Status() != platform::NetStatus::Cancelled);
    out.cancelled = r.result.Status() == platform::NetStatus::Cancelled;
    // Logged as exception lines (StopData, GetArchiveData, SendAppData) or as error lines
    // naming the class (StartData, TestDataConnected).
    auto failed = [&](const std::string& what, const std::string& cls, const std::string& text, bool asException) {
        if (asException)
            LogExceptionText(FLogID, tag + what, cls, text);
        else
            LogError(FLogID, tag + what + " (" + cls + "): " + text);
    };
    if (r.step == platform::TcpRequestStep::Connect) {
        out.code = QV_Err_ConnectFailed;
        const std::string cls = NetFailureClass(r.result);
        if (IsSocketFailure(r.result)) {
            out.text = SocketError(r.result);
            if (style == TRequestStyle::StopLines)
                failed(".Connect failed", cls, out.text, true);
            else
                LogError(FLogID, tag + ".Connect failed: " + out.text);
        } else {
            out.text = NetMessage(r.result);
            failed(".Connect failed", cls, out.text, style != TRequestStyle::ErrorLines);
        }
        return out;
    }
    if (r.step == platform::TcpRequestStep::Reply &&
        (r.result.Ok() || r.result.Status() == platform::NetStatus::TimedOut)) {
        // No reply within the time-out counts as an empty one.
        out.replied = true;
        out.timedOut = !r.result.Ok();
        out.reply = r.reply;
        LogLine(FLogID, "Antwort=" + out.reply);
        return out;
    }
    out.code = QV_Err_RequestFailed;
    const bool closed = r.result.Status() == platform::NetStatus::ClosedByPeer;
    out.text = closed ? std::string(closedText) : NetMessage(r.result);
    failed(" failed", NetFailureClass(r.result), closed ? r.result.Text() : out.text,
           style != TRequestStyle::ErrorLines);
    return out;
}

TQV_Result TQV_TcpReceiver::Judge(const char* name, const TRequestOutcome& out, const std::string& timeoutText,
                                  std::string& text) {
    text = out.text;
    if (!out.replied) return out.code;
    if (out.reply == "OK") {
        LogLine(FLogID, std::string("TcpReceiver.") + name + " successful");
        text.clear();
        return QV_No_Err;
    }
    const bool denied = !out.reply.empty();
    text = denied ? "Request " + out.request + " failed: " + out.reply : timeoutText;
    LogError(FLogID, std::string("TcpReceiver.") + name + " " + text);
    return denied ? QV_Err_RequestDenied : QV_Err_RequestTimeout;
}

bool TQV_TcpReceiver::StartData() {
    LogLine(FLogID, "TcpReceiver.StartData: Peer=" + FHost + ":" + std::to_string(FPort));
    std::string kind;
    const TRequestOutcome out = Exchange(
        "StartData", TRequestStyle::ErrorLines, "Start Data failed: TCP-Server closed connection",
        [&](const std::string& localAddress) {
            // The local address of this connection is the one by which the remote server reaches
            // this host: the data address is made of it.
            LogLine(FLogID, "TcpReceiver.StartData: LocalIP=" + localAddress);
            platform::MutexLock g(FLock);
            FLocalIP = localAddress;
            // The remote server connects back and authenticates before it answers.
            FWaitAuth = true;
            // Leaves now: from here on the server may hold the subscription, whatever comes of
            // the reply.
            FDataStarted = true;
            kind = FArchiveMode ? "ARCHIVE" : "CONNECT";
            std::string line = kind + " " + DataAddressLocked();
            if (FArchiveMode) line += " " + FArchiveStartText;
            if (!FModeText.empty()) {
                line += " " + FModeText;
                if (FUtc) line += " UTC-Time=" + FTimeFormat;
            }
            return line;
        },
        OwnerCancel());
    std::string text;
    const TQV_Result code = Judge("StartData", out, kind + "-Request timed out", text);
    if (code != QV_No_Err) {
        SetError(code, text);
        // A refusal, or a request that never left, leaves no subscription; one the server may
        // have taken (no reply in time, a reply cut short) is still DISCONN's.
        const bool refused = out.replied && !out.reply.empty();
        if (refused || !out.written) {
            platform::MutexLock g(FLock);
            FDataStarted = false;
        }
        return false;
    }
    platform::MutexLock g(FLock);
    FDataStarted = true;
    FLastDataTick = platform::TickMs();
    return true;
}

bool TQV_TcpReceiver::StopData() {
    {
        platform::MutexLock g(FLock);
        if (!FDataStarted) return true;
    }
    LogLine(FLogID, "TcpReceiver.StopData: Peer=" + FHost + ":" + std::to_string(FPort));
    const TRequestOutcome out = Exchange(
        "StopData", TRequestStyle::StopLines, "Stop Data failed: TCP-Server closed connection",
        [&](const std::string&) { return "DISCONN " + DataAddress(); }, OwnerCancel());
    // An empty reply is also the remote server's answer for a key it does not know.
    std::string text;
    const TQV_Result code = Judge("StopData", out, "Request " + out.request + " timed out", text);
    if (code != QV_No_Err) SetError(code, text);
    const bool ok = code == QV_No_Err;
    // Cut short before it left, the DISCONN is still due: the next close sends it.
    const bool cutUnsent = !out.written && out.cancelled;
    if (cutUnsent) {
        LogError(FLogID, "TcpReceiver.StopData cancelled before it was sent -> DISCONN owed");
    } else {
        platform::MutexLock g(FLock);
        FDataStarted = false;
    }
    if (out.code != QV_Err_ConnectFailed) LogLine(FLogID, "TcpReceiver.StopData connection closed");
    return ok;
}

TQV_Result TQV_TcpReceiver::SendAppData(std::string& text) {
    LogLine(FLogID, "TcpReceiver.SendAppData: Peer=" + FHost + ":" + std::to_string(FPort));
    if (text.find('\n') != std::string::npos) {
        // A request is one line: the rest of the text would reach the server as a request of its own.
        text = "APPDATA-Request refused: line break in text";
        LogError(FLogID, "TcpReceiver.SendAppData " + text);
        return QV_Err_BadFormat;
    }
    const std::string data = text;
    const TRequestOutcome out = Exchange(
        "SendAppData", TRequestStyle::ExceptionLines, "SendAppData failed: TCP-Server closed connection",
        [&](const std::string&) { return "APPDATA " + DataAddress() + " " + data; }, OwnerCancel());
    if (out.replied && !out.reply.empty()) {
        // Error replies of the server ("ERR: Unknown client: ...") come back this way too.
        text = out.reply;
        LogLine(FLogID, "TcpReceiver.SendAppData successful, TcpData=: " + out.reply);
        return QV_No_Err;
    }
    if (out.replied) {
        text = "APPDATA-Request timed out";
        LogError(FLogID, "TcpReceiver.SendAppData " + text);
        return QV_Err_RequestTimeout;
    }
    text = out.text;
    return out.code;
}

bool TQV_TcpReceiver::TestDataConnected() {
    {
        platform::MutexLock g(FLock);
        FTryResult.State = reqRunning;
    }
    LogLine(FLogID, "TcpReceiver.TestDataConnected: Peer=" + FHost + ":" + std::to_string(FPort));
    const TRequestOutcome out = Exchange(
        "TestDataConnected", TRequestStyle::ErrorLines, "Test Data Connected failed: TCP-Server closed connection",
        [&](const std::string& localAddress) {
            platform::MutexLock g(FLock);
            if (FLocalIP.empty()) {
                FLocalIP = localAddress;
                LogLine(FLogID, "TcpReceiver.TestDataConnected: LocalIP=" + localAddress);
            }
            return "TRYBABY " + DataAddressLocked();
        },
        &FWorkerStop);
    std::string text;
    const TQV_Result code = Judge("TestDataConnected", out, "Request " + out.request + " timed out", text);
    const bool ok = code == QV_No_Err;
    if (out.code != QV_Err_ConnectFailed) {
        LogLine(FLogID, "TcpReceiver.TestDataConnected Disconnect, local port=" + std::to_string(out.localPort));
        if (out.timedOut) LogLine(FLogID, "TcpReceiver.TestDataConnected DisconnectSocket");
        LogLine(FLogID, "TcpReceiver.TestDataConnected Disconnected");
    }
    platform::MutexLock g(FLock);
    FTryResult.Error = code;
    FTryResult.ErrorText = text;
    FTryResult.Ok = ok;
    FTryResult.State = reqFinished;
    return ok;
}

bool TQV_TcpReceiver::GetArchiveData() {
    std::string startText;
    {
        platform::MutexLock g(FLock);
        FGetResult.State = reqRunning;
        startText = FArchiveStartText;
    }
    LogLine(FLogID, "TcpReceiver.GetArchiveData: Peer=" + FHost + ":" + std::to_string(FPort));
    // The remote server answers once it has queued the hour's records for its writer, which waits
    // for this side to take them: the answer may take as long as this application is slow to read.
    // It is waited for without a time limit (a DISCONN makes the server answer, the destruction
    // ends the wait).
    platform::TcpRequestLimits limits = FLimits;
    limits.replyTimeoutMs = -1;
    const TRequestOutcome out = Exchange(
        "GetArchiveData", TRequestStyle::ExceptionLines, "GetArchiveData failed: TCP-Server closed connection",
        [&](const std::string&) { return "GETDATA " + DataAddress() + " " + startText; }, &FWorkerStop, &limits);
    std::string text;
    const TQV_Result code = Judge("GetArchiveData", out, "GET-Request timed out", text);
    const bool ok = code == QV_No_Err;
    // An hour the archive has no file for is passed over like one whose records came.
    const bool noData = out.replied && out.reply == "ERR no archive data";
    platform::MutexLock g(FLock);
    // Once the reader has found the end of the archive, that stays the last error.
    if (ok && FArchiveNext != 0) FLastError = QV_No_Err;
    FGetResult.Error = code;
    FGetResult.ErrorText = text;
    FGetResult.Ok = ok;
    FGetResult.State = reqFinished;
    // The next hour leaves at the next poll, without waiting for this hour's records. The end of
    // the archive, once the reader found it, stays.
    if ((ok || noData) && FArchiveNext != 0) {
        const double next = FArchiveEnd != 0 ? TruncToHour(0, TruncToHour(0, FArchiveNext) + 1.0 / 24) : 0;
        if (next != 0 && next < FArchiveEnd) {
            FArchiveNext = next;
            FArchiveStartText = DateTimeToArchiveTimeStr(next);
            LogLine(FLogID, "TcpReceiver.GetArchiveData next time stamp=" + FArchiveStartText);
            FGetPending = true;
        } else if (noData && !FArchiveRecordsAsked) {
            // No hour left to ask for, and none had anything: nothing will come.
            FArchiveNext = 0;
        } else {
            // The last hour is answered: its records, and those of an hour answered before, may
            // still be on their way. The end comes with the silence after them (counted from this
            // answer), also when every record starts before the end time or none was given.
            FArchiveEndsAtSilence = true;
            FLastDataTick = platform::TickMs();
        }
    }
    if (ok) FArchiveRecordsAsked = true;
    return ok;
}
