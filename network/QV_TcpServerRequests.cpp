// The data server's management connections: one request line per read, its reply, and the
// requests that add, drop and query subscribers, serve the archive and take application data.
// Everything here runs on the listener's connection threads.
#include <cerrno>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpServer.h"

void TQV_TcpServer::ServerConnect(platform::TcpConnection& c) {
    LogLine(FLogID, "TCP-Server.ServerConnect: " + c.BindingText());
}

void TQV_TcpServer::ServerDisconnect(platform::TcpConnection& c) {
    LogLine(FLogID, "TCP-Server.ServerDisconnect: " + c.BindingText());
    LogLine(FLogID, "TCP-Server.ServerDisconnect: Disconnect Client-Connection");
    c.Disconnect();
    LogLine(FLogID, "TCP-Server.ServerDisconnect: Disconnect Client-Connection ok");
}

void TQV_TcpServer::ServerException(platform::TcpConnection& c, const std::exception* e) {
    const std::string cls = e ? ExceptionClassName(*e) : std::string("Exception");
    std::string text = "TCP-Server.ServerExecute.Exception(" + cls + "): " +
                       (e ? ReplaceLineBreaks(e->what(), ' ') : std::string("unknown exception"));
    if (c.Client().Connected()) text += ", Socket=" + c.BindingText();
    SetError(QV_Err_ReceiveServerFailed, text);
    LogError(FLogID, text);
}

void TQV_TcpServer::ServerExecute(platform::TcpConnection& c) {
    std::string line;
    // Waiting for a request, the connection may be closed to make room for a new one; while a
    // request is answered it may not.
    c.SetIdle(true);
    const platform::NetResult r = c.Client().ReadLine(line, kTcpMaxRequestLine, FIdleTimeoutMs.load(), &c.StopWake());
    switch (r.Status()) {
        case platform::NetStatus::Ok:
            break;
        case platform::NetStatus::TimedOut:
            // A requester that sends nothing for this long is gone or stalled: the connection
            // and its thread are freed.
            LogError(FLogID, "TCP-Server.ServerExecute: empty request, Timeout=True");
            LogLine(FLogID, "TCP-Server.ServerExecute: close connection");
            c.Disconnect();
            LogLine(FLogID, "TCP-Server.ServerExecute: close connection ok");
            return;
        case platform::NetStatus::Cancelled:
            c.Disconnect();  // the server stops
            return;
        case platform::NetStatus::ClosedByPeer:
            LogLine(FLogID, "TCP-Server.ServerExecute ignore Exception " + r.Text());
            c.Disconnect();
            return;
        case platform::NetStatus::LineTooLong:
            LogError(FLogID, "TCP-Server.ServerExecute: request longer than " + std::to_string(kTcpMaxRequestLine) +
                                 " bytes, close connection");
            c.Disconnect();
            return;
        case platform::NetStatus::SocketError: {
            const std::string text = "TCP-Server.ServerExecute.SocketException: Socket Error # " +
                                     std::to_string(r.Error()) + " " + ReplaceLineBreaks(r.Text(), ' ');
            SetError(QV_Err_ReceiveServerFailed, text);
            LogError(FLogID, text);
            // A read that failed fails again: the connection ends (a reset by the peer, 104, too).
            c.Disconnect();
            return;
        }
    }
    if (line.empty()) {
        LogError(FLogID, "TCP-Server.ServerExecute: empty request, Timeout=False");
        return;
    }
    c.SetIdle(false);
    LogLine(FLogID, "TCP-Server.ServerExecute: request=" + line);
    const std::string reply = DoRequest(line, c);
    LogLine(FLogID, "TCP-Server.ServerExecute: response=" + reply);
    const platform::NetResult w = c.Client().WriteLine(reply);
    if (!w.Ok() && w.Status() != platform::NetStatus::Cancelled) {
        const std::string text = "TCP-Server.ServerExecute.SocketException: Socket Error # " +
                                 std::to_string(w.Error()) + " " + ReplaceLineBreaks(w.Text(), ' ');
        SetError(QV_Err_ReceiveServerFailed, text);
        LogError(FLogID, text);
        c.Disconnect();
    }
}

