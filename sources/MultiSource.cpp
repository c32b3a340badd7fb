#include "sources/MultiSource.h"

#include <array>
#include <cstring>

#include "core/LogUnit.h"
#include "platform/CriticalSection.h"
#include "platform/Thread.h"

int32_t DefaultSourceID = 0;
int32_t DefaultLoggerID = 0;

namespace {

// Slots 1..100 as bits 0..99 of a 128-bit set.
struct SlotSet {
    uint64_t bits[2] = {0, 0};
    void Set(int slot) { bits[(slot - 1) / 64] |= uint64_t{1} << ((slot - 1) % 64); }
    void Clear(int slot) { bits[(slot - 1) / 64] &= ~(uint64_t{1} << ((slot - 1) % 64)); }
    bool Empty() const { return bits[0] == 0 && bits[1] == 0; }
    // The lowest slot in the set, 0 when empty.
    int First() const {
        if (bits[0]) return __builtin_ctzll(bits[0]) + 1;
        if (bits[1]) return __builtin_ctzll(bits[1]) + 65;
        return 0;
    }
    // The lowest slot not in the set, 0 when all 100 are.
    int FirstFree() const {
        const uint64_t free0 = ~bits[0];
        if (free0) return __builtin_ctzll(free0) + 1;
        const uint64_t free1 = ~bits[1] & ((uint64_t{1} << (CmaxOrder - 64)) - 1);
        return free1 ? __builtin_ctzll(free1) + 65 : 0;
    }
};

// Process-wide state: created by InitMultiSource, freed by FinalizeMultiSource. Everything in it
// is guarded by MultiSourceLock.
struct MultiSourceState {
    std::unique_ptr<TMultiList> list GUARDED_BY(MultiSourceLock()) = std::make_unique<TMultiList>();
    // Slots 1..100. An order's FState, FText, FDeviceMs and FResultCode are written by its
    // producing thread without the lock while it runs; only the slots themselves need it.
    std::array<TGetReportItem, CmaxOrder + 1> orders{};
    SlotSet used GUARDED_BY(MultiSourceLock());                     // slots holding an order
    SlotSet collected GUARDED_BY(MultiSourceLock());                // orders in state 3, freed by the next fetch
    std::vector<int32_t> orderOfSource GUARDED_BY(MultiSourceLock());  // by source id: its slot, 0 = none
    int32_t orderCount GUARDED_BY(MultiSourceLock()) = 0;
    char resultBuffer[kTextBufferSize] GUARDED_BY(MultiSourceLock()) = {};
    std::string enumerateErrorText GUARDED_BY(MultiSourceLock());
};

// Created and freed under the table lock.
MultiSourceState* g_state PT_GUARDED_BY(MultiSourceLock()) = nullptr;
bool g_initialized = false;
std::atomic<TQV_Event*> g_globalEvent{nullptr};
std::atomic<bool> g_globalResetWhenEmpty{true};

int32_t LoggerOf(TSourceItem* s) { return s ? s->LoggerID() : DefaultLoggerID; }

// Step 2 of the fetch: every collected order leaves the table.
void FreeCollectedOrders() REQUIRES(MultiSourceLock()) {
    while (!g_state->collected.Empty()) {
        const int slot = g_state->collected.First();
        g_state->collected.Clear(slot);
        g_state->used.Clear(slot);
        TGetReportItem& o = g_state->orders[slot];
        g_state->orderOfSource[static_cast<size_t>(o.FSourceID)] = 0;
        o.FSource = nullptr;
        --g_state->orderCount;
    }
}

void MarkCollected(int slot) REQUIRES(MultiSourceLock()) {
    g_state->orders[slot].FState.store(3);
    g_state->collected.Set(slot);
}

}  // namespace

TMultiList::~TMultiList() {
    LogLine(DefaultLoggerID, "TMultiList.Destroy, count=" + std::to_string(Count()));
    items_.clear();
}

