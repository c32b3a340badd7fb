// The report readers of first-generation cards: escaped frames (USB and network cards, binary
// replay files), serial frames with their byte-wise acknowledgement and command echo, the
// choice of framing for binary replay files, text replay files, and the device-time tracking.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_Report.h"
#include "core/QV_ReportText.h"
#include "core/QV_Utils.h"

using namespace qv_report_text;

namespace {

constexpr uint8_t kEscape = 0xBC;
constexpr uint8_t kIllegal = 0xBE;
constexpr uint8_t kFrameEnd = 0xBF;

inline uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The length byte of a frame: 0 to 3 stand for 256 to 259.
inline int32_t FrameLength(uint8_t l) { return l <= 3 ? l + 256 : l; }

// A checksum over length byte, payload and checksum byte: 0 modulo 256; when the first payload
// byte carries the lost-data bit only the low seven bits count.
inline bool ChecksumOk(int32_t sum, uint8_t firstPayload) {
    const int32_t mask = (firstPayload & 0x80) ? 0x7F : 0xFF;
    return (sum & mask) == 0;
}

// Escaped frames that check out from the start of the bytes (at most 8 looked at); a bad frame
// is passed over up to the next separator.
int CountEscapedFrames(const std::string& s) {
    int good = 0;
    size_t pos = 0;
    for (int frames = 0; frames < 8 && pos + 2 <= s.size(); ++frames) {
        const size_t total = Byte(s, pos) + 1u + static_cast<size_t>(FrameLength(Byte(s, pos + 1)));
        if (pos + total + 1 > s.size()) break;
        bool ok = true, checked = false;
        int32_t sum = Byte(s, pos + 1);
        int32_t adjust = 0;
        uint8_t first = 0;
        bool haveFirst = false;
        for (size_t i = pos + 2; i < pos + total && ok; ++i) {
            const uint8_t b = Byte(s, i);
            if (b == kEscape) {
                adjust = -4;
                continue;
            }
            if (b > kEscape && b <= kFrameEnd) {
                ok = false;
                break;
            }
            const uint8_t v = static_cast<uint8_t>(b + adjust);
            adjust = 0;
            if (!haveFirst) {
                first = v;
                haveFirst = true;
            }
            sum = (sum + v) & 0xFF;
            checked = i == pos + total - 1;
        }
        if (ok && checked && ChecksumOk(sum, first) && IsSeparator(Byte(s, pos + total))) {
            ++good;
            pos += total + 1;
            continue;
        }
        const size_t sep = s.find_first_of("\xBD\xBF", pos);
        if (sep == std::string::npos) break;
        pos = sep + 1;
    }
    return good;
}

// Serial frames (length byte, payload, checksum, end byte) that check out from the start of the
// bytes (at most 8 looked at); repeated end bytes between frames are passed over.
int CountSerialFrames(const std::string& s) {
    int good = 0;
    size_t pos = 0;
    for (int frames = 0; frames < 8 && pos < s.size(); ++frames) {
        while (pos < s.size() && IsSeparator(Byte(s, pos))) ++pos;
        const size_t end = s.find_first_of("\xBD\xBF", pos);
        if (end == std::string::npos) break;
        int32_t len = 0, sum = 0, adjust = 0, claimed = -1;
        bool ok = true;
        for (size_t i = pos; i < end; ++i) {
            const uint8_t b = Byte(s, i);
            if (b == kEscape) {
                adjust = -4;
                continue;
            }
            if (b == kIllegal) {
                ok = false;
                break;
            }
            const uint8_t v = static_cast<uint8_t>(b + adjust);
            adjust = 0;
            if (len == 0) claimed = FrameLength(v);
            ++len;
            sum = (sum + v) & 0xFF;
        }
        if (ok && len >= 2 && len == claimed && sum == 0) ++good;
        pos = end + 1;
    }
    return good;
}

// What unescaping a frame found. Positions count from the frame's first byte (E).
struct TUnescapedFrame {
    size_t stored = 0;    // bytes written out, the checksum byte included
    size_t consumed = 2;  // bytes the frame takes from the ring: up to a stop byte, else all
    uint8_t stop = 0;     // the byte ($BD, $BE or $BF) the unescaping stopped at; 0 at the frame's end
    uint8_t adjust = 0;   // an escape still open at the frame's end
    uint32_t sum = 0;     // L plus the unescaped bytes
    bool good = false;    // complete, no open escape, checksum right
};

// Of the eight bytes of w (the first in the low byte), those in $BC..$BF (escapes and frame
// ends): 0 when there is none, else the lowest set bit is the top bit of the first such byte.
inline uint64_t FrameBytes(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    // A byte is in $BC..$BF when its upper six bits are those of $BC: such bytes become 0 here,
    // and a zero byte is found by the borrow of subtracting 1 (exact up to the first one).
    const uint64_t t = (w & (kOnes * 0xFC)) ^ (kOnes * 0xBC);
    return (t - kOnes) & ~t & (kOnes * 0x80);
}

// The sum of the eight bytes of w.
inline uint32_t ByteSum(uint64_t w) {
    constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
    const uint64_t pairs = (w & kLowBytes) + ((w >> 8) & kLowBytes);  // four sums of two bytes
    return static_cast<uint32_t>((pairs * 0x0001000100010001ull) >> 48);
}

// Unescapes bytes 3 .. end of the frame at in (E and L first) into out, until the frame's end
// or a byte that must not occur in it ($BD, $BE, $BF).
TUnescapedFrame UnescapeFrame(const char* in, size_t end, std::string& out) {
    out.resize(end);
    char* o = out.data();
    // Kept in locals, not in the result, until the end: the loop stays in registers.
    size_t stored = 0;
    uint32_t sum = static_cast<uint8_t>(in[1]);
    uint8_t adjust = 0, stop = 0;
    size_t i = 2;
    while (i < end) {
        // Between escapes eight bytes at a time, up to the next byte in $BC..$BF. (out has room:
        // it never holds more bytes than have been read.)
        for (uint64_t w; adjust == 0 && i + 8 <= end;) {
            std::memcpy(&w, in + i, 8);
            std::memcpy(o + stored, &w, 8);
            const uint64_t special = FrameBytes(w);
            if (special == 0) {
                sum += ByteSum(w);
                i += 8;
                stored += 8;
                continue;
            }
            const auto plain = static_cast<unsigned>(__builtin_ctzll(special) / 8);
            sum += ByteSum(w & ((uint64_t{1} << (8 * plain)) - 1));
            i += plain;
            stored += plain;
            break;
        }
        if (i >= end) break;
        const uint8_t b = static_cast<uint8_t>(in[i]);
        if (b >= kEscape && b <= kFrameEnd) {
            if (b != kEscape) {
                stop = b;
                break;
            }
            adjust = 4;
        } else {
            const uint8_t v = static_cast<uint8_t>(b - adjust);
            o[stored++] = static_cast<char>(v);
            sum += v;
            adjust = 0;
        }
        ++i;
    }
    TUnescapedFrame f;
    f.stored = stored;
    f.consumed = stop != 0 ? i + 1 : end;
    f.stop = stop;
    f.adjust = adjust;
    f.sum = sum;
    f.good = stop == 0 && adjust == 0 && ChecksumOk(static_cast<int32_t>(sum & 0xFF), static_cast<uint8_t>(o[0]));
    return f;
}

}  // namespace

