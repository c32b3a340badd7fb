// Readers of second-generation frames (with the FPGA-time grid and continuity checks and the
// device time kept from them), of the simulated card's blocks, and of the two feeds a remote data
// server's client writes into its ring: report lines and archived reports.
#include <algorithm>
#include <exception>
#include <string>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_Report.h"
#include "core/QV_ReportText.h"
#include "core/QV_Utils.h"

using namespace qv_report_text;

namespace {

inline uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The FPGA clock of second-generation cards counts milliseconds from 0 to 19999.
constexpr int32_t kFPGATimeWrap = 20000;

// Message codes after which the continuity check starts again.
constexpr uint16_t kMsgVersion = 0x7001;
constexpr uint16_t kMsgReSync = 0x7F51;
constexpr uint16_t kMsgClockOk = 0x7FF8;
constexpr uint16_t kMsgClockError = 0x7FF9;

// Bytes looked at per call when a reader searches for the next frame or block start.
constexpr int32_t kResyncWindow = 4096;
// Longest piece of the simulator ring looked at while the block boundary is lost.
constexpr int32_t kDemoResyncWindow = 260;

// Marks of the simulator's blocks, most significant byte first.
constexpr uint32_t kDemoDataMark = 0xFBFBFBFB;
constexpr uint32_t kDemoStatusMark = 0xFBFBFBFC;
constexpr uint8_t kDemoMarkByte = 0xFB;
constexpr uint8_t kDemoStatusMarkEnd = 0xFC;

// Record bytes of the report feed.
constexpr char kFeedStart = '\x01';
constexpr char kFeedSeparator = '\x02';
constexpr int32_t kFeedPeek = 8;

std::string FPGATimeErrorReport(const std::string& text) { return std::string("\x7F\xF4", 2) + text; }

// At most kMaxLogHexBytes of bytes as they are, with a note of the whole count.
std::string BytesForLog(const std::string& bytes, size_t count) {
    if (count <= bytes.size()) return bytes;
    return bytes + "... (" + std::to_string(count) + " Bytes)";
}

}  // namespace

// ---- second-generation frames ----

bool TQV_ReportDevice::SkipToTransmitMagic(const std::string& header) {
    TTransmitReport shown;
    ExtractTransmitReport(shown, header, true);
    const int32_t amount = std::max<int32_t>(FDevice->GetBufferAmount(), static_cast<int32_t>(header.size()));
    std::string window;
    if (!FDevice->PeekInto(window, std::min(amount, kResyncWindow))) window = header;
    // The next magic after the frame's first byte; without one, a start of the magic at the end
    // stays, since the rest of it may not have arrived yet.
    const size_t next = window.find(TransmitReportMagic, 1);
    size_t keep = 3;
    while (keep > 0 && (keep >= window.size() ||
                        window.compare(window.size() - keep, keep, TransmitReportMagic, keep) != 0))
        --keep;
    const size_t drop = next != std::string::npos ? next : window.size() - keep;
    const bool dropped = drop > 0 && FDevice->ConfirmPeekedData(static_cast<int32_t>(drop));
    std::string reason;
    if (!IsTransmitReportMagic(header))
        reason = "wrong magic " + StrToHex(header.substr(0, 4));
    else
        reason = "ValueCount " + std::to_string(Byte(header, 5)) + " above " + std::to_string(kTransmitReportMaxValues);
    LogError(FLogID, FName + ".GetESPReport invalid TransmitReport (" + reason + "), " + std::to_string(dropped ? drop : 0) +
                         " Bytes skipped up to the next " + TransmitReportMagic + ": " + StrToHex(header));
    return dropped;
}

