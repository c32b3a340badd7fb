// The archive store of a data server: the fetch only queues an item; the store's own writer
// thread writes the minute files, builds the hour files and writes the state file, in queue
// order, through the archive itself (TStoreDataClass, with the same files, names, temporary
// names and renames, resume and state as when it is called directly).
//
// Each item is queued with the whole second it arrived in (the archive's minute and hour turns
// are decided by that time, not by when the writer gets to it) and the decoder of its source.
// Items of one second and decoder are queued together, as one piece of bytes.
//
// The queue is bounded in bytes: once it holds more, AddItem tells its caller so, and the caller
// waits (WaitForRoom, without any lock held) until the writer has caught up, with a log line;
// nothing is dropped for a slow disk. A close lets the writer write everything queued, then the
// state, and joins it; after that nothing more is taken.
//
// Storing switched on holds the folder when the switch returns: the folders and the lock file are
// made on the switching thread (TStoreDataClass::TakeLockFile), not behind the previous run's
// state, which the writer takes over first and which may build hour files for seconds.
//
// Threads: AddItem, SetActive, WaitForRoom and Close on application threads (the data server's
// hand-over and its start and stop); the readers (HasHourFile, ReadHourRecords) on the data
// server's connection threads, without any lock (hour files are replaced by a rename).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/QV_LockOrder.h"
#include "network/QV_ArchiveStore.h"
#include "network/StoreData.h"
#include "platform/CriticalSection.h"
#include "platform/Thread.h"

class TArchiveWriter final : public TQV_ArchiveStore {
public:
    // Bytes of items the writer may be behind before the fetch waits for it.
    static constexpr size_t kDefaultMaxQueuedBytes = 16u << 20;
    // Bytes queued within one second that wake the writer (else once a second).
    static constexpr size_t kWakeBytes = 256u << 10;

    // Opens the archive under root (throws as TStoreDataClass does, or when the thread cannot
    // start); the writer takes over the previous run's state first.
    TArchiveWriter(int32_t logID, const std::string& root, size_t maxQueuedBytes = kDefaultMaxQueuedBytes);
    // Close, when it did not run yet.
    ~TArchiveWriter() override;
    TArchiveWriter(const TArchiveWriter&) = delete;
    TArchiveWriter& operator=(const TArchiveWriter&) = delete;

    // Storing on or off, in order with the items queued before and after it; on takes the
    // folder's lock file at once (without the queue's lock).
    void SetActive(bool on) override EXCLUDES(FLock);
    void AddData(const std::string& item) override { AddItem(item, TArchiveDecoder::None); }
    bool AddItem(const std::string& item, TArchiveDecoder decoder) override EXCLUDES(FLock);
    void WaitForRoom(platform::Interrupter* cancel) override EXCLUDES(FLock);
    // Bounded by what is queued (at most the bound in bytes): after a failed write while closing,
    // the rest goes into memory and the close writes it once more.
    void Close() override EXCLUDES(FLock);
    bool Flush(uint32_t ms) override EXCLUDES(FLock);

    bool HasHourFile(double time) override { return FStore->HourFileExists(time); }
    bool ReadHourRecords(double time, const TStoreRecordHandler& each) override {
        return FStore->ReadHourRecords(time, each);
    }

    // For tests: the archive the writer runs (read its state after Flush), the bytes queued.
    TStoreDataClass& Archive() { return *FStore; }
    size_t QueuedBytes() EXCLUDES(FLock);

private:
    struct TJob {
        enum class Kind : uint8_t { Items, Active } kind = Kind::Items;
        double now = 0;  // the whole second the items arrived (or storing was switched)
        std::string items;
        int32_t count = 0;
        TArchiveDecoder decoder = TArchiveDecoder::None;
        bool on = false;  // Active: storing on or off
    };

    void Run();
    void Process(TJob& job, bool closing);
    // Wakes the fetches waiting for room when there is room, and the flushes.
    void JobDone(size_t bytes) REQUIRES(FLock);
    bool HasRoom() const REQUIRES(FLock) { return FQueuedBytes < FMaxQueuedBytes; }

    const int32_t FLogID;
    const size_t FMaxQueuedBytes;
    // Created before the thread, freed after it ended; the readers use it without a lock.
    const std::unique_ptr<TStoreDataClass> FStore;

    platform::Mutex FLock QV_OBJECT_LOCK;  // guards the queue, its counts and flags (never held for file work)
    std::condition_variable FWork;         // the writer: a job or the close
    std::condition_variable FRoom;         // fetches: room in the queue, or the close
    std::condition_variable FDone;         // flushes: a job done
    std::deque<TJob> FQueue GUARDED_BY(FLock);
    size_t FQueuedBytes GUARDED_BY(FLock) = 0;  // items queued or being written
    uint64_t FQueuedJobs GUARDED_BY(FLock) = 0;
    uint64_t FDoneJobs GUARDED_BY(FLock) = 0;
    bool FActive GUARDED_BY(FLock) = false;   // items are taken
    bool FClosing GUARDED_BY(FLock) = false;  // the close began: nothing more is taken
    double FWokenFor GUARDED_BY(FLock) = -1;    // the second of the items the writer was last woken for
    size_t FWokenAtBytes GUARDED_BY(FLock) = 0;  // the bytes queued then
    bool FBehind GUARDED_BY(FLock) = false;   // a fetch waits for room (logged once per episode)
    uint64_t FBehindSince GUARDED_BY(FLock) = 0;  // tick of the first wait of the episode

    std::atomic<bool> FCloseStarted{false};
    platform::Thread FThread;
};
