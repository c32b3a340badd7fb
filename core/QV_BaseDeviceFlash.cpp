// The card tables in flash memory or FRAM: the WLT calibration table, the FHR table (written in
// four blocks, read back slice by slice through 7902 answers) and the identification block of
// a first-generation card, from which its serial number comes. The commands are built byte by
// byte here and written straight to the device, not through the report reader's queue.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Exceptions.h"
#include "core/QV_Report.h"
#include "core/QV_ReportText.h"
#include "core/QV_Utils.h"

using qv_report_text::HexDigits;

namespace {

// $85 $23: write to the card's flash; $85 $40: read from it. Addresses most significant byte first.
constexpr std::string_view kFlashWrite("\x85\x23", 2);
constexpr std::string_view kFlashRead("\x85\x40", 2);
constexpr uint32_t kCalibrationAddress = 0x0007E000;
constexpr uint32_t kFHRAddress = 0x0007E080;
constexpr uint32_t kIdentificationAddress = 0x0007F000;
// The FHR slice request: $03 and the slice number 1..4.
constexpr char kFHRSliceRequest = 0x03;
constexpr int32_t kFHRSlices = 4;
// 7902 answers carry one flash block: slice number, six items of 17 bytes.
constexpr size_t kFHRAnswerBytes = 103;
constexpr uint8_t kFHRNoData = 0xFF;
constexpr uint16_t kHardFeatureFRAM = 0x4000;
// Where the serial number sits in the identification block (0-based, most significant first).
constexpr size_t kSerialNumberOffset = 48;

const char* const kTag = "TQV_BaseDevice.";

std::string Tag(const char* operation) { return std::string(kTag) + operation; }

// Rounds to the nearest integer, a half to the even neighbour.
double RoundHalfEven(double x) {
    const double below = std::floor(x);
    const double fraction = x - below;
    if (fraction < 0.5) return below;
    if (fraction > 0.5) return below + 1.0;
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

// The card's integer of a calibration value; false when the rounded product does not fit 32 bits
// (never converting a value that does not fit, NaN included).
bool CalibrationInt(int32_t factor, double value, int32_t& out) {
    const double rounded = RoundHalfEven(static_cast<double>(factor) * value);
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) return false;
    out = static_cast<int32_t>(rounded);
    return true;
}

double LittleEndianDouble(const std::string& bytes, size_t pos) {
    uint64_t bits = 0;
    for (size_t k = 8; k-- > 0;) bits = bits << 8 | static_cast<uint8_t>(bytes[pos + k]);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

void TQV_BaseDevice::SetCalibFactorFloatToInt(int32_t factor) {
    if (factor <= 0) {
        LogError(FLogID, Tag("SetCalibFactorFloatToInt invalid ") + std::to_string(factor));
        return;
    }
    const int32_t old = FCalibFactorFloatToInt.exchange(factor);
    if (old != factor)
        LogLine(FLogID, Tag("SetCalibFactorFloatToInt old=") + std::to_string(old) + ", new=" + std::to_string(factor));
}

TQV_WriteOutcome TQV_BaseDevice::WriteFlashCommand(const std::string& cmd, TQV_WriteFailure failure) {
    if (failure == TQV_WriteFailure::ToCaller) {
        platform::Turn::Place place = TakeWritePlace();
        return WriteInPlace(place, cmd);
    }
    TQV_WriteOutcome out;
    out.ok = DeviceWrite(cmd);
    if (!out.ok) out.code = GetLastErrorCode();  // read only: the error state keeps it
    return out;
}

void TQV_BaseDevice::SetCalibrationData(const TCalibrationData& values, TQV_WriteFailure failure) {
    LogLine(FLogID, Tag("SetCalibrationData"));
    const int32_t factor = FCalibFactorFloatToInt.load();
    std::string cmd = std::string(kFlashWrite) + DWordToBEBytes(kCalibrationAddress);
    for (const double value : values) {
        int32_t n = 0;
        if (!CalibrationInt(factor, value, n)) {
            LogError(FLogID, Tag("SetCalibrationData out of range: ") + FloatToGeneralStr(value));
            return;
        }
        cmd += DWordToBEBytes(static_cast<uint32_t>(n));
    }
    LogLine(FLogID, "{" + StrToHex(cmd) + "}");
    if (!WriteFlashCommand(cmd, failure).ok) LogError(FLogID, Tag("SetCalibrationData failed cmd=") + StrToHex(cmd));
}

bool TQV_BaseDevice::SetCalibrationDataString(const std::string& text) {
    return SetCalibrationDataString(text, FFormatSettings, TQV_WriteFailure::ToErrorState);
}

bool TQV_BaseDevice::SetCalibrationDataString(const std::string& text, const TFormatSettings& formatSettings,
                                              TQV_WriteFailure failure) {
    bool result = true;
    LogLine(FLogID, Tag("SetCalibrationDataString: ") + text);
    TCalibrationData values;
    ClearCalibrationData(values);
    // Every field counts, the one after a last ';' too: "" and "1;" carry an empty field.
    std::vector<std::string> fields;
    SplitToList(text, ";", fields, TSplitLast::Keep);
    const int32_t factor = FCalibFactorFloatToInt.load();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i >= values.size()) {
            LogError(FLogID, Tag("SetCalibrationDataString invalid index: ") + std::to_string(i + 1));
            result = false;
            break;
        }
        const std::string& field = fields[i];
        double value = 0.0;
        bool isFloat = true;
        try {
            value = StrToFloatFS(ReplaceDecimalSeparator(field, formatSettings.DecimalSeparator), formatSettings);
        } catch (const EConvertError&) {
            isFloat = false;
        }
        if (!isFloat || !std::isfinite(value)) {
            LogError(FLogID, Tag("SetCalibrationDataString not a float: ") + field);
            result = false;
            continue;
        }
        int32_t n = 0;
        if (!CalibrationInt(factor, value, n)) {
            LogError(FLogID, Tag("SetCalibrationDataString out of range: ") + field);
            result = false;
            continue;
        }
        values[i] = value;
    }
    if (result) SetCalibrationData(values, failure);
    return result;
}