TQV_Result TQV_ReportDevice::ESPDataFrame(const TTransmitReport& frame, std::string& data) {
    TQV_Result result = QV_No_Err;
    const uint8_t type = frame.FrameType;
    if (FModeRate == 255) FModeRate = type;
    if (FModeRate != type) {
        LogLine(FLogID, FName + ".GetESPReport ModeRate changed" + " old=" + Hex2(FModeRate) + " new=" + Hex2(type));
        FLastFPGATime = -1;
        FModeRate = type;
    }
    const int32_t iv = TransmitReportGateMs(frame);
    int32_t t = frame.Info;
    if (type == 0x60) t = t == 0 ? kFPGATimeWrap - 1 : t - 1;

    if (iv <= 0) {
        // Gate codes 14 and 15 name no interval: there is no grid to check and no 100 ms step to
        // count, and the next frame with an interval starts the continuity check afresh.
        FLastFPGATime = -1;
    } else {
        // A report that carries an FPGA-time error goes ahead of the data report it is about.
        bool errorAhead = false;
        if (t % iv != 0 && FLastFPGATime == -1) {
            FSavedReports.push_back(data);
            const std::string text =
                "FPGA time Error, expected=" + std::to_string(t - t % iv) + " found=" + std::to_string(t);
            LogError(FLogID, FName + ".GetESPReport falscher Startwert: " + text + " ms=" + std::to_string(iv) +
                                 " aInt=" + std::to_string(t % iv));
            data = FPGATimeErrorReport(text);
            errorAhead = true;
        }
        if (FLastFPGATime == -1) {
            FLastFPGATime = t;
        } else {
            const int32_t expected = (FLastFPGATime + iv) % kFPGATimeWrap;
            if (t != expected) {
                FSavedReports.push_back(data);
                const std::string text =
                    "FPGA time Error, expected=" + std::to_string(expected) + " found=" + std::to_string(t);
                LogError(FLogID, FName + ".GetESPReport: " + text);
                data = FPGATimeErrorReport(text);
                errorAhead = true;
            }
            FLastFPGATime = t;
        }

        int32_t e = t - FFPGAOffset;
        if (e < 0) e += kFPGATimeWrap;
        if (iv <= 100) {
            F100msCount += static_cast<uint32_t>(e / 100);
            FFPGAOffset = (t / 100) * 100;
            if (FFPGAOffset == t) {
                // On a whole 100 ms the card's time goes to the application first, as a 7016.
                if (errorAhead)
                    FSavedReports.insert(FSavedReports.end() - 1, data);
                else
                    FSavedReports.push_back(data);
                data = MakeTimestampReport(F100msCount);
                if (FDevice->FLowLevelLog.load())
                    LogLine(FLogID, FName + ".GetESPReport create QVtimestampReport=" + StrToHex(data));
                if (FDevice->GetLastErrorCode() == QV_No_Err_Recovered) {
                    // The recovery is reported first; the time stamp and the data follow.
                    FSavedReports.insert(FSavedReports.end() - 1, data);
                    result = CheckDeviceError(data);
                }
            }
        }
    }
    if (FDeviceMs >= 0) FDeviceMs = static_cast<int64_t>(F100msCount) * 100 + t % 100;
    return result;
}

void TQV_ReportDevice::ESPVersionAnswer(std::string& data) {
    if (!FCmdList.empty() && IsVersionCommand(FCmdList.front())) {
        LogLine(FLogID, FName + ".GetESPReport version received -> delete version cmd");
        FCmdList.pop_front();
    }
    if (FVersionReceived) {
        if (FDevice->FLowLevelLog.load())
            LogLine(FLogID, FName + ".GetESPReport Ignore multiple version string: " + HexForLog(data));
        data.clear();
        return;
    }
    ESPExtractFirmware(data);
    if (FVersionUserID != 255) FDevice->SetCFUserID(FVersionUserID);
    FDevice->SetESPFirmwareVersion(FESPMajor, FESPMinor);
    if (!FFPGAVersionText.empty()) FDevice->SetFFPGAVersion(FFPGAVersionText);
    if (FVersionSerialNumber != -1) FDevice->SetSerialNumberValue(static_cast<uint32_t>(FVersionSerialNumber));
    const std::string serial = HexDigits(static_cast<uint32_t>(FVersionSerialNumber), 8);
    LogLine(FLogID, FName + ".GetESPReport" + " FirmwareVersion=" + std::to_string(FESPMajor) + "." +
                        std::to_string(FESPMinor) + " Date=" + FVersionDate + " Feature=" + HexDigits(FHardFeature, 4) +
                        " FPGAVersion=" + FFPGAVersionText + " SerialNumber=0x" + serial + " IP=" + FIPText +
                        " User-ID=" + std::to_string(FVersionUserID));
    FVersionReceived = true;
    // The answer in the layout of first-generation cards, which the decoders and applications know.
    data = std::string("\x70\x01", 2) + "VERSION " + FDeviceIdText + " / # " + serial + " User " +
           std::to_string(FVersionUserID) + " /" + " FW: E" + FFirmwareKind + "-" + FESPVersionText + " " +
           FVersionDate + " /" + " HW: " + FFPGAVersionText + " /" + " IP: " + FIPText;
}

