#include "network/QV_ArchiveWriter.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "platform/Event.h"

TArchiveWriter::TArchiveWriter(int32_t logID, const std::string& root, size_t maxQueuedBytes)
    : FLogID(logID),
      FMaxQueuedBytes(maxQueuedBytes),
      FStore(std::make_unique<TStoreDataClass>(logID, root, false)),
      FThread("ArchiveWriter", [this](platform::Thread&) { Run(); }) {
    {
        // The previous run's state is taken over by the writer, before any job.
        platform::MutexLock g(FLock);
        FQueuedJobs = 1;
    }
    if (!FThread.Start()) throw EQVException("### Store: the archive's writer thread could not start");
}

TArchiveWriter::~TArchiveWriter() { Close(); }

size_t TArchiveWriter::QueuedBytes() {
    platform::MutexLock g(FLock);
    return FQueuedBytes;
}

void TArchiveWriter::SetActive(bool on) {
    const double now = NowSec();
    if (on) {
        {
            platform::MutexLock g(FLock);
            if (FClosing || FActive) return;
        }
        // The folders and the lock file at once, on this thread: when the switch returns, a second
        // program starting on the folder finds it taken (or the refusal is logged), while the
        // writer may still be busy with the resume's hour builds. The writer's switch, queued
        // below in order with the items, finds the lock decided.
        FStore->TakeLockFile(now);
    }
    {
        platform::MutexLock g(FLock);
        if (FClosing || on == FActive) return;
        FActive = on;
        TJob job;
        job.kind = TJob::Kind::Active;
        job.now = now;
        job.on = on;
        FQueue.push_back(std::move(job));
        ++FQueuedJobs;
    }
    FWork.notify_one();
}

bool TArchiveWriter::AddItem(const std::string& item, TArchiveDecoder decoder) {
    if (item.empty()) return false;
    const bool whole = item.size() == 1 + static_cast<size_t>(static_cast<uint8_t>(item[0]));
    const double now = whole ? NowSec() : 0;
    bool wake = false, full = false;
    {
        platform::MutexLock g(FLock);
        if (!FActive || FClosing) return false;
        if (whole) {
            if (FQueue.empty() || FQueue.back().kind != TJob::Kind::Items || FQueue.back().now != now ||
                FQueue.back().decoder != decoder) {
                TJob job;
                job.now = now;
                job.decoder = decoder;
                FQueue.push_back(std::move(job));
                ++FQueuedJobs;
            }
            TJob& job = FQueue.back();
            job.items += item;
            ++job.count;
            FQueuedBytes += item.size();
            full = !HasRoom();
            // The writer is woken once a second (an item of a later second may end a minute) or
            // per kWakeBytes, not for every item: until a minute is over its items wait in
            // memory on either side of the queue.
            if (now != FWokenFor || FQueuedBytes >= FWokenAtBytes + kWakeBytes || full) {
                FWokenFor = now;
                FWokenAtBytes = FQueuedBytes;
                wake = true;
            }
        }
    }
    if (!whole) {
        LogError(FLogID, "### Store.AddData: item of " + std::to_string(item.size()) +
                             " bytes does not match its length byte " +
                             std::to_string(static_cast<uint8_t>(item[0])) + ", not stored");
        return false;
    }
    if (wake) FWork.notify_one();
    return full;
}

void TArchiveWriter::WaitForRoom(platform::Interrupter* cancel) {
    // A raise of the interrupter wakes this wait (under the queue lock, so that it is not lost).
    class Wake final : public platform::Wakeable {
    public:
        explicit Wake(TArchiveWriter& w) : w_(w) {}
        void WakeWaiters() override {
            platform::MutexLock g(w_.FLock);
            w_.FRoom.notify_all();
        }

    private:
        TArchiveWriter& w_;
    };
    size_t queued = 0;
    bool first = false;
    {
        platform::MutexLock g(FLock);
        if (HasRoom() || FClosing) return;
        queued = FQueuedBytes;
        if (!FBehind) {
            FBehind = true;
            FBehindSince = GetTickMs();
            first = true;
        }
    }
    if (first)
        LogLine(FLogID, "### Store.AddData: the writer is " + std::to_string(queued) +
                            " bytes behind, the fetch waits until it has caught up");
    Wake wake(*this);
    if (cancel && !cancel->Attach(&wake)) return;
    {
        platform::MutexLock g(FLock);
        std::unique_lock<std::mutex> native(FLock.Native(), std::adopt_lock);
        FRoom.wait(native,
                   [&]() NO_THREAD_SAFETY_ANALYSIS { return HasRoom() || FClosing || (cancel && cancel->Raised()); });
        native.release();
    }
    if (cancel) cancel->Detach(&wake);
}

void TArchiveWriter::JobDone(size_t bytes) {
    FQueuedBytes -= bytes;
    FWokenAtBytes = std::min(FWokenAtBytes, FQueuedBytes);
    ++FDoneJobs;
    FDone.notify_all();
    if (HasRoom()) FRoom.notify_all();
}

bool TArchiveWriter::Flush(uint32_t ms) {
    platform::MutexLock g(FLock);
    const uint64_t target = FQueuedJobs;
    FWork.notify_one();
    std::unique_lock<std::mutex> native(FLock.Native(), std::adopt_lock);
    const bool done = FDone.wait_for(native, std::chrono::milliseconds(ms),
                                     [&]() NO_THREAD_SAFETY_ANALYSIS { return FDoneJobs >= target; });
    native.release();
    return done;
}

void TArchiveWriter::Close() {
    if (FCloseStarted.exchange(true)) return;
    {
        platform::MutexLock g(FLock);
        FClosing = true;
        FActive = false;
        FWork.notify_all();
        FRoom.notify_all();
    }
    FThread.Join();
}

void TArchiveWriter::Process(TJob& job, bool closing) {
    try {
        if (job.kind == TJob::Kind::Active)
            FStore->SetActive(job.on, job.now, true);  // SetActive took the lock file for a switch on
        else
            FStore->AddItems(job.items, job.count, job.now, job.decoder, !closing);
    } catch (const std::exception& e) {
        // A folder that turned out to be another program's (once a minute at most), a full memory.
        LogException(FLogID, "### Store.AddData failed", e);
    }
}

void TArchiveWriter::Run() {
    FStore->Load();
    {
        platform::MutexLock g(FLock);
        JobDone(0);
    }
    for (;;) {
        std::deque<TJob> jobs;
        bool closing = false;
        {
            platform::MutexLock g(FLock);
            std::unique_lock<std::mutex> native(FLock.Native(), std::adopt_lock);
            FWork.wait(native, [this]() NO_THREAD_SAFETY_ANALYSIS { return !FQueue.empty() || FClosing; });
            native.release();
            if (FQueue.empty()) break;  // closing, and everything is written
            jobs.swap(FQueue);
            closing = FClosing;
        }
        for (TJob& job : jobs) {
            Process(job, closing);
            const size_t bytes = job.items.size();
            std::string().swap(job.items);
            bool caughtUp = false;
            uint64_t since = 0;
            {
                platform::MutexLock g(FLock);
                JobDone(bytes);
                closing = FClosing;
                if (FBehind && HasRoom()) {
                    FBehind = false;
                    caughtUp = true;
                    since = FBehindSince;
                }
            }
            if (caughtUp)
                LogLine(FLogID, "### Store.AddData: the writer has caught up after " +
                                    std::to_string(GetTickMs() - since) +
                                    " ms");
        }
    }
    // Everything queued is written: the state, then the lock file goes.
    FStore->Close();
}