int32_t TMultiList::Add(std::unique_ptr<TSourceItem> item) {
    items_.push_back(std::move(item));
    return Count() - 1;
}

platform::CriticalSection& MultiSourceLock() {
    // Never freed: a late caller after unloading still finds a lock (and no table).
    static platform::CriticalSection* const lock = new platform::CriticalSection;
    return *lock;
}

void LockMultiSource() { MultiSourceLock().Enter(); }

void UnlockMultiSource() { MultiSourceLock().Leave(); }

TSourceItem* GetSource(int32_t id) {
    MultiSourceGuard guard;
    if (!g_state || !g_state->list || id < 0 || id >= g_state->list->Count()) return nullptr;
    return g_state->list->Items(id);
}

int32_t SourceCount() {
    MultiSourceGuard guard;
    return g_state && g_state->list ? g_state->list->Count() : 0;
}

std::string SourceNotFoundText(int32_t id) { return "Source-ID " + std::to_string(id) + " not found"; }

int32_t CreateSource() {
    MultiSourceGuard guard;
    if (!g_state || !g_state->list) return -1;
    const int32_t id = g_state->list->Count();
    g_state->orderOfSource.push_back(0);
    return g_state->list->Add(std::make_unique<TSourceItem>(id, g_globalEvent.load(), g_globalResetWhenEmpty.load()));
}

int32_t EnsureDefaultSource() {
    MultiSourceGuard guard;
    if (g_state && g_state->list && g_state->list->Count() == 0) CreateSource();
    return 0;
}

void InitMultiSource() {
    MultiSourceGuard guard;
    if (g_initialized) return;
    g_state = new MultiSourceState();
    EnsureDefaultSource();
    DefaultSourceID = 0;
    DefaultLoggerID = g_state->list->Items(0)->LoggerID();
    g_initialized = true;
}

void FreeReportOrders() {
    MultiSourceGuard guard;
    if (!g_state) return;
    for (int slot = g_state->used.First(); slot != 0; slot = g_state->used.First()) {
        g_state->used.Clear(slot);
        g_state->collected.Clear(slot);
        TGetReportItem& o = g_state->orders[slot];
        g_state->orderOfSource[static_cast<size_t>(o.FSourceID)] = 0;
        o.FSource = nullptr;
        o.FText = std::string();
        --g_state->orderCount;
    }
}

// The table leaves the process-wide pointer under the lock, so a late caller finds no table; it
// is then freed without the lock, as closing its devices may wait for their threads.
void FinalizeMultiSource() NO_THREAD_SAFETY_ANALYSIS {
    FreeReportOrders();
    MultiSourceState* state;
    {
        MultiSourceGuard guard;
        state = g_state;
        g_state = nullptr;
        g_initialized = false;
    }
    if (!state) return;
    try {
        state->list.reset();
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, "Free ManagementList failed", e);
    }
    delete state;
}

TQV_Event* GetGlobalReceiveEvent() { return g_globalEvent.load(); }
bool GetGlobalResetWhenEmpty() { return g_globalResetWhenEmpty.load(); }

void SetGlobalReceiveEvent(TQV_Event* event, bool resetWhenEmpty) {
    g_globalEvent.store(event);
    g_globalResetWhenEmpty.store(resetWhenEmpty);
}

bool CopyTextOutLocked(const std::string& text, char* buffer, size_t size) {
    MultiSourceGuard guard;
    return CopyTextOut(text, buffer, size);
}

bool CopyTextOut(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    size_t n = text.size();
    if (n > 0 && text[n - 1] == '\0') --n;  // the text already carries its NUL
    const bool cut = n > size - 1;
    if (cut) n = size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return cut;
}

const char* ReturnText(const std::string& text) {
    MultiSourceGuard guard;
    if (!g_state || text.empty()) return nullptr;
    CopyTextOut(text, g_state->resultBuffer);
    return g_state->resultBuffer;
}

