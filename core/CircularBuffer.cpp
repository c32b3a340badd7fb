/*
 * Keeps a fixed ring of bytes, guarded by one lock, that receiving threads append to and a reader
 * peeks at and then skips. Every write goes through Append, which refuses anything that does not
 * fit whole and sets the event on success; peeks copy out through CopyOut, which handles the wrap
 * at the end of the storage, and skips only advance the read position. Clear and
 * SetReceivedDataIgnored raise the cleared mark, and while it is up both peeks and non-empty skips
 * refuse until TakeBufferCleared lowers it. InsertAnsiString places a record behind the last frame
 * end byte, or parks it in FPendingInsert when no frame end is stored; WriteAnsiString then
 * flushes it after the next frame end that arrives. TRingView offers the same peeks and skips to
 * code already running under the lock taken by View.
 */
#include "core/CircularBuffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/LogUnit.h"
#include "platform/Clock.h"

namespace {
// Either of these two byte values counts as the end of a frame; the insertion logic looks for no
// other marker.
inline bool IsRecordEnd(char c) {
    const auto b = static_cast<uint8_t>(c);
    return b == 0xBD || b == 0xBF;
}
}  // namespace

using Guard = platform::MutexLock;

TCircularBuffer::TCircularBuffer(int32_t logIndex, TQV_Event* event) : FLogIndex(logIndex), FEvent(event) {}

TCircularBuffer::~TCircularBuffer() = default;

uint32_t TCircularBuffer::GetFreeSpace() {
    Guard g(FLock);
    return CircularBufferSize - FCount;
}

uint32_t TCircularBuffer::GetCount() {
    Guard g(FLock);
    return FCount;
}

uint32_t TCircularBuffer::GetMaxCount() {
    Guard g(FLock);
    return FMaxCount;
}

void TCircularBuffer::GetCounts(uint32_t& count, uint32_t& maxCount) {
    Guard g(FLock);
    count = FCount;
    maxCount = FMaxCount;
}

uint32_t TCircularBuffer::GetPendingInsertLength() {
    Guard g(FLock);
    return static_cast<uint32_t>(FPendingInsert.size());
}

// The acquire load pairs with the release stores in Clear and SetReceivedDataIgnored. Those stores
// happen under the lock, so doing the exchange under the lock lets only one caller get true for
// each raising of the mark.
bool TCircularBuffer::TakeBufferCleared() {
    if (!FBufferCleared.load(std::memory_order_acquire)) return false;
    Guard g(FLock);
    return FBufferCleared.exchange(false, std::memory_order_relaxed);
}

// Reads only atomics, so the callers here run it with the lock held (peeks and Clear) without a
// second lock.
void TCircularBuffer::ResetEventIfWanted() {
    if (FEvent && FResetEventWhenEmpty.load()) FEvent->ResetEvent();
}

// A peek while the cleared mark is set delivers nothing: the reader must first take the mark
// and report the loss, or it would join bytes from before and after the clearing.
bool TCircularBuffer::PeekBlocked(const char* what) {
    if (!FBufferCleared.load(std::memory_order_relaxed)) return false;
    LogError(FLogIndex, std::string("CircularBuffer.") + what + " nichts liefern, BufferCleared");
    return true;
}

// The caller has checked that FCount >= n. Example: read position 1048570 and n = 10 gives first =
// 6 bytes from the end of the storage, then 4 bytes from offset 0.
void TCircularBuffer::CopyOut(char* dest, uint32_t n) const {
    const uint32_t first = std::min(n, CircularBufferSize - FReadPos);
    std::memcpy(dest, FData + FReadPos, first);
    if (n > first) std::memcpy(dest + first, FData, n - first);
}

bool TCircularBuffer::PeekLocked(void* dest, uint32_t n, const char* what) {
    if (PeekBlocked(what) || FCount < n) {
        ResetEventIfWanted();
        return false;
    }
    CopyOut(static_cast<char*>(dest), n);
    return true;
}