std::string TQV_TcpServer::DoRequest(const std::string& line, platform::TcpConnection& c) {
    TTcpRequest r;
    std::string reply;
    if (!ParseTcpRequest(line, r, reply, [this](const std::string& s) { LogLine(FLogID, s); })) return reply;
    // A request acts only for the host it comes from: the data server it names must be on the
    // peer's own address, so that nobody can subscribe, drop or feed on behalf of another host.
    if (r.AddressBytes != c.Client().PeerIpv4()) {
        reply = "ERR address is not the requester's: " + r.Address;
        LogError(FLogID, "TCP-Server.DoRequest: " + reply + ", " + c.BindingText());
        return reply;
    }
    if (r.Cmd == "CONNECT") return DoConnect(r, c);
    if (r.Cmd == "DISCONN") return DoDisconnect(r);
    if (r.Cmd == "TRYBABY") return DoTry(r);
    if (r.Cmd == "ARCHIVE") return DoArchive(r, c);
    if (r.Cmd == "GETDATA") return DoGet(r, c);
    if (r.Cmd == "APPDATA") return DoAppData(r);
    return "ERR request not supported: " + r.Cmd;
}

std::string TQV_TcpServer::StartData(ClientPtr client, platform::TcpConnection& c) {
    LogLine(FLogID, "TCP-Server.StartData: Client created" + client->ToString());
    std::string reply;
    const TQV_Result r = client->StartData(reply, FConnectTimeoutMs.load(), &c.StopWake());
    if (r != QV_No_Err) {
        SetError(r, client->LastErrorText());
        return reply;  // freed here: it never was listed
    }
    SetErrorCode(r);
    platform::MutexLock g(FClientsLock);
    FClients.push_back(std::move(client));
    return reply;
}

std::string TQV_TcpServer::DoConnect(const TTcpRequest& r, platform::TcpConnection& c) {
    std::string remainder = r.Remainder;
    bool prefix = false;
    std::string pattern;
    const std::string key = " UTC-Time=";
    const size_t k = remainder.find(key);
    if (k != std::string::npos) {
        prefix = true;
        pattern = remainder.substr(k + key.size());
        remainder.resize(k);
    }
    uint8_t mode = kModeAllReports;
    if (!remainder.empty()) {
        const int32_t logType = LogTypeOfModeWord(remainder);
        if (logType < 0) return "ERR bad format (MODE=): " + remainder;
        mode = static_cast<uint8_t>(kModeLogBase + logType);
        if ((FLogTypesAvailable.load() & (1u << logType)) == 0) return "ERR mode not available: " + remainder;
    }
    return StartData(std::make_shared<TTcpDataClient>(FLogID, r.Address, r.AddressBytes, r.Port, mode, prefix, pattern),
                     c);
}

std::string TQV_TcpServer::DoDisconnect(const TTcpRequest& r) {
    ClientPtr client;
    {
        platform::MutexLock g(FClientsLock);
        for (auto it = FClients.begin(); it != FClients.end(); ++it) {
            if ((*it)->HasKey(r.Address, r.Port)) {
                client = std::move(*it);
                FClients.erase(it);
                break;
            }
        }
    }
    if (!client) return std::string();
    // Stopped and joined outside the list lock.
    LogLine(FLogID, "TCP-Server.StopData: " + client->ToString());
    std::string reply;
    const TQV_Result res = client->StopData(reply);
    if (res != QV_No_Err)
        SetError(res, client->LastErrorText());
    else
        SetErrorCode(res);
    return reply;
}

std::string TQV_TcpServer::DoTry(const TTcpRequest& r) {
    platform::MutexLock g(FClientsLock);
    for (const ClientPtr& c : FClients)
        if (c->HasKey(r.Address, r.Port)) return "OK";
    return "Unknown client: " + r.Address + ":" + std::to_string(r.Port);
}

bool TQV_TcpServer::ArchiveStart(const TTcpRequest& r, const char* op, bool logUtc, double& start,
                                 std::string& reply) {
    const std::string tag = std::string("TQV_TcpServer.") + op + ": ";
    std::shared_ptr<TQV_ArchiveStore> store = Store();
    if (!store) {
        reply = "ERR no archive";
        LogError(FLogID, tag + reply);
        return false;
    }
    try {
        start = ArchiveTimeStrToDateTime(r.Remainder);
    } catch (const std::exception& e) {
        reply = "ERR bad format (StartTime): " + r.Remainder;
        LogException(FLogID, tag + reply, e);
        return false;
    }
    if (!store->HasHourFile(start)) {
        reply = "ERR no archive data";
        LogError(FLogID, tag + reply + (logUtc ? ", UTC=" + FloatToGeneralStr(start) : std::string()));
        return false;
    }
    return true;
}

