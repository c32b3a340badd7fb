// Kind enumerations shared by devices and sources, the receive event and the tick clock, the
// calibration and FHR tables, and the second-generation card frame.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "platform/CacheLine.h"
#include "platform/Event.h"

enum TQV_DeviceType : uint8_t {
    QV_Serial = 0,
    QV_HID,
    QV_CDC,
    QV_Remote,
    QV_BinFile,
    QV_TxtFile,
    QV_RawFile,
    QV_CAN_Tarsk,
    QV_TCP_Device,
    QV_TCP_Archive,
    QV_Simul,
    QV_FPGAUSB,
    QV_FPGANet,
};

enum TQV_PeerType : uint8_t { ptUnknown = 0, ptColdfire, ptESP };
enum TQV_DeviceStartState : uint8_t { ds_unknown = 0, ds_ColdStart, ds_WarmStart };
enum TQV_FPGAType : uint8_t { ft_unknown = 0, ft_Altera, ft_MicroSemi };

// What a device still owes its peer beyond the close of an open port: a subscription the peer may
// hold (a network card's CONNECT, a remote data server's CONNECT or ARCHIVE) ends only with a
// DISCONN. One state per device, with the same meaning on every device, says who sends it. Every
// DISCONN still Due or Owed when the device is closed goes with that close, without any lock and
// without the cancel token of the call that cut it, bounded by its own time-outs; a close or an
// open of the same source on another thread waits for it (an open sends its CONNECT only once
// every earlier device of its source is closed), and so does the unloading.
enum class TQV_PeerClose : uint8_t {
    // Nothing: the peer holds no subscription of the device, or the port is open and its close
    // ends it.
    None,
    // Due now: the step of the device that found it due sends it before it ends (a network
    // card's open, close or stop of its data server; the fetch whose read found a remote data
    // server's subscription ended, without its source's lock). One that such a step did not get
    // to send (a fetch that did not get to its recovery, a card that kept asking for a repeat) is
    // sent by the source's next fetch that finds the port closed (NoteDueClose), or by the close.
    Due,
    // Owed to the device's close: an open failed or was cut after its request may have reached
    // the peer, or a DISCONN was cut short before it left. The step that made it owed must not
    // send it (it holds the source's lock, or the cancel token that cut it). A source hands a
    // device whose open failed so to its closes at once; a network card whose recovery could not
    // reopen it sends it at once on a thread of its own, which its close and open wait for.
    Owed,
};

std::string DeviceTypeToStr(TQV_DeviceType t);
std::string PeerTypeToStr(TQV_PeerType t);
std::string DeviceStartStateToStr(TQV_DeviceStartState s);
std::string FPGATypeToStr(TQV_FPGAType t);

// The receive event between the threads that receive card data and the thread that reads
// reports. Set by every successful ring write; every WaitFor clears it before returning.
class alignas(platform::kNoFalseSharing) TQV_Event {
public:
    // The arguments of the run-time library's event are accepted and ignored.
    TQV_Event(void* securityAttributes = nullptr, bool manualReset = false, bool initialState = false,
              const char* name = nullptr);
    void SetEvent() { ev_.Set(); }
    void ResetEvent() { ev_.Reset(); }
    // 0 = signalled, 1 = timed out, or cut short by the interrupter (which leaves the flag as it
    // was: on the global receive event the wake-up may belong to another source's wait).
    int32_t WaitFor(uint32_t timeoutMs, platform::Interrupter* interrupter = nullptr) {
        return ev_.Wait(timeoutMs, interrupter) ? 0 : 1;
    }

private:
    platform::AutoEvent ev_;
};

// Monotonic milliseconds (from the replaceable clock) and elapsed times with the 32-bit wrap.
uint64_t GetTickMs();
uint64_t TickDiff(uint64_t a, uint64_t b);
uint64_t TicksSince(uint64_t start);

// Number format of texts that carry card values: the decimal separator and the thousands
// separator (the other one of '.' and ','). The process defaults are '.' and ','.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
};