// Skip(0) passes both checks and returns true even while the mark is set.
bool TCircularBuffer::SkipLocked(uint32_t n) {
    // While the cleared mark is set the ring holds only bytes nobody has peeked yet: a confirm
    // of bytes peeked before the clearing must not remove them.
    if (n > 0 && FBufferCleared.load(std::memory_order_relaxed)) return false;
    if (FCount < n) return false;
    FReadPos = (FReadPos + n) % CircularBufferSize;
    FCount -= n;
    // The high-water mark starts again once the ring has drained to empty.
    if (FCount == 0) FMaxCount = 0;
    return true;
}

bool TCircularBuffer::PeekChar(uint8_t& b) {
    Guard g(FLock);
    return PeekCharLocked(b);
}

bool TCircularBuffer::PeekCharLocked(uint8_t& b) {
    char c;
    if (!PeekLocked(&c, 1, "PeekChar")) return false;
    b = static_cast<uint8_t>(c);
    return true;
}

std::string TCircularBuffer::PeekAnsiString(uint32_t n) {
    std::string out;
    PeekInto(out, n);
    return out;
}

bool TCircularBuffer::PeekInto(std::string& out, uint32_t n) {
    Guard g(FLock);
    return PeekIntoLocked(out, n);
}

// out is emptied first, so a failed peek always leaves it empty; n = 0 fails without resetting the
// event.
bool TCircularBuffer::PeekIntoLocked(std::string& out, uint32_t n) {
    out.clear();
    if (n == 0) return false;
    if (PeekBlocked("PeekAnsiString") || FCount < n) {
        ResetEventIfWanted();
        return false;
    }
    out.resize(n);
    CopyOut(out.data(), n);
    return true;
}

std::string TCircularBuffer::ReadAnsiString(uint32_t n) {
    std::string out;
    Guard g(FLock);
    // Peek and skip share one lock hold, so no Clear can come in between; the skip's result goes
    // unused because the successful peek already proved that the mark is down and that n bytes are
    // stored.
    if (PeekIntoLocked(out, n)) SkipLocked(n);
    return out;
}

bool TCircularBuffer::PeekData(void* dest, uint32_t n) {
    if (n == 0) return false;
    Guard g(FLock);
    return PeekLocked(dest, n, "PeekData");
}

bool TCircularBuffer::ReadData(void* dest, uint32_t n) {
    if (n == 0) return false;
    Guard g(FLock);
    return PeekLocked(dest, n, "PeekData") && SkipLocked(n);
}

bool TCircularBuffer::Skip(uint32_t n) {
    Guard g(FLock);
    return SkipLocked(n);
}

// The common step of every write: all or nothing, then the event. Called with the lock held.
bool TCircularBuffer::Append(const char* p, uint32_t len) {
    // The sum is taken in 64 bits so that a huge len cannot wrap the check. Example: FCount
    // 1048000 plus len 600 is 1048600, which exceeds 1048576, so nothing is written.
    if (static_cast<uint64_t>(FCount) + len > CircularBufferSize) return false;
    FLastWrite.store(platform::Now());
    const uint32_t first = std::min(len, CircularBufferSize - FWritePos);
    if (first > 0) std::memcpy(FData + FWritePos, p, first);
    if (len > first) std::memcpy(FData, p + first, len - first);
    FWritePos = (FWritePos + len) % CircularBufferSize;
    FCount += len;
    FMaxCount = std::max(FMaxCount, FCount);
    if (FEvent) FEvent->SetEvent();
    return true;
}

bool TCircularBuffer::AppendChecked(const char* p, uint32_t len) {
    try {
        return Append(p, len);
    } catch (const std::exception& e) {
        LogException(FLogIndex, "TCircularBuffer.WriteAnsiIntern failed", e);
        throw;
    }
}

bool TCircularBuffer::WriteData(const void* src, uint32_t n) {
    if (n == 0) return false;
    Guard g(FLock);
    return AppendChecked(static_cast<const char*>(src), n);
}

