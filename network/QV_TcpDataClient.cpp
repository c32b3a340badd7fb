#include "network/QV_TcpDataClient.h"

#include <algorithm>
#include <cerrno>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "network/QV_MicroClock.h"

namespace {

constexpr int kSendTimeoutMs = 500;
// A data connection may stay quiet for long (a log type nobody writes): keep-alive probes notice
// a subscriber that vanished without closing.
constexpr int kKeepAliveIdleS = 10;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 6;
constexpr uint64_t kWriterWaitMs = 1000;

}  // namespace

bool IsSocketFailure(const platform::NetResult& r) {
    return r.Status() == platform::NetStatus::SocketError || r.Status() == platform::NetStatus::TimedOut;
}

const char* NetFailureClass(const platform::NetResult& r) {
    switch (r.Status()) {
        case platform::NetStatus::ClosedByPeer:
            return "EConnectionClosed";
        case platform::NetStatus::Cancelled:
            return "EOperationCancelled";
        case platform::NetStatus::LineTooLong:
            return "ELineTooLong";
        default:
            return "ESocketError";
    }
}

std::string SocketError(int32_t logID, const platform::NetResult& r) {
    const int n = r.Error();
    std::string text;
    if (n == ENETUNREACH)
        text = "No connection to network";
    else if (n == ETIMEDOUT || n == EHOSTUNREACH)
        text = "No connection to data server";
    else
        text = "SocketError(" + std::to_string(n) + "): " + ReplaceLineBreaks(r.Text(), ' ');
    LogError(logID, "SocketError=" + std::to_string(n) + " -> " + text);
    return text;
}

// ---- TClientThread ----------------------------------------------------------------------------

TClientThread::TClientThread(int32_t logID, platform::TcpClient* client, std::string peer)
    : FLogID(logID),
      FClient(client),
      FPeer(std::move(peer)),
      FThread("TcpClientThread", [this](platform::Thread& self) { Execute(self); }) {
    FThread.SetExceptionHandler([this](const platform::Thread&, const std::exception* e) {
        const std::string cls = e ? ExceptionClassName(*e) : std::string("Exception");
        const std::string text = e ? ReplaceLineBreaks(e->what(), ' ') : std::string("unknown exception");
        SetError(text);
        LogError(FLogID, "TcpClientThread(" + FPeer + ").Execute Exception (" + cls + "): " + text);
        LogLine(FLogID, "TcpClientThread(" + FPeer + "): Execute END");
    });
    FThread.Start();
}

TClientThread::~TClientThread() {
    Stop();
    Join();
}

void TClientThread::SetError(const std::string& text) {
    platform::MutexLock g(FErrorLock);
    FLastErrorText = text;
}

std::string TClientThread::LastErrorText() {
    platform::MutexLock g(FErrorLock);
    return FLastErrorText;
}

void TClientThread::LogIgnored(const Entry& entry) {
    LogLine(FLogID, "TcpClientThread(" + FPeer + ").Send already terminated, ignore " +
                        (entry.record ? "rec=" + FloatToGeneralStr(entry.start) : "data=" + entry.text));
}

TQV_Result TClientThread::Queue(Entry&& entry, const platform::WakeFd* cancel, bool* cancelled) {
    if (FThread.Terminated()) {
        LogIgnored(entry);
        return FLastError.load();
    }
    const size_t bytes = Bytes(entry);
    bool overfull = false, wake = false;
    for (;;) {
        {
            platform::MutexLock g(FLock);
            // An entry larger than the bound still goes into an empty queue.
            const bool room = FPending.empty() || FPendingBytes + bytes <= kMaxPendingBytes;
            if (room || !cancel) {
                // Only the first entry of a batch needs the wake-up: the writer takes the whole list.
                wake = FPending.empty();
                if (!room) {
                    // A reader that stalls must not make the library's memory grow without limit:
                    // the subscriber fails, and the server removes it at this hand-over.
                    overfull = !FOverfull;
                    FOverfull = true;
                } else {
                    FPendingBytes += bytes;
                    FPending.push_back(std::move(entry));
                }
                break;
            }
            FRoomWanted = true;
        }
        // A full queue: the record waits (no lock held) until the writer took the batch, failed or
        // ended, so that an archive hour of any size goes out with bounded memory.
        if (FLastError.load() != QV_No_Err) return FLastError.load();
        pollfd p{FRoom.Fd(), POLLIN, 0};
        const platform::PollResult r = platform::PollWait(&p, 1, cancel, -1);
        FRoom.Consume();
        if (r == platform::PollResult::Woken) {
            if (cancelled) *cancelled = true;
            return FLastError.load();
        }
        if (FThread.Terminated() || FThread.Finished()) {
            LogIgnored(entry);
            return FLastError.load();
        }
    }
    if (overfull) {
        const std::string text =
            "Too many bytes waiting (" + std::to_string(kMaxPendingBytes) + "), subscriber too slow";
        SetError(text);
        FLastError.store(QV_WriteError);
        LogError(FLogID, "TcpClientThread(" + FPeer + ").Send: " + text);
    }
    if (wake) FThread.Wake();
    return FLastError.load();
}