// Calibration table of WLT measurements: one value per channel.
constexpr int kCalibrationChannels = 24;
using TCalibrationData = std::array<double, kCalibrationChannels>;
void ClearCalibrationData(TCalibrationData& data);

// One item of the FHR table. Factor is derived from the two values (CalcFHRFactor).
struct TFHRSetting {
    double Value1 = 0.0;
    double Value2 = 0.0;
    long double Factor = 1.0L;
    bool Flag = false;
};

constexpr int kFHRItemCount = 24;
constexpr size_t kFHRBlockSize = 128;
constexpr size_t kFHRImageSize = 4 * kFHRBlockSize;  // flash image of the whole table
constexpr int kFHRItemsPerBlock = 6;
constexpr size_t kFHRItemBytes = 17;  // Value1 (8, little-endian), Value2 (8), flag byte

// The FHR table as the card keeps it and the application exchanges it.
struct TFHRSettings {
    std::string Text;  // result of the last parse from text: empty, "Format error" or a conversion message
    std::array<TFHRSetting, kFHRItemCount> Items{};
    int32_t FlaggedCount = 0;  // items with Flag set (UpdateFHRSettings)
    TFormatSettings FormatSettings;
    bool Reserved = false;
};

void InitFHRSetting(TFHRSetting& item);
// Parses "value1;value2;flag". False (item initialised) with fewer than three pieces; a value
// that is no number throws EConvertError.
bool FHRSettingFromText(TFHRSetting& item, const std::string& text, const TFormatSettings& fs);
std::string FHRSettingToText(const TFHRSetting& item, const TFormatSettings& fs);
// Sets Factor; returns Value1 - Value2, or 0 when a value is 0 (or both are equal).
double CalcFHRFactor(TFHRSetting& item);
void InitFHRSettings(TFHRSettings& table);
void UpdateFHRSettings(TFHRSettings& table);
std::string FHRSettingsToText(const TFHRSettings& table);
// Parses the 24 item texts joined by "/"; never throws: a failure is False with the reason in Text.
bool FHRSettingsFromText(TFHRSettings& table, const std::string& text);
// The 512-byte flash image: 4 blocks of 128 bytes (block number, 6 items of 17 bytes, zeros).
std::string FHRSettingsToBytes(const TFHRSettings& table);

// Reads a decimal float with the given separator (surrounding blanks allowed, exponent allowed);
// throws EConvertError("'text' is not a valid floating point value") otherwise.
double StrToFloatFS(const std::string& text, const TFormatSettings& fs);

// ---- second-generation card frame ----
//
// Cards with second-generation firmware send frames of a 16-byte header and up to 24 eight-byte
// values; every multi-byte field on the wire is little-endian:
//   0 Magic "ZRA2" | 4 FrameType | 5 ValueCount | 6 Info (16) | 8 Counter (32) | 12 AddressWord (32)
//   | 16 ValueCount x 8 bytes.
// AddressWord: bits 0-19 the frame's card buffer address in 32-bit words, bits 20-23 user id - 1,
// bits 24-31 the checksum byte; all frame bytes sum to 0 modulo 256.
// A frame is valid only with the magic "ZRA2" and at most 24 values: a larger one does not fit
// the record, and every helper below that looks at the values or the length refuses it (empty
// bytes, size -1, false), so nothing is ever read or copied past the 24 value slots.

constexpr char TransmitReportMagic[] = "ZRA2";
constexpr int32_t kTransmitReportMaxValues = 24;
constexpr int32_t kTransmitReportHeaderSize = 16;
constexpr int32_t kTransmitReportMaxSize = kTransmitReportHeaderSize + 8 * kTransmitReportMaxValues;

// Frame types: below 'p' data frames (low 4 bits = gate code), then messages, tools data,
// timestamps, status (buffer cleared or header) and flag words; '~' is a debug frame.
constexpr uint8_t kFrameMessage = 'p';
constexpr uint8_t kFrameTools = 'q';
constexpr uint8_t kFrameTimestamp = 'r';
constexpr uint8_t kFrameStatus = 's';
constexpr uint8_t kFrameFlags = 't';
constexpr uint8_t kFrameToolsNoLength = 'v';
constexpr uint8_t kFrameDebug = '~';
// Info of a status frame that says the card cleared its buffer.
constexpr uint16_t kFrameInfoBufferCleared = 255;

