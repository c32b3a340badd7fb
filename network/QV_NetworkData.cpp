// The data connection of a network card: the TCP server inside the device that the card
// connects back to, its three handlers, the detection of the card's generation, and the cutting
// of the received bytes into CDC blocks or second-generation frames for the rings.
#include <algorithm>
#include <cstring>

#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "network/QV_NetworkDevice.h"

namespace {

// Prefix of this file's log lines; each text is appended to it with +.
constexpr TFixedName kName{"TQV_NetworkDevice"};

// Connections the data server serves at once: the card's, one that takes over from it, and a few
// strangers on their way to being closed.
constexpr size_t kMaxDataConnections = 8;
// Bytes taken from the data connection at most per read.
constexpr size_t kReadChunk = 1u << 18;
// A second-generation frame: at most this many bytes are searched per window for the magic.
constexpr size_t kMagicWindow = static_cast<size_t>(kTransmitReportMaxSize);

// The port as IntToHex with width 4, for the start log and the missing-disconnect entry.
std::string Hex4(uint16_t v) { return IntToHex(v, 4); }

// The CDC header at p, with the block size bounded: a larger block is no block of a card.
int32_t ParseNetCDCHeader(const uint8_t* p, size_t n, TCDCHeader& h) {
    // ParseCDCHeader's results as used by the cutters: 0 for a whole header, 1 for too few bytes,
    // negative for a bad header.
    const int32_t r = ParseCDCHeader(p, n, h);
    // A header that parses but claims a block above kMaxBlockSize gets the bad-header result, so
    // the Coldfire cutter drops the read instead of keeping bytes while it waits for that block.
    if (r == 0 && h.BlockSize > TQV_NetworkDevice::kMaxBlockSize) return -1;
    return r;
}

// No bounds check: at must not exceed s.size().
const uint8_t* Bytes(const std::string& s, size_t at) { return reinterpret_cast<const uint8_t*>(s.data()) + at; }

// A frame may start at `at`: the magic, and no more than 24 values when the count is there.
bool FrameStartsAt(const std::string& data, size_t at) {
    // The subtraction is unsigned, so at must not exceed data.size(); fewer than 4 bytes cannot
    // hold the magic.
    if (data.size() - at < 4 || data.compare(at, 4, TransmitReportMagic, 4) != 0) return false;
    // With only 4 or 5 bytes the count byte at offset 5 has not arrived, so the start is accepted
    // for now; a count byte above kTransmitReportMaxValues rejects it.
    return data.size() - at < 6 || static_cast<uint8_t>(data[at + 5]) <= kTransmitReportMaxValues;
}

// "Peer=" + address:port + ", Me=" + address:port, as the connection was accepted (a connection
// the peer has closed no longer knows its peer).
std::string BindingOf(const platform::TcpConnection& c) {
    std::string text = c.BindingText();
    const size_t at = text.find(", Local=");
    // 8 is the length of ", Local="; only its first occurrence is renamed, and a text without it
    // is returned unchanged.
    if (at != std::string::npos) text.replace(at, 8, ", Me=");
    return text;
}

}  // namespace

// ---- the server ----

