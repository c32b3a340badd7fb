// One source: a connection the application opened (or may open) with its settings, its
// logger and at most one device with its report reader.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/QV_CommonTypes.h"
#include "core/QV_DllCommon.h"
#include "platform/CriticalSection.h"

struct TGetReportItem;

class TSourceItem {
public:
    TSourceItem(int32_t id, TQV_Event* receiveEvent, bool resetWhenEmpty);
    ~TSourceItem();
    TSourceItem(const TSourceItem&) = delete;
    TSourceItem& operator=(const TSourceItem&) = delete;

    int32_t ID() const { return FID; }
    int32_t LoggerID() const { return FLoggerID; }
    std::string Name() const { return "TSourceItem[" + std::to_string(FID) + "]"; }

    // The source's own lock: held by every export that touches the device, and by a
    // report fetch only while it produces the report (never while taking the table lock).
    platform::CriticalSection& SourceLock() { return FSourceLock; }

    bool HasDevice() const { return false; }

    // Produces the report of one order on the caller's thread (state 1, then 2).
    void GetReportForOrder(TGetReportItem* order);
    TQV_Result GetReport(std::string& text, int64_t& deviceMs);

    // Test seam: when set, report production calls this instead of the device.
    using ReportHook = std::function<TQV_Result(std::string& text, int64_t& deviceMs)>;
    void SetReportHookForTest(ReportHook hook) { FReportHook = std::move(hook); }

private:
    ReportHook FReportHook;
    int32_t FID;
    int32_t FLoggerID;
    TQV_Event* FReceiveEvent;
    bool FResetWhenEmpty;
    TGetReportItem* FCurrentOrder = nullptr;
    platform::CriticalSection FSourceLock;
};