TQV_Result TQV_ReportDevice::GetESPReport(std::string& data) {
    data.clear();
    if (FDevice->FDemoData.load()) {
        LogLine(FLogID, FName + ".GetESPReport umschalten auf Demodaten");
        FGetReport = &TQV_ReportDevice::DemoGetReport;
        return DemoGetReport(data);
    }
    if (!FSavedReports.empty()) {
        data = std::move(FSavedReports.front());
        FSavedReports.pop_front();
        if (FDevice->FLowLevelLog.load() && LogIsOpen(FLogID))
            LogLine(FLogID, FName + ".GetESPReport saved data=" + HexForLog(data));
        return QV_No_Err;
    }

    // Nothing (or not all of a frame) there: the device's error state answers.
    auto notThere = [&](const TTransmitReport* header) {
        const TQV_Result result = CheckDeviceError(data);
        if (result != QV_No_Err) {
            LogError(FLogID, FName + ".GetESPReport.Header DeviceError(" + ResultToStr(result) + ")=" + data);
            if (result == QV_Err_ReceiveBufferOverflow) FLastFPGATime = -1;
        }
        // A frame still arriving while the fetch is about to wait for it is not missing yet.
        if (header && !FDevice->DeferredWaitNoted())
            LogError(FLogID, FName + ".GetESPReport Header=" + TransmitReportHeaderText(*header));
        SetCommandModeWhenQueued();
        return result;
    };

    // The header and the whole frame are looked at in one step, which also takes the frame.
    std::string& bytes = FFrameBuffer;
    TTransmitReport frame;
    bool header = false;  // a valid header was there
    bool taken = false;   // the frame left the ring
    try {
        const bool there = FDevice->ViewReceived([&](TRingView& ring) {
            header = taken = false;
            if (!ring.Peek(bytes, kTransmitReportHeaderSize)) return false;
            // A wrong magic or more values than a frame holds: nothing of it is read.
            if (!ExtractTransmitReport(frame, bytes, true)) return true;
            header = true;
            const int32_t size = TransmitReportSize(frame);
            if (!ring.Peek(bytes, static_cast<uint32_t>(size))) return false;
            taken = ring.Skip(static_cast<uint32_t>(size));
            return true;
        });
        if (!there) return notThere(header ? &frame : nullptr);
        if (!header) {
            // Reading goes on at the next magic.
            SkipToTransmitMagic(bytes);
            SetCommandModeWhenQueued();
            return QV_No_Err;
        }
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".GetESPReport.Read TransmitReport-Header failed", e);
        throw;
    }
    try {
        if (!taken || !ExtractTransmitReport(frame, bytes, false)) return notThere(&frame);
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".GetESPReport.Read TransmitReport failed", e);
        throw;
    }

    TQV_Result result = QV_No_Err;
    try {
        if (FDevice->FLowLevelLog.load() && LogIsOpen(FLogID))
            LogLine(FLogID, FName + ".GetESPReport " + TransmitReportText(frame));
        data = TransmitReportToReport(frame);
        if (IsTransmitReportTimestamp(frame)) {
            F100msCount = frame.Counter;
            const int32_t t = frame.Info;
            FDeviceMs = static_cast<int64_t>(F100msCount) * 100 + t % 100;
            FFPGAOffset = (t / 100) * 100;
            if (t % 100 != 0) {
                // A time stamp off the 100 ms grid is no time stamp of the card's grid.
                data.clear();
                FLastFPGATime = -1;
                if (FDevice->FLowLevelLog.load())
                    LogLine(FLogID, FName + ".GetESPReport ersten timestamp ignorieren:" + " FPGAtime=" +
                                        std::to_string(t) + " 100msCount=" + std::to_string(F100msCount) +
                                        " FDeviceMs=" + Int64ToGroupedStr(FDeviceMs, '.'));
            } else if (FDevice->FLowLevelLog.load()) {
                LogLine(FLogID, FName + ".GetESPReport timestamp:" + " FPGAoffset=" + std::to_string(FFPGAOffset) +
                                    " 100msCount=" + std::to_string(F100msCount) +
                                    " FDeviceMs=" + Int64ToGroupedStr(FDeviceMs, '.'));
            }
        } else if (IsTransmitReportData(frame)) {
            result = ESPDataFrame(frame, data);
        } else if (IsTransmitReportMessage(frame)) {
            const uint16_t code = TransmitReportMessageCode(frame);
            if (code == kMsgVersion)
                ESPVersionAnswer(data);
            else if (code == kMsgReSync || code == kMsgClockOk || code == kMsgClockError)
                FLastFPGATime = -1;
        }
        if (result == QV_No_Err && FDevice->GetLastErrorCode() == QV_No_Err_Recovered) {
            FSavedReports.push_back(data);
            result = CheckDeviceError(data);
        }
    } catch (const std::exception& e) {
        LogException(FLogID, FName + "GetESPReport.finishReport", e);
        throw;
    }
    SetCommandModeWhenQueued();
    return result;
}

