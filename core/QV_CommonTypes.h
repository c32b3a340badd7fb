// Kind enumerations shared by devices and sources, the receive event and the tick clock.
#pragma once
#include <array>
#include <cstdint>
#include <string>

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

std::string DeviceTypeToStr(TQV_DeviceType t);
std::string PeerTypeToStr(TQV_PeerType t);
std::string DeviceStartStateToStr(TQV_DeviceStartState s);
std::string FPGATypeToStr(TQV_FPGAType t);

// The receive event between the threads that receive card data and the thread that reads
// reports. Set by every successful ring write; every WaitFor clears it before returning.
class TQV_Event {
public:
    // The arguments of the run-time library's event are accepted and ignored.
    TQV_Event(void* securityAttributes = nullptr, bool manualReset = false, bool initialState = false,
              const char* name = nullptr);
    void SetEvent() { ev_.Set(); }
    void ResetEvent() { ev_.Reset(); }
    // 0 = signalled, 1 = timed out (or cut short by the interrupter).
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

struct QV_FHRSettings;  // the plain C record of the public interface (qv_library_types.h)
// Takes Value1, Value2 and Flag of the C record; Factor is derived anew.
TFHRSettings FHRSettingsFromRecord(const QV_FHRSettings& record);