TQV_Result TClientThread::Send(std::string line) {
    Entry e;
    e.text = std::move(line);
    return Queue(std::move(e));
}

TQV_Result TClientThread::Send(const TStoreDataRecord& record, const platform::WakeFd* cancel, bool& cancelled) {
    Entry e;
    e.record = true;
    e.text = ArchiveBlockHeader(record);
    e.data = record.Data;
    e.start = record.StartTime;
    return Queue(std::move(e), cancel, &cancelled);
}

void TClientThread::Stop() {
    FThread.Terminate();
    FRoom.Signal();  // a record waiting for room gives up
}

size_t TClientThread::PendingCount() {
    platform::MutexLock g(FLock);
    return FPending.size();
}

void TClientThread::WriteEntry(const Entry& e) {
    if (!e.record && e.text.empty()) {
        if (LogIsOpen(FLogID)) LogLine(FLogID, "TcpClientThread(" + FPeer + "): no content");
        return;
    }
    const platform::NetResult r = e.record ? FClient->Write2(e.text, e.data) : FClient->WriteLine(e.text);
    if (r.Ok()) return;
    const std::string content = e.record ? FloatToGeneralStr(e.start) : e.text;
    std::string text;
    if (IsSocketFailure(r)) {
        text = SocketError(FLogID, r);
        LogError(FLogID, "TcpClientThread(" + FPeer + ").WriteLn failed: " + text + ", content=" + content);
    } else {
        text = ReplaceLineBreaks(r.Text(), ' ');
        LogError(FLogID, "TcpClientThread(" + FPeer + ").WriteLn failed (" + NetFailureClass(r) + "): " + text +
                             ", content=" + content);
    }
    SetError(text);
    FLastError.store(QV_WriteError);
    // A write that failed may have left part of its bytes: nothing more may follow them on this
    // connection, or the subscriber would read a broken line. Later entries fail at once.
    FClient->Shutdown();
}

void TClientThread::Execute(platform::Thread& self) {
    struct EndGuard {
        platform::ManualEvent& ended;
        platform::WakeFd& room;
        ~EndGuard() {
            room.Signal();  // a record waiting for room must not wait for a writer that is gone
            ended.Set();
        }
    } endGuard{FEnded, FRoom};
    LogLine(FLogID, "TcpClientThread(" + FPeer + "): Execute START");
    std::vector<Entry> sending;
    // A stop still writes what was queued before it, also when the stop comes before the writer
    // woke for it; entries queued while that last batch is written are dropped.
    bool last = false;
    while (!last) {
        if (!self.Terminated()) self.WaitWake(kWriterWaitMs);
        last = self.Terminated();
        bool roomWanted = false;
        {
            platform::MutexLock g(FLock);
            sending.swap(FPending);
            FPendingBytes = 0;
            roomWanted = FRoomWanted;
            FRoomWanted = false;
        }
        if (roomWanted) FRoom.Signal();
        if (sending.empty()) continue;
        const int64_t start = GetMicroSecs();
        const size_t n = sending.size();
        for (const Entry& e : sending) WriteEntry(e);
        const int64_t written = FWrittenCount.load() + static_cast<int64_t>(n);
        const double us = FWriteTimeUs.load() + static_cast<double>(GetMicroSecs() - start);
        FWrittenCount.store(written);
        FWriteTimeUs.store(us);
        if (written > 0) FWriteTimePerLine.store(us / static_cast<double>(written));
        sending.clear();
        if (FLastError.load() != QV_No_Err) FRoom.Signal();  // a record waiting for room sees the failure
    }
    LogLine(FLogID, "TcpClientThread(" + FPeer + "): Execute END");
}

// ---- TTcpDataClient ---------------------------------------------------------------------------

TTcpDataClient::TTcpDataClient(int32_t logID, std::string host, const platform::Ipv4Address& address, uint16_t port,
                               uint8_t mode, bool utcPrefix, std::string timeFormat)
    : FLogID(logID),
      FHost(std::move(host)),
      FAddress(address),
      FPort(port),
      FMode(mode),
      FUtcPrefix(utcPrefix),
      FTimeFormat(std::move(timeFormat)),
      FText("TcpDataClient: Peer=" + FHost + ":" + std::to_string(port) + ", Mode=" + ModeName(mode)),
      FThread(logID, &FClient, FHost + ":" + std::to_string(port)) {}

TTcpDataClient::~TTcpDataClient() {
    FThread.Stop();
    FThread.Join();
    FClient.Close();
}