bool TCircularBuffer::WriteAnsiStringAll(const std::string& s) {
    return WriteAnsiString(s, 1, static_cast<uint32_t>(s.size()));
}

bool TCircularBuffer::WriteAnsiString(const std::string& s, uint32_t start, uint32_t len) {
    // start is 1-based. Example: s = "abcdef", start 3, len 4 gives 2 + 4 = 6, which is within the
    // size, so "cdef" is written; len 5 gives 7 and is refused.
    if (start == 0 || len == 0) return false;
    // Bytes beyond the end of the text are not there to write.
    if (static_cast<uint64_t>(start) - 1 + len > s.size()) return false;
    Guard g(FLock);
    try {
        const char* p = s.data() + (start - 1);
        if (FPendingInsert.empty()) return AppendChecked(p, len);
        if (FCount == 0) {
            // Nothing of the held-back frame's predecessor is left: the record goes first.
            if (!AppendChecked(FPendingInsert.data(), static_cast<uint32_t>(FPendingInsert.size()))) return false;
            FPendingInsert.clear();
            return AppendChecked(p, len);
        }
        // head counts the new bytes up to and including the first frame end. Example: "xyZab" with
        // Z a frame end gives head = 3, so "xyZ" is written, then the held record, then "ab".
        const char* end = std::find_if(p, p + len, IsRecordEnd);
        if (end == p + len) return AppendChecked(p, len);  // the frame is still arriving
        const uint32_t head = static_cast<uint32_t>(end - p) + 1;
        // All three parts are checked against the free space before any is written, which is why
        // the first two appends need no result check.
        if (static_cast<uint64_t>(FPendingInsert.size()) + len + FCount > CircularBufferSize) return false;
        AppendChecked(p, head);
        AppendChecked(FPendingInsert.data(), static_cast<uint32_t>(FPendingInsert.size()));
        FPendingInsert.clear();
        return AppendChecked(p + head, len - head);
    } catch (const std::exception& e) {
        LogException(FLogIndex, "TCircularBuffer.WriteAnsiString failed", e);
        throw;
    }
}

bool TCircularBuffer::InsertAnsiString(const std::string& record) {
    Guard g(FLock);
    try {
        const auto len = static_cast<uint32_t>(record.size());
        if (static_cast<uint64_t>(FCount) + len > CircularBufferSize) return false;
        bool result;
        // A pending record is flushed first only when the ring is empty.
        if (FCount == 0 || FNoEOL.load()) {
            // A record still held back for an earlier frame keeps its place in front.
            if (!FPendingInsert.empty() && FCount == 0 &&
                AppendChecked(FPendingInsert.data(), static_cast<uint32_t>(FPendingInsert.size())))
                FPendingInsert.clear();
            result = AppendChecked(record.data(), len);
        } else {
            // Scan backwards from the last stored byte for the end of the last complete frame.
            FLastRecordEnd = -1;
            // i runs from FCount down to 1; the byte at offset i-1 from the read position is
            // tested. Example: FCount 10 with the last frame end at offset 6 gives keep = 7 and a
            // 3-byte tail.
            for (uint32_t i = FCount; i > 0; --i) {
                const uint32_t pos = (FReadPos + i - 1) % CircularBufferSize;
                if (IsRecordEnd(FData[pos])) {
                    FLastRecordEnd = static_cast<int32_t>(i - 1);  // offset from the read position
                    break;
                }
            }
            if (FLastRecordEnd < 0) {
                // The whole content is one frame still arriving: hold the record back.
                FPendingInsert += record;
                result = true;
            } else if (static_cast<uint32_t>(FLastRecordEnd) + 1 == FCount) {
                result = AppendChecked(record.data(), len);
            } else {
                // Take out the start of the frame still arriving, put the record in, restore it.
                const uint32_t keep = static_cast<uint32_t>(FLastRecordEnd) + 1;
                const uint32_t tailLen = FCount - keep;
                std::string tail(tailLen, '\0');
                const uint32_t tailPos = (FReadPos + keep) % CircularBufferSize;
                const uint32_t first = std::min(tailLen, CircularBufferSize - tailPos);
                std::memcpy(tail.data(), FData + tailPos, first);
                if (tailLen > first) std::memcpy(tail.data() + first, FData, tailLen - first);
                // Rewinding the write position and the count to keep removes the tail from the
                // ring. Record plus tail add up to the size checked above, so both appends fit.
                FWritePos = tailPos;
                FCount = keep;
                AppendChecked(record.data(), len);
                result = AppendChecked(tail.data(), tailLen);
            }
        }
        // FLastRecordEnd is only scratch space for the scan; every exit sets it back to -1.
        FLastRecordEnd = -1;
        return result;
    } catch (const std::exception& e) {
        FLastRecordEnd = -1;
        LogException(FLogIndex, "TCircularBuffer.InsertAnsiString failed", e);
        throw;
    }
}

