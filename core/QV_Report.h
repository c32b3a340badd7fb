// The report reader bound to one open device: it takes one framed report per call out of the
// device's receive ring, sends the commands the source hands it (at once or queued behind the
// process-wide next-command delay), takes the device's error state and parses the cards'
// version answers. The framing routine is chosen by the device's kind and peer kind when the
// reader is created; some readers hand over to another framing once the stream shows it.
//
// Threads: every operation runs on the application's thread of the owning source; the reader is
// never shared. The device operations it calls take the ring and device locks themselves.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "core/QV_CommonTypes.h"
#include "core/QV_DllCommon.h"
#include "platform/CacheLine.h"

class TQV_BaseDevice;
class TRingLook;
struct TQV_WriteOutcome;

// What the next call of a reader does.
enum TReadModes : uint8_t { rxCommand = 0, rxData = 1 };

// What the reader needs of the source it serves. The source object implements it; without a
// link the reader takes id and logger from its device and the report-log flag from FReportLog.
class TReportSourceLink {
public:
    virtual ~TReportSourceLink() = default;
    // Id shown in the reader's name "TQV_ReportDevice[<id>]".
    virtual int32_t ReportSourceID() const = 0;
    // Logger that receives the reader's lines.
    virtual int32_t ReportLoggerID() const = 0;
    // Log every report taken (the source's log options).
    virtual bool ReportLogEnabled() const = 0;
};

// A command as hex for log lines: the bytes after a login command's $85 $12 carry a password
// and are replaced by a fixed placeholder. Every log line that shows a command uses this.
std::string CommandToLogHex(const std::string& cmd);
// The result of a command write as the command's export gives it: QV_No_Err when it went out;
// else the outcome's code with its text in cmd, or, when the device recorded nothing, QV_CmdIgnored
// with "Command not sent, write failed: " and the command in hex.
TQV_Result WrittenCommandResult(std::string& cmd, const TQV_WriteOutcome& outcome);
// Hex dump for log lines, cut after kMaxLogHexBytes bytes with a note of the whole length.
std::string HexForLog(const std::string& bytes);
constexpr size_t kMaxLogHexBytes = 1024;

class alignas(platform::kNoFalseSharing) TQV_ReportDevice {
public:
    using TQV_GetReport = TQV_Result (TQV_ReportDevice::*)(std::string& data);
    using TQV_ProcessCommand = TQV_Result (TQV_ReportDevice::*)(std::string& errorMsg);

    // Binds the reader to an open device (not owned) and chooses its routines.
    explicit TQV_ReportDevice(TQV_BaseDevice* device, TReportSourceLink* link = nullptr);
    ~TQV_ReportDevice();
    TQV_ReportDevice(const TQV_ReportDevice&) = delete;
    TQV_ReportDevice& operator=(const TQV_ReportDevice&) = delete;

    // ---- what the source calls ----
    // False for device kinds without a framing (raw files, CAN, FPGA kinds).
    bool HasReportReader() const { return FGetReport != nullptr; }
    // One report (or, while commands wait, one command step) through the chosen reader. For a
    // kind without a framing: empty data and QV_No_Err, but a raw-data recording ends at once
    // (QV_Err_EndOfFile with its text; the device closes).
    TQV_Result GetReport(std::string& data);
    // Writes the command at once or queues it. On failure cmd receives the error text.
    TQV_Result SendCommand(std::string& cmd);
    // SendCommand in two steps, for a caller that writes the command itself (a kind whose writes
    // wait for the peer's answer, written without the source's lock): PlaceCommand queues it, or
    // sets writeNow and leaves the write to the caller, who hands its outcome to CommandWritten
    // (the failure's text into cmd, the result).
    TQV_Result PlaceCommand(std::string& cmd, bool& writeNow);
    TQV_Result CommandWritten(std::string& cmd, const TQV_WriteOutcome& outcome);
    // During a fetch, such a kind's commands are not written by the reader: a command step takes
    // the next queued command out, and a command sent while reports are read (the next slice of
    // an FHR read) is taken as it would be written, and both are left here in their order
    // (TakeDeferredCommand); the fetch writes them without its source's lock and hands each
    // outcome back. A failure becomes the answer of the reader's next GetReport (true), as a
    // step written in place answers with it.
    bool TakeDeferredCommand(std::string& cmd);
    bool DeferredCommandWritten(const std::string& cmd, const TQV_WriteOutcome& outcome);
    int32_t GetPendingCmdsCount();
    // Takes and clears the device's error state in one step.
    TQV_Result CheckDeviceError(std::string& errorMsg);
    void ReSync();
    bool TakeStreamReset();
    bool IsWLTOnly() const { return (FHardFeature & 0x0002) != 0 && (FHardFeature & 0x0001) == 0; }
    TQV_BaseDevice* Device() const { return FDevice; }