void TTcpDataClient::SetErrorText(const std::string& text) {
    platform::MutexLock g(FErrorLock);
    FLastErrorText = text;
}

std::string TTcpDataClient::LastErrorText() {
    platform::MutexLock g(FErrorLock);
    return FLastErrorText;
}

TQV_Result TTcpDataClient::StartData(std::string& reply, int connectTimeoutMs, const platform::WakeFd* cancel) {
    TQV_Result result = QV_No_Err;
    const platform::NetResult c = FClient.Connect(FAddress, FPort, connectTimeoutMs, cancel);
    if (!c.Ok()) {
        result = QV_Err_ConnectFailed;
        std::string text;
        if (IsSocketFailure(c)) {
            text = SocketError(FLogID, c);
            LogError(FLogID, "TcpDataClient.StartData.Connect failed: " + text);
        } else {
            text = ReplaceLineBreaks(c.Text(), ' ');
            LogError(FLogID, std::string("TcpDataClient.StartData.Connect failed (") + NetFailureClass(c) + "): " + text);
        }
        SetErrorText(text);
        reply = "ERR Connect to data server failed: " + text;
    } else {
        reply = "OK";
        const platform::NetResult t = FClient.SetSendTimeout(kSendTimeoutMs);
        if (!t.Ok()) {
            const std::string text = SocketError(FLogID, t);
            SetErrorText(text);
            LogError(FLogID, "TcpDataClient.StartData.WriteTimeout failed: " + text);
        }
        const platform::NetResult k = FClient.SetKeepAlive(kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
        if (!k.Ok()) {
            const std::string text = SocketError(FLogID, k);
            SetErrorText(text);
            LogError(FLogID, "TcpDataClient.StartData.KeepAlive failed: " + text);
        }
        LogLine(FLogID, "TcpDataClient.StartData AUTH-String senden");
        // The authentication line never carries a time prefix.
        result = Queued(FThread.Send(std::string(kTcpDataAuthLine)), true);
    }
    LogLine(FLogID, "TcpDataClient.StartData response=" + reply);
    return result;
}

TQV_Result TTcpDataClient::StopData(std::string& reply) {
    LogLine(FLogID, "TcpDataClient.StopData: stop thread");
    FThread.Stop();
    // What was queued before the stop is still written, but a subscriber that takes it too slowly
    // must not hold up a DISCONN or the server's stop: its connection is shut down, and the writes
    // left fail at once.
    if (!FThread.WaitEnd(kStopFlushMs)) {
        LogError(FLogID, "TcpDataClient.StopData: writer still busy after " + std::to_string(kStopFlushMs) +
                             " ms, connection closed");
        FClient.Shutdown();
    }
    FThread.Join();
    FClient.Shutdown();
    FClient.Close();
    reply = "OK";
    return QV_No_Err;
}

void TTcpDataClient::Retire() {
    FThread.Stop();
    FClient.Shutdown();
}

TQV_Result TTcpDataClient::Queued(TQV_Result r, bool count) {
    if (r == QV_WriteError) {
        FFailed.store(true);
        SetErrorText(FThread.LastErrorText());
    } else if (r == QV_No_Err && count) {
        ++FSentCount;
    }
    return r;
}

TQV_Result TTcpDataClient::SendData(const std::string& line) {
    try {
        if (!FUtcPrefix) return Queued(FThread.Send(line), true);
        return Queued(FThread.Send(FormatTimePrefix(FTimeFormat, NowMs()) + line), true);
    } catch (const std::exception& e) {
        const std::string text = ReplaceLineBreaks(e.what(), ' ');
        SetErrorText(text);
        LogError(FLogID, "TcpDataClient.SendData.WriteLn failed (" + ExceptionClassName(e) + "): " + text);
        return QV_Err_RequestFailed;
    }
}

TQV_Result TTcpDataClient::SendArchiv(const TStoreDataRecord& record, const platform::WakeFd* cancel) {
    try {
        bool cancelled = false;
        const TQV_Result r = Queued(FThread.Send(record, cancel, cancelled), false);
        if (!cancelled) return r;
        SetErrorText("Sending cancelled");
        return QV_Err_RequestFailed;
    } catch (const std::exception& e) {
        const std::string text = ReplaceLineBreaks(e.what(), ' ');
        SetErrorText(text);
        LogError(FLogID, "TcpDataClient.SendArchiv.Write failed (" + ExceptionClassName(e) + "): " + text);
        return QV_Err_RequestFailed;
    }
}

void TTcpDataClient::RemoveDelivered(const TSaveLogItem* item) {
    FDelivered.erase(std::remove(FDelivered.begin(), FDelivered.end(), item), FDelivered.end());
}

bool TTcpDataClient::IsDelivered(const TSaveLogItem* item) const {
    return std::find(FDelivered.begin(), FDelivered.end(), item) != FDelivered.end();
}