const char* ReturnTextAlways(const std::string& text) {
    MultiSourceGuard guard;
    if (!g_state) return nullptr;
    CopyTextOut(text, g_state->resultBuffer);
    return g_state->resultBuffer;
}

void SetEnumerateErrorText(const std::string& text) {
    MultiSourceGuard guard;
    if (g_state) g_state->enumerateErrorText = text;
}

std::string GetEnumerateErrorText() {
    MultiSourceGuard guard;
    return g_state ? g_state->enumerateErrorText : std::string();
}

int32_t ReportOrderCount() {
    MultiSourceGuard guard;
    return g_state ? g_state->orderCount : 0;
}

int32_t GetReportEx(int32_t id, char* buffer, int64_t& deviceMs) {
    int32_t result = 1;
    const std::string* text = nullptr;  // the text to copy out, under the lock
    std::string notFound;
    deviceMs = 0;
    TGetReportItem* order = nullptr;
    int slot = 0;
    TSourceItem* source = nullptr;

    // Steps 1 to 6: the order is placed under the lock.
    {
        MultiSourceGuard table;
        try {
            if (!g_state) {
                result = 0;
            } else {
                FreeCollectedOrders();
                if (id >= 0 && id < g_state->list->Count()) source = g_state->list->Items(id);
                if (!source) {
                    result = 10;
                    notFound = SourceNotFoundText(id);
                    text = &notFound;
                } else if (g_state->orderCount >= CmaxOrder) {
                    LogError(source->LoggerID(),
                             "GetReportEx OrderCount = CmaxOrder " + std::to_string(g_state->orderCount));
                } else if (g_state->orderOfSource[static_cast<size_t>(id)] != 0) {
                    LogError(source->LoggerID(), "GetReportEx is running yet");
                } else {
                    slot = g_state->used.FirstFree();
                    order = &g_state->orders[slot];
                    order->FThreadID = platform::CurrentThreadId();
                    order->FSourceID = id;
                    order->FSource = source;
                    order->FState.store(0);
                    g_state->used.Set(slot);
                    g_state->orderOfSource[static_cast<size_t>(id)] = slot;
                    ++g_state->orderCount;
                }
            }
        } catch (const std::exception& e) {
            LogException(LoggerOf(source), "GetReportEx", e);
            order = nullptr;
            result = 0;
        }
        if (!order) {
            CopyTextOut(text ? *text : std::string(), buffer);
            return result;
        }
    }

    // Step 7: the report is produced on the caller's thread, without the table lock.
    bool produced = false;
    try {
        source->GetReportForOrder(order);
        produced = true;
    } catch (const std::exception& e) {
        LogException(source->LoggerID(),
                     "Multi_GetReportEx Exception bei GetReport: i=" + std::to_string(slot) +
                         ", count=" + std::to_string(ReportOrderCount()),
                     e);
    } catch (...) {
        LogExceptionText(source->LoggerID(),
                         "Multi_GetReportEx Exception bei GetReport: i=" + std::to_string(slot) +
                             ", count=" + std::to_string(ReportOrderCount()),
                         "Exception", "unknown exception");
    }

    // Steps 9 to 12: the result is collected, and copied out, under the lock. The order is the
    // source's own: at most one order per source is ever in the table.
    MultiSourceGuard table;
    if (!g_state) {
        CopyTextOut(std::string(), buffer);
        return 0;
    }
    if (!produced) {
        MarkCollected(slot);
        CopyTextOut(std::string(), buffer);
        return 0;
    }
    try {
        if (order->FState.load() == 2) {
            result = ResultToExportCode(order->FResultCode);
            deviceMs = order->FDeviceMs;
            if (CopyTextOut(order->FText, buffer) && result == 1) result = 6;
        } else {
            CopyTextOut(std::string(), buffer);
        }
        MarkCollected(slot);
    } catch (...) {
        LogError(source->LoggerID(),
                 "Multi_GetReport Exception bei Ergebnis-R\xC3\x83\xC2\xBC"
                 "ckgabe");
        result = 0;
    }
    return result;
}