bool TQV_NetworkDevice::StartServer() {
    // Servers parked by a stop on their own thread are freed first, when they have gone idle.
    FreeStoppedServers();
    {
        platform::Lock g(FErrorLock);
        // A server already exists: the start does nothing and reports success.
        if (FServer) return true;
    }
    LogLine(FLogID, kName + ".StartServer");
    std::unique_ptr<platform::TcpServer> server;
    try {
        platform::TcpServerHandlers h;
        // The handlers capture this, so the device must outlive the server; both stop paths free
        // the server before they return.
        h.onConnect = [this](platform::TcpConnection& c) { ServerConnect(c); };
        h.onExecute = [this](platform::TcpConnection& c) { ServerExecute(c); };
        h.onDisconnect = [this](platform::TcpConnection& c) { ServerDisconnect(c); };
        h.onException = [this](platform::TcpConnection& c, const std::exception* e) { ServerException(c, e); };
        h.onRefused = [this](const std::string& binding, size_t limit) {
            LogError(FLogID, kName + ".ServerConnect: more than " + std::to_string(limit) + " connections, refused " +
                                 binding);
        };
        // At most kMaxDataConnections connections at once; any further one goes to onRefused and
        // is only logged.
        server = std::make_unique<platform::TcpServer>("NetCard", std::move(h), kMaxDataConnections);
    } catch (const std::exception& e) {
        const std::string text = ReplaceLineBreaks(e.what(), ' ');
        SetLastError(QV_Err_CreateServerFailed, text);
        LogException(FLogID, kName + ".StartServer.create failed: " + text, e);
        return false;
    }
    LogLine(FLogID, kName + ".StartServer.activate");
    // The raw pointer lets Start run outside FErrorLock after ownership has moved into FServer.
    platform::TcpServer* srv = server.get();
    {
        platform::Lock g(FErrorLock);
        // Published before Start, so that a connection accepted at once finds FServer;
        // ServerConnect and ServerExecute log and drop a connection when FServer is null.
        FServer = std::move(server);
    }
    FServerExists.store(true);
    const platform::NetResult r = srv->Start(FServerPort.load());
    if (!r.Ok()) {
        const std::string text = ReplaceLineBreaks(r.Text(), ' ');
        SetLastError(QV_Err_StartServerFailed, text);
        LogExceptionText(FLogID, kName + ".StartServer.activate failed: " + text, "ESocketError", text);
        // Taken back out under the lock and freed outside it.
        std::unique_ptr<platform::TcpServer> failed;
        {
            platform::Lock g(FErrorLock);
            failed = std::move(FServer);
        }
        FServerExists.store(false);
        failed.reset();  // never listened: no thread to wait for
        return false;
    }
    // FServerActive is set only after Start succeeded, while FServerExists was already true while
    // it ran.
    FServerActive.store(true);
    const uint16_t port = srv->Port();
    // Only a port of 0 is replaced by the bound one, so a configured port is never overwritten and
    // later starts use the port first bound.
    if (FServerPort.load() == 0) FServerPort.store(port);
    LogLine(FLogID, kName + " Server started on port: " + std::to_string(port) + " = 0x" + Hex4(port));
    return true;
}

// Uses the device's cancel fd and marks the caller as not a connection thread, so it waits for a
// stop that another thread is running.
bool TQV_NetworkDevice::StopServer() { return StopServerOn(CancelFd(), false); }

bool TQV_NetworkDevice::StopServerOn(const platform::WakeFd* cancel, bool onServerThread, bool disconnect) {
    platform::TcpServer* srv = nullptr;
    bool other = false;
    {
        platform::Lock g(FErrorLock);
        if (!FServer) return true;
        // FServerStopping lets exactly one caller stop the server; any other caller only waits or
        // returns.
        other = FServerStopping;
        if (!other) {
            FServerStopping = true;
            srv = FServer.get();
        }
    }
    if (other) {
        // Another thread stops the server. A connection thread leaves it to that one (which
        // joins it); the application's thread waits until the stop is over.
        if (!onServerThread) {
            // Waits at most 100 rounds of up to 50 ms for the other stop to free FServer; that
            // stop sets FLinkChanged at its end.
            for (int i = 0; i < 100; ++i) {
                {
                    platform::Lock g(FErrorLock);
                    if (!FServer) break;
                }
                FLinkChanged.Wait(50);
            }
        }
        // True in any case, even when the other stop failed or outlasted the wait.
        return true;
    }
    bool ok = true;
    try {
        LogLine(FLogID, kName + ".StopServer");
        bool due = false;
        if (disconnect) {
            {
                platform::Lock g(FErrorLock);
                // due decides whether the stop waits below for the card to close its links after
                // StopDataOn.
                due = FPeerClose == TQV_PeerClose::Due ||
                      (FDeviceDataConnection && FDeviceDataConnection->Client().Connected());
            }
            StopDataOn(cancel);
        } else {
            // Closed here without DISCONN (it is owed to the close): no loss of the card's.
            platform::Lock g(FErrorLock);
            FExpectedDisconnect = true;
        }
        auto links = [&] {
            platform::Lock g(FErrorLock);
            return FLinks.size();
        };
        if (due) {
            // Up to 20 waits of 10 ms while links remain; only off the server's threads is the
            // wait given Interrupter() to be cut short.
            for (int i = 1; i <= 20 && links() > 0; ++i) {
                LogLine(FLogID, kName + ".StopServer: " + std::to_string(i) + ". Sleep 10 ms");
                FLinkChanged.Wait(10, onServerThread ? nullptr : Interrupter());
            }
        }
        const size_t left = links();
        // Links still open after the wait are closed by force before the server stops.
        if (left > 0) {
            LogError(FLogID, kName + ".StopServer: Server has still connections(" + std::to_string(left) + ") -> clear it");
            srv->DisconnectAll();
        }
        // srv is still valid: FServer is moved out only by the caller that set FServerStopping,
        // which is this one.
        srv->Stop();
        {
            platform::Lock g(FErrorLock);
            // The connection objects belong to the server being stopped, so no pointer to one may
            // remain.
            FDeviceDataConnection = nullptr;
        }
        FServerActive.store(false);
        LogLine(FLogID, kName + ".StopServer: Server stopped: " + ServerText());
    } catch (const std::exception& e) {
        const std::string text = ReplaceLineBreaks(e.what(), ' ');
        SetLastError(QV_Err_StopServerFailed, text);
        LogException(FLogID, kName + ".StopServer failed:" + text, e);
        ok = false;
    }
    std::unique_ptr<platform::TcpServer> owned;
    {
        platform::Lock g(FErrorLock);
        owned = std::move(FServer);
        FServerStopping = false;
        FDeviceDataConnection = nullptr;
        // Stopped from one of its own threads: that thread still runs this code, so the server
        // is freed once it has ended.
        if (owned && owned->IsOwnThread()) FStoppedServers.push_back(std::move(owned));
    }
    FServerExists.store(false);
    FServerActive.store(false);
    // Wakes a second stopper waiting above and ShutdownServer's loop.
    FLinkChanged.Set();
    // Freed outside FErrorLock, because freeing the server waits for its threads and their
    // handlers take that lock.
    owned.reset();
    return ok;
}

