#include "sources/MultiSource.h"

#include <array>
#include <cstring>

#include "core/LogUnit.h"
#include "local_devices/QV_LocalDevice.h"
#include "platform/CacheLine.h"
#include "platform/CriticalSection.h"
#include "platform/Thread.h"

int32_t DefaultSourceID = 0;
int32_t DefaultLoggerID = 0;

namespace {

// The order table: slots 1..100. Each slot holds its order and a word that says whether an order
// not yet collected is in it, in cache lines of its own (two lines: processors fetch neighbouring
// lines in pairs). A source fetches through the slot it had the last time when that one is free,
// so fetches of different sources write no common memory and run side by side as separate
// programs would. The slots are walked only on rare paths: a source's first fetch, its slot taken
// meanwhile, a full table, a busy source, the exception line.
class TOrderTable {
public:
    // The source's slot of the last time (hint, 0 = none) when it is free, else the lowest free
    // slot; now taken. 0 when all 100 are taken.
    int32_t Claim(int32_t hint) {
        if (hint > 0 && TryTake(hint)) return hint;
        for (int32_t slot = 1; slot <= CmaxOrder; ++slot)
            if (TryTake(slot)) return slot;
        return 0;
    }
    // The order in the slot is collected: the slot is free for the next fetch.
    void Release(int32_t slot) { slots_[slot].taken.store(false, std::memory_order_release); }
    TGetReportItem& Order(int32_t slot) { return slots_[slot].order; }
    // Orders not yet collected. Walks every slot: for the rare paths only.
    int32_t Count() const {
        int32_t n = 0;
        for (int32_t slot = 1; slot <= CmaxOrder; ++slot) n += slots_[slot].taken.load(std::memory_order_acquire);
        return n;
    }

private:
    bool TryTake(int32_t slot) {
        std::atomic<bool>& taken = slots_[slot].taken;
        bool free = false;
        return !taken.load(std::memory_order_relaxed) &&
               taken.compare_exchange_strong(free, true, std::memory_order_acquire, std::memory_order_relaxed);
    }

