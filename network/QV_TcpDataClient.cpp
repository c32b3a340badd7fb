#include "network/QV_TcpDataClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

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

// ---- TLineRef --------------------------------------------------------------------------------

// The reference count and the time, followed by the bytes in the same allocation.
struct TLineRef::Header {
    std::atomic<uint32_t> refs{1};
    size_t size = 0;
    double time = 0;
    char* Data() { return reinterpret_cast<char*>(this + 1); }
};

TLineRef TLineRef::Make(std::string_view first, double time, std::string_view second) {
    void* raw = ::operator new(sizeof(Header) + first.size() + second.size());
    Header* h = new (raw) Header();
    h->size = first.size() + second.size();
    h->time = time;
    if (!first.empty()) std::memcpy(h->Data(), first.data(), first.size());
    if (!second.empty()) std::memcpy(h->Data() + first.size(), second.data(), second.size());
    return TLineRef(h);
}

TLineRef TLineRef::Share() const {
    // Relaxed: the new reference is made from one the caller holds.
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
    return TLineRef(p_);
}

void TLineRef::Drop() {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        p_->~Header();
        ::operator delete(p_);
    }
    p_ = nullptr;
}

std::string_view TLineRef::Bytes() const { return p_ ? std::string_view(p_->Data(), p_->size) : std::string_view(); }

double TLineRef::Time() const { return p_ ? p_->time : 0.0; }

// ---- TClientThread ----------------------------------------------------------------------------

TClientThread::TClientThread(int32_t logID, platform::TcpClient* client, std::string peer, bool prefix,
                             std::string pattern, bool flowControlled)
    : FLogID(logID),
      FClient(client),
      FPeer(std::move(peer)),
      FUtcPrefix(prefix),
      FTimeFormat(std::move(pattern)),
      FFlowControlled(flowControlled),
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
                        (entry.kind == Kind::Block ? "rec=" + FloatToGeneralStr(entry.line.Time())
                                                   : "data=" + std::string(entry.line.Bytes())));
}

