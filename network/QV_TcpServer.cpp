// The data server's life (start, stop, archive store), the hand-over of report and log lines to
// the subscribers, the saved log lines and the application-data queue.
#include "network/QV_TcpServer.h"

#include <algorithm>

#include "core/LogUnit.h"
#include "core/QV_Header.h"
#include "core/QV_Utils.h"

namespace {

// Report kind of a report line from its first character (0: none).
uint8_t ReportKind(char c) {
    // Kinds are the single bits 1, 2 and 4, the same three low bits that TakeDllData clears in
    // FLogTypesAvailable when the kind changes; for example '9' gives 1, 'C' gives 4, and any
    // character not listed gives 0, which leaves the kept kind unchanged.
    switch (c) {
        case '0':
        case '1':
        case '8':
        case '9':
            return 1;
        case '2':
        case '3':
        case 'A':
        case 'B':
            return 2;
        case '4':
        case '5':
        case 'C':
        case 'D':
            return 4;
        default:
            return 0;
    }
}

}  // namespace

TQV_TcpServer::TQV_TcpServer(int32_t logID) : FLogID(logID) {
    {
        platform::MutexLock g(FControlLock);
        // The default store factory is set under FControlLock because the field is guarded by it;
        // SetArchiveStoreFactory may replace it, and the replacement takes effect at the next
        // StartServer.
        FStoreFactory = [](int32_t id, const std::string& root) { return CreateArchiveStore(id, root); };
    }
    LogLine(FLogID, "TQV_TcpServer.Create");
}

TQV_TcpServer::~TQV_TcpServer() {
    LogLine(FLogID, "TQV_TcpServer.Destroy");
    StopServer();
    // These locals are declared before the locked blocks, so the subscribers, the retired ones and
    // the stopped listeners are destroyed at scope end, after both locks are released.
    std::vector<ClientPtr> clients, retired;
    std::vector<std::unique_ptr<platform::TcpServer>> stopped;
    {
        platform::MutexLock g(FClientsLock);
        clients.swap(FClients);
        retired.swap(FRetired);
    }
    std::shared_ptr<TQV_ArchiveStore> store;
    {
        platform::MutexLock g(FControlLock);
        stopped.swap(FStoppedServers);
        FServer.reset();
        store = std::move(FStore);
    }
    // The store is closed outside FControlLock, so its writer can finish while no lock is held.
    if (store) store->Close();
    // Leaving scope joins every writer and connection thread, no lock held.
}

// ---- errors ----

void TQV_TcpServer::SetError(TQV_Result code, const std::string& text) {
    platform::MutexLock g(FErrorLock);
    FLastError = code;
    FLastErrorText = text;
}

// Only the code changes here; the text of an earlier error stays as it was.
void TQV_TcpServer::SetErrorCode(TQV_Result code) {
    platform::MutexLock g(FErrorLock);
    FLastError = code;
}

TQV_Result TQV_TcpServer::LastError() {
    platform::MutexLock g(FErrorLock);
    return FLastError;
}

std::string TQV_TcpServer::LastErrorText() {
    platform::MutexLock g(FErrorLock);
    return FLastErrorText;
}

// ---- start and stop ----

bool TQV_TcpServer::CreateServer() {
    LogLine(FLogID, "TQV_TcpServer.CreateServer");
    platform::TcpServerHandlers h;
    // Every handler captures this, so the listener built from them is held in FServer or
    // FStoppedServers and is dropped by StopServer or the destructor.
    h.onConnect = [this](platform::TcpConnection& c) { ServerConnect(c); };
    h.onExecute = [this](platform::TcpConnection& c) { ServerExecute(c); };
    h.onDisconnect = [this](platform::TcpConnection& c) { ServerDisconnect(c); };
    h.onException = [this](platform::TcpConnection& c, const std::exception* e) { ServerException(c, e); };
    h.onRefused = [this](const std::string& binding, size_t limit) {
        LogError(FLogID, "TCP-Server.ServerConnect: too many connections (" + std::to_string(limit) +
                             "), close connection: " + binding);
    };
    // Idle requesters never lock out a request: the one idle longest makes room.
    h.onEvicted = [this](const std::string& binding, size_t limit, uint64_t idleMs) {
        LogError(FLogID, "TCP-Server.ServerConnect: too many connections (" + std::to_string(limit) +
                             "), close the connection idle longest (" + std::to_string(idleMs) + " ms): " + binding);
    };
    h.onAcceptFailed = [this](const platform::NetResult& r, int retryMs) {
        LogError(FLogID, "TCP-Server.ServerAccept.SocketException: Socket Error # " + std::to_string(r.Error()) + " " +
                             ReplaceLineBreaks(r.Text(), ' ') + ", retry in " + std::to_string(retryMs) + " ms");
    };
    h.onAcceptResumed = [this](unsigned failures) {
        LogLine(FLogID,
                "TCP-Server.ServerAccept: accepting again after " + std::to_string(failures) + " failed accepts");
    };
    // A throwing constructor is turned into QV_Err_CreateServerFailed and a false result, so
    // StartServer stops there.
    try {
        // The listener is built outside the lock; only the move into FServer happens under
        // FControlLock.
        auto server = std::make_unique<platform::TcpServer>("TcpSrv", std::move(h), kMaxManagementConnections);
        platform::MutexLock g(FControlLock);
        FServer = std::move(server);
        return true;
    } catch (const std::exception& e) {
        SetError(QV_Err_CreateServerFailed, e.what());
        LogError(FLogID, "TQV_TcpServer.CreateServer failed (" + ExceptionClassName(e) + "): " + e.what());
        return false;
    }
}