// ---- escaped frames ----

bool TQV_ReportDevice::SkipToSeparator() {
    std::string collected;
    size_t count = 0;
    // The ring is refilled at most once per call: a looping replay without any separator would
    // otherwise refill it for ever. The search goes on in the next call.
    bool refilled = false;
    while (FMissingBF) {
        int32_t amount = FDevice->GetBufferAmount();
        if (amount <= 0) {
            if (refilled) break;
            refilled = true;
            uint8_t b = 0;
            if (!FDevice->PeekChar(b)) break;  // lets a replay refill its ring
            amount = FDevice->GetBufferAmount();
            if (amount <= 0) break;
        }
        const std::string s = FDevice->PeekAnsi(std::min<int32_t>(amount, 4096));
        if (s.empty()) break;
        const size_t sep = s.find_first_of("\xBD\xBF");
        const size_t take = sep == std::string::npos ? s.size() : sep + 1;
        if (!FDevice->ConfirmPeekedData(static_cast<int32_t>(take))) break;
        if (collected.size() < kMaxLogHexBytes)
            collected += s.substr(0, std::min(take, kMaxLogHexBytes - collected.size()));
        count += take;
        if (sep != std::string::npos) FMissingBF = false;
    }
    const std::string dump = count > collected.size()
                                 ? StrToHex(collected) + "... (" + std::to_string(count) + " Bytes)"
                                 : StrToHex(collected);
    LogError(FLogID, FName + ".USBGetReport.missingBF überlesen (" + std::to_string(count) + "): " + dump);
    return !FMissingBF;
}