TQV_Result TClientThread::Queue(Entry&& entry, const platform::WakeFd* cancel, bool* cancelled) {
    if (FThread.Terminated()) {
        LogIgnored(entry);
        return FLastError.load();
    }
    const size_t bytes = Bytes(entry);
    bool overfull = false, wake = false, passOn = false, waiting = false;
    for (;;) {
        {
            platform::MutexLock g(FLock);
            // An entry larger than the bound still goes into an empty queue.
            const bool room = FPending.empty() || FPendingBytes + bytes <= kMaxPendingBytes;
            if (room || !cancel) {
                if (waiting) --FRoomWaiters;
                if (!room) {
                    // A reader that stalls must not make the library's memory grow without limit:
                    // the subscriber fails, and the server removes it at this hand-over.
                    overfull = !FOverfull;
                    FOverfull = true;
                } else {
                    FPendingBytes += bytes;
                    FPending.push_back(std::move(entry));
                    // A busy writer takes the entry with its next batch: only an idle one needs the
                    // wake-up (a system call).
                    wake = FIdle;
                    FIdle = false;
                    // Another record waiting may have missed the wake-up this one took.
                    passOn = FRoomWaiters > 0;
                }
                break;
            }
            if (!waiting) ++FRoomWaiters;
            waiting = true;
        }
        // A full queue: the record waits (no lock held) until the writer took the batch, failed or
        // ended, so that an archive hour of any size goes out with bounded memory.
        bool leave = FLastError.load() != QV_No_Err;
        if (!leave) {
            pollfd p{FRoom.Fd(), POLLIN, 0};
            const platform::PollResult r = platform::PollWait(&p, 1, cancel, -1);
            FRoom.Consume();
            if (r == platform::PollResult::Woken) {
                if (cancelled) *cancelled = true;
                leave = true;
            } else if (FThread.Terminated() || FThread.Finished()) {
                LogIgnored(entry);
                leave = true;
            }
        }
        if (leave) {
            platform::MutexLock g(FLock);
            --FRoomWaiters;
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
    if (passOn) FRoom.Signal();
    if (wake) FThread.Wake();
    return FLastError.load();
}

TQV_Result TClientThread::Send(TLineRef line) { return Queue(Entry{std::move(line), Kind::Line}); }

TQV_Result TClientThread::SendPlain(std::string line) {
    return Queue(Entry{TLineRef::Make(line, 0), Kind::PlainLine});
}

TQV_Result TClientThread::Send(const TStoreDataRecord& record, const platform::WakeFd* cancel, bool& cancelled) {
    // Header and data in one piece: the block goes out in one write.
    return Queue(Entry{TLineRef::Make(ArchiveBlockHeader(record), record.StartTime, record.Data), Kind::Block}, cancel,
                 &cancelled);
}

void TClientThread::Stop() {
    FThread.Terminate();
    FRoom.Signal();  // a record waiting for room gives up
}

size_t TClientThread::PendingCount() {
    platform::MutexLock g(FLock);
    return FPending.size();
}

const std::string& TClientThread::Prefix(double time) {
    // The lines of one hand-over share their time: the prefix is formatted once for them.
    if (time != FPrefixTime) {
        FPrefix = FormatTimePrefix(FTimeFormat, time);
        FPrefixTime = time;
    }
    return FPrefix;
}

void TClientThread::WriteFailed(const Entry& e, const platform::NetResult& r) {
    if (r.Status() == platform::NetStatus::Cancelled) {
        // A stop while the reader took nothing: what is left goes unsent, and nothing may follow
        // the block cut in the middle on this connection.
        LogLine(FLogID, "TcpClientThread(" + FPeer + "): stopped while waiting for the subscriber, rest dropped");
        FCutByStop = true;
        FBroken = true;
        FClient->Shutdown();
        return;
    }
    const std::string content = e.kind == Kind::Block ? FloatToGeneralStr(e.line.Time()) : std::string(e.line.Bytes());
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
    FBroken = true;
    FClient->Shutdown();
}

platform::NetResult TClientThread::Put(std::string_view first, std::string_view second, size_t* written) {
    if (!FFlowControlled) return FClient->Write2(first, second, written);
    size_t done = 0;
    for (;;) {
        size_t w = 0;
        const std::string_view a = done < first.size() ? first.substr(done) : std::string_view();
        const std::string_view b = done <= first.size() ? second : second.substr(done - first.size());
        const platform::NetResult r = FClient->Write2(a, b, &w, &FThread.WakeUp());
        done += w;
        if (r.Status() != platform::NetStatus::Cancelled || FThread.Terminated()) {
            if (written) *written = done;
            return r;
        }
        // Woken by something other than the stop: the wake-up is taken, and the wait goes on.
        FThread.WaitWake(0);
    }
}

void TClientThread::WriteEntry(const Entry& e) {
    if (FCutByStop) return;
    const std::string_view bytes = e.line.Bytes();
    if (e.kind != Kind::Block && bytes.empty()) {
        if (LogIsOpen(FLogID)) LogLine(FLogID, "TcpClientThread(" + FPeer + "): no content");
        return;
    }
    platform::NetResult r;
    if (e.kind == Kind::Block)
        r = Put(bytes, std::string_view());
    else if (e.kind == Kind::Line && FUtcPrefix)
        r = Put(Prefix(e.line.Time()) + std::string(bytes), "\r\n");
    else
        r = Put(bytes, "\r\n");
    if (!r.Ok()) WriteFailed(e, r);
}

void TClientThread::WriteBatch(const std::vector<Entry>& batch) {
    const size_t n = batch.size();
    size_t i = 0;
    while (i < n && !FBroken) {
        const Entry& first = batch[i];
        if (first.kind == Kind::Block) {
            WriteEntry(first);  // a block goes out as it is, in one write
            ++i;
            continue;
        }
        // Lines back to back in one buffer, up to its size or the next block; FEnds[k] is where
        // line i + k ends in it.
        FBuffer.clear();
        FEnds.clear();
        const size_t from = i;
        for (; i < n && batch[i].kind != Kind::Block && FBuffer.size() < kSendBufferBytes; ++i) {
            const Entry& e = batch[i];
            const std::string_view bytes = e.line.Bytes();
            if (bytes.empty()) {
                if (LogIsOpen(FLogID)) LogLine(FLogID, "TcpClientThread(" + FPeer + "): no content");
            } else {
                if (e.kind == Kind::Line && FUtcPrefix) FBuffer += Prefix(e.line.Time());
                FBuffer += bytes;
                FBuffer += "\r\n";
            }
            FEnds.push_back(FBuffer.size());
        }
        if (FBuffer.empty()) continue;
        size_t written = 0;
        const platform::NetResult r = Put(FBuffer, std::string_view(), &written);
        if (r.Ok()) continue;
        // The line the failure hit fails with its error; the ones after it are written on their
        // own below, and fail at once on the connection shut down.
        size_t k = 0;
        while (k + 1 < FEnds.size() && FEnds[k] <= written) ++k;
        WriteFailed(batch[from + k], r);
        i = from + k + 1;
    }
    for (; i < n; ++i) WriteEntry(batch[i]);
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
    FBuffer.reserve(kSendBufferBytes + 64 * 1024);
    std::vector<Entry> sending;
    // Waits of kGatherMs since the last batch that found nothing. After kIdleAfterGathers of them
    // the writer goes idle, and the next entry queued wakes it.
    uint32_t gathers = kIdleAfterGathers;
    for (;;) {
        bool empty = false, idle = false;
        {
            platform::MutexLock g(FLock);
            empty = FPending.empty();
            if (empty && gathers >= kIdleAfterGathers) FIdle = idle = true;
        }
        if (empty && !self.Terminated()) {
            if (!self.WaitWake(idle ? kWriterWaitMs : kGatherMs) && !idle) ++gathers;
            continue;
        }
        // A stop still writes what was queued before it, also when the stop comes before the
        // writer woke for it; entries queued while that last batch is written are dropped.
        const bool last = self.Terminated();
        bool roomWanted = false;
        {
            platform::MutexLock g(FLock);
            FIdle = false;
            sending.swap(FPending);
            FPendingBytes = 0;
            roomWanted = FRoomWaiters > 0;
        }
        if (roomWanted) FRoom.Signal();
        gathers = 0;
        if (!sending.empty()) {
            const int64_t start = GetMicroSecs();
            const size_t n = sending.size();
            WriteBatch(sending);
            const int64_t written = FWrittenCount.load() + static_cast<int64_t>(n);
            const double us = FWriteTimeUs.load() + static_cast<double>(GetMicroSecs() - start);
            FWrittenCount.store(written);
            FWriteTimeUs.store(us);
            if (written > 0) FWriteTimePerLine.store(us / static_cast<double>(written));
            sending.clear();
            if (FLastError.load() != QV_No_Err) FRoom.Signal();  // a record waiting for room sees the failure
        }
        if (last) break;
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
      FThread(logID, &FClient, FHost + ":" + std::to_string(port), utcPrefix, FTimeFormat, mode == kModeArchive) {}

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
            LogError(FLogID,
                     std::string("TcpDataClient.StartData.Connect failed (") + NetFailureClass(c) + "): " + text);
        }
        SetErrorText(text);
        reply = "ERR Connect to data server failed: " + text;
    } else {
        reply = "OK";
        // An archive subscriber's writer waits for its reader however long that pauses (a record
        // cut short would be lost to it); a live subscriber too slow for the send time-out is cut off.
        if (FMode != kModeArchive) {
            const platform::NetResult t = FClient.SetSendTimeout(kSendTimeoutMs);
            if (!t.Ok()) {
                const std::string text = SocketError(FLogID, t);
                SetErrorText(text);
                LogError(FLogID, "TcpDataClient.StartData.WriteTimeout failed: " + text);
            }
        }
        const platform::NetResult k = FClient.SetKeepAlive(kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
        if (!k.Ok()) {
            const std::string text = SocketError(FLogID, k);
            SetErrorText(text);
            LogError(FLogID, "TcpDataClient.StartData.KeepAlive failed: " + text);
        }
        LogLine(FLogID, "TcpDataClient.StartData AUTH-String senden");
        // The authentication line never carries a time prefix.
        result = Queued(FThread.SendPlain(std::string(kTcpDataAuthLine)), true);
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

TQV_Result TTcpDataClient::SendData(const TLineRef& line) {
    try {
        return Queued(FThread.Send(line.Share()), true);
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