    // ---- version answers (true on success; the fields keep the last answer) ----
    bool ExtractUserID(const std::string& text, uint8_t& userID);
    bool ExtractFirmware(const std::string& report);
    bool ESPExtractFirmware(const std::string& report);
    bool ExtractFirmwareVersionDateTextReport(const std::string& line);

    // ---- report readers (values of FGetReport) ----
    TQV_Result USBGetReport(std::string& data);
    TQV_Result SerialGetReport(std::string& data);
    TQV_Result FileGetBinReport(std::string& data);
    TQV_Result FileGetTextReport(std::string& data);
    // Second-generation frames, simulator blocks and the data-server feeds.
    TQV_Result GetESPReport(std::string& data);
    TQV_Result DemoGetReport(std::string& data);
    TQV_Result TCPGetReport(std::string& data);
    TQV_Result TCPArchiveGetReport(std::string& data);

    // ---- command processors (values of FProcessCommand) ----
    TQV_Result BaseProcessCommand(std::string& errorMsg);
    TQV_Result FileProcessCommand(std::string& errorMsg);
    TQV_Result DemoProcessCommand(std::string& errorMsg);
    TQV_Result ProcessCommandSerial(std::string& errorMsg);

    // Keeps FDeviceMs from time-stamp reports and measurement intervals; p is 1-based.
    void CheckTimestamps(const std::string& report, int32_t p);

    // Longest wait for the echo of a serial command byte before the command is dropped.
    static constexpr uint64_t kSerialEchoTimeoutMs = 1000;
    // Wrong echoes after which a serial command is dropped instead of being started again: a
    // card that keeps sending other bytes would otherwise hold reading in the echo for ever.
    static constexpr int32_t kSerialMaxEchoErrors = 3;
    // Silence after a byte of a serial frame after which the partial frame is dropped.
    static constexpr uint64_t kSerialByteTimeoutMs = 1000;
    // Bytes the binary-file reader looks at to tell escaped from serial frames.
    static constexpr int32_t kFramingProbeBytes = 4096;