    struct alignas(platform::kNoFalseSharing) TSlot {
        std::atomic<bool> taken{false};
        TGetReportItem order;
    };
    std::array<TSlot, CmaxOrder + 1> slots_{};  // slot 0 unused
};

// Process-wide state: created by InitMultiSource, freed by FinalizeMultiSource.
struct MultiSourceState {
    // Sources are appended under the table lock and found without it.
    TMultiList list;
    // Slots 1..100; an order belongs to the thread that claimed its slot until it gives it back.
    TOrderTable orders;
    char resultBuffer[kTextBufferSize] GUARDED_BY(MultiSourceLock()) = {};
    TEnumerationState enumeration GUARDED_BY(MultiSourceLock());
};

// Set and cleared under the table lock; read without it by the fetch and the source lookup.
std::atomic<MultiSourceState*> g_state{nullptr};
bool g_initialized GUARDED_BY(MultiSourceLock()) = false;
std::atomic<TQV_Event*> g_globalEvent{nullptr};
std::atomic<bool> g_globalResetWhenEmpty{true};

// Sequentially consistent: the unloading's wait for the calls relies on it (see TSourceCall).
MultiSourceState* State() { return g_state.load(std::memory_order_seq_cst); }

// The export calls running in sources (TSourceCall), by source id modulo kCallSlots, each counter
// in cache lines of its own. Static and trivially destructible: never freed, so a call that races
// with the unloading, or comes after it, still finds its counter.
//
// Why the unloading never frees what a call uses, and waits only for the calls that may have
// found the table (every access below is sequentially consistent, so all of them fall into one
// order that each thread's program order agrees with):
// - a call loads the table first and counts itself only when it found one; it then increments its
//   counter and loads the table again, and touches a source only when it finds it the second
//   time too. The unloading swaps the table out, then reads the counters. A call that still found
//   the table the second time loaded it before the swap, so its increment comes before the
//   unloading's read, which sees it. A call that finds no table touches no source. (The
//   default-source family's own pointer to source 0 is cleared before the swap and read after
//   the increment, with the same argument.)
// - a call that begins after the swap finds no table at its first load and never counts itself:
//   only the calls that loaded the table before the swap can hold the unloading up, at most one
//   per thread, however fast threads call exports of one source in a loop.
// - a call that leaves decrements its counter, then reads g_awaitingCalls; the unloading sets
//   that flag, then reads the counter and waits on it. Either the leaver reads the flag set and
//   wakes the waiter, or the unloading's read comes after the decrement and sees it. The wait
//   compares before it sleeps, so a decrement between that read and the wait is not missed.
constexpr uint32_t kCallSlots = 1024;
struct alignas(platform::kNoFalseSharing) TCallCount {
    std::atomic<int32_t> running{0};
};
constinit std::array<TCallCount, kCallSlots> g_calls{};
// Set while the unloading waits for the counters: only then does a call that leaves wake it.
constinit std::atomic<bool> g_awaitingCalls{false};

uint32_t EnterCall(int32_t id) {
    const uint32_t slot = static_cast<uint32_t>(id) % kCallSlots;
    g_calls[slot].running.fetch_add(1, std::memory_order_seq_cst);
    return slot;
}

// Waits until no call is counted: the table is out of reach by then, so only the calls that
// found it before are left, and a call that begins now counts itself no more.
void AwaitSourceCalls() {
    g_awaitingCalls.store(true, std::memory_order_seq_cst);
    for (TCallCount& calls : g_calls) {
        for (int32_t n = calls.running.load(std::memory_order_seq_cst); n != 0;
             n = calls.running.load(std::memory_order_seq_cst))
            calls.running.wait(n, std::memory_order_seq_cst);
    }
    g_awaitingCalls.store(false, std::memory_order_seq_cst);
}

// The orders' texts let go of their storage, and no order points at a source any more.
void FreeReportOrders(TOrderTable& orders) {
    for (int32_t slot = 1; slot <= CmaxOrder; ++slot) {
        TGetReportItem& o = orders.Order(slot);
        o.FSource = nullptr;
        o.FText = std::string();
    }
}

int32_t LoggerOf(TSourceItem* s) { return s ? s->LoggerID() : DefaultLoggerID; }

}  // namespace

void TMultiList::CloseSources() {
    const int32_t count = Count();
    LogLine(DefaultLoggerID, "TMultiList.Destroy, count=" + std::to_string(count));
    for (int32_t i = 0; i < count; ++i) {
        TSourceItem* source = Items(i);
        if (!source) continue;
        try {
            TSourceAccess access(*source, TSourceAccess::kEndsWaits);
            source->StopSaveReportData();
            source->CloseConnection();
            // A change of the log subscription waits with the subscription's own token: the
            // close cuts it as the next change would, and the DISCONN a cut open owes still goes.
            source->CloseTcpLog();
        } catch (const std::exception& e) {
            LogException(source->LoggerID(), source->Name() + ".Destroy", e);
        } catch (...) {
            LogExceptionText(source->LoggerID(), source->Name() + ".Destroy", "Exception", "unknown exception");
        }
    }
}