void TQV_BaseDevice::SetFHRData(const TFHRSettings& settings, TQV_WriteFailure failure) {
    const std::string image = FHRSettingsToBytes(settings);
    for (uint32_t block = 0; block < kFHRSlices; ++block) {
        const std::string cmd = std::string(kFlashWrite) + DWordToBEBytes(kFHRAddress + kFHRBlockSize * block) +
                                image.substr(block * kFHRBlockSize, kFHRBlockSize);
        LogLine(FLogID, "{" + StrToHex(cmd) + "}");
        if (!WriteFlashCommand(cmd, failure).ok) {
            LogError(FLogID, Tag("SetFHRData failed cmd=") + StrToHex(cmd));
            return;
        }
    }
}

bool TQV_BaseDevice::SetFHRDataString(const std::string& text) {
    return SetFHRDataString(text, FFormatSettings, TQV_WriteFailure::ToErrorState);
}

bool TQV_BaseDevice::SetFHRDataString(const std::string& text, const TFormatSettings& formatSettings,
                                      TQV_WriteFailure failure) {
    LogLine(FLogID, Tag("SetFHRDataString ") + text);
    TFHRSettings settings;
    settings.FormatSettings = formatSettings;
    if (!FHRSettingsFromText(settings, text)) {
        LogError(FLogID, Tag("SetFHRDataString failed ") + settings.Text);
        return false;
    }
    SetFHRData(settings, failure);
    return true;
}

bool TQV_BaseDevice::ReadFHRData(TQV_ReportDevice* reader) {
    FFHRReportDevice = reader;
    LogLine(FLogID, Tag("ReadFHRData: FHRReadCount=") + std::to_string(FFHRReadCount));
    if (FFHRReadCount < 0 || FFHRReadCount >= kFHRSlices) {
        LogError(FLogID, Tag("ReadFHRData failed: invalid FHRReadCount=") + std::to_string(FFHRReadCount));
        FFHRReadCount = 0;
        FLastFHRReadCount = -1;
        return false;
    }
    std::string cmd{kFHRSliceRequest, static_cast<char>(FFHRReadCount + 1)};
    if (FLastFHRReadCount == FFHRReadCount) {
        LogError(FLogID, Tag("ReadFHRData repeat FHRReadCount=") + std::to_string(FFHRReadCount));
        // The answer to the same request never came: a delay that ran out must not hold this one.
        if (GetDelayNextCmdTicks() == 1) SetDelayNextCmdTicks(0);
    }
    if (!reader) return false;
    const TQV_Result result = reader->SendCommand(cmd);
    FLastFHRReadCount = FFHRReadCount;
    return result == QV_No_Err;
}