TQV_Result TQV_ReportDevice::USBGetReport(std::string& data) {
    data.clear();
    if (FDevice->FDemoData.load()) {
        LogLine(FLogID, FName + ".USBGetReport umschalten auf Demodaten");
        FGetReport = &TQV_ReportDevice::DemoGetReport;
        return DemoGetReport(data);
    }
    if (FDevice->FPeerType.load() == ptESP) {
        LogLine(FLogID, FName + ".USBGetReport umschalten auf ESP");
        FGetReport = &TQV_ReportDevice::GetESPReport;
        return GetESPReport(data);
    }

    // The separator behind the previous frame had not arrived then.
    if (FIgnoreNextBF) {
        try {
            uint8_t b = 0;
            if (!FDevice->PeekChar(b)) return ErrorPath("USBGetReport", data);
            FIgnoreNextBF = false;
            if (IsSeparator(b))
                FDevice->ConfirmPeekedData(1);
            else if (ReportLogActive())
                LogLine(FLogID, FName + ".USBGetReport.ignoreNextBF: NICHT überlesen=" + Hex2(b));
        } catch (const std::exception& e) {
            LogException(FLogID, FName + ".USBGetReport.ignoreNextBF", e);
            throw;
        }
    }
    if (FMissingBF) {
        try {
            SkipToSeparator();
        } catch (const std::exception& e) {
            LogException(FLogID, FName + ".USBGetReport.missingBF", e);
            throw;
        }
        if (FMissingBF) return ErrorPath("USBGetReport", data);
    }

    // Steps 4 to 7 are one look at the ring: the length bytes, the frame and the byte behind it
    // are seen in one piece (no clearing can come between them), and a good frame leaves the ring
    // with its separator in the same step. The frame is unescaped from where it lies in the ring
    // straight into data. The frame as received serves log lines only: it is copied, into a
    // buffer the reader keeps (a frame costs no allocation), when one of them may be written. A
    // bad frame leaves the ring once its error state has been taken.
    std::string& s = FFrameBuffer;
    const bool reportLog = ReportLogActive();
    uint8_t lengthByte = 0;  // L
    size_t total = 0;
    TUnescapedFrame frame;
    bool nextSeen = false;
    uint8_t next = 0;
    char separator = 0;  // the separator taken behind the frame, 0 = none
    bool secondGeneration = false;
    try {
        const bool there = FDevice->ViewReceived([&](TRingView& ring) {
            const char* bytes = nullptr;
            if (!ring.Peek(bytes, 2, s)) return false;
            // A network card's kind is found from its first data, which may have come after the
            // test above: bytes in the ring mean that the kind is known now.
            if (FDevice->FPeerType.load() == ptESP) {
                secondGeneration = true;
                return true;
            }
            lengthByte = static_cast<uint8_t>(bytes[1]);
            total = static_cast<uint8_t>(bytes[0]) + 1u + static_cast<size_t>(FrameLength(lengthByte));
            if (!ring.Peek(bytes, static_cast<uint32_t>(total), s)) return false;
            frame = UnescapeFrame(bytes, total, data);
            const bool versionAnswer =
                frame.stored >= 2 && static_cast<uint8_t>(data[0]) == 0x70 && static_cast<uint8_t>(data[1]) == 0x01;
            if ((!frame.good || reportLog || versionAnswer) && bytes != s.data()) s.assign(bytes, total);
            nextSeen = false;
            separator = 0;
            if (frame.good && ring.Skip(static_cast<uint32_t>(frame.consumed))) {
                nextSeen = ring.Front(next);
                if (nextSeen && IsSeparator(next) && ring.Skip(1)) separator = static_cast<char>(next);
            }
            return true;
        });
        if (!there) return ErrorPath("USBGetReport", data);
        if (secondGeneration) {
            LogLine(FLogID, FName + ".USBGetReport umschalten auf ESP");
            FGetReport = &TQV_ReportDevice::GetESPReport;
            return GetESPReport(data);
        }
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".USBGetReport.ESC and Len", e);
        throw;
    }

    TQV_Result result = QV_No_Err;
    try {
        // A format error of the first frames after opening (or after an overflow) is passed
        // over once: the ring may start in the middle of a frame.
        auto formatError = [&](const char* text) {
            result = CheckDeviceError(data);
            if (result != QV_No_Err) return;
            if (FIgnoreNextFormatError) {
                LogLine(FLogID, FName + ".USBGetReport.IgnoreNextFormatError");
                FIgnoreNextFormatError = false;
                data.clear();
                result = QV_Err_BadFormatIgnore;
            } else {
                data = text;
                result = QV_Err_BadFormat;
            }
        };
        const auto lengthBytes = [&] { return StrToHex(s.substr(0, 2)); };
        const auto storedBytes = [&](size_t n) { return HexForLog(std::string(data.data(), n)); };

        if (frame.stop == kIllegal) {
            LogError(FLogID, FName + ".USBGetReport.unerlaubtes $BE empfangen ! ####");
            LogLine(FLogID,
                    FName + ".USBGetReport.bisher verarbeitet($BE): " + lengthBytes() + storedBytes(frame.stored));
            result = CheckDeviceError(data);
            if (result == QV_No_Err) {
                data = "GetReport: received illegal $BE";
                result = QV_Err_BadFormat;
            }
            FMissingBF = true;
        } else if (frame.stop != 0) {
            LogError(FLogID, FName + ".USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############");
            LogLine(FLogID,
                    FName + ".USBGetReport.bisher verarbeitet($BF/$BD): " + lengthBytes() + storedBytes(frame.stored));
            formatError("GetReport: unexpected end character received");
        } else if (frame.adjust != 0) {
            // The escape count claimed fewer escapes than the frame holds: its last byte is an
            // escape without the byte it escapes, so the checksum cannot be right.
            LogError(FLogID, FName + ".USBGetReport.CHK error:" + " Len=" + std::to_string(FrameLength(lengthByte)) +
                                 " escape at frame end");
            formatError("GetReport: CheckSum error");
            FMissingBF = true;
        } else if (!frame.good) {
            const uint8_t claimed = Byte(s, total - 1);
            LogError(FLogID, FName + ".USBGetReport.CHK error:" + " Len=" + std::to_string(FrameLength(lengthByte)) +
                                 " ChkFound=" + Hex2(static_cast<uint8_t>(frame.sum)) + " ChkClaimed=" + Hex2(claimed));
            LogLine(FLogID, FName + ".USBGetReport.bisher verarbeitet(CheckSum): " + lengthBytes() +
                                storedBytes(frame.stored - 1) + Hex2(claimed));
            formatError("GetReport: CheckSum error");
            FMissingBF = true;
        } else {
            data.resize(frame.stored - 1);  // without the checksum byte
            FIgnoreNextFormatError = false;
            CheckTimestamps(data, 1);
        }
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".USBGetReport.checkReport", e);
        throw;
    }

    // The frame as received with its separator, for log lines only.
    const auto rawFrame = [&] {
        std::string raw = s.substr(0, frame.consumed);
        if (separator != 0) raw += separator;
        return raw;
    };
    if (!frame.good) {
        try {
            FDevice->ConfirmPeekedData(static_cast<int32_t>(frame.consumed));
        } catch (const std::exception& e) {
            LogException(FLogID, FName + ".USBGetReport.ReadReport", e);
            throw;
        }
    } else {
        try {
            // The byte behind the frame was looked at with it; when none was there yet, the device
            // is asked (a replay refills its ring then).
            if (!nextSeen && FDevice->PeekChar(next)) {
                nextSeen = true;
                if (IsSeparator(next)) {
                    FDevice->ConfirmPeekedData(1);
                    separator = static_cast<char>(next);
                }
            }
            if (nextSeen) {
                if (separator == 0) LogError(FLogID, FName + ".USBGetReport nächstes Zeichen kein BF: " + Hex2(next));
                FIgnoreNextBF = false;
            } else {
                FIgnoreNextBF = true;
                LogLine(FLogID, FName + ".USBGetReport.ignoreNextBF");
            }
            TakeUserIDAnswer(data);
            if (ExtractFirmware(data)) {
                if (FVersionReceived) {
                    LogLine(FLogID, FName + ".USBGetReport Ignore multiple version string: " + HexForLog(rawFrame()));
                    data.clear();
                } else {
                    PassVersionToDevice(true);
                    LogLine(FLogID, FName + ".USBGetReport FirmwareVersion=" + std::to_string(FFirmwareVersion) +
                                        ", Feature=" + HexDigits(FHardFeature, 4) + ", Date=" + FVersionDate +
                                        ", FPGAVersion=" + FFPGAVersionText);
                    FVersionReceived = true;
                }
            } else {
                EndDelayOnAnswer(data, "USBGetReport");
            }
            if (!data.empty() && reportLog) LogLine(FLogID, FName + std::string(15, ' ') + HexForLog(rawFrame()));
        } catch (const std::exception& e) {
            LogException(FLogID, FName + "USBGetReport.finishReport", e);
            throw;
        }
    }
    if (result == QV_Err_BadFormatIgnore) result = QV_No_Err;
    SetCommandModeWhenQueued();
    return result;
}

