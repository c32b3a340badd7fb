// One source: a connection the application opened (or may open) with its settings, its
// logger, the decode state of its reports and at most one device with its report reader.
// Every operation runs on an application's thread: the exports hold the source-table lock and
// the source's own lock around them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/QV_CommonTypes.h"
#include "core/QV_DecodeState.h"
#include "core/QV_DllCommon.h"
#include "core/QV_Report.h"
#include "core/QV_ReportProcessing.h"
#include "platform/CriticalSection.h"
#include "platform/Event.h"
#include "platform/Files.h"

struct TGetReportItem;
class TQV_BaseDevice;

class TSourceItem final : public TReportSourceLink, public TReportLineSaver {
public:
    TSourceItem(int32_t id, TQV_Event* receiveEvent, bool eventFlag);
    ~TSourceItem() override;
    TSourceItem(const TSourceItem&) = delete;
    TSourceItem& operator=(const TSourceItem&) = delete;

    int32_t ID() const { return FID; }
    int32_t LoggerID() const { return FLogID; }
    const std::string& Name() const { return FName; }

    // The source's own lock: held by every export that touches the device, and by a report fetch
    // while it produces the report. It is taken without the table lock held (the table lock may
    // be taken inside it). Take it through TSourceAccess, which first cuts short a fetch that
    // waits for the card.
    platform::Mutex& SourceLock() RETURN_CAPABILITY(FSourceLock) { return FSourceLock; }
    // Raised while another thread waits for the source lock: the fetch's waits for the card
    // (receive event, pacing) then end at once.
    platform::Interrupter& Interrupt() { return FInterrupt; }

    // ---- settings ----
    void SetDecimalSeparator(char c);
    char GetDecimalSeparator() const { return FDecode.FFormatSettings.DecimalSeparator; }
    const TFormatSettings& FormatSettings() const { return FDecode.FFormatSettings; }
    void SetWLTMode(int32_t mode);
    int32_t WLTMode() const { return FDecode.FWLTMode; }
    void SetReportLog(bool on);
    bool ReportLog() const { return FDecode.FReportLog; }
    void SetLowLevelLog(bool on);
    bool LowLevelLog() const { return FLowLevelLog; }
    void SetCalibFactorFloatToInt(int32_t value);
    int32_t CalibFactorFloatToInt() const { return FDecode.FCalibFactorFloatToInt; }
    void SetSend7016(bool on) { FDecode.FSend7016 = on; }
    void SetDebugDeleteNoError(bool on);
    void SetLogLimit(uint8_t limitType, uint32_t size);
    std::string GetDebugFileName() const;
    int32_t FCommandLimit = 0;

    // ---- connection ----
    // Splits into user id, name and parameter; QV_Err_BadFormat for a name that is empty
    // before its ':'. Sets the prefix and replay options of the source.
    TQV_Result SplitConnectionString(const std::string& text, uint8_t& userID, std::string& name,
                                     std::string& parameter);
    bool HostPrefix() const { return FHostPrefix; }
    bool LoopForEver() const override { return FLoopForEver; }
    bool WaitInterval() const { return FWaitInterval; }
    // Opens the named device; on failure ErrorText() says why and no device stays installed.
    TQV_Result OpenConnection(uint8_t userID, const std::string& name, const std::string& parameter, bool blockingIO,
                              bool contextTool);
    const std::string& ErrorText() const { return FErrorText; }
    TQV_Result CheckTooManyUsers();
    // Installs a device (owned from now on) with a new report reader, or none.
    void SetActualDevice(std::unique_ptr<TQV_BaseDevice> device, bool freeOld);
    void CloseConnection();
    TQV_ReportDevice* ActualDevice() const { return FActualDevice.get(); }
    TQV_BaseDevice* Device() const { return FDevice.get(); }
    bool HasDevice() const { return FDevice != nullptr; }

    // ---- queries (the neutral value without a device) ----
    TQV_DeviceStartState GetDeviceStartState() const;
    int32_t GetBufferAmount() const;
    int32_t GetTransmitBufferAmount() const;
    int32_t GetUserID() const;
    int32_t GetDeviceType() const;  // 255 without a device
    bool IsFileDevice() const;
    int32_t GetSerialNumber() const;
    int32_t GetHardFeature() const;
    int32_t GetFirmwareVersion() const;
    int32_t GetPendingCmdsCount() const;

