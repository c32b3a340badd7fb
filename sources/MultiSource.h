// Process-wide table of sources, its re-entrant lock, the report orders and the rules by
// which texts leave the library.
//
// Lock order, outermost first:
//   1. a source's own lock (TSourceItem::SourceLock) - an export that touches the source's device,
//      and a fetch while it produces (never while it waits for the card); taken without the table
//      lock held;
//   2. the source-table lock (MultiSourceLock) - held briefly: to find a source, to change the
//      table or the orders, to fill the shared text buffer and copy a text out;
//   3. per-object locks of devices, threads and servers;
//   4. a ring's lock;
//   5. the logger-list lock, then one logger's lock.
// No export waits for a source while it holds the table lock. A fetch produces under its source's
// lock what is already there; when nothing is and the device would wait (receive event, pacing
// deadline, a serial line), it waits without the lock and produces again until its time is up,
// so a query or a command just takes the lock. Only a close or an open that replaces the device
// raises the source's interrupter, which ends such a wait at once (the fetch then answers as a
// wait that brought nothing); the interrupter's CancelFd() is the cancel token of every wait of
// the application's thread on a descriptor.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_CommonTypes.h"
#include "core/QV_DllCommon.h"
#include "platform/CriticalSection.h"
#include "sources/MultiSourceLock.h"
#include "sources/QV_Source.h"

constexpr int CmaxOrder = 100;
constexpr size_t kTextBufferSize = 1024;

// One report order: placed in a free slot, produced on the fetching thread, collected by it. The
// orders live in fixed slots that are reused, so a fetch allocates no order.
struct TGetReportItem {
    uint64_t FThreadID = 0;
    TSourceItem* FSource = nullptr;
    int32_t FSourceID = 0;
    std::atomic<int32_t> FState{0};  // 0 new, 1 running, 2 done, 3 collected
    std::string FText;               // keeps its capacity from order to order
    int64_t FDeviceMs = 0;
    TQV_Result FResultCode = QV_No_Err;
};

// The sources; an id is an index; sources are only appended and live until unloading. They are
// kept in fixed chunks that never move, so a source is found without the table lock.
class TMultiList {
public:
    static constexpr int32_t kChunkBits = 10;
    static constexpr int32_t kChunkSize = 1 << kChunkBits;
    static constexpr int32_t kChunks = 1024;  // room for 1,048,576 sources

    TMultiList() = default;
    // Frees every source, in the order they were made (the unloading first closes them and waits
    // for the calls in them: CloseSources, TSourceCall).
    ~TMultiList();
    TMultiList(const TMultiList&) = delete;
    TMultiList& operator=(const TMultiList&) = delete;
    // Unloading, once no new call can find the table: logs the list's end, then stops each
    // source's report saving and closes its connection and its log subscription under its lock,
    // in the order they were made, as freeing it would, but before the calls still running in it
    // are waited for. The closes end a fetch's waits and those of an opening, a recovery or a
    // change of the log subscription at once (the source's and the subscription's interrupters),
    // and wait for the closes that other threads run and for the DISCONNs still owed, each
    // bounded by its own time-outs. Takes each source's lock; no other lock may be held.
    void CloseSources();
    int32_t Count() const { return count_.load(std::memory_order_acquire); }
    // The source with that id; nullptr when there is none. Any thread, no lock.
    TSourceItem* Items(int32_t i) const;
    // Appends (under the table lock) and gives the new id; -1 when the list is full.
    int32_t Add(std::unique_ptr<TSourceItem> item);

private:
    std::array<std::atomic<std::atomic<TSourceItem*>*>, kChunks> chunks_{};  // owned
    std::atomic<int32_t> count_{0};
};

extern int32_t DefaultSourceID;
extern int32_t DefaultLoggerID;

void LockMultiSource() ACQUIRE(MultiSourceLock());
void UnlockMultiSource() RELEASE(MultiSourceLock());