// ---- serial frames ----

bool TQV_ReportDevice::WriteSerialByte(uint8_t b) { return FDevice->DeviceWrite(std::string(1, static_cast<char>(b))); }

std::string TQV_ReportDevice::SerialCmdByteForLog(int32_t pos) const {
    if (pos > 2 && IsLoginCommand(FSerialCmd)) return "**";
    if (pos < 1 || pos > static_cast<int32_t>(FSerialCmd.size())) return "";
    return Hex2(Byte(FSerialCmd, static_cast<size_t>(pos - 1)));
}

void TQV_ReportDevice::LogSerialByte(uint8_t c) {
    if (++FSerialLogBytes > kMaxLogHexBytes) {
        LogEndLine(FLogID);
        FSerialLogBytes = 1;
    }
    LogWrite(FLogID, Hex2(c));
}

TQV_Result TQV_ReportDevice::SerialFrameEnd(uint8_t c, std::string& data) {
    TQV_Result result = QV_No_Err;
    FSerialLogBytes = 0;
    FLastEOL = c;
    const int32_t claimed = FrameLength(Byte(FSerialFrame, 0));
    if (claimed != FSerialFrameLen || FSerialChecksum != 0) {
        FLastAck = static_cast<uint8_t>(c & 0xFE);
        if (WriteSerialByte(FLastAck)) {
            LogWrite(FLogID, "{LA" + Hex2(FLastAck) + "}");
        } else {
            result = TakeWriteError(data);
            LogError(FLogID, FName + ".SerialGetReport LastAckn " + Hex2(FLastAck));
        }
        LogError(FLogID, FName + ".SerialGetReport LEN or CHK error:" + " LenFound=" + std::to_string(FSerialFrameLen) +
                             " LenClaimed=" + std::to_string(claimed) + " ChkFound=" + std::to_string(FSerialChecksum) +
                             " ChkClaimed=" + std::to_string(FSerialLastByte));
    } else {
        FLastAck = c;
        data = FSerialFrame.substr(1, FSerialFrame.size() - 2);
        TakeUserIDAnswer(data);
        if (ExtractFirmware(data)) PassVersionToDevice(true);
        EndDelayOnAnswer(data, "SerialGetReport");
        FDevice->IncReceivedFrameCount();
        CheckTimestamps(data, 1);
        if (!CommandsQueued() || FDevice->GetDelayNextCmdTicks() != 0) {
            if (WriteSerialByte(FLastAck)) {
                LogWrite(FLogID, "{La" + Hex2(FLastAck) + "}");
                LogEndLine(FLogID);
            } else {
                result = TakeWriteError(data);
                LogError(FLogID, FName + ".SerialGetReport LastEOL=" + Hex2(FLastAck));
            }
        } else {
            // The first queued command goes out in place of the acknowledgement, which is held
            // back until the whole command has been echoed.
            FReadMode = rxCommand;
            FSerialCmd = FCmdList.front();
            FCmdList.pop_front();
            FSerialCmdPos = 1;
            FSerialEcho.clear();
            FSerialEchoErrors = 0;
            FSerialCmdTick = GetTickMs();
            if (WriteSerialByte(Byte(FSerialCmd, 0))) {
                LogEndLine(FLogID);
                LogWrite(FLogID, "{Cs" + SerialCmdByteForLog(1) + "}");
            } else {
                const std::string cmdHex = CommandToLogHex(FSerialCmd);
                result = TakeWriteError(data);
                LogError(FLogID, FName + ".SerialGetReport Cmd[1] " + cmdHex);
                DropSerialCommand("not written");
            }
        }
    }
    FSerialFrame.clear();
    FSerialFrameLen = 0;
    FSerialChecksum = 0;
    FEscapeAdjust = 0;
    return result;
}