// ---- simulator blocks ----

bool TQV_ReportDevice::DemoResync(std::string& data, TQV_Result& result) {
    const int32_t n = std::min(FDevice->GetBufferAmount(), kDemoResyncWindow);
    std::string s;
    if (n <= 0 || !FDevice->PeekInto(s, n)) {
        result = ErrorPath("DemoGetReport", data);
        return false;
    }
    // The next whole mark, at the end of its run of $FB bytes: $FB bytes of the garbage in front
    // stay out of it, and the bytes just refused as a mark are never taken for one again, so
    // reading always moves on.
    size_t mark = std::string::npos;
    for (size_t p = 0; p + 4 <= s.size(); ++p) {
        if (Byte(s, p) != kDemoMarkByte || Byte(s, p + 1) != kDemoMarkByte || Byte(s, p + 2) != kDemoMarkByte) continue;
        size_t end = p + 3;  // first byte after the run
        while (end < s.size() && Byte(s, end) == kDemoMarkByte) ++end;
        if (end < s.size() && Byte(s, end) == kDemoStatusMarkEnd)
            mark = end - 3;
        else if (end - p >= 4)
            mark = end - 4;
        if (mark != std::string::npos) break;
        p = end;  // three $FB and something else: no mark in this run
    }
    if (mark != std::string::npos) {
        FMissingKennung = false;
        if (mark > 0) FDevice->ConfirmPeekedData(static_cast<int32_t>(mark));
        LogError(FLogID, FName + ".DemoGetReport missingKennung überlesen (" + std::to_string(mark) +
                             "): " + StrToHex(s.substr(0, mark)));
        return true;
    }
    // No mark: everything goes but trailing $FB bytes (up to three), which may start one.
    size_t keep = 0;
    while (keep < 3 && keep < s.size() && Byte(s, s.size() - 1 - keep) == kDemoMarkByte) ++keep;
    const size_t drop = s.size() - keep;
    if (drop > 0) {
        if (!FDevice->ConfirmPeekedData(static_cast<int32_t>(drop)))
            LogError(FLogID, FName + ".DemoGetReport confirmPeekedData failed!");
        LogError(FLogID, FName + ".DemoGetReport missingKennung überlesen (" + std::to_string(drop) +
                             "): " + StrToHex(s.substr(0, drop)));
    }
    SetCommandModeWhenQueued();
    result = QV_No_Err;
    return false;
}