void TQV_BaseDevice::ForgetFHRReportDevice(const TQV_ReportDevice* reader) {
    if (FFHRReportDevice == reader) FFHRReportDevice = nullptr;
}

std::string TQV_BaseDevice::Check7902Report(const std::string& data) {
    LogLine(FLogID, Tag("Check7902Report ") + StrToHex(data));
    FFHRSettings.FormatSettings = FFormatSettings;
    std::string text;
    const auto finishRead = [this] {
        FFHRReadCount = 0;
        FLastFHRReadCount = -1;
        FFHRReportDevice = nullptr;
    };
    const auto emptyTable = [this] {
        InitFHRSettings(FFHRSettings);
        UpdateFHRSettings(FFHRSettings);
        return "7902; " + FHRSettingsToText(FFHRSettings);
    };
    const uint8_t first = data.empty() ? 0 : static_cast<uint8_t>(data[0]);

    if (first == kFHRNoData) {
        if ((FHardFeature.load() & kHardFeatureFRAM) != 0) {
            // The FRAM was not ready: the same slice again. The answer came, so the delay ends
            // whether or not a read of this device continues.
            if (FFHRReportDevice) LogLine(FLogID, Tag("Check7902Report repeat read ") + std::to_string(FFHRReadCount));
            SetDelayNextCmdTicks(0);
            if (FFHRReportDevice) ReadFHRData(FFHRReportDevice);
            return text;
        }
        text = emptyTable();
        finishRead();
        LogLine(FLogID, Tag("Check7902Report empty Flash Result=") + text);
        SetDelayNextCmdTicks(0);
        return text;
    }

    if (first >= 1 && first <= kFHRSlices) {
        const int32_t slice = first;
        LogLine(FLogID, Tag("Check7902Report slice=") + std::to_string(slice));
        SetDelayNextCmdTicks(0);
        if (slice == 1) InitFHRSettings(FFHRSettings);
        const size_t usable = std::min(data.size(), kFHRAnswerBytes);
        for (size_t k = 0; k < static_cast<size_t>(kFHRItemsPerBlock); ++k) {
            const size_t pos = 1 + kFHRItemBytes * k;
            if (pos + kFHRItemBytes > usable) break;
            TFHRSetting& item = FFHRSettings.Items[static_cast<size_t>(kFHRItemsPerBlock * (slice - 1)) + k];
            item.Value1 = LittleEndianDouble(data, pos);
            item.Value2 = LittleEndianDouble(data, pos + 8);
            item.Flag = data[pos + 16] != 0;
        }
        if (slice == kFHRSlices) {
            UpdateFHRSettings(FFHRSettings);
            text = "7902; " + FHRSettingsToText(FFHRSettings);
            finishRead();
            LogLine(FLogID, Tag("Check7902Report Result=") + text);
        } else if (FFHRReportDevice) {
            FFHRReadCount = slice;
            LogLine(FLogID, Tag("Check7902Report next read ") + std::to_string(slice));
            ReadFHRData(FFHRReportDevice);
        }
        return text;
    }

    if (data.find_first_not_of('\0') == std::string::npos) {
        text = emptyTable();
        finishRead();
        LogLine(FLogID, Tag("Check7902Report empty FRAM Result=") + text);
    } else {
        text = "7902;";
        for (size_t p = 0; p + 4 <= data.size(); p += 4)
            text += " " + StrToHex(data.substr(p, 4));
        LogLine(FLogID, Tag("Check7902Report Result=") + text);
    }
    SetDelayNextCmdTicks(0);
    return text;
}

// ---- flash read ----

