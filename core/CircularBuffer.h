// The byte ring between the threads that receive card data and the application thread that
// frames and decodes reports. Writes are all or nothing; a clearing of a ring that still held
// data raises the BufferCleared mark, and every peek delivers nothing until the reader has taken
// that mark (and reported the loss). A record-aware insertion puts a complete frame of the
// library's own making between two received frames without splitting one still arriving.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QV_CommonTypes.h"
#include "core/QV_LockOrder.h"
#include "platform/CriticalSection.h"

// Storage of one ring: 2^20 bytes; positions run modulo this size.
constexpr uint32_t CircularBufferSize = 1048576;

class TCircularBuffer;

// A reader's look at a ring in one locked step (TCircularBuffer::View): it peeks as often as it
// needs and removes what it took while no other thread writes or clears in between, so one report
// costs one lock. Each operation keeps the rules of the ring's operation of the same name (the
// cleared mark with its log line, the event reset of a peek that finds too little). Exists only
// inside View, on the thread that called it.
class TRingView {
public:
    TRingView(const TRingView&) = delete;
    TRingView& operator=(const TRingView&) = delete;

    // As TCircularBuffer::PeekInto.
    bool Peek(std::string& out, uint32_t n);
    // As Peek, but bytes points at the n bytes where they lie in the ring (valid until the view
    // ends, and until the view removes them); only bytes that run across the end of the storage are
    // copied, into spill.
    bool Peek(const char*& bytes, uint32_t n, std::string& spill);
    // As TCircularBuffer::PeekChar.
    bool PeekChar(uint8_t& b);
    // The first byte, when one is stored and the cleared mark is not set. Unlike PeekChar it
    // leaves the event and the log alone: a reader that finds none asks its device (which may
    // refill the ring or wait).
    bool Front(uint8_t& b) const;
    // As TCircularBuffer::Skip.
    bool Skip(uint32_t n);
    // Peeks of this view that delivered their bytes; a reader that found too little learns from
    // it which of its peeks came up short.
    int32_t Peeks() const { return FPeeks; }

private:
    friend class TCircularBuffer;
    explicit TRingView(TCircularBuffer& ring) : FRing(ring) {}
    TCircularBuffer& FRing;
    int32_t FPeeks = 0;
};

// The object holds its whole storage (1 MiB): create rings on the heap, never on a stack.
class TCircularBuffer {
public:
    // logIndex: logger of the ring's log lines. event: not owned, set after every successful
    // write (may be nullptr). Every public operation runs under the ring's lock, so a reader
    // thread may write while the application's thread reads.
    TCircularBuffer(int32_t logIndex, TQV_Event* event);
    ~TCircularBuffer();
    TCircularBuffer(const TCircularBuffer&) = delete;
    TCircularBuffer& operator=(const TCircularBuffer&) = delete;

    uint32_t GetFreeSpace();
    uint32_t GetCount();
    uint32_t GetMaxCount();
    // Count and high-water mark in one locked step.
    void GetCounts(uint32_t& count, uint32_t& maxCount);

    // Returns the cleared mark and resets it. The mark is looked at first without the lock (a
    // fetch asks after every report and the mark is rarely up): a mark raised just after that look
    // is taken by the next call, as if it had come after this one.
    bool TakeBufferCleared();

    // False when the ring is empty or the cleared mark is set.
    bool PeekChar(uint8_t& b);
    // The first n bytes without removing them; empty when n is 0, when fewer are stored or
    // while the cleared mark is set.
    std::string PeekAnsiString(uint32_t n);
    // PeekAnsiString into out, reusing its storage; false (out empty) when nothing came.
    bool PeekInto(std::string& out, uint32_t n);
    // PeekAnsiString(n), then Skip(n) when bytes came; one locked step.
    std::string ReadAnsiString(uint32_t n);
    // Removes n bytes from the front; false (nothing removed) when fewer are stored or while the
    // cleared mark is set.
    bool Skip(uint32_t n);
    // Runs look(view) with the ring's lock held and returns what it returns (see TRingView). look
    // must not wait, nor call the ring's other operations.
    template <typename Look>
    auto View(Look&& look) {
        platform::MutexLock g(FLock);
        TRingView view(*this);
        return look(view);
    }

    // Appends bytes start .. start+len-1 (start 1-based), all or nothing; a record held back by
    // InsertAnsiString is flushed in front of or behind the next frame end as due.
    bool WriteAnsiString(const std::string& s, uint32_t start, uint32_t len);
    bool WriteAnsiStringAll(const std::string& s);
    // Inserts one complete record behind the last complete frame in the ring.
    bool InsertAnsiString(const std::string& record);

    // Empties the ring; sets the cleared mark when bytes were stored. A record held back by
    // InsertAnsiString stays.
    void Clear();
    // Sets the cleared mark without removing data.
    void SetReceivedDataIgnored();
    // The stream carries no record end bytes: insertions always append.
    void SetNoEOL();

    // Byte-array forms of peek, read and append (same rules as the text forms).
    bool PeekData(void* dest, uint32_t n);
    bool ReadData(void* dest, uint32_t n);
    bool WriteData(const void* src, uint32_t n);

    // Local date-time of the last successful write (0 = none yet).
    double GetLastWrite() const { return FLastWrite.load(); }
    void SetLastWrite(double dt) { FLastWrite.store(dt); }
    // Reset the event when a peek finds too little and when the ring is cleared (default true).
    bool GetResetEventWhenEmpty() const { return FResetEventWhenEmpty.load(); }
    void SetResetEventWhenEmpty(bool on) { FResetEventWhenEmpty.store(on); }

    // Length of the record held back for a frame still arriving (for diagnostics and tests).
    uint32_t GetPendingInsertLength();

private:
    friend class TRingView;
    // Tells the lock analysis that the lock is held (inside View); does nothing at run time.
    void AssertLocked() const ASSERT_CAPABILITY(FLock) {}
    bool Append(const char* p, uint32_t len) REQUIRES(FLock);
    bool AppendChecked(const char* p, uint32_t len) REQUIRES(FLock);
    void CopyOut(char* dest, uint32_t n) const REQUIRES(FLock);
    void ResetEventIfWanted();
    bool PeekBlocked(const char* what) REQUIRES(FLock);
    bool PeekLocked(void* dest, uint32_t n, const char* what) REQUIRES(FLock);
    bool PeekIntoLocked(std::string& out, uint32_t n) REQUIRES(FLock);
    bool PeekCharLocked(uint8_t& b) REQUIRES(FLock);
    bool SkipLocked(uint32_t n) REQUIRES(FLock);

    const int32_t FLogIndex;
    TQV_Event* const FEvent;  // not owned
    std::atomic<bool> FNoEOL{false};
    std::atomic<double> FLastWrite{0.0};
    std::atomic<bool> FResetEventWhenEmpty{true};

    // Guards the storage and every field below; the event and the log are called with it held.
    mutable platform::Mutex FLock QV_RING_LOCK;
    char FData[CircularBufferSize] GUARDED_BY(FLock);  // the storage, inside the object: allocate rings on the heap
    // Written only under the lock; TakeBufferCleared looks at it without the lock first.
    std::atomic<bool> FBufferCleared{false};
    uint32_t FReadPos GUARDED_BY(FLock) = 0;
    uint32_t FWritePos GUARDED_BY(FLock) = 0;
    int32_t FLastRecordEnd GUARDED_BY(FLock) = -1;
    std::string FPendingInsert GUARDED_BY(FLock);
    uint32_t FCount GUARDED_BY(FLock) = 0;
    uint32_t FMaxCount GUARDED_BY(FLock) = 0;
};