TQV_Result TQV_ReportDevice::SerialGetReport(std::string& data) {
    data.clear();
    if (FDevice->FPeerType.load() == ptESP) {
        LogLine(FLogID, FName + ".SerialGetReport umschalten auf ESP");
        FGetReport = &TQV_ReportDevice::GetESPReport;
        FProcessCommand = &TQV_ReportDevice::BaseProcessCommand;
        return GetESPReport(data);
    }
    for (;;) {
        const std::string got = FDevice->DeviceRead(1);
        if (got.empty()) {
            TQV_Result result = CheckDeviceError(data);
            if (result == QV_No_Err && FLastByteTick != 0 && TicksSince(FLastByteTick) > kSerialByteTimeoutMs) {
                // The card went silent in the middle of a frame: drop it and ask again.
                FSerialFrame.clear();
                FSerialFrameLen = 0;
                FSerialChecksum = 0;
                FEscapeAdjust = 0;
                if (WriteSerialByte(kEscape)) {
                    LogLine(FLogID, "<BC>");
                } else {
                    result = TakeWriteError(data);
                    LogError(FLogID, FName + ".SerialGetReport BC");
                }
                FLastByteTick = GetTickMs();
            }
            if (FLastByteTick == 0) FLastByteTick = GetTickMs();
            return result;
        }
        const uint8_t c = Byte(got, 0);
        FLastByteTick = GetTickMs();
        LogSerialByte(c);
        if (c == kEscape) {
            FEscapeAdjust = -4;
            continue;
        }
        if (IsSeparator(c)) {
            if (!FSerialFrame.empty()) return SerialFrameEnd(c, data);
            if (c == FLastEOL) {
                // The card repeats its end byte: it missed the acknowledgement.
                if (WriteSerialByte(FLastAck)) {
                    LogWrite(FLogID, "{lA" + Hex2(FLastAck) + "}");
                    LogEndLine(FLogID);
                } else {
                    const TQV_Result result = TakeWriteError(data);
                    LogError(FLogID, FName + ".SerialGetReport LastEOL=" + Hex2(FLastAck));
                    return result;
                }
            } else {
                const uint8_t nak = static_cast<uint8_t>(c & 0xFE);
                if (WriteSerialByte(nak)) {
                    LogLine(FLogID, "{of" + Hex2(nak) + "}");
                } else {
                    const TQV_Result result = TakeWriteError(data);
                    LogError(FLogID, FName + ".SerialGetReport OLD=" + Hex2(nak));
                    return result;
                }
            }
            continue;
        }
        if (c == kIllegal) {
            data = "SerialGetReport: received illegal $BE";
            LogError(FLogID, "### " + data);
            return QV_Err_BadFormat;
        }
        if (FSerialFrame.empty()) FSerialFrameLen = 0;
        ++FSerialFrameLen;
        if (FSerialFrameLen > 260) {
            LogError(FLogID, FName + ".SerialGetReport too many bytes received: " + std::to_string(FSerialFrameLen) +
                                 ", maximal length: 260");
        } else {
            const uint8_t v = static_cast<uint8_t>(c + FEscapeAdjust);
            FSerialFrame += static_cast<char>(v);
            FSerialChecksum = (FSerialChecksum + v) & 0xFF;
        }
        FEscapeAdjust = 0;
        FSerialLastByte = c;
    }
}