TQV_Result TQV_ReportDevice::DemoGetReport(std::string& data) {
    data.clear();
    if (!FDevice->FDemoData.load()) {
        LogLine(FLogID, FName + ".DemoGetReport umschalten auf CDC-Daten");
        FGetReport = &TQV_ReportDevice::USBGetReport;
        return USBGetReport(data);
    }
    if (FMissingKennung) {
        TQV_Result result = QV_No_Err;
        if (!DemoResync(data, result)) return result;
    }

    // The block's head and the whole block are looked at in one step, which also takes a block
    // with a known mark; one with another mark stays in the ring.
    std::string& block = FFrameBuffer;
    uint32_t mark = 0;
    size_t n = 0;
    const bool there = FDevice->ViewReceived([&](TRingView& ring) {
        if (!ring.Peek(block, 7)) return false;
        mark = (static_cast<uint32_t>(Byte(block, 0)) << 24) | (static_cast<uint32_t>(Byte(block, 1)) << 16) |
               (static_cast<uint32_t>(Byte(block, 2)) << 8) | Byte(block, 3);
        n = Byte(block, 6);
        if (mark != kDemoDataMark && mark != kDemoStatusMark) return true;
        const auto size = static_cast<uint32_t>(mark == kDemoDataMark ? 7 + 8 * n : 7 + n);
        return ring.Peek(block, size) && ring.Skip(size);
    });
    if (!there) return ErrorPath("DemoGetReport", data);
    if (mark == kDemoDataMark) {
        data.assign(block, 4, 2);
        data.append(block, 7, 8 * n);
        CheckTimestamps(data, 1);
        if (ReportLogActive()) LogLine(FLogID, FName + std::string(15, ' ') + DemoBlockToText(block));
    } else if (mark == kDemoStatusMark) {
        if (ReportLogActive()) LogLine(FLogID, FName + std::string(15, ' ') + DemoStatusBlockToText(block));
        data.assign(block, 4, 2);
        data.append(block, 7, n);
        const uint16_t code = static_cast<uint16_t>((Byte(block, 4) << 8) | Byte(block, 5));
        if (code == 0x7015 || code == 0x7016) {
            CheckTimestamps(data, 1);
        } else if (code == 0x7001) {
            LogLine(FLogID, FName + ".DemoGetReport " + data.substr(2));
            FHardFeature = 0x4005;
            FDevice->SetHardFeature(0x4005);
        } else if (code == 0x7902) {
            data = FDevice->Check7902Report(data.substr(2));
            LogLine(FLogID, FName + ".DemoGetReport -> 7902=" + data);
        }
    } else {
        LogLine(FLogID, FName + ".DemoGetReport falsche Kennung: " + HexDigits(mark, 8));
        FMissingKennung = true;
        SetCommandModeWhenQueued();
        return QV_Err_BadFormat;
    }
    SetCommandModeWhenQueued();
    return QV_No_Err;
}

// ---- the report feed of a remote data server ----

bool TQV_ReportDevice::SkipToFeedStart() {
    std::string collected;
    size_t count = 0;
    while (FMissingBF) {
        const int32_t amount = FDevice->GetBufferAmount();
        if (amount <= 0) break;
        const std::string s = FDevice->PeekAnsi(std::min(amount, kResyncWindow));
        if (s.empty()) break;
        const size_t start = s.find(kFeedStart);
        const size_t take = start == std::string::npos ? s.size() : start;
        if (take > 0 && !FDevice->ConfirmPeekedData(static_cast<int32_t>(take))) break;
        if (collected.size() < kMaxLogHexBytes)
            collected += s.substr(0, std::min(take, kMaxLogHexBytes - collected.size()));
        count += take;
        if (start != std::string::npos) FMissingBF = false;
    }
    LogError(FLogID, FName + ".TCPGetReport.missingBF überlesen (" + std::to_string(count) +
                         "): " + BytesForLog(collected, count));
    return !FMissingBF;
}

bool TQV_ReportDevice::FinishClosedFeed(const char* reader, TRingLook& look) {
    if (FDevice->FPortIsOpened.load()) return false;
    TCircularBuffer& ring = *FDevice->ReceiveBuffer();
    if (ring.View([&](TRingView& view) { return look.Look(view); })) return true;
    const uint32_t count = ring.GetCount();
    if (count == 0) return false;
    const std::string rest = ring.ReadAnsiString(count);
    if (!rest.empty())
        LogError(FLogID, FName + "." + reader + ": unfinished record dropped, the connection has ended (" +
                             std::to_string(rest.size()) + " Bytes): " + HexForLog(rest));
    return false;
}