    // ---- commands ----
    // QV_CmdIgnored for every refusal, with the refusal text in place of the command bytes.
    TQV_Result SendCommand(std::string& command);
    TQV_Result RemoteLogin(int32_t password, std::string& errorText);

    // ---- reports ----
    // Produces the report of one order on the caller's thread (state 1, then 2).
    void GetReportForOrder(TGetReportItem* order);
    TQV_Result GetReport(std::string& text, int64_t& deviceMs);
    // One raw report with the kept reports, the repeat filter and the synthetic reports.
    TQV_Result ProcessString(std::string& raw);
    int32_t GetReportIntervalMs() const;
    TQV_Result GetToolsData(std::string& text);
    TDecodeState& DecodeState() { return FDecode; }

    // ---- output folder, debug log and data files ----
    void SetOutputPath(std::string& errorText, const std::string& path);
    std::string GetOutputPath() const { return FOutputPath; }
    void SetDebugLog(std::string& errorText, bool enable, const std::string& name);
    // False when saving does not start (no device, a kind without raw data, a file error).
    bool StartSaveBinaryData(const std::string& name);
    bool StopSaveBinaryData();
    bool StartSaveReportData(const std::string& name);
    bool StopSaveReportData();
    bool IsSavingReportData() const { return FReportFile.IsOpen(); }
    void SaveReportLine(const std::string& line) override;

    // ---- data server and remote log stream (not available in this build) ----
    void EnableArchive(bool on) { FArchiveEnabled = on; }
    void SetupArchive(std::string& message, const std::string& path) {
        message.clear();
        FArchivePath = path;
    }

    // ---- what the report reader asks of its source ----
    int32_t ReportSourceID() const override { return FID; }
    int32_t ReportLoggerID() const override { return FLogID; }
    bool ReportLogEnabled() const override { return FDecode.FReportLog; }

    // Test seam: when set, report production calls this instead of the device.
    using ReportHook = std::function<TQV_Result(std::string& text, int64_t& deviceMs)>;
    void SetReportHookForTest(ReportHook hook) { FReportHook = std::move(hook); }

private:
    std::string DataFileName(const std::string& name, const char* suffix) const;
    TQV_Result FetchReport(std::string& text);
    void StoreArchiveData(const std::string& report);
    void TakeDllData(const std::string& line);
    bool ConnectionClosed() const;
    TQV_Result OpenDevice(std::unique_ptr<TQV_BaseDevice> device, bool blockingIO, bool contextTool, uint8_t userID,
                          bool setUserID);

    ReportHook FReportHook;
    const int32_t FID;
    TQV_Event* FReceiveEvent;
    bool FEventFlag;
    std::string FOutputPath;
    int32_t FLogID;
    std::string FName;
    // Owned: the device and its report reader (the reader goes first).
    std::unique_ptr<TQV_BaseDevice> FDevice;
    std::unique_ptr<TQV_ReportDevice> FActualDevice;
    bool FHostPrefix = false;
    bool FDebugDeleteNoError = false;
    bool FLowLevelLog = false;
    std::string FErrorText;
    TGetReportItem* FCurrentOrder = nullptr;
    // Binary reports held back, oldest first (a cleared buffer can hold back one while the
    // check for too many users keeps another).
    std::deque<std::string> FKeptBinaryReports;
    std::string FKeptTextReport;
    std::string FLastErrorText;
    TDecodeState FDecode;
    bool FArchiveEnabled = false;
    std::string FArchivePath;
    platform::File FReportFile;
    std::string FReportLineBuffer;  // the line with its CR LF, reused
    bool FLoopForEver = false;
    bool FWaitInterval = false;
    platform::Mutex FSourceLock;
    platform::Interrupter FInterrupt;
};

// Holds a source's lock for a scope. A fetch of that source that waits for the card meanwhile
// gives its wait up, so the caller gets the source within moments instead of after the wait.
class SCOPED_CAPABILITY TSourceAccess {
public:
    explicit TSourceAccess(TSourceItem& s) ACQUIRE(s.SourceLock()) : s_(s) {
        platform::InterruptScope interrupt(s_.Interrupt());
        s_.SourceLock().lock();
    }
    ~TSourceAccess() RELEASE() { s_.SourceLock().unlock(); }
    TSourceAccess(const TSourceAccess&) = delete;
    TSourceAccess& operator=(const TSourceAccess&) = delete;

private:
    TSourceItem& s_;
};