void TQV_NetworkDevice::ShutdownServer() {
    platform::TcpServer* srv = nullptr;
    // Unlike the waiting branch of StopServerOn, this loop has no round limit: it leaves only when
    // FServer is gone or it has claimed the stop itself.
    for (;;) {
        {
            platform::Lock g(FErrorLock);
            if (!FServer) return;
            if (!FServerStopping) {
                FServerStopping = true;
                srv = FServer.get();
                break;
            }
        }
        // A connection thread stops the server and still uses this device: its stop joins only
        // the other connection threads, which end with the stop, and then hands the server over
        // to FStoppedServers, whose freeing joins that thread.
        FLinkChanged.Wait(50);
    }
    // Stops at once: no DISCONN, no wait for the card's links, no forced DisconnectAll and no log.
    srv->Stop();
    std::unique_ptr<platform::TcpServer> owned;
    {
        platform::Lock g(FErrorLock);
        owned = std::move(FServer);
        FServerStopping = false;
        FDeviceDataConnection = nullptr;
    }
    FServerExists.store(false);
    FServerActive.store(false);
    owned.reset();
}

void TQV_NetworkDevice::FreeStoppedServers(bool all) {
    std::vector<std::unique_ptr<platform::TcpServer>> done;
    {
        platform::Lock g(FErrorLock);
        // Walks backwards so that an erase moves no entry still to be visited; with all false only
        // idle servers go, e.g. of three with only the middle one idle, only index 1 is taken.
        for (size_t i = FStoppedServers.size(); i-- > 0;) {
            if (!all && !FStoppedServers[i]->Idle()) continue;
            done.push_back(std::move(FStoppedServers[i]));
            FStoppedServers.erase(FStoppedServers.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    done.clear();  // joins the threads that stopped them, which no longer need this device
}

// ---- handlers ----

bool TQV_NetworkDevice::IsCurrentLink(const platform::TcpConnection& c) {
    // Called while FDataLock is held; FDataLock before FErrorLock is the order every path here
    // that holds both keeps.
    platform::Lock g(FErrorLock);
    return FDeviceDataConnection == &c;
}

void TQV_NetworkDevice::ServerConnect(platform::TcpConnection& c) {
    platform::TcpServer* srv;
    {
        platform::Lock g(FErrorLock);
        srv = FServer.get();
    }
    if (!srv) {
        LogError(FLogID, kName + ".ServerConnect: FServer schon freigegeben");
        return;
    }
    LogLine(FLogID, kName + ".ServerConnect: FServer.Contexts.Count=" + std::to_string(srv->ConnectionCount()));
    LogLine(FLogID, kName + ".ServerConnect: " + BindingOf(c));
    // Only the card itself may stream into the rings; anyone else is closed unread.
    if (IPStrToBytes(c.Client().PeerAddress()) != IPStrToBytes(FHost)) {
        LogError(FLogID, kName + ".ServerConnect: Peer=" + c.Client().PeerAddress() + " is not the device " + FHost +
                             " -> close");
        c.Disconnect();
        return;
    }
    {
        // FDataLock first, so no cut of the earlier link's bytes runs while the current link and
        // FRemainingData change.
        platform::MutexLock d(FDataLock);
        platform::Lock g(FErrorLock);
        if (FDeviceDataConnection && FDeviceDataConnection != &c) {
            // The later link takes over; the earlier one is never read again.
            LogError(FLogID, kName + ".ServerConnect: another DeviceDataConnection");
            FDeviceDataConnection->Disconnect();
        }
        FDeviceDataConnection = &c;
        // Whatever closing was expected belonged to an earlier link or to none (a DISCONN sent
        // while no link stood): this one's end is a loss until the library itself causes it.
        FExpectedDisconnect = false;
        // FLinks holds only links from the card's own address, since strangers were closed above;
        // StopServerOn waits on its size.
        FLinks.push_back(&c);
        // A partial block or frame left by an earlier link must not be put in front of this link's
        // bytes.
        FRemainingData.clear();
    }
    // The timeout is passed to each read in ServerExecute; this line only logs it.
    LogLine(FLogID, kName + ".ServerConnect: set ReadTimeout " + std::to_string(kDataReadTimeoutMs) + "ms");
    // Wakes stoppers that wait for the links to change.
    FLinkChanged.Set();
}

void TQV_NetworkDevice::ServerExecute(platform::TcpConnection& c) {
    {
        platform::Lock g(FErrorLock);
        if (!FServer) {
            LogError(FLogID, kName + ".ServerExecute: FServer schon freigegeben");
            c.Disconnect();
            return;
        }
        // A stranger or a link that another has taken over is closed without being read.
        if (FDeviceDataConnection != &c) {
            c.Disconnect();
            return;
        }
    }
    std::string data;
    // At most kReadChunk bytes per call, waiting up to kDataReadTimeoutMs; the connection's stop
    // wake cuts the wait short.
    const platform::NetResult r = c.Client().ReadSome(data, kReadChunk, kDataReadTimeoutMs, &c.StopWake());
    if (!r.Ok()) {
        const platform::NetStatus s = r.Status();
        // A time-out or a cancelled read leaves the link open: no bytes is no failure.
        if (s == platform::NetStatus::TimedOut || s == platform::NetStatus::Cancelled) return;
        // The peer's close, and a socket error with code 104, are logged as plain lines, not as
        // errors, and close the link.
        if (s == platform::NetStatus::ClosedByPeer || (s == platform::NetStatus::SocketError && r.Error() == 104)) {
            LogLine(FLogID, kName + ".ServerExecute ignore Exception in ReadBytes: " + r.Text());
            c.Disconnect();
            return;
        }
        const std::string text = kName + ".ServerExecute read failed: " + r.Text();
        {
            platform::Lock g(FErrorLock);
            // Any other read failure stores its text in FLastErrorText without an error code,
            // unlike SetLastError.
            FLastErrorText = text;
        }
        LogExceptionText(FLogID, text, "ESocketError", r.Text());
        c.Disconnect();
        return;
    }
    LogLine(FLogID, kName + ".ServerExecute: received len=" + std::to_string(data.size()));
    try {
        // Serialises the cut with ProcessReceivedData and with a takeover in ServerConnect.
        platform::MutexLock d(FDataLock);
        // A later link may have taken over while this one read: its bytes are not used.
        if (!IsCurrentLink(c)) return;
        ProcessLocked(data);
    } catch (const std::exception& e) {
        std::string text = "NetworkDevice.ServerExecute.Exception(" + ExceptionClassName(e) + "): " +
                           ReplaceLineBreaks(e.what(), ' ');
        // Addresses are added only while the socket still has a descriptor.
        if (c.Client().Fd() >= 0)
            text += ", Socket=Peer=" + c.Client().PeerAddress() + ":" + std::to_string(c.Client().PeerPort()) +
                    ", IP=" + c.Client().LocalAddress() + ":" + std::to_string(c.Client().LocalPort());
        SetLastError(QV_Err_ReceiveServerFailed, text);
        LogException(FLogID, text, e);
    }
}

void TQV_NetworkDevice::ServerException(platform::TcpConnection& c, const std::exception* e) {
    // e may be null: the class is then "unknown" and the message empty; the prefix is the same as
    // ServerExecute's.
    const std::string text = "NetworkDevice.ServerExecute.Exception(" +
                             (e ? ExceptionClassName(*e) : std::string("unknown")) + "): " +
                             (e ? ReplaceLineBreaks(e->what(), ' ') : std::string());
    SetLastError(QV_Err_ReceiveServerFailed, text);
    LogError(FLogID, text);
    c.Disconnect();
}

void TQV_NetworkDevice::ServerDisconnect(platform::TcpConnection& c) {
    platform::TcpServer* srv;
    bool current;
    bool stopping;
    {
        platform::Lock g(FErrorLock);
        srv = FServer.get();
        // Removed from FLinks whether or not it is the card's current link, before the waiters are
        // woken.
        FLinks.erase(std::remove(FLinks.begin(), FLinks.end(), &c), FLinks.end());
        current = FDeviceDataConnection == &c;
        stopping = FServerStopping;
    }
    if (!srv) {
        LogError(FLogID, kName + ".ServerDisconnect: FServer schon freigegeben");
    } else {
        const size_t n = srv->ConnectionCount();
        if (n > 1) LogError(FLogID, kName + ".ServerDisconnect: FServer.Contexts.Count=" + std::to_string(n));
        if (c.Client().Fd() >= 0)
            LogLine(FLogID, kName + ".ServerDisconnect: " + BindingOf(c));
        else
            LogLine(FLogID, kName + ".ServerDisconnect, Socket=nil");
    }
    // A stranger or a link already taken over: no loss handling, only the waiters are woken.
    if (!current) {
        if (srv) LogError(FLogID, kName + ".ServerDisconnect: not DeviceDataConnection!");
        FLinkChanged.Set();
        return;
    }
    LogLine(FLogID, kName + ".ServerDisconnect: DeviceDataConnection");
    bool expected;
    {
        platform::Lock g(FErrorLock);
        // A stop of our own closes the connection too: that loss is expected.
        expected = FExpectedDisconnect || stopping || c.StopRequested();
    }
    // Loss handling only while a server exists: DISCONN first, then the server stop, the port, the
    // error and the missing-disconnect record, in that order.
    if (!expected && srv) {
        LogError(FLogID, kName + ".ServerDisconnect: unexpected -> StopData");
        // The card may still count the subscription: a DISCONN in any case. Done as far as this
        // step goes (a missing disconnect is recorded below); cut short before it left, it is
        // owed to the close.
        TakeDisconnOutcome(DisconnectRequest(&c.StopWake()));
        LogError(FLogID, kName + ".ServerDisconnect: unexpected -> StopServer");
        // true marks this as a connection thread of the server being stopped: it does not wait for
        // another stopper, and the server is parked in FStoppedServers instead of being freed
        // here.
        StopServerOn(&c.StopWake(), true);
        SetPortOpened(false);
        // With a text of its own, so that no earlier empty text makes the fetch take it for a
        // repeat; the fetch shows its own text for the loss.
        SetLastError(QV_Err_Disconnected, "Data connection of " + FDeviceName + " closed by the device");
        LogError(FLogID, kName + ".ServerDisconnect -> QV_Err_Disconnected");
        // No separator between the parts, e.g. user 3 gives "UserID=3Port=" followed by the port's
        // four hex digits.
        const std::string entry =
            "UserID=" + std::to_string(FCFUserID.load()) + "Port=" + Hex4(FServerPort.load());
        AddMissingDisconnect(entry, FHost);
        LogError(FLogID, "TQV_NetworkDevice.ServerDisconnect added missing disconnect " + entry);
    }
    {
        platform::MutexLock d(FDataLock);
        platform::Lock g(FErrorLock);
        // Checked again: another link may have taken over since the first check, and its state
        // must stay.
        if (FDeviceDataConnection == &c) {
            FDeviceDataConnection = nullptr;
            FRemainingData.clear();
        }
        // Reset for every link's end, so an expectation never carries over to the next link.
        FExpectedDisconnect = false;
    }
    FLinkChanged.Set();
}

// ---- cutting the received bytes ----

void TQV_NetworkDevice::ProcessReceivedData(std::string data) {
    // The same cut as ServerExecute's, under the same FDataLock.
    platform::MutexLock d(FDataLock);
    ProcessLocked(data);
}

void TQV_NetworkDevice::ProcessLocked(std::string& data) {
    // Bytes kept from the previous read go in front of the new ones, so a block or frame cut
    // between reads is whole again.
    if (!FRemainingData.empty()) {
        data.insert(0, FRemainingData);
        FRemainingData.clear();
        LogLine(FLogID, kName + ".ServerExecute: prepend remaining data, total length=" + std::to_string(data.size()));
    }
    if (data.empty()) return;
    // Bytes before the first block or frame the card is recognised by are lost.
    size_t skip = 0;
    // Tries each offset in turn with up to CDCHeaderSize bytes, e.g. three stray bytes before a
    // CDC header give skip 3; once the type is known the loop does not run.
    while (FPeerType.load() == ptUnknown && skip < data.size()) {
        CheckPeer(data.substr(skip, CDCHeaderSize));
        if (FPeerType.load() == ptUnknown) ++skip;
    }
    if (skip > 0) data.erase(0, skip);
    if (data.empty()) return;
    // The type is known here: an unknown one would have skipped every byte and returned above.
    if (FPeerType.load() == ptColdfire)
        ProcessColdfireData(std::move(data));
    else if (FPeerType.load() == ptESP)
        ProcessESPData(std::move(data));
}

void TQV_NetworkDevice::CheckPeer(const std::string& data) {
    TCDCHeader h;
    // Coldfire is tested first, so bytes that pass both tests are taken for a Coldfire card.
    if (ParseNetCDCHeader(Bytes(data, 0), data.size(), h) == 0) {
        FPeerType.store(ptColdfire);
        if (FLowLevelLog.load()) LogLine(FLogID, kName + ".CheckPeer: Coldfire");
    } else if (data.size() >= static_cast<size_t>(kTransmitReportHeaderSize) && FrameStartsAt(data, 0)) {
        FPeerType.store(ptESP);
        FReceiveBuffer->SetNoEOL();
        if (FLowLevelLog.load()) LogLine(FLogID, kName + ".CheckPeer: ESP");
    } else if (FLowLevelLog.load()) {
        // Unrecognised bytes are logged only with the low-level log, at most 32 of them.
        LogLine(FLogID, kName + ".CheckPeer: unknown=" + StrToHex(data.substr(0, 32)));
    }
}

void TQV_NetworkDevice::CardClearedBuffer(const char* line) {
    FReceiveBuffer->Clear();
    LogLine(FLogID, line);
    bool wasIgnoring;
    {
        platform::Lock g(FErrorLock);
        // The flag is read and reset under FErrorLock, and the reset is logged only when it was
        // set.
        wasIgnoring = FIgnoreDataUntilStreamInterrupted;
        FIgnoreDataUntilStreamInterrupted = false;
    }
    if (wasIgnoring) LogLine(FLogID, "### NetworkDevice Reset IgnoreDataUntilStreamInterrupted");
    FReceiveBuffer->SetReceivedDataIgnored();
}

void TQV_NetworkDevice::Overflowing(TCircularBuffer& ring, const std::function<bool()>& write) {
    // On a failed write the error is set, the ring is cleared and the same write runs once more.
    if (write()) return;
    const std::string text = "NetworkDevice: Receive buffer overflow, buffer cleared";
    SetLastError(QV_Err_ReceiveBufferOverflow, text);
    LogError(FLogID, text);
    ring.Clear();
    write();
}

void TQV_NetworkDevice::ProcessColdfireData(std::string data) {
    TCircularBuffer& ring = *FReceiveBuffer;
    const bool lowLevel = FLowLevelLog.load();
    size_t off = 0;
    while (off < data.size()) {
        const size_t left = data.size() - off;
        TCDCHeader h;
        const int32_t parsed = ParseNetCDCHeader(Bytes(data, off), left, h);
        // The rest of this read is dropped and nothing is kept; FRemainingData was already emptied
        // by ProcessLocked.
        if (parsed < 0) {
            // The next read starts anew with the header test.
            LogError(FLogID, "### CDC-Header-Block has bad format: " + CDCHeaderToHex(h) + " ###");
            return;
        }
        if (parsed == 1) {
            LogLine(FLogID,
                    "### NetworkDevice: CDC-Header-Block too small, Length=" + std::to_string(left) + " -> remaining data ###");
            // The header itself is incomplete: everything from this block on waits for the next
            // read.
            FRemainingData = data.substr(off);
            return;
        }
        const uint8_t user = GetCDCUserID(h);
        if (user != FCFUserID.load()) {
            FCFUserID.store(user);
            LogLine(FLogID, "### NetworkDevice: CF-UserID=" + std::to_string(user));
        }
        // The user ID and buffer amount are taken from the header even when the block is still
        // incomplete below.
        FCFBufferAmount.store(static_cast<int32_t>(GetCDCUserBufferAmount(h)));
        const uint32_t address = GetCDCStreamAddress(h);
        // E.g. a BlockSize of 100 with offset 4 and ByteCount 90: the payload is bytes
        // CDCHeaderSize+4 to CDCHeaderSize+93, and the next block starts at CDCHeaderSize+100.
        const size_t blockLength = CDCHeaderSize + h.BlockSize;
        // An incomplete block waits for the rest; only whole blocks are tested and counted.
        if (left < blockLength) {
            std::string line = "### NetworkDevice: too less data received, Length=" + std::to_string(left) + " -> remaining data";
            if (lowLevel) line += ": " + StrToHex(data.substr(off));
            LogError(FLogID, line);
            FRemainingData = data.substr(off);
            return;
        }
        bool requested = false, after = false;
        {
            platform::Lock g(FErrorLock);
            // Each flag is consumed by one whole block; when both are set only FRequestedReconnect
            // is cleared, so the next block is checked again as after reconnect.
            requested = FRequestedReconnect;
            after = !requested && FAfterReconnect;
            if (requested) FRequestedReconnect = false;
            if (after) FAfterReconnect = false;
        }
        if (requested || after) {
            LogLine(FLogID, requested ? "### CDC-Header-Block after requested reconnect " : "### CDC-Header-Block after reconnect ");
            const uint32_t last = FRepeatAddr.load();
            // Fits when this address equals the previous block's address plus this header's byte
            // count, e.g. 1000 + 200 == 1200.
            if (last + GetCDCByteCount(h) == address) {
                LogLine(FLogID, "### CDC-Header-Block fits");
            } else if (address == last) {
                // The card sent the last block before the break again.
                if (lowLevel) {
                    LogLine(FLogID, "### CDC-Header-Block repeated -> ignore");
                    LogLine(FLogID, "### CDC-Header-Block: " + CDCHeaderToHex(h) + " ###");
                    LogLine(FLogID, CDCHeaderToStr(h));
                    LogLine(FLogID, StrToHex(data.substr(off + CDCHeaderSize + GetCDCOffset(h), h.ByteCount)));
                }
                // The repeated block is skipped whole; FRepeatAddr already holds its address.
                off += blockLength;
                continue;
            } else {
                const std::string text =
                    IsCDCDeviceRestarted(h) ? "Data lost! Device restarted" : "Data lost! Data transfer restarted";
                SetLastError(QV_Err_Reconnected, text);
                LogError(FLogID, "### NetworkDevice after reconnect: " + text);
                ring.Clear();
                // A gap: the ring is emptied, and unless the card cleared its own buffer the ring
                // is marked as having ignored data.
                if (!IsCDCBufferCleared(h)) ring.SetReceivedDataIgnored();
            }
        }
        FRepeatAddr.store(address);
        if (lowLevel) {
            LogLine(FLogID, "### CDC-Header-Block: " + CDCHeaderToHex(h) + " ###");
            LogLine(FLogID, CDCHeaderToStr(h));
        }
        if (IsCDCBufferCleared(h)) {
            CardClearedBuffer("### NetworkDevice Buffer cleared ###");
        }
        uint32_t selection = 0;
        // The selection report is put in the ring and in WriteBinaryData ahead of this block's
        // payload.
        if (GetCDCChannelSelection(h, selection)) {
            const std::string report = MakeChannelSelectionReport(selection);
            Overflowing(ring, [&] { return ring.InsertAnsiString(report); });
            WriteBinaryData(report);
            LogLine(FLogID, "### NetworkDevice ChannelSelectionData added: " + StrToHex(report));
        }
        std::string payload = data.substr(off + CDCHeaderSize + GetCDCOffset(h), h.ByteCount);
        off += blockLength;
        const std::string headerHex = CDCHeaderToHex(h);
        // A block counts as the same only when its whole header matches the previous one's as hex;
        // FLastBlockHeader carries over between reads, and bit 0x01 of FErrorFlags records the
        // case.
        if (headerHex == FLastBlockHeader) {
            LogError(FLogID, "### NetworkDevice: received same block -> ignore it");
            LogError(FLogID, "### NetworkDevice: blockData=" + FLastBlockHeader);
            LogError(FLogID, "### NetworkDevice: Data=" + StrToHex(payload));
            platform::Lock g(FErrorLock);
            FErrorFlags |= 0x01;
            continue;
        }
        FLastBlockHeader = headerHex;
        // A header-only block still updates the user ID, address and cleared state, but nothing
        // counts as received.
        if (payload.empty()) continue;
        MarkReceived();
        const bool tools = IsCDCToolsData(h);
        // Timestamps are checked only on measuring data, and only while the start state is
        // unknown.
        if (!tools && FDeviceStartState.load() == ds_unknown) CheckTimeStampBytes(payload);
        if (tools) {
            if (lowLevel)
                LogLine(FLogID, "NetworkDevice ToolsData Received(" + std::to_string(payload.size()) + "): " + StrToHex(payload));
            // Tools data goes to its own buffer even while measuring data is ignored.
            FToolsBuffer->WriteAnsiStringAll(payload);
        } else if (IgnoreDataUntilStreamInterrupted()) {
            LogLine(FLogID, "NetworkDevice: IgnoreDataUntilStreamInterrupted (" + std::to_string(payload.size()) +
                                "): " + StrToHex(payload));
            ring.SetReceivedDataIgnored();
        } else {
            Overflowing(ring, [&] { return ring.WriteAnsiStringAll(payload); });
            WriteBinaryData(payload);
            if (lowLevel)
                LogLine(FLogID, "NetworkDevice Received(" + std::to_string(payload.size()) + "): " + StrToHex(payload));
        }
    }
}

void TQV_NetworkDevice::ProcessESPData(std::string data) {
    TCircularBuffer& ring = *FReceiveBuffer;
    const bool lowLevel = FLowLevelLog.load();
    TTransmitReport frame;
    size_t e = 0;
    while (e < data.size()) {
        // Resynchronises while no valid frame starts at e and at least 4 bytes remain; the search
        // starts at offset 1 of the window so the current position is not found again, and a magic
        // whose count fails is passed over.
        while (!FrameStartsAt(data, e) && data.size() - e >= 4) {
            const std::string found = data.substr(e, 4);
            LogError(FLogID, "### NetworkDevice: TransmitReport Magic missing found=" + found + "=0x" + StrToHex(found) +
                                 " expected=" + TransmitReportMagic);
            const std::string window = data.substr(e, kMagicWindow);
            LogError(FLogID, "### NetworkDevice: ansi=" + StrToHex(window));
            size_t at = window.find(TransmitReportMagic, 1);
            while (at != std::string::npos && !FrameStartsAt(data, e + at)) at = window.find(TransmitReportMagic, at + 1);
            if (at != std::string::npos) {
                // The logged position is one-based: at + 1.
                LogLine(FLogID, "### NetworkDevice: TransmitReport Magic on pos=" + std::to_string(at + 1));
                e += at;
            } else {
                LogError(FLogID, "### NetworkDevice: TransmitReport no Magic found");
                // The next window keeps the last three bytes: a magic cut here is found there.
                e += std::max<size_t>(1, window.size() - 3);
            }
        }
        const size_t left = data.size() - e;
        // Fewer than 4 bytes may be the start of a magic, so they wait for the next read.
        if (left < 4) {
            const std::string rest = data.substr(e);
            LogError(FLogID, "### NetworkDevice: TransmitReport Magic Rest=" + StrToHex(rest));
            FRemainingData = rest;
            return;
        }
        // With only 4 or 5 bytes the count is taken as 0, so d is the bare header size; e.g. a
        // count of 3 gives kTransmitReportHeaderSize + 24.
        const size_t count = left >= 6 ? static_cast<uint8_t>(data[e + 5]) : 0;
        const size_t d = static_cast<size_t>(kTransmitReportHeaderSize) + 8 * count;
        if (left < d) {
            // The incomplete frame is kept whole from its magic on.
            FRemainingData = data.substr(e);
            std::string line = "### NetworkDevice: TransmitReport too small, Length=" + std::to_string(left) +
                               " needed=" + std::to_string(d) + " -> remaining data ###";
            if (lowLevel) line += ": " + StrToHex(FRemainingData);
            LogLine(FLogID, line);
            return;
        }
        const std::string bytes = data.substr(e, d);
        ExtractTransmitReport(frame, bytes, false);
        const bool tools = IsTransmitReportTools(frame);
        const bool debug = frame.FrameType == kFrameDebug;
        const bool cleared = IsTransmitReportBufferCleared(frame);
        if (lowLevel && tools) LogLine(FLogID, "Tools: tReport=" + TransmitReportText(frame));
        if (lowLevel && debug) LogLine(FLogID, "Debug:       tReport=" + TransmitReportText(frame));
        if (cleared) {
            // A buffer-cleared frame resets the ring before this frame's own data is handled.
            CardClearedBuffer("### NetworkDevice TransmitReport BufferCleared ###");
        }
        if (lowLevel && !debug) LogLine(FLogID, "### Transmit-Header: " + TransmitReportHeaderText(frame) + " ###");
        // Every whole frame counts as received, debug frames too; on the Coldfire side only a
        // non-empty payload counts.
        MarkReceived();
        if (tools) {
            const std::string payload = TransmitReportPayload(frame);
            if (lowLevel)
                LogLine(FLogID, "NetworkDevice ToolsData Received(" + std::to_string(8 * count) + "->" +
                                    std::to_string(payload.size()) + "): " + StrToHex(payload));
            FToolsBuffer->WriteAnsiStringAll(payload);
        } else if (IgnoreDataUntilStreamInterrupted()) {
            LogLine(FLogID, "NetworkDevice: IgnoreDataUntilStreamInterrupted (" + std::to_string(d) + "): " + StrToHex(bytes));
            ring.SetReceivedDataIgnored();
        } else if (!cleared && !debug) {
            // Only frames that are neither cleared nor debug reach the ring, whole with their
            // header, unlike the Coldfire side, which writes only the payload.
            Overflowing(ring, [&] { return ring.WriteAnsiStringAll(bytes); });
            WriteBinaryData(bytes);
            if (lowLevel) LogLine(FLogID, "NetworkDevice Received(" + std::to_string(d) + "): " + StrToHex(bytes));
        } else {
            // Cleared and debug frames are logged even without the low-level log.
            LogLine(FLogID, "NetworkDevice Received(" + std::to_string(d) + "): " + StrToHex(bytes));
        }
        // Past this frame; the search for the next magic starts here.
        e += d;
    }
}