void TQV_ReportDevice::DropSerialCommand(const char* why) {
    LogError(FLogID, FName + ".ProcessCommandSerial " + why + ", command dropped: " + CommandToLogHex(FSerialCmd));
    FSerialCmd.clear();
    FSerialEcho.clear();
    FSerialCmdPos = 1;
    FReadMode = rxData;
}

// A command byte that could not be written: the command is dropped and the write error returned.
TQV_Result TQV_ReportDevice::SerialWriteFailed(std::string& errorMsg) {
    const TQV_Result result = TakeWriteError(errorMsg);
    LogError(FLogID, "ProcessCommandSerial CharCount=" + std::to_string(FSerialCmdPos) + " " +
                         CommandToLogHex(FSerialCmd));
    DropSerialCommand("not written");
    return result;
}

TQV_Result TQV_ReportDevice::ProcessCommandSerial(std::string& errorMsg) {
    errorMsg.clear();
    if (FSerialCmd.empty()) {
        FReadMode = rxData;
        return QV_No_Err;
    }
    for (;;) {
        const std::string got = FDevice->DeviceRead(1);
        if (got.empty()) {
            const TQV_Result result = CheckDeviceError(errorMsg);
            if (result == QV_No_Err && TicksSince(FSerialCmdTick) > kSerialEchoTimeoutMs) {
                // No echo: give the command up so that reading goes on.
                errorMsg = std::string(kNoEchoText) + CommandToLogHex(FSerialCmd);
                DropSerialCommand("no echo");
                return QV_CmdIgnored;
            }
            return result;
        }
        const uint8_t c = Byte(got, 0);
        const size_t next = FSerialEcho.size();
        const bool expected = next < FSerialCmd.size() && Byte(FSerialCmd, next) == c;
        // Echoed password bytes of a login command are not logged either.
        const std::string shown = IsLoginCommand(FSerialCmd) && next >= 2 ? std::string("**") : Hex2(c);
        // A repeated end byte of the last frame is passed over, unless it is the echo of a
        // command byte of the same value.
        if (c == FLastEOL && !expected) {
            LogLine(FLogID, "ProcessCommandSerial Ignore LastEOL [" + shown + "]");
            continue;
        }
        LogWrite(FLogID, "[" + shown + "]");
        FSerialEcho += static_cast<char>(c);
        if (FSerialEcho.size() < FSerialCmd.size()) {
            ++FSerialCmdPos;
            if (WriteSerialByte(Byte(FSerialCmd, static_cast<size_t>(FSerialCmdPos - 1)))) {
                FSerialCmdTick = GetTickMs();
                LogEndLine(FLogID);
                LogWrite(FLogID, "{cs" + SerialCmdByteForLog(FSerialCmdPos) + "}");
                continue;
            }
            return SerialWriteFailed(errorMsg);
        }
        if (FSerialEcho != FSerialCmd) {
            if (++FSerialEchoErrors > kSerialMaxEchoErrors) {
                LogEndLine(FLogID);
                errorMsg = std::string(kNoEchoText) + CommandToLogHex(FSerialCmd);
                DropSerialCommand("echo errors");
                return QV_CmdIgnored;
            }
            FSerialEcho.clear();
            FSerialCmdPos = 1;
            if (WriteSerialByte(Byte(FSerialCmd, 0))) {
                FSerialCmdTick = GetTickMs();
                LogError(FLogID, " EchoErr->{" + SerialCmdByteForLog(1) + "}");
                continue;
            }
            return SerialWriteFailed(errorMsg);
        }
        FReadMode = rxData;
        const uint8_t first = Byte(FSerialCmd, 0);
        if (first >= 0x80 && first != 0x85) FStreamReset = true;
        FSerialCmd.clear();
        FSerialEcho.clear();
        FSerialCmdPos = 1;
        if (WriteSerialByte(FLastAck)) {
            LogWrite(FLogID, "{la" + Hex2(FLastAck) + "}");
            LogEndLine(FLogID);
            return QV_No_Err;
        }
        const TQV_Result result = TakeWriteError(errorMsg);
        LogError(FLogID, "ProcessCommandSerial LastAckn=" + Hex2(FLastAck));
        return result;
    }
}