// FPendingInsert is left alone here, so a held-back record survives a clearing.
void TCircularBuffer::Clear() {
    Guard g(FLock);
    FReadPos = 0;
    FWritePos = 0;
    // The mark is raised only when bytes were actually lost; clearing an empty ring leaves it as
    // it was.
    if (FCount > 0) {
        FBufferCleared.store(true, std::memory_order_release);
        LogLine(FLogIndex, "CircularBuffer.Clear: set BufferCleared");
    } else if (!FBufferCleared.load(std::memory_order_relaxed)) {
        LogLine(FLogIndex, "CircularBuffer.Clear: without set BufferCleared");
    }
    FCount = 0;
    FMaxCount = 0;
    FLastRecordEnd = -1;
    ResetEventIfWanted();
}

// The stored bytes stay, but peeks and non-empty skips refuse them until the mark is taken.
void TCircularBuffer::SetReceivedDataIgnored() {
    Guard g(FLock);
    if (!FBufferCleared.load(std::memory_order_relaxed)) {
        FBufferCleared.store(true, std::memory_order_release);
        LogLine(FLogIndex, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
    }
}

void TCircularBuffer::SetNoEOL() {
    FNoEOL.store(true);
    LogLine(FLogIndex, "CircularBuffer.SetNoEOL");
}

// ---- the locked view ----

bool TRingView::Peek(std::string& out, uint32_t n) {
    FRing.AssertLocked();
    if (!FRing.PeekIntoLocked(out, n)) return false;
    ++FPeeks;
    return true;
}

bool TRingView::Peek(const char*& bytes, uint32_t n, std::string& spill) {
    FRing.AssertLocked();
    // The no-copy path needs the n bytes to lie in one piece from the read position. Example: read
    // position 1048570 and n = 10 reach 1048580, past the end, so they go through spill.
    if (n > 0 && FRing.FReadPos + n <= CircularBufferSize && FRing.FCount >= n &&
        !FRing.FBufferCleared.load(std::memory_order_relaxed)) {
        bytes = FRing.FData + FRing.FReadPos;
        ++FPeeks;
        return true;
    }
    // The copying Peek also covers n = 0, too few bytes and a set mark, with its log line and
    // event reset, and it counts the peek itself.
    if (!Peek(spill, n)) return false;
    bytes = spill.data();
    return true;
}

bool TRingView::PeekChar(uint8_t& b) {
    FRing.AssertLocked();
    if (!FRing.PeekCharLocked(b)) return false;
    ++FPeeks;
    return true;
}

bool TRingView::Front(uint8_t& b) const {
    FRing.AssertLocked();
    if (FRing.FCount == 0 || FRing.FBufferCleared.load(std::memory_order_relaxed)) return false;
    b = static_cast<uint8_t>(FRing.FData[FRing.FReadPos]);
    return true;
}

// A skip does not count as a peek; FPeeks reflects only delivered peeks.
bool TRingView::Skip(uint32_t n) {
    FRing.AssertLocked();
    return FRing.SkipLocked(n);
}
