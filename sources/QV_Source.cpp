#include "sources/QV_Source.h"

#include "core/LogUnit.h"
#include "sources/MultiSource.h"

TSourceItem::TSourceItem(int32_t id, TQV_Event* receiveEvent, bool resetWhenEmpty)
    : FID(id), FLoggerID(CreateLogger()), FReceiveEvent(receiveEvent), FResetWhenEmpty(resetWhenEmpty) {}

TSourceItem::~TSourceItem() = default;

void TSourceItem::GetReportForOrder(TGetReportItem* order) {
    FCurrentOrder = order;
    order->FState.store(1);
    std::string text;
    int64_t deviceMs = 0;
    TQV_Result r;
    {
        platform::Lock guard(FSourceLock);
        r = GetReport(text, deviceMs);
    }
    order->FText = std::move(text);
    order->FDeviceMs = deviceMs;
    order->FResultCode = r;
    order->FState.store(2);
    FCurrentOrder = nullptr;
}

TQV_Result TSourceItem::GetReport(std::string& text, int64_t& deviceMs) {
    text.clear();
    deviceMs = 0;
    if (FReportHook) return FReportHook(text, deviceMs);
    // A source without an open device answers success with no report.
    return QV_No_Err;
}