// ---- replay files ----

TQV_Result TQV_ReportDevice::FileGetBinReport(std::string& data) {
    data.clear();
    LogLine(FLogID, FName + ".FileGetBinReport: Binärdaten von USB oder seriell?");
    // The framing is told from the bytes at the start of the file, which are only peeked: the
    // file is neither read again nor does it lose its first reports.
    int32_t amount = FDevice->GetBufferAmount();
    if (amount <= 0) {
        uint8_t b = 0;
        if (!FDevice->PeekChar(b)) return ErrorPath("FileGetBinReport", data);
        amount = std::max<int32_t>(FDevice->GetBufferAmount(), 1);
    }
    const std::string head = FDevice->PeekAnsi(std::min(amount, kFramingProbeBytes));
    if (head.empty()) return ErrorPath("FileGetBinReport", data);
    const int escaped = CountEscapedFrames(head);
    const int serial = CountSerialFrames(head);
    if (serial > escaped) {
        LogLine(FLogID, FName + ".FileGetBinReport: Umschalten auf serielle Binärdaten");
        FGetReport = &TQV_ReportDevice::SerialGetReport;
        return SerialGetReport(data);
    }
    LogLine(FLogID, FName + ".FileGetBinReport: Umschalten auf USB-Binärdaten");
    FGetReport = &TQV_ReportDevice::USBGetReport;
    return USBGetReport(data);
}

