#include "sources/MultiSource.h"

#include <array>
#include <cstring>

#include "core/LogUnit.h"
#include "platform/CriticalSection.h"
#include "platform/Thread.h"

int32_t DefaultSourceID = 0;
int32_t DefaultLoggerID = 0;

namespace {

// Process-wide state: created by InitMultiSource, freed by FinalizeMultiSource.
struct MultiSourceState {
    platform::CriticalSection lock;
    std::unique_ptr<TMultiList> list = std::make_unique<TMultiList>();
    std::array<TGetReportItem*, CmaxOrder + 1> orders{};  // slots 1..100
    int32_t orderCount = 0;
    char resultBuffer[kTextBufferSize] = {};
    std::string enumerateErrorText;
};

MultiSourceState* g_state = nullptr;
bool g_initialized = false;
std::atomic<TQV_Event*> g_globalEvent{nullptr};
std::atomic<bool> g_globalResetWhenEmpty{true};

int32_t LoggerOf(TSourceItem* s) { return s ? s->LoggerID() : DefaultLoggerID; }

}  // namespace

TMultiList::~TMultiList() {
    LogLine(DefaultLoggerID, "TMultiList.Destroy, count=" + std::to_string(Count()));
    items_.clear();
}

int32_t TMultiList::Add(std::unique_ptr<TSourceItem> item) {
    items_.push_back(std::move(item));
    return Count() - 1;
}

void LockMultiSource() {
    if (g_state) g_state->lock.Enter();
}

void UnlockMultiSource() {
    if (g_state) g_state->lock.Leave();
}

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
    return g_state->list->Add(std::make_unique<TSourceItem>(id, g_globalEvent.load(), g_globalResetWhenEmpty.load()));
}

int32_t EnsureDefaultSource() {
    MultiSourceGuard guard;
    if (g_state && g_state->list && g_state->list->Count() == 0) CreateSource();
    return 0;
}

void InitMultiSource() {
    if (g_initialized) return;
    g_state = new MultiSourceState();
    EnsureDefaultSource();
    DefaultSourceID = 0;
    DefaultLoggerID = g_state->list->Items(0)->LoggerID();
    g_initialized = true;
}

void FreeReportOrders() {
    if (!g_state) return;
    for (int i = 1; i <= CmaxOrder; ++i) {
        if (g_state->orders[i]) {
            delete g_state->orders[i];
            g_state->orders[i] = nullptr;
            --g_state->orderCount;
        }
    }
}

void FinalizeMultiSource() {
    if (!g_state) return;
    FreeReportOrders();
    MultiSourceState* state = g_state;
    try {
        state->list.reset();
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, "Free ManagementList failed", e);
    }
    g_state = nullptr;
    delete state;
    g_initialized = false;
}

TQV_Event* GetGlobalReceiveEvent() { return g_globalEvent.load(); }
bool GetGlobalResetWhenEmpty() { return g_globalResetWhenEmpty.load(); }

void SetGlobalReceiveEvent(TQV_Event* event, bool resetWhenEmpty) {
    g_globalEvent.store(event);
    g_globalResetWhenEmpty.store(resetWhenEmpty);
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
    std::string text;
    deviceMs = 0;
    TGetReportItem* order = nullptr;
    int slot = 0;
    TSourceItem* source = nullptr;

    LockMultiSource();
    bool locked = true;
    try {
        if (!g_state) {
            result = 0;
        } else {
            for (int i = 1; i <= CmaxOrder; ++i) {
                TGetReportItem* o = g_state->orders[i];
                if (o && o->FState.load() == 3) {
                    delete o;
                    g_state->orders[i] = nullptr;
                    --g_state->orderCount;
                }
            }
            source = GetSource(id);
            if (!source) {
                result = 10;
                text = SourceNotFoundText(id);
            } else if (g_state->orderCount >= CmaxOrder) {
                LogError(source->LoggerID(),
                         "GetReportEx OrderCount = CmaxOrder " + std::to_string(g_state->orderCount));
            } else {
                bool running = false;
                for (int i = 1; i <= CmaxOrder && !running; ++i)
                    running = g_state->orders[i] && g_state->orders[i]->FSource == source;
                if (running) {
                    LogError(source->LoggerID(), "GetReportEx is running yet");
                } else {
                    order = new TGetReportItem();
                    order->FThreadID = platform::CurrentThreadId();
                    order->FSourceID = id;
                    order->FSource = source;
                    for (slot = 1; slot <= CmaxOrder && g_state->orders[slot]; ++slot) {
                    }
                    g_state->orders[slot] = order;
                    ++g_state->orderCount;
                }
            }
        }
    } catch (const std::exception& e) {
        LogException(LoggerOf(source), "GetReportEx", e);
        order = nullptr;
        result = 0;
    }

    if (order) {
        UnlockMultiSource();
        locked = false;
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
        if (!produced) {
            order->FState.store(3);
            result = 0;
            text.clear();
        } else {
            LockMultiSource();
            locked = true;
            try {
                for (int i = 1; i <= CmaxOrder && g_state; ++i) {
                    TGetReportItem* o = g_state->orders[i];
                    if (o && o->FState.load() == 2 && o->FSourceID == id) {
                        result = ResultToExportCode(o->FResultCode);
                        text = o->FText;
                        deviceMs = o->FDeviceMs;
                        o->FState.store(3);
                        break;
                    }
                }
            } catch (...) {
                LogError(source->LoggerID(),
                         "Multi_GetReport Exception bei Ergebnis-R\xC3\x83\xC2\xBC"
                         "ckgabe");
                result = 0;
            }
        }
    }

    if (CopyTextOut(text, buffer) && result == 1) result = 6;
    if (locked) UnlockMultiSource();
    return result;
}
