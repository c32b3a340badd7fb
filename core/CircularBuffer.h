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

    // Returns the cleared mark and resets it.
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
    bool Append(const char* p, uint32_t len) REQUIRES(FLock);
    bool AppendChecked(const char* p, uint32_t len) REQUIRES(FLock);
    void CopyOut(char* dest, uint32_t n) const REQUIRES(FLock);
    void ResetEventIfWanted();
    bool PeekBlocked(const char* what) REQUIRES(FLock);
    bool PeekLocked(void* dest, uint32_t n, const char* what) REQUIRES(FLock);
    bool PeekIntoLocked(std::string& out, uint32_t n) REQUIRES(FLock);
    bool SkipLocked(uint32_t n) REQUIRES(FLock);

    const int32_t FLogIndex;
    TQV_Event* const FEvent;  // not owned
    std::atomic<bool> FNoEOL{false};
    std::atomic<double> FLastWrite{0.0};
    std::atomic<bool> FResetEventWhenEmpty{true};

    // Guards the storage and every field below; the event and the log are called with it held.
    mutable platform::Mutex FLock QV_RING_LOCK;
    char FData[CircularBufferSize] GUARDED_BY(FLock);  // the storage, inside the object: allocate rings on the heap
    bool FBufferCleared GUARDED_BY(FLock) = false;
    uint32_t FReadPos GUARDED_BY(FLock) = 0;
    uint32_t FWritePos GUARDED_BY(FLock) = 0;
    int32_t FLastRecordEnd GUARDED_BY(FLock) = -1;
    std::string FPendingInsert GUARDED_BY(FLock);
    uint32_t FCount GUARDED_BY(FLock) = 0;
    uint32_t FMaxCount GUARDED_BY(FLock) = 0;
};