TQV_Result TQV_ReportDevice::TCPGetReport(std::string& data) {
    data.clear();
    if (FMissingBF && !SkipToFeedStart()) return ErrorPath("TCPGetReport", data);

    // The record's head and the whole record are looked at in one step, which also takes it.
    std::string& s = FFrameBuffer;
    std::string head;  // the first bytes, for the texts of a record that does not start well
    size_t i1 = 0, i2 = 0;
    std::string digits;
    int32_t n = 0;
    enum class Record { Taken, BadStart, BadLength, NotTaken } record = Record::Taken;
    auto take = [&](TRingView& ring) {
        if (!ring.Peek(s, kFeedPeek)) return false;
        const size_t p1 = s.find(kFeedStart);
        const size_t p2 = s.find(kFeedSeparator);
        i1 = p1 == std::string::npos ? 0 : p1 + 1;
        i2 = p2 == std::string::npos ? 0 : p2 + 1;
        head = s;
        if (i1 != 1 || i2 < i1) {
            record = Record::BadStart;
            return true;
        }
        digits.assign(head, i1, i2 - i1 - 1);
        const bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        }) && TryDecimal(digits, n);
        if (!number) {
            record = Record::BadLength;
            return true;
        }
        // The whole record must be there: one that is still arriving stays in the ring for a
        // later call instead of being read in part and lost.
        const auto total = static_cast<uint32_t>(i2) + static_cast<uint32_t>(n);
        if (!ring.Peek(s, total)) return false;
        record = ring.Skip(total) ? Record::Taken : Record::NotTaken;
        return true;
    };
    TRingLookOf<decltype(take)> look(take);
    const bool there = FDevice->LookAtReceived(look) || FinishClosedFeed("TCPGetReport", look);
    if (!there) return ErrorPath("TCPGetReport", data);
    // A record that does not start well: reading goes on at the next start byte. Its own start
    // byte goes with it, or the search would find the same record again.
    auto formatError = [&](TQV_Result result) {
        data = "GetReport: Format error, no TCP string: " + head;
        FMissingBF = true;
        if (i1 == 1) FDevice->ConfirmPeekedData(1);
        SetCommandModeWhenQueued();
        return result;
    };
    switch (record) {
        case Record::BadStart:
            LogError(FLogID, FName + ".TCPGetReport.FormatError i01=" + std::to_string(i1) +
                                 ", i02=" + std::to_string(i2) + ", s=" + head);
            return formatError(QV_Err_BadFormat);
        case Record::BadLength:
            LogExceptionText(FLogID, FName + ".TCPGetReport.FormatError sub(len)=" + digits, "EConvertError",
                             "'" + digits + "' is not a valid integer value");
            return formatError(QV_Err_BadFormat);
        case Record::NotTaken:
            data = "GetReport: Format error, not enough bytes: " + s.substr(0, std::min<size_t>(s.size(), i2));
            FMissingBF = true;
            LogError(FLogID, FName + ".TCPGetReport.FormatError sub empty, subAnz=" + std::to_string(i2 + n));
            SetCommandModeWhenQueued();
            return QV_Err_BadFormat;
        case Record::Taken:
            break;
    }
    data.assign(s, i2, static_cast<size_t>(n));
    CheckTimestamps(data, 1);
    if (ReportLogActive()) LogLine(FLogID, FName + std::string(15, ' ') + data);
    SetCommandModeWhenQueued();
    FIgnoreNextFormatError = false;
    return QV_No_Err;
}

// ---- the archive feed of a remote data server ----

TQV_Result TQV_ReportDevice::TCPArchiveGetReport(std::string& data) {
    data.clear();
    // The length byte and the whole record are looked at in one step, which also takes it.
    uint8_t n = 0;
    bool length = false;  // the length byte was there
    std::string& record = FFrameBuffer;
    auto take = [&](TRingView& ring) {
        length = ring.PeekChar(n);
        return length && ring.Peek(record, n + 1u) && ring.Skip(n + 1u);
    };
    TRingLookOf<decltype(take)> look(take);
    const bool there = FDevice->LookAtReceived(look) || FinishClosedFeed("TCPArchiveGetReport", look);
    if (!there) {
        // A record still arriving is not missing: the fetch waits for it (blocking reads), or a
        // later fetch reads it. One that can no longer come was dropped above; the device's error
        // then tells why.
        if (length && FDevice->FPortIsOpened.load() && FDevice->DeferredWaitNoted()) return QV_No_Err;
        const TQV_Result result = CheckDeviceError(data);
        if (!length) SetCommandModeWhenQueued();
        return result;
    }
    if (ReportLogActive()) LogLine(FLogID, FName + std::string(15, ' ') + StrToHex(record));
    data.assign(record, 1, n);
    CheckTimestamps(data, 1);
    return QV_No_Err;
}
