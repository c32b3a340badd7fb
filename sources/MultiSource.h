// Process-wide table of sources, its re-entrant lock, the report orders and the rules by
// which texts leave the library.
//
// Lock order, outermost first:
//   1. a source's own lock (TSourceItem::SourceLock) - an export that touches the source's device,
//      and a fetch while it produces; taken without the table lock held;
//   2. the source-table lock (MultiSourceLock) - held briefly: to find a source, to change the
//      table or the orders, to fill the shared text buffer and copy a text out;
//   3. per-object locks of devices, threads and servers;
//   4. a ring's lock;
//   5. the logger-list lock, then one logger's lock.
// No export waits for a source while it holds the table lock; a source's blocking waits are cut
// short by its interrupter when another thread needs the source.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_CommonTypes.h"
#include "core/QV_DllCommon.h"
#include "platform/CriticalSection.h"
#include "sources/QV_Source.h"

constexpr int CmaxOrder = 100;
constexpr size_t kTextBufferSize = 1024;

// One report order: placed under the table lock, produced without it, collected under it. The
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

// The sources; an id is an index; sources are only appended.
class TMultiList {
public:
    ~TMultiList();
    int32_t Count() const { return static_cast<int32_t>(items_.size()); }
    TSourceItem* Items(int32_t i) const { return items_[static_cast<size_t>(i)].get(); }
    int32_t Add(std::unique_ptr<TSourceItem> item);

private:
    std::vector<std::unique_ptr<TSourceItem>> items_;
};

extern int32_t DefaultSourceID;
extern int32_t DefaultLoggerID;

// The source-table lock ("MultiSourceLock"); it lives for the whole process.
platform::CriticalSection& MultiSourceLock();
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

TSourceItem* GetSource(int32_t id);
int32_t SourceCount();
std::string SourceNotFoundText(int32_t id);
int32_t CreateSource();
int32_t EnsureDefaultSource();
void InitMultiSource();
void FinalizeMultiSource();
void FreeReportOrders();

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

// Error text of the last enumeration of local devices.
void SetEnumerateErrorText(const std::string& text);
std::string GetEnumerateErrorText();

// The report fetch; the caller's buffer receives the text.
int32_t GetReportEx(int32_t id, char* buffer, int64_t& deviceMs);

// Number of report orders in the table.
int32_t ReportOrderCount();