    // ---- fields (the source reads FDeviceMs, FHardFeature and FFirmwareVersion) ----
    std::string FName;
    int32_t FLogID;
    bool FMissingKennung = false;
    std::deque<std::string> FCmdList;
    TQV_BaseDevice* FDevice;
    TQV_GetReport FGetReport = nullptr;
    bool FIgnoreNextFormatError = false;
    TQV_ProcessCommand FProcessCommand = nullptr;
    TReadModes FReadMode = rxData;
    bool FVersionReceived = false;
    int32_t FLastFPGATime = -1;
    uint8_t FModeRate = 255;
    int32_t FFPGAOffset = 0;
    std::deque<std::string> FSavedReports;
    int32_t FSerialChecksum = 0;
    std::string FSerialCmd;
    int32_t FSerialCmdPos = 0;
    std::string FSerialEcho;
    uint8_t FSerialLastByte = 32;
    uint8_t FLastEOL = 255;
    uint8_t FLastAck = 254;
    int32_t FEscapeAdjust = 0;
    std::string FSerialFrame;
    int32_t FSerialFrameLen = 0;
    uint64_t FLastByteTick = 0;   // tick of the last serial byte read, 0 = none
    uint64_t FSerialCmdTick = 0;  // tick of the last serial command byte written
    int32_t FSerialEchoErrors = 0;  // wrong echoes of the serial command being sent
    bool FStreamReset = false;
    int64_t FDeviceMs = -1;
    int32_t FMeasCount = 0;
    uint32_t F100msCount = 0;
    bool FMissingBF = false;
    bool FIgnoreNextBF = false;
    std::string FVersionDate;
    std::string FFirmwareKind;
    std::string FFPGAVersionText;
    std::string FFWVersionString;
    uint16_t FHardFeature = 0;
    std::string FDeviceIdText;
    std::string FESPVersionText;
    int32_t FESPMajor = 0;
    int32_t FESPMinor = 0;
    int32_t FFirmwareVersion = 0;
    std::string FIPText;
    std::string FVersionString;
    int32_t FVersionSerialNumber = -1;
    uint8_t FVersionUserID = 0;
    bool FReportLog = false;

private:
    // Report log wanted and the log file open.
    bool ReportLogActive() const;
    bool CommandsQueued() const { return !FCmdList.empty(); }
    void SetCommandModeWhenQueued() {
        if (CommandsQueued()) FReadMode = rxCommand;
    }
    // result := CheckDeviceError(data), error line when not QV_No_Err, rxCommand when queued.
    TQV_Result ErrorPath(const std::string& reader, std::string& data);
    // In rxCommand mode: one step of the command processor; its text when it failed.
    TQV_Result RunCommandStep(std::string& data);
    // After a failed write: QV_Err_DataTransferInterrupted when the device recorded that, else
    // QV_WriteError; the device's error text is taken (and cleared) with it.
    TQV_Result TakeWriteError(std::string& text);
    // A fetch produces (the device's wait mode is not Inline) from a kind whose writes wait for
    // the peer: the fetch makes them.
    bool DefersPeerWrites() const;
    // DeviceWrite of the device with its error taken (CheckDeviceError) on failure.
    TQV_WriteOutcome WriteHere(const std::string& cmd);
    // A command step's result and log lines after its write; the failure's text in errorMsg.
    TQV_Result CommandStepWritten(const std::string& cmd, const TQV_WriteOutcome& outcome, std::string& errorMsg);
    // A version command (01 or 81) went out or was queued: the next version answer is awaited.
    void NoteVersionCommand(const std::string& cmd);
    static bool IsVersionCommand(const std::string& cmd);
    // The first-generation version text after "VERSION ": model, firmware digits, option
    // letters and date. True when firmware digits were found.
    bool ParseFirstGenVersion(const std::string& text);
    void PassVersionToDevice(bool withFPGA);
    // A version answer naming the user the card gave this connection ("... User<n> ...").
    void TakeUserIDAnswer(const std::string& report);
    // The card's answer to a flash or FRAM command (7901) ends the next-command delay; true
    // when report is that answer.
    bool EndDelayOnAnswer(const std::string& report, const char* reader);
    // A kind without framing: nothing, or for a raw-data recording its plain end.
    TQV_Result NoFraming(std::string& data);

    // Steps of USBGetReport.
    bool SkipToSeparator();
    TQV_Result TakeEscapedFrame(std::string& data, std::string& rawFrame);
    // Steps of GetESPReport: passing over a header that is no frame up to the next magic (true
    // when bytes were dropped), the grid and continuity checks of a data frame, a version answer.
    bool SkipToTransmitMagic(const std::string& header);
    TQV_Result ESPDataFrame(const TTransmitReport& frame, std::string& data);
    void ESPVersionAnswer(std::string& data);
    // Steps of DemoGetReport and TCPGetReport: finding the next block or record start. True when
    // reading goes on in the same call.
    bool DemoResync(std::string& data, TQV_Result& result);
    bool SkipToFeedStart();
    // A look of a feed reader that found too little, on a device whose port has closed: nothing
    // writes into its ring any more. The look is made once more (a record that came meanwhile is
    // taken; true); bytes that still make no whole record can never be completed and are dropped
    // with an error line. False at once while the port is open.
    bool FinishClosedFeed(const char* reader, TRingLook& look);
    // Steps of the serial framing.
    bool WriteSerialByte(uint8_t b);
    TQV_Result SerialFrameEnd(uint8_t c, std::string& data);
    void DropSerialCommand(const char* why);
    TQV_Result SerialWriteFailed(std::string& errorMsg);
    std::string SerialCmdByteForLog(int32_t pos) const;
    // Logs one received serial byte on the open log line; a line that has grown long is ended
    // first, so that a stream without end bytes never makes one endless line.
    void LogSerialByte(uint8_t c);

    TReportSourceLink* FLink;
    // Commands left for the fetch to write (TakeDeferredCommand), and the failure of one it
    // wrote, answered by the next GetReport.
    std::deque<std::string> FDeferredCommands;
    TQV_Result FStepAnswer = QV_No_Err;
    std::string FStepAnswerText;
    bool FHasStepAnswer = false;
    // FVersionReceived as it was before a version command placed for writing cleared it; put
    // back when the write fails.
    bool FVersionMarkBeforeWrite = false;
    size_t FSerialLogBytes = 0;  // bytes logged on the current serial log line
    std::string FFrameBuffer;    // the frame, block or record being read, kept from call to call
};