TQV_Result TQV_ReportDevice::FileGetTextReport(std::string& data) {
    data.clear();
    const std::string line = FDevice->DeviceRead(0);
    if (!line.empty()) {
        if (ExtractFirmwareVersionDateTextReport(line)) {
            FDevice->SetFirmwareVersionNumber(FFirmwareVersion);
            if (FVersionSerialNumber != -1) FDevice->SetSerialNumberValue(static_cast<uint32_t>(FVersionSerialNumber));
            LogLine(FLogID, FName + ".FileGetTextReport FirmwareVersion=" + std::to_string(FFirmwareVersion) +
                                ", Feature=" + HexDigits(FHardFeature, 4) + ", Date=" + FVersionDate);
        } else {
            CheckTimestamps(line, 1);
        }
        if (ReportLogActive()) LogLine(FLogID, FName + std::string(15, ' ') + line);
        data = line;
        return QV_No_Err;
    }
    const TQV_Result result = CheckDeviceError(data);
    if (result != QV_No_Err)
        LogError(FLogID, FName + ".FileGetTextReport.DeviceError(" + ResultToStr(result) + ")=" + data);
    return result;
}

// ---- device time ----

void TQV_ReportDevice::CheckTimestamps(const std::string& report, int32_t p) {
    if (p < 1 || report.size() < static_cast<size_t>(p) + 1) return;
    const size_t i = static_cast<size_t>(p - 1);
    const uint16_t w = static_cast<uint16_t>(((Byte(report, i) << 8) | Byte(report, i + 1)) & 0x7FFF);
    const bool withValue = report.size() - i >= 6;
    auto value32 = [&] {
        return (static_cast<uint32_t>(Byte(report, i + 2)) << 24) | (static_cast<uint32_t>(Byte(report, i + 3)) << 16) |
               (static_cast<uint32_t>(Byte(report, i + 4)) << 8) | Byte(report, i + 5);
    };
    if ((w == 0x7016 || w == 0x7015) && withValue) {
        F100msCount = w == 0x7016 ? value32() : value32() * 10u;
        FDeviceMs = static_cast<int64_t>(F100msCount) * 100;
        FMeasCount = 0;
        if (FDevice->FLowLevelLog.load())
            LogLine(FLogID, FName + ".CheckTimestamps 7016=" + std::to_string(F100msCount) +
                                " FDeviceMs=" + Int64ToGroupedStr(FDeviceMs, '.'));
    } else if (w < 0x7000 && FDeviceMs != -1) {
        const int32_t d = IntervalMsByCode[(w >> 8) & 0x0F];
        if (FMeasCount > 0) FDeviceMs += d;
        ++FMeasCount;
        if (FDevice->FLowLevelLog.load())
            LogLine(FLogID, FName + ".CheckTimestamps Measurement ms=" + std::to_string(d) +
                                " FDeviceMs=" + Int64ToGroupedStr(FDeviceMs, '.'));
    }
}