void TQV_BaseDevice::ReadFlash(TQV_WriteFailure failure) {
    if (!DeviceKind(FDeviceType).readsFlash) {
        LogError(FLogID, Tag("ReadFlash not supported for device type ") + DeviceTypeToStr(FDeviceType));
        return;
    }
    if (FPeerType.load() != ptColdfire) {
        LogError(FLogID, Tag("ReadFlash not supported for peer type ") + PeerTypeToStr(FPeerType.load()));
        return;
    }
    if (FFirmwareVersionNumber.load() <= 18) {
        LogError(FLogID, Tag("ReadFlash not supported FirmwareVersion=") + std::to_string(FFirmwareVersionNumber.load()));
        return;
    }
    platform::MutexLock lock(FFlashLock);
    LogLine(FLogID, Tag("ReadFlash status=") + std::to_string(FReadFlashStatus));
    switch (FReadFlashStatus) {
        case 0:
            ReadFlashRequest(failure);
            break;
        case 1:
            ReadFlashAnswer();
            break;
        case 2: {
            LogLine(FLogID, Tag("ReadFlash wait for Amount=") + std::to_string(kFlashReadLength));
            const uint32_t count = FToolsBuffer->GetCount();
            if (count >= kFlashReadLength) {
                FReadFlashStatus = 1;
                ReadFlashAnswer();
            } else if (TicksSince(FReadFlashStartTicks) >= kFlashReadWaitMs) {
                LogError(FLogID, Tag("ReadFlash wait Failed Amount=") + std::to_string(count) +
                                     ", requested=" + std::to_string(kFlashReadLength));
                FReadFlashStatus = 0;
            } else {
                LogError(FLogID, Tag("ReadFlash wait again, Amount=") + std::to_string(count));
            }
            break;
        }
        default:  // done (or a state no step knows): nothing more to do
            break;
    }
    LogLine(FLogID, Tag("ReadFlash END status=") + std::to_string(FReadFlashStatus));
}

void TQV_BaseDevice::ReadFlashRequest(TQV_WriteFailure failure) {
    FToolsBuffer->Clear();
    FToolsBuffer->TakeBufferCleared();
    FSerialNumberValid.store(false);
    FFlashData.clear();
    FReadFlashLength = kFlashReadLength;
    const std::string cmd = std::string(kFlashRead) + DWordToBEBytes(kIdentificationAddress) + static_cast<char>(kFlashReadLength);
    FReadFlashStatus = 1;
    // A step on another thread while the request is being written waits from here.
    FReadFlashStartTicks = GetTickMs();
    const uint32_t request = ++FReadFlashRequest;
    LogLine(FLogID, "{" + StrToHex(cmd) + "}");
    // The write may wait for the card or the USB CDC thread, which itself takes this lock when
    // tools data arrives: the lock is let go meanwhile.
    FFlashLock.unlock();
    const TQV_WriteOutcome written = WriteFlashCommand(cmd, failure);
    FFlashLock.lock();
    if (request != FReadFlashRequest) return;  // a later request took over
    if (written.ok) {
        FReadFlashStartTicks = GetTickMs();
    } else if (FReadFlashStatus == 1 || FReadFlashStatus == 2) {
        FReadFlashStatus = 0;
        LogError(FLogID, Tag("ReadFlash Block1 failed: ErrorCode=") + ResultToStr(written.code));
    }
}

void TQV_BaseDevice::ReadFlashAnswer() {
    const uint32_t count = FToolsBuffer->GetCount();
    const std::string requested = ", requested=" + std::to_string(kFlashReadLength);
    if (count == 0) {
        FReadFlashStatus = 2;
        LogLine(FLogID, Tag("ReadFlash start wait Amount=0"));
        return;
    }
    // Answers that came for earlier requests lie in front: the last whole block is the answer.
    std::string answer;
    while (FToolsBuffer->GetCount() >= kFlashReadLength) {
        std::string block = FToolsBuffer->ReadAnsiString(kFlashReadLength);
        if (block.empty()) break;
        answer = std::move(block);
    }
    if (answer.empty()) {
        // Too few bytes: a short answer. The next step asks again.
        LogLine(FLogID, Tag("ReadFlash failed Amount=") + std::to_string(count) + requested);
        FReadFlashStatus = 0;
        return;
    }
    FReadFlashStatus = 3;
    LogLine(FLogID, Tag("ReadFlash ToolsBuffer=") + StrToHex(answer));
    FFlashData = answer;
    uint32_t serial = 0;
    for (size_t i = 0; i < 4; ++i) serial = serial << 8 | static_cast<uint8_t>(answer[kSerialNumberOffset + i]);
    FSerialNumberValue.store(serial);
    LogLine(FLogID, Tag("ReadFlash SerialNumberValue=") + HexDigits(serial, 8));
    FSerialNumberValid.store(true);
}