std::string TQV_TcpServer::DoArchive(const TTcpRequest& r, platform::TcpConnection& c) {
    double start = 0;
    std::string reply;
    if (!ArchiveStart(r, "DoArchive", false, start, reply)) return reply;
    LogLine(FLogID, "TQV_TcpServer.DoArchive: start=" + FloatToGeneralStr(start));
    return StartData(std::make_shared<TTcpDataClient>(FLogID, r.Address, r.AddressBytes, r.Port, kModeArchive, false,
                                                      std::string()),
                     c);
}

std::string TQV_TcpServer::DoGet(const TTcpRequest& r, platform::TcpConnection& c) {
    double start = 0;
    std::string reply;
    if (!ArchiveStart(r, "DoGet", true, start, reply)) return reply;
    std::string errorText;
    const TQV_Result res = SendArchive(r, start, errorText, c);
    if (res == QV_No_Err) return "OK";
    if (res == QV_DeviceNotFound)
        reply = "ERR unknown client: " + r.Address + ":" + std::to_string(r.Port);
    else
        reply = "ERR sending archive data failed: " + errorText;
    LogError(FLogID, "TQV_TcpServer.DoGet: " + reply);
    return reply;
}

TQV_TcpServer::ClientPtr TQV_TcpServer::FindArchiveClientLocked(const TTcpRequest& r) {
    // Only a subscriber that asked for the archive gets archive blocks on its connection.
    for (const ClientPtr& c : FClients)
        if (c->Mode() == kModeArchive && c->HasKey(r.Address, r.Port)) return c;
    return nullptr;
}

// QV_DeviceNotFound when no archive subscriber has the request's key.
TQV_Result TQV_TcpServer::SendArchive(const TTcpRequest& r, double start, std::string& errorText,
                                      platform::TcpConnection& c) {
    ClientPtr client;
    {
        platform::MutexLock g(FClientsLock);
        client = FindArchiveClientLocked(r);
    }
    if (!client) return QV_DeviceNotFound;
    std::shared_ptr<TQV_ArchiveStore> store = Store();
    // The hour file is read and its records queued one by one without the list lock: report
    // hand-overs to the other subscribers go on meanwhile. The subscriber stays alive through
    // the shared pointer; a DISCONN or a stop meanwhile makes its writer refuse the rest.
    TQV_Result result = QV_No_Err;
    bool read = false;
    try {
        read = store && store->ReadHourRecords(start, [&](TStoreDataRecord& rec) {
            if (rec.EndTime < start) {
                LogLine(FLogID, "TQV_TcpServer.SendArchive ignore record " + FloatToGeneralStr(rec.StartTime) + "-" +
                                    FloatToGeneralStr(rec.EndTime));
                return true;
            }
            // Waits while the subscriber's queue is full; the request's stop ends the wait.
            result = client->SendArchiv(rec, &c.StopWake());
            if (result == QV_No_Err) return true;
            LogError(FLogID, "TQV_TcpServer.SendArchive break after error");
            errorText = client->LastErrorText();
            return false;
        });
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_TcpServer.SendArchive failed", e);
    }
    if (!read) {
        errorText = "archive records cannot be read";
        return QV_DLL_internalError;
    }
    return result;
}

std::string TQV_TcpServer::DoAppData(const TTcpRequest& r) {
    std::string reply;
    bool known = false;
    {
        platform::MutexLock g(FClientsLock);
        for (const ClientPtr& c : FClients)
            if (c->HasKey(r.Address, r.Port)) {
                known = true;
                break;
            }
    }
    if (known) {
        TAppDataHandler handler;
        {
            platform::MutexLock g(FAppDataLock);
            handler = FOnAppData;
        }
        // The handler runs without any of the server's locks.
        const bool handled = handler ? handler(r.Remainder, reply) : DefaultAppData(r.Remainder, reply);
        if (!handled) DefaultAppData(r.Remainder, reply);
    }
    if (reply.empty()) {
        reply = "ERR: Unknown client: " + r.Address + ":" + std::to_string(r.Port);
        LogError(FLogID, "TQV_TcpServer.DoAppData: " + reply);
    }
    return reply;
}