// Holds the table lock for a scope.
class SCOPED_CAPABILITY MultiSourceGuard {
public:
    MultiSourceGuard() ACQUIRE(MultiSourceLock()) { LockMultiSource(); }
    ~MultiSourceGuard() RELEASE() { UnlockMultiSource(); }
    MultiSourceGuard(const MultiSourceGuard&) = delete;
    MultiSourceGuard& operator=(const MultiSourceGuard&) = delete;
};

// The source with that id, nullptr when there is none. The source lives as long as the table:
// an export reaches it only through a TSourceCall, which keeps the unloading from freeing it.
TSourceItem* GetSource(int32_t id);
// Under the table lock: 0 once the unloading took the table.
int32_t SourceCount();
std::string SourceNotFoundText(int32_t id);
int32_t CreateSource();
int32_t EnsureDefaultSource();
void InitMultiSource();
// Takes the table out of reach, closes the sources (TMultiList::CloseSources), waits until no
// export call runs in a source any more, then frees the orders, the sources and the table.
// Blocks as long as those calls still take, each bounded by its own time-outs.
void FinalizeMultiSource();

// An export call in a source, counted from before the source is looked up until the call
// returns: the unloading takes the table out first and frees sources, orders and table only once
// no call is counted any more. A call that finds no table (the unloading took it out) is not
// counted and touches nothing of it, so that threads calling in a loop never hold the unloading
// up. Counted per source id, so that calls in different sources write no common memory (sources
// whose ids share a counter share its cache line, no more). On the caller's thread, on its stack;
// never blocks.
class TSourceCall {
public:
    explicit TSourceCall(int32_t id) noexcept;
    ~TSourceCall();
    TSourceCall(const TSourceCall&) = delete;
    TSourceCall& operator=(const TSourceCall&) = delete;
    // The source with the call's id; nullptr when there is none, and once the unloading began.
    TSourceItem* Source() const { return source_; }
    // The call found the table and counts: the table, its orders and its result buffer stay until
    // it returns. False once the unloading began.
    bool Counted() const { return slot_ != kNotCounted; }

private:
    static constexpr uint32_t kNotCounted = UINT32_MAX;
    const uint32_t slot_;
    TSourceItem* const source_;
};

TQV_Event* GetGlobalReceiveEvent();
bool GetGlobalResetWhenEmpty();
void SetGlobalReceiveEvent(TQV_Event* event, bool resetWhenEmpty);

// Copies a text with its NUL into a caller's buffer of size bytes (1024 unless an export says
// otherwise); true when the text had to be cut.
bool CopyTextOut(const std::string& text, char* buffer, size_t size = kTextBufferSize);
// Copies a text into a caller's buffer under the table lock (the copy of every export).
bool CopyTextOutLocked(const std::string& text, char* buffer, size_t size = kTextBufferSize);
// Copies into the static result buffer (under the lock) and returns it; nullptr for an empty text.
const char* ReturnText(const std::string& text);

// As ReturnText, but an empty text comes back as an empty string, not nullptr.
const char* ReturnTextAlways(const std::string& text);

class TQV_LocalDeviceList;

// The local devices the exports enumerated (sources/MultiLocalDevices.h works on them). Lives
// with the source table; every field is guarded by the table lock.
struct TEnumerationState {
    // The device objects of the last enumeration, never opened; owns them. nullptr until the
    // first enumeration.
    std::unique_ptr<TQV_LocalDeviceList> EnumeratedDevices;
    // Devices of earlier enumerations that still counted as connected when they vanished. The
    // list does not own them: DropKeptDevice takes one out for the caller that frees it; the
    // rest are freed with the table at unloading. Made when first needed.
    std::unique_ptr<TQV_LocalDeviceList> KeptDevices;
    // The error texts of the enumerations since Multi_EnumerateDevices last cleared it, "; "
    // between two of them.
    std::string EnumerateErrorText;
};

// The enumeration state; nullptr before loading and after unloading.
TEnumerationState* EnumerationState() REQUIRES(MultiSourceLock());

// The report fetch (a TSourceCall of its own); the caller's buffer receives the text.
int32_t GetReportEx(int32_t id, char* buffer, int64_t& deviceMs);

// Number of report orders in the table. Inside a TSourceCall (the table stays) or in tests.
int32_t ReportOrderCount();