// One frame in memory: the header fields in wire order (host values), then the room of the
// largest frame's values as the bytes received (Value(i) reads slot i as a double).
struct TTransmitReport {
    char Magic[4] = {};
    uint8_t FrameType = 0;
    uint8_t ValueCount = 0;
    uint16_t Info = 0;
    uint32_t Counter = 0;
    uint32_t AddressWord = 0;
    std::array<uint8_t, 8 * kTransmitReportMaxValues> Values{};

    double Value(int32_t i) const;
};

// Magic "ZRA2" and at most 24 values.
bool IsTransmitReportValid(const TTransmitReport& frame);

int32_t TransmitReportHeaderSize();  // 16
int32_t TransmitReportMaxSize();     // 208
// 8 x ValueCount and 16 + 8 x ValueCount; -1 for an invalid frame.
int32_t TransmitReportValuesSize(const TTransmitReport& frame);
int32_t TransmitReportSize(const TTransmitReport& frame);
// Bits 0-19 of AddressWord.
uint32_t TransmitReportBufferAddr(const TTransmitReport& frame);
// The frame's address plus its length in 32-bit words (not reduced to 20 bits).
uint32_t TransmitReportNextAddr(const TTransmitReport& frame);
// Bits 20-23 of AddressWord + 1: 1..16.
uint8_t TransmitReportUserID(const TTransmitReport& frame);
uint8_t TransmitReportChecksum(const TTransmitReport& frame);
// Data frame: milliseconds of its gate code; other types (and invalid frames): -1.
int32_t TransmitReportGateMs(const TTransmitReport& frame);
// Message frame: Info; other types: 0.
uint16_t TransmitReportMessageCode(const TTransmitReport& frame);
// The first four bytes (fewer when the bytes are shorter).
std::string GetTransmitReportMagic(const std::string& bytes);
bool IsTransmitReportMagic(const std::string& bytes);

// Type tests; false for an invalid frame.
bool IsTransmitReportData(const TTransmitReport& frame);
bool IsTransmitReportMessage(const TTransmitReport& frame);
bool IsTransmitReportTimestamp(const TTransmitReport& frame);
bool IsTransmitReportStatus(const TTransmitReport& frame);
bool IsTransmitReportBufferCleared(const TTransmitReport& frame);
bool IsTransmitReportHeader(const TTransmitReport& frame);
bool IsTransmitReportFlags(const TTransmitReport& frame);
bool IsTransmitReportTools(const TTransmitReport& frame);
// Byte 4 (the frame type) of raw frame bytes is '~'.
bool IsTransmitReportDebug(const std::string& bytes);

// Takes a frame from the front of bytes. False with fewer than 16 bytes, a wrong magic or more
// than 24 values; with headerOnly the header alone suffices, otherwise all values must be there.
// The frame is left cleared on failure.
bool ExtractTransmitReport(TTransmitReport& frame, const std::string& bytes, bool headerOnly);
// The frame's 16 + 8 x ValueCount wire bytes; empty for an invalid frame.
std::string TransmitReportToBytes(const TTransmitReport& frame);
// Empty for data frames; type 'v': the whole values area; other types: the length byte at the
// start of the values area and that many bytes after it (at most what the area holds).
std::string TransmitReportPayload(const TTransmitReport& frame);
// The report bytes the decoders read (header word or report code first, high byte first);
// empty for an invalid frame.
std::string TransmitReportToReport(const TTransmitReport& frame);
// Report 7016 with the 100 ms counter, most significant byte first (6 bytes).
std::string MakeTimestampReport(uint32_t counter100ms);

// Log texts. CheckTransmitReportSum is empty when the bytes sum to 0 modulo 256.
std::string CheckTransmitReportSum(const TTransmitReport& frame);
std::string TransmitReportHeaderText(const TTransmitReport& frame);
std::string TransmitReportText(const TTransmitReport& frame);