std::vector<std::unique_ptr<platform::TcpServer>> TQV_TcpServer::TakeEndedServersLocked() {
    std::vector<std::unique_ptr<platform::TcpServer>> ended;
    // The walk goes backwards, so an erase never shifts an index that has not been visited yet;
    // only listeners reporting Idle() are taken.
    for (size_t i = FStoppedServers.size(); i-- > 0;) {
        if (!FStoppedServers[i]->Idle()) continue;
        ended.push_back(std::move(FStoppedServers[i]));
        FStoppedServers.erase(FStoppedServers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return ended;
}

bool TQV_TcpServer::StartServer(uint16_t port) {
    bool exists = false, active = false;
    uint16_t current = 0;
    // Freed on leaving, after every lock: a listener stopped from its own thread is freed only
    // once that thread (an application-data handler that may still run) has ended.
    std::vector<std::unique_ptr<platform::TcpServer>> ended;
    {
        platform::MutexLock g(FControlLock);
        exists = FServer != nullptr;
        active = exists && FServer->Active();
        current = FPort;
        ended = TakeEndedServersLocked();
    }
    // Example: a server active on 5000 that is asked for 0 or 5000 returns true and changes
    // nothing.
    if (active && (port == 0 || port == current)) return true;
    // Example: asked for 7000 while on 5000, StopServer moves FServer out, so the check below
    // finds none and creates a fresh listener.
    if (exists && port != 0 && port != current) StopServer();
    {
        platform::MutexLock g(FControlLock);
        exists = FServer != nullptr;
    }
    // A server that exists but is inactive is reused as it is and started on the requested port.
    if (!exists && !CreateServer()) return false;

    std::string root;
    std::shared_ptr<TQV_ArchiveStore> store;
    {
        platform::MutexLock g(FControlLock);
        LogLine(FLogID, "TQV_TcpServer.StartServer aPort=" + std::to_string(port));
        const platform::NetResult r = FServer->Start(port, FBindAddress);
        if (!r.Ok()) {
            const std::string text = r.Text();
            {
                platform::MutexLock e(FErrorLock);
                FLastError = QV_Err_StartServerFailed;
                FLastErrorText = text;
            }
            LogError(FLogID, "TQV_TcpServer.StartServer failed (ESocketError): " + text);
            return false;
        }
        // The port is read back from the listener, so a request for port 0 records the port the
        // system chose.
        FPort = FServer->Port();
        LogLine(FLogID, "TCP-Server started on port: " + std::to_string(FPort));

        // Example: base "C:\data" becomes "C:\data/", and on port 5000 the root is
        // "C:\data/5000/"; an empty FArchiveBase falls back to DefaultArchiveBase.
        std::string base = FArchiveBase.empty() ? DefaultArchiveBase() : FArchiveBase;
        if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += "/";
        FArchiveRoot = base + std::to_string(FPort) + "/";
        root = FArchiveRoot;
        // A failing store does not fail the start: FStore stays empty and the server runs without
        // an archive.
        try {
            // With no factory set, no store is made.
            if (FStoreFactory) {
                std::unique_ptr<TQV_ArchiveStore> made = FStoreFactory(FLogID, root);
                // On: the folders and the lock file are there when this returns; the writer takes
                // over the previous run's state behind it.
                if (made) made->SetActive(FStorageEnabled);
                FStore = std::move(made);
            }
        } catch (const std::exception& e) {
            FStore.reset();
            LogException(FLogID, "TCP-Server-Archiv failed on path " + root, e);
        }
    }
    return true;
}

bool TQV_TcpServer::StopServer() {
    std::unique_ptr<platform::TcpServer> listener;
    uint16_t port = 0;
    std::vector<std::unique_ptr<platform::TcpServer>> ended;  // freed on leaving, no lock held
    {
        platform::MutexLock g(FControlLock);
        ended = TakeEndedServersLocked();
        // When there is nothing to stop, the result is still true, and listeners that have ended
        // are still freed on leaving.
        if (!FServer || !FServer->Active()) return true;
        LogLine(FLogID, "TQV_TcpServer.StopServer");
        // Moving the listener out makes Active() report false at once, and a later StartServer
        // creates a new listener.
        listener = std::move(FServer);
        port = FPort;
    }
    try {
        // The listener goes first: with its request threads joined no new subscriber can appear.
        listener->Stop();
        std::vector<ClientPtr> clients, retired;
        {
            platform::MutexLock g(FClientsLock);
            clients.swap(FClients);
            retired.swap(FRetired);
        }
        // Subscribers are stopped in reverse order. Each result overwrites the last error, so
        // afterwards it holds the result of the first-listed subscriber, which is stopped last.
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
            TTcpDataClient& c = **it;
            LogLine(FLogID, "TCP-Server.StopData: " + c.ToString());
            std::string reply;
            const TQV_Result r = c.StopData(reply);
            if (r != QV_No_Err)
                SetError(r, c.LastErrorText());
            else
                SetErrorCode(r);
        }
        // Clearing drops this list's hold; a subscriber also held by a running archive request
        // lives on until that request lets go of it.
        clients.clear();
        retired.clear();
        LogLine(FLogID, "TQV_TcpServer.StopServer: Server stopped on port: " + std::to_string(port));
        std::shared_ptr<TQV_ArchiveStore> store;
        {
            platform::MutexLock g(FControlLock);
            store = std::move(FStore);
            // Stopped from one of its own threads (an application-data handler): that thread still
            // runs this code, so the listener is freed later.
            if (listener->IsOwnThread()) FStoppedServers.push_back(std::move(listener));
        }
        // The store takes no item once its close began; the close waits for its writer to write
        // what is queued and the state and to let go of the folder, so that the server started
        // again on its port finds the archive free. No lock is held meanwhile.
        if (store) store->Close();
        store.reset();
        // This does nothing when the listener was parked in FStoppedServers above.
        listener.reset();
    } catch (const std::exception& e) {
        SetError(QV_Err_StopServerFailed, e.what());
        LogError(FLogID, "TQV_TcpServer.StopServer failed (" + ExceptionClassName(e) + "): " + e.what());
        return false;
    }
    return true;
}

bool TQV_TcpServer::Active() {
    platform::MutexLock g(FControlLock);
    return FServer && FServer->Active();
}

uint16_t TQV_TcpServer::Port() {
    platform::MutexLock g(FControlLock);
    return FPort;
}

void TQV_TcpServer::SetArchiveStoreFactory(TArchiveStoreFactory factory) {
    platform::MutexLock g(FControlLock);
    FStoreFactory = std::move(factory);
}

void TQV_TcpServer::SetBindAddress(std::string address) {
    platform::MutexLock g(FControlLock);
    FBindAddress = std::move(address);
}

std::shared_ptr<TQV_ArchiveStore> TQV_TcpServer::Store() {
    platform::MutexLock g(FControlLock);
    return FStore;
}

// ---- archive settings ----

void TQV_TcpServer::SetStorageEnabled(bool on) {
    platform::MutexLock g(FControlLock);
    // An unchanged value returns without logging. The flag is also applied to stores made at a
    // later start.
    if (on == FStorageEnabled) return;
    LogLine(FLogID, std::string("TQV_TcpServer.SetStorageEnabled ") + BoolToStr(on));
    FStorageEnabled = on;
    if (FStore) FStore->SetActive(on);  // on: the folder is held when this returns
}

// message is written only when the change is refused. The base path can change only while no store
// is open, that is before a start or after a stop, and it is used at the next StartServer.
void TQV_TcpServer::SetArchivePath(std::string& message, const std::string& path) {
    platform::MutexLock g(FControlLock);
    if (path == FArchiveBase) return;
    if (FStore) {
        message = "Can't change archiv path. Archiv path in use: " + FArchiveBase;
        LogError(FLogID, message);
        return;
    }
    FArchiveBase = path;
}

std::shared_ptr<TQV_ArchiveStore> TQV_TcpServer::StoreArchiveData(const std::string& item, TArchiveDecoder decoder) {
    // Store() returns a shared copy, so the store stays alive here even if StopServer takes FStore
    // meanwhile; a non-null result (AddItem returned true) is the caller's cue to wait for room.
    std::shared_ptr<TQV_ArchiveStore> store = Store();
    if (store && store->AddItem(item, decoder)) return store;
    return nullptr;
}

bool TQV_TcpServer::FlushArchive(uint32_t ms) {
    std::shared_ptr<TQV_ArchiveStore> store = Store();
    // With no store open, there is nothing to wait for, and the result is true.
    return !store || store->Flush(ms);
}

// ---- application data ----

void TQV_TcpServer::SetOnAppData(TAppDataHandler handler) {
    // Emptiness is tested before the move, since the handler is moved into FOnAppData.
    const bool custom = static_cast<bool>(handler);
    {
        platform::MutexLock g(FAppDataLock);
        FOnAppData = std::move(handler);
    }
    LogLine(FLogID, custom ? "TQV_TcpServer.SetOnAppData user defined handling"
                           : "TQV_TcpServer.SetOnAppData default handling");
}

bool TQV_TcpServer::GetAppData(std::string& text) {
    // text is cleared first, so a false result leaves it empty; the log line is written after the
    // lock is released.
    text.clear();
    {
        platform::MutexLock g(FAppDataLock);
        if (FAppData.empty()) return false;
        text = std::move(FAppData.front());
        FAppData.pop_front();
    }
    LogLine(FLogID, "TQV_TcpServer.GetAppData " + text);
    return true;
}

// Returns true even when the text is refused, so the text counts as handled; the reply tells the
// sender the outcome.
bool TQV_TcpServer::DefaultAppData(const std::string& text, std::string& reply) {
    LogLine(FLogID, "TQV_TcpServer.DefaultAppData " + text);
    {
        platform::MutexLock g(FAppDataLock);
        // The count is checked before the append: the queue holds at most 101 strings.
        if (FAppData.size() <= 100) {
            FAppData.push_back(text);
            LogLine(FLogID, "TQV_TcpServer.AddAppData " + text);
            reply = "OK";
        } else {
            reply = "ERR: Too many strings";
        }
    }
    LogError(FLogID, "TQV_TcpServer.DefaultAppData: " + reply);
    return true;
}

// ---- hand-over ----

TQV_Result TQV_TcpServer::SendDataLocked(TTcpDataClient& client, TOutLine& out) {
    if (out.log) LogLine(FLogID, "TcpServer.SendData=" + out.text + " to client=" + client.ToString());
    // The reference picks the slot in out, so the assignment below fills it for every later
    // subscriber of the same kind. With three subscribers, two of them time-prefixed, one plain
    // copy and one timed copy are made, and the clock is read once.
    TLineRef& copy = client.HasTimePrefix() ? out.timed : out.plain;
    if (!copy) copy = TLineRef::Make(out.text, client.HasTimePrefix() ? NowMs() : 0.0);
    const TQV_Result r = client.SendData(copy);
    // Removing the subscriber is left to the caller through Failed(); here only the error is
    // recorded and logged.
    if (r != QV_No_Err) {
        const std::string text = client.LastErrorText();
        SetError(r, text);
        LogError(FLogID, "TcpServer.SendData meldet " + text);
    }
    return r;
}

// Each subscriber gets every saved line of its mode once; the delivered list prevents repeats, and
// a failed send leaves the line unmarked, so it is tried again at the next hand-over.
void TQV_TcpServer::CheckSavedDataLocked(bool log) {
    if (FSavedLogs.empty()) return;
    for (ClientPtr& c : FClients) {
        for (const auto& item : FSavedLogs) {
            if (item->FMode != c->Mode() || c->IsDelivered(item.get())) continue;
            LogLine(FLogID, "TcpServer.CheckSavedData: send to client " + c->ToString() + ", data=" + item->FText);
            TOutLine out(item->FText, log);
            if (SendDataLocked(*c, out) == QV_No_Err) c->AddDelivered(item.get());
        }
    }
}

void TQV_TcpServer::RemoveFailedLocked(const std::string& prefix, std::vector<ClientPtr>& done) {
    // Both walks go backwards, so erasing at i leaves the indices still to visit in place.
    for (size_t i = FClients.size(); i-- > 0;) {
        if (!FClients[i]->Failed()) continue;
        LogError(FLogID, prefix + FClients[i]->ToString());
        // Unlinked here; its writer is told to end and the connection shut down at once, and the
        // thread is joined once it has ended, so a slow subscriber never holds up a fetch.
        FClients[i]->Retire();
        FRetired.push_back(std::move(FClients[i]));
        FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (size_t i = FRetired.size(); i-- > 0;) {
        // Only retired subscribers whose writer has finished go into done; the caller frees them
        // after releasing FClientsLock, which joins their threads.
        if (!FRetired[i]->WriterFinished()) continue;
        done.push_back(std::move(FRetired[i]));
        FRetired.erase(FRetired.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void TQV_TcpServer::TakeDllData(const std::string& line) {
    std::vector<ClientPtr> done;  // freed after the lock: joins writers that have ended
    // Asked once per hand-over: with the log closed nothing is formatted for each subscriber.
    const bool log = LogIsOpen(FLogID);
    {
        platform::MutexLock g(FClientsLock);
        // Saved lines go out before the empty check, so an empty line only delivers pending saved
        // lines.
        CheckSavedDataLocked(log);
        if (line.empty()) return;
        // compare(0, 4, ...) also works on lines shorter than four characters; they simply do not
        // match.
        if (line.compare(0, 4, "7901") == 0) {
            FLast7901 = line;
            LogLine(FLogID, "TcpServer.TakeDllData: bewahre 7901-Report " + line);
        } else if (line.compare(0, 4, "7902") == 0) {
            FLast7902 = line;
            LogLine(FLogID, "TcpServer.TakeDllData: bewahre 7902-Report " + line);
        }
        // line[0] exists here because empty lines returned above.
        const uint8_t kind = ReportKind(line[0]);
        // Example: a line starting with '2' after lines starting with '1' gives kind 2, which
        // differs from 1, so bits 0 to 2 of FLogTypesAvailable are cleared before FLastReportKind
        // becomes 2.
        if (kind != 0 && kind != FLastReportKind) FLogTypesAvailable.fetch_and(static_cast<uint8_t>(~0x07u));
        if (kind != 0) FLastReportKind = kind;

        // One copy of the line and one time for every subscriber, made when the first needs them.
        TOutLine out(line, log);
        bool failed = false;
        for (ClientPtr& c : FClients) {
            // Only all-reports subscribers take report lines; log subscribers are served by
            // TakeLogData.
            if (c->Mode() != kModeAllReports) continue;
            // A kept report is sent first to a subscriber that lacks it, unless the current line
            // is that report; in that case it goes out as the normal line and the flag is set
            // below.
            if (!FLast7901.empty() && !c->FSent7901 && FLast7901 != line) {
                LogLine(FLogID, "TcpServer.TakeDllData: send 7901 to client " + c->ToString());
                TOutLine kept(FLast7901, log);
                if (SendDataLocked(*c, kept) == QV_No_Err)
                    c->FSent7901 = true;
                else
                    failed = true;
            }
            if (!FLast7902.empty() && !c->FSent7902 && FLast7902 != line) {
                LogLine(FLogID, "TcpServer.TakeDllData: send 7902 to client " + c->ToString());
                TOutLine kept(FLast7902, log);
                if (SendDataLocked(*c, kept) == QV_No_Err)
                    c->FSent7902 = true;
                else
                    failed = true;
            }
            if (SendDataLocked(*c, out) == QV_No_Err) {
                if (!c->FSent7901 && line == FLast7901) c->FSent7901 = true;
                if (!c->FSent7902 && line == FLast7902) c->FSent7902 = true;
            } else {
                failed = true;
            }
        }
        // The cleanup also runs when retired subscribers exist, so finished writers are joined
        // even when no new failure occurred.
        if (failed || !FRetired.empty()) RemoveFailedLocked("TcpServer.TakeDllData: lösche Client ", done);
    }
}

void TQV_TcpServer::TakeLogData(const std::string& text, int32_t logType) {
    std::vector<ClientPtr> done;
    const bool log = LogIsOpen(FLogID);
    {
        platform::MutexLock g(FClientsLock);
        CheckSavedDataLocked(log);
        if (text.empty()) return;
        // Types outside 0 to 7 are rejected, because the type is used as a bit index in the 8-bit
        // FLogTypesAvailable.
        if (logType < 0 || logType > 7) {
            LogError(FLogID, "TQV_TcpServer.TakeLogData logType(" + std::to_string(logType) + ") abgewiesen");
            return;
        }
        if (FVerbose.load())
            LogLine(FLogID, "TQV_TcpServer.TakeLogData(" + std::to_string(logType) + "): " + text);
        // Example: log type 3 sets bit 0x08, which stays set until the report kind changes.
        FLogTypesAvailable.fetch_or(static_cast<uint8_t>(1u << logType));
        TOutLine out(text, log);
        bool failed = false;
        for (ClientPtr& c : FClients)
            if (c->Mode() == kModeLogBase + logType && SendDataLocked(*c, out) != QV_No_Err) failed = true;
        if (failed || !FRetired.empty()) RemoveFailedLocked("TQV_TcpServer.TakeLogData: lösche Client ", done);
    }
}

void TQV_TcpServer::SaveLogData(const std::string& text, int32_t logType, int32_t code, int32_t subCode) {
    if (logType < 0 || logType > 7) {
        LogError(FLogID, "TQV_TcpServer.SaveLogData logType(" + std::to_string(logType) + ") abgewiesen");
        return;
    }
    if (FVerbose.load())
        LogLine(FLogID, "TQV_TcpServer.SaveLogData(" + std::to_string(logType) + "): " + text +
                            ", code=" + std::to_string(code) + "=$" + HeaderHex(static_cast<uint32_t>(code)) + ", subCode=" + std::to_string(subCode));
    // The saved line's mode matches the mode of the subscribers for this log type, as in
    // TakeLogData.
    const int32_t mode = kModeLogBase + logType;
    platform::MutexLock g(FClientsLock);
    TSaveLogItem* item = nullptr;
    // The same key replaces the text in place, so no duplicate is kept. The item pointer stays the
    // same, so subscribers already marked as delivered do not receive the new text.
    for (auto& s : FSavedLogs) {
        if (s->FMode == mode && s->FCode == code && s->FSubCode == subCode) {
            s->FText = text;
            item = s.get();
            break;
        }
    }
    if (!item) {
        FSavedLogs.push_back(std::make_unique<TSaveLogItem>(mode, code, subCode, text));
        item = FSavedLogs.back().get();
    }
    // Subscribers present now never get this line; only later ones do.
    for (ClientPtr& c : FClients)
        if (c->Mode() == mode && !c->IsDelivered(item)) c->AddDelivered(item);
}

void TQV_TcpServer::ClearLogData(int32_t logType, int32_t code, int32_t subCode) {
    // No range check is made: an out-of-range type simply finds no key and nothing happens.
    const int32_t mode = kModeLogBase + logType;
    platform::MutexLock g(FClientsLock);
    for (auto it = FSavedLogs.begin(); it != FSavedLogs.end(); ++it) {
        TSaveLogItem* item = it->get();
        if (item->FMode != mode || item->FCode != code || item->FSubCode != subCode) continue;
        for (ClientPtr& c : FClients)
            if (c->Mode() == mode) c->RemoveDelivered(item);
        // The function returns right after the erase, since the iterator is no longer valid.
        FSavedLogs.erase(it);
        return;
    }
}

// ---- diagnostics ----

int32_t TQV_TcpServer::GetClientCount() {
    platform::MutexLock g(FClientsLock);
    return static_cast<int32_t>(FClients.size());
}

std::string TQV_TcpServer::GetClientsPendingText() {
    platform::MutexLock g(FClientsLock);
    std::string s;
    // Example output for two subscribers with 3 and 0 pending lines: "0: 3 1: 0 ".
    for (size_t i = 0; i < FClients.size(); ++i)
        s += std::to_string(i) + ": " + std::to_string(FClients[i]->PendingCount()) + " ";
    return s;
}

std::string TQV_TcpServer::GetClientsWriteTimeText() {
    platform::MutexLock g(FClientsLock);
    std::string s;
    for (size_t i = 0; i < FClients.size(); ++i)
        s += std::to_string(i) + ": per string=" + FloatToGroupedStr(FClients[i]->WriteTimePerLine()) + " ";
    return s;
}
