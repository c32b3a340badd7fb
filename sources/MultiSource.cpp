#include "sources/MultiSource.h"

#include <array>
#include <cstring>

#include "core/LogUnit.h"
#include "local_devices/QV_LocalDevice.h"
#include "platform/CriticalSection.h"
#include "platform/Thread.h"

int32_t DefaultSourceID = 0;
int32_t DefaultLoggerID = 0;

namespace {

// The order table: slots 1..100 as bits 0..99 of two words. A fetch claims the lowest free slot
// and gives it back when it has collected its result, each with one atomic step: fetches of
// different sources share no lock, so they run side by side as separate programs would.
class TOrderSlots {
public:
    // The lowest free slot, now taken; 0 when all 100 are taken.
    int Claim() {
        for (int word = 0; word < 2; ++word) {
            const uint64_t all = word == 0 ? ~uint64_t{0} : (uint64_t{1} << (CmaxOrder - 64)) - 1;
            uint64_t used = used_[word].load(std::memory_order_relaxed);
            while ((used & all) != all) {
                const int bit = __builtin_ctzll(~used & all);
                if (used_[word].compare_exchange_weak(used, used | (uint64_t{1} << bit), std::memory_order_acq_rel))
                    return word * 64 + bit + 1;
            }
        }
        return 0;
    }
    void Release(int slot) {
        used_[(slot - 1) / 64].fetch_and(~(uint64_t{1} << ((slot - 1) % 64)), std::memory_order_acq_rel);
    }
    int32_t Count() const {
        return __builtin_popcountll(used_[0].load(std::memory_order_acquire)) +
               __builtin_popcountll(used_[1].load(std::memory_order_acquire));
    }

private:
    std::atomic<uint64_t> used_[2] = {};
};

// Process-wide state: created by InitMultiSource, freed by FinalizeMultiSource.
struct MultiSourceState {
    // Sources are appended under the table lock and found without it.
    TMultiList list;
    // Slots 1..100; an order belongs to the thread that claimed its slot until it gives it back.
    std::array<TGetReportItem, CmaxOrder + 1> orders{};
    TOrderSlots slots;
    char resultBuffer[kTextBufferSize] GUARDED_BY(MultiSourceLock()) = {};
    TEnumerationState enumeration GUARDED_BY(MultiSourceLock());
};

// Set and cleared under the table lock; read without it by the fetch and the source lookup.
std::atomic<MultiSourceState*> g_state{nullptr};
bool g_initialized GUARDED_BY(MultiSourceLock()) = false;
std::atomic<TQV_Event*> g_globalEvent{nullptr};
std::atomic<bool> g_globalResetWhenEmpty{true};

MultiSourceState* State() { return g_state.load(std::memory_order_acquire); }

int32_t LoggerOf(TSourceItem* s) { return s ? s->LoggerID() : DefaultLoggerID; }

}  // namespace

TMultiList::~TMultiList() {
    const int32_t count = Count();
    LogLine(DefaultLoggerID, "TMultiList.Destroy, count=" + std::to_string(count));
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
    MultiSourceState* state = State();
    return state ? state->list.Count() : 0;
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

void FreeReportOrders() {
    MultiSourceState* state = State();
    if (!state) return;
    for (int slot = 1; slot <= CmaxOrder; ++slot) {
        TGetReportItem& o = state->orders[slot];
        if (o.FSource) o.FSource->OrderSlot().store(0);
        o.FSource = nullptr;
        o.FText = std::string();
    }
}

// The table leaves the process-wide pointer under the lock, so a late caller finds no table; it
// is then freed without the lock, as closing its devices may wait for their threads. The kept
// and enumerated devices go before the sources.
void FinalizeMultiSource() {
    FreeReportOrders();
    MultiSourceState* state;
    std::unique_ptr<TQV_LocalDeviceList> kept, enumerated;
    {
        MultiSourceGuard guard;
        state = g_state.exchange(nullptr, std::memory_order_acq_rel);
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
    return state ? state->slots.Count() : 0;
}

int32_t GetReportEx(int32_t id, char* buffer, int64_t& deviceMs) {
    deviceMs = 0;
    MultiSourceState* state = State();
    if (!state) {
        CopyTextOut(std::string(), buffer);
        return 0;
    }
    TSourceItem* source = nullptr;
    int slot = 0;
    TGetReportItem* order = nullptr;

    // Steps 1 to 6: the order is placed in a free slot. A slot and the source's mark are each
    // taken in one atomic step, so no fetch waits for another; an order is given back as soon as
    // its result is collected, which the next fetch would otherwise do first.
    try {
        source = state->list.Items(id);
        if (!source) {
            CopyTextOut(SourceNotFoundText(id), buffer);
            return 10;
        }
        const int32_t count = state->slots.Count();
        if (count >= CmaxOrder) {
            LogError(source->LoggerID(), "GetReportEx OrderCount = CmaxOrder " + std::to_string(count));
        } else if (source->OrderSlot().load() != 0) {
            LogError(source->LoggerID(), "GetReportEx is running yet");
        } else if ((slot = state->slots.Claim()) == 0) {
            LogError(source->LoggerID(), "GetReportEx OrderCount = CmaxOrder " + std::to_string(CmaxOrder));
        } else {
            int32_t none = 0;
            if (source->OrderSlot().compare_exchange_strong(none, slot)) {
                order = &state->orders[slot];
                order->FThreadID = platform::CurrentThreadId();
                order->FSourceID = id;
                order->FSource = source;
                order->FState.store(0);
            } else {
                // Another thread placed an order for this source in the meantime.
                state->slots.Release(slot);
                LogError(source->LoggerID(), "GetReportEx is running yet");
            }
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
        if (produced && order->FState.load() == 2) {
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
    order->FState.store(3);
    order->FSource = nullptr;
    source->OrderSlot().store(0);
    state->slots.Release(slot);
    return result;
}