TMultiList::~TMultiList() {
    const int32_t count = Count();
    count_.store(0, std::memory_order_release);  // a late lookup finds no source any more
    for (int32_t i = 0; i < count; ++i) {        // in the order they were made
        std::atomic<TSourceItem*>* chunk =
            chunks_[static_cast<size_t>(i) >> kChunkBits].load(std::memory_order_acquire);
        if (chunk) delete chunk[i & (kChunkSize - 1)].exchange(nullptr);
    }
    for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

TSourceItem* TMultiList::Items(int32_t i) const {
    if (i < 0 || i >= Count()) return nullptr;
    const std::atomic<TSourceItem*>* chunk =
        chunks_[static_cast<size_t>(i) >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? chunk[i & (kChunkSize - 1)].load(std::memory_order_acquire) : nullptr;
}

int32_t TMultiList::Add(std::unique_ptr<TSourceItem> item) {
    const int32_t id = Count();
    if (id >= kChunkSize * kChunks) return -1;
    auto& chunk = chunks_[static_cast<size_t>(id) >> kChunkBits];
    if (!chunk.load(std::memory_order_relaxed))
        chunk.store(new std::atomic<TSourceItem*>[kChunkSize](), std::memory_order_release);
    chunk.load(std::memory_order_relaxed)[id & (kChunkSize - 1)].store(item.release(), std::memory_order_release);
    count_.store(id + 1, std::memory_order_release);
    return id;
}

// Never destroyed: a late caller after unloading still finds a lock (and no table).
constinit platform::StaticCriticalSection MultiSourceTableLock;

void LockMultiSource() { MultiSourceLock().Enter(); }

void UnlockMultiSource() { MultiSourceLock().Leave(); }

TSourceItem* GetSource(int32_t id) {
    MultiSourceState* state = State();
    return state ? state->list.Items(id) : nullptr;
}

int32_t SourceCount() {
    // Under the lock: the unloading takes the table out under it, so a table found here stays.
    MultiSourceGuard guard;
    MultiSourceState* state = State();
    return state ? state->list.Count() : 0;
}

TSourceCall::TSourceCall(int32_t id) noexcept
    : slot_(State() ? EnterCall(id) : kNotCounted), source_(slot_ == kNotCounted ? nullptr : GetSource(id)) {}

TSourceCall::~TSourceCall() {
    if (slot_ == kNotCounted) return;
    std::atomic<int32_t>& running = g_calls[slot_].running;
    if (running.fetch_sub(1, std::memory_order_seq_cst) == 1 && g_awaitingCalls.load(std::memory_order_seq_cst))
        running.notify_all();
}

std::string SourceNotFoundText(int32_t id) { return "Source-ID " + std::to_string(id) + " not found"; }

int32_t CreateSource() {
    MultiSourceGuard guard;
    MultiSourceState* state = State();
    if (!state) return -1;
    const int32_t id = state->list.Count();
    return state->list.Add(std::make_unique<TSourceItem>(id, g_globalEvent.load(), g_globalResetWhenEmpty.load()));
}

int32_t EnsureDefaultSource() {
    MultiSourceGuard guard;
    MultiSourceState* state = State();
    if (state && state->list.Count() == 0) CreateSource();
    return 0;
}

void InitMultiSource() {
    MultiSourceGuard guard;
    if (g_initialized) return;
    g_state.store(new MultiSourceState(), std::memory_order_release);
    EnsureDefaultSource();
    DefaultSourceID = 0;
    DefaultLoggerID = State()->list.Items(0)->LoggerID();
    g_initialized = true;
}

// The table leaves the process-wide pointer under the lock, so a late caller finds no table; it
// is then freed without the lock, as closing its devices may wait for their threads. The kept
// and enumerated devices go before the sources. The calls that found the table before are left
// to end (the close cuts their waits short) and waited for: until then, sources and orders stay.
void FinalizeMultiSource() {
    MultiSourceState* state;
    std::unique_ptr<TQV_LocalDeviceList> kept, enumerated;
    {
        MultiSourceGuard guard;
        state = g_state.exchange(nullptr, std::memory_order_seq_cst);
        g_initialized = false;
        if (state) {
            kept = std::move(state->enumeration.KeptDevices);
            enumerated = std::move(state->enumeration.EnumeratedDevices);
        }
    }
    if (!state) return;
    // No list owns the kept devices but this one, and nothing uses them any more: they are freed
    // with it rather than left behind.
    if (kept) kept->SetFreeObjects(true);
    kept.reset();
    enumerated.reset();
    state->list.CloseSources();
    AwaitSourceCalls();
    FreeReportOrders(state->orders);
    try {
        delete state;
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, "Free ManagementList failed", e);
    }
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

// Not inlined: inlined into the fetch, the copy of a report line became a string move that is
// slow for short texts, where the C library's copy is fast.
[[gnu::noinline]] bool CopyTextOut(const std::string& text, char* buffer, size_t size) {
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
    MultiSourceState* state = State();
    if (!state || text.empty()) return nullptr;
    CopyTextOut(text, state->resultBuffer);
    return state->resultBuffer;
}

const char* ReturnTextAlways(const std::string& text) {
    MultiSourceGuard guard;
    MultiSourceState* state = State();
    if (!state) return nullptr;
    CopyTextOut(text, state->resultBuffer);
    return state->resultBuffer;
}

TEnumerationState* EnumerationState() {
    MultiSourceState* state = State();
    return state ? &state->enumeration : nullptr;
}

int32_t ReportOrderCount() {
    MultiSourceState* state = State();
    return state ? state->orders.Count() : 0;
}

int32_t GetReportEx(int32_t id, char* buffer, int64_t& deviceMs) {
    deviceMs = 0;
    // Counted from before the table is read until the order has left it: the unloading frees
    // neither the source nor the order meanwhile.
    const TSourceCall call(id);
    MultiSourceState* state = call.Counted() ? State() : nullptr;
    if (!state) {
        CopyTextOut(std::string(), buffer);
        return 0;
    }
    TSourceItem* source = nullptr;
    int32_t slot = 0;
    TGetReportItem* order = nullptr;

    // Steps 1 to 6: the order is placed in a free slot. The source's mark and a slot are each
    // taken in one atomic step, so no fetch waits for another; an order is given back as soon as
    // its result is collected, which the next fetch would otherwise do first. The source's mark
    // is taken first: the table is counted only when a fetch is refused.
    try {
        source = call.Source();
        if (!source) {
            CopyTextOut(SourceNotFoundText(id), buffer);
            return 10;
        }
        std::atomic<int32_t>& mark = source->OrderSlot();
        int32_t none = 0;
        if (!mark.compare_exchange_strong(none, TSourceItem::kPlacingOrder, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            // A full table is told before a busy source, as the table counts first.
            const int32_t count = state->orders.Count();
            LogError(source->LoggerID(), count >= CmaxOrder
                                             ? "GetReportEx OrderCount = CmaxOrder " + std::to_string(count)
                                             : std::string("GetReportEx is running yet"));
        } else if ((slot = state->orders.Claim(source->FOrderHint)) == 0) {
            mark.store(0, std::memory_order_release);
            LogError(source->LoggerID(), "GetReportEx OrderCount = CmaxOrder " + std::to_string(CmaxOrder));
        } else {
            source->FOrderHint = slot;
            mark.store(slot, std::memory_order_relaxed);
            order = &state->orders.Order(slot);
            order->FThreadID = platform::CurrentThreadId();
            order->FSourceID = id;
            order->FSource = source;
            order->FState.store(0, std::memory_order_relaxed);
        }
    } catch (const std::exception& e) {
        LogException(LoggerOf(source), "GetReportEx", e);
        CopyTextOut(std::string(), buffer);
        return 0;
    }
    if (!order) {
        CopyTextOut(std::string(), buffer);
        return 1;
    }

    // Step 7: the report is produced on the caller's thread.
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

    // Steps 9 to 12: the result is collected into the caller's buffer, then the order leaves the
    // table (state 3) and its slot is free again.
    int32_t result = 0;
    try {
        if (produced && order->FState.load(std::memory_order_relaxed) == 2) {
            result = ResultToExportCode(order->FResultCode);
            deviceMs = order->FDeviceMs;
            if (CopyTextOut(order->FText, buffer) && result == 1) result = 6;
        } else {
            CopyTextOut(std::string(), buffer);
            if (produced) result = 1;
        }
    } catch (...) {
        LogError(source->LoggerID(),
                 "Multi_GetReport Exception bei Ergebnis-R\xC3\x83\xC2\xBC"
                 "ckgabe");
        result = 0;
    }
    // The collected order stays in its slot (state 3) until a fetch takes the slot again.
    order->FState.store(3, std::memory_order_relaxed);
    state->orders.Release(slot);
    source->OrderSlot().store(0, std::memory_order_release);
    return result;
}
