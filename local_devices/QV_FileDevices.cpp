#include "local_devices/QV_FileDevices.h"

#include <atomic>
#include <cstdio>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "platform/Sleep.h"

namespace {

// Serial-number values of replay devices: 1 for the first one created in the process.
std::atomic<uint32_t> gFileDeviceCount{0};

std::string OpenErrorText(const std::string& fileName, const std::string& reason) {
    return "Cannot open file \"" + fileName + "\". " + reason;
}

// Opens a replay file read-only. Anything but a regular file is refused (opening a FIFO would
// block, opening a device node may act on the device). Other programs may go on reading and
// writing the file: no lock is taken.
platform::File OpenReplayFile(const std::string& fileName, std::string& message) {
    int err = 0;
    platform::File f = platform::File::Open(fileName, platform::kFileRead | platform::kFileRegularOnly, err);
    if (!f.IsOpen()) message = OpenErrorText(fileName, platform::ErrorText(err));
    return f;
}

TQV_DeviceType KindByName(const std::string& fileName) {
    if (fileName.find("QV_ReportData.txt") != std::string::npos) return QV_TxtFile;
    if (fileName.find("QV_RawData.bin") != std::string::npos) return QV_RawFile;
    return QV_BinFile;
}

}  // namespace

int32_t TQV_FileDeviceItem::LogCreate(int32_t logIndex, const std::string& fileName) {
    LogLine(logIndex, "TQV_FileDeviceItem.Create filename=" + fileName);
    return logIndex;
}

TQV_FileDeviceItem::TQV_FileDeviceItem(int32_t logIndex, int32_t sourceID, TQV_Event* event, bool eventFlag,
                                       const std::string& fileName)
    : TQV_BaseDevice(LogCreate(logIndex, fileName), sourceID, event, eventFlag), FFileName(fileName) {
    FPath = fileName;
    FWriteDirect = true;
    std::string message;
    FStream = OpenReplayFile(fileName, message);
    if (!FStream.IsOpen()) {
        SetLastError(QV_DeviceNotFound, message);
        LogError(FLogID, "FileDeviceItem: " + message);
        throw EFOpenError(message);
    }
    FDeviceType = KindByName(fileName);
    const uint32_t serial = gFileDeviceCount.fetch_add(1) + 1;
    FSerialNumberValue.store(serial);
    LogLine(FLogID, "TQV_FileDeviceItem.Create SerialNumberValue=" + IntToHex(serial, 8));
}

TQV_FileDeviceItem::~TQV_FileDeviceItem() {
    platform::Lock g(FStreamLock);
    CloseStream();
    SetPortOpened(false);
}

std::string TQV_FileDeviceItem::ToString() const { return "QV_File: Filename=" + FFileName; }

void TQV_FileDeviceItem::CloseStream() { FStream.Close(); }

bool TQV_FileDeviceItem::IsStreamOpen() {
    platform::Lock g(FStreamLock);
    return FStream.IsOpen();
}

// ---- pacing ----

void TQV_FileDeviceItem::SetWaitMs(uint32_t ms) {
    uint64_t tick;
    {
        platform::Lock g(FStreamLock);
        FWaitMs = ms;
        FLastTick = GetTickMs();
        tick = FLastTick;
    }
    LogLine(FLogID, "FileDevice.SetWaitMs " + std::to_string(ms) + ", LastTick=" + std::to_string(tick));
}

uint32_t TQV_FileDeviceItem::RemainingWait() {
    if (FWaitMs.load(std::memory_order_acquire) == 0) return 0;
    platform::Lock g(FStreamLock);
    const uint32_t wait = FWaitMs.load();
    if (wait == 0) return 0;
    const uint64_t elapsed = TicksSince(FLastTick);
    if (elapsed >= wait) {
        FWaitMs.store(0);
        return 0;
    }
    return static_cast<uint32_t>(wait - elapsed);
}

bool TQV_FileDeviceItem::PassWait(const char* operation) {
    const uint32_t left = RemainingWait();
    if (left == 0) return true;
    const std::string op = operation;
    if (!BlockingIO()) {
        if (op == "DeviceRead") LogLine(FLogID, "FileDevice.DeviceRead remaining wait [ms] " + std::to_string(left));
        return false;
    }
    // The fetch's last try after its time was up: the wait is not over and goes on in the next.
    if (WaitMode() == TQV_WaitMode::NoWait) return false;
    LogLine(FLogID, "FileDevice." + op + " BlockingIO wait [ms] " + std::to_string(left));
    if (WaitMode() == TQV_WaitMode::Defer) {
        // The fetch waits for the deadline without its source's lock, in one wait, and reads
        // again; the wait is then over.
        DeferDeadline(GetTickMs() + left);
        return false;
    }
    // Without the stream lock. Cut short when the source closes: the wait is then not over and
    // goes on in the next read.
    if (platform::SleepMs(left, Interrupter())) return false;
    platform::Lock g(FStreamLock);
    FWaitMs = 0;
    return true;
}

// ---- copying the file into the receive ring ----

bool TQV_FileDeviceItem::ReadFileIntoBuffer() {
    platform::Lock g(FStreamLock);
    if (!FStream.IsOpen()) return false;
    int err = 0;
    int64_t pos = FStream.Seek(0, SEEK_CUR, err);
    const int64_t size = pos < 0 ? -1 : FStream.Size(err);
    if (pos < 0 || size < 0) {
        SetSystemError(err, "FileDevice.ReadFileIntoBuffer");
        LogError(FLogID, GetLastErrorText());
        return false;
    }
    if (pos >= size) {
        if (!FLoopForEver) {
            SetEOF();
            LogLine(FLogID, "FileDevice.ReadFileIntoBuffer: EOF");
            return false;
        }
        pos = FStream.Seek(0, SEEK_SET, err);  // the whole file is left to read
    }
    const uint64_t left = static_cast<uint64_t>(size - pos);
    const uint32_t freeSpace = FReceiveBuffer->GetFreeSpace();
    const uint32_t count = left < freeSpace ? static_cast<uint32_t>(left) : freeSpace;
    LogLine(FLogID, "FileDevice.ReadFileIntoBuffer: " + std::to_string(count) + " Bytes aus Datei lesen");

    std::string chunk;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t asked = count - done < kChunkSize ? count - done : kChunkSize;
        chunk.resize(asked);
        const ssize_t got = FStream.Read(chunk.data(), asked, err);
        if (got < 0) {
            SetSystemError(err, "FileDevice.ReadFileIntoBuffer.Read");
            LogError(FLogID, GetLastErrorText());
            return false;
        }
        if (got == 0) break;
        const uint32_t len = static_cast<uint32_t>(got);
        if (len < asked)
            LogError(FLogID, "FileDevice.ReadFileIntoBuffer.Read: soll=" + std::to_string(asked) +
                                 ", ist=" + std::to_string(len));
        if (!FReceiveBuffer->WriteAnsiString(chunk, 1, len)) {
            // The bytes stay in the file for a later read instead of being lost.
            FStream.Seek(-static_cast<int64_t>(len), SEEK_CUR, err);
            const std::string text = "FileDevice.ReadFileIntoBuffer.Write failed: anz=" + std::to_string(len) +
                                     ", Available=" + std::to_string(FReceiveBuffer->GetFreeSpace());
            SetLastError(QV_Err_ReceiveBufferOverflow, text);
            LogError(FLogID, text);
            return false;
        }
        done += len;
    }
    return true;
}

bool TQV_FileDeviceItem::SetEOF() {
    platform::Lock g(FStreamLock);
    if (!FStream.IsOpen()) {
        const std::string text = "File " + FFileName + " already closed";
        SetLastError(QV_Err_EndOfFile, text);
        LogError(FLogID, "FileDeviceItem.SetEOF " + text);
        return true;
    }
    if (FLoopForEver) {
        int err = 0;
        FStream.Seek(0, SEEK_SET, err);
        return FReceiveBuffer->GetCount() == 0;
    }
    const std::string text = "File " + FFileName + " EOF reached";
    SetLastError(QV_Err_EndOfFile, text);
    LogLine(FLogID, "FileDeviceItem.SetEOF " + text + ", Bytes left=" + std::to_string(FReceiveBuffer->GetCount()));
    return true;
}

// ---- report-text files ----

void TQV_FileDeviceItem::ReadRawLine() {
    platform::Lock g(FStreamLock);
    if (FReceiveBuffer->GetCount() == 0) {
        LogError(FLogID, "FileDeviceItem.ReadRawLine GetBufferAmount=0");
        if (!ReadFileIntoBuffer()) LogError(FLogID, "FileDeviceItem.ReadRawLine failed: EOF");
    }
    const uint32_t count = FReceiveBuffer->GetCount();
    const uint32_t take = count < kLinePieceSize ? count : kLinePieceSize;
    if (take > 0) FLineBuffer += FReceiveBuffer->ReadAnsiString(take);
}

std::string TQV_FileDeviceItem::ReadLine() {
    platform::Lock g(FStreamLock);
    size_t p = FLineBuffer.find("\r\n");
    if (p == std::string::npos) {
        ReadRawLine();
        p = FLineBuffer.find("\r\n");
        // A CR LF cut between two raw pieces: take the next piece before a trailing CR goes out.
        if (p == std::string::npos && !FLineBuffer.empty() && FLineBuffer.back() == '\r') {
            ReadRawLine();
            p = FLineBuffer.find("\r\n");
        }
    }
    std::string line;
    if (p != std::string::npos) {
        line = FLineBuffer.substr(0, p);
        FLineBuffer.erase(0, p + 2);
    } else if (FLineBuffer.size() > kLinePieceSize) {
        // Text without line end comes out in pieces of at most one raw piece each.
        line = FLineBuffer.substr(0, kLinePieceSize);
        FLineBuffer.erase(0, kLinePieceSize);
    } else {
        line.swap(FLineBuffer);
    }
    return line;
}

uint32_t TQV_FileDeviceItem::PendingTextCount() {
    return static_cast<uint32_t>(FLineBuffer.size()) + FReceiveBuffer->GetCount();
}

bool TQV_FileDeviceItem::HasPendingText(uint32_t n) {
    if (PendingTextCount() >= n) return true;
    ReadFileIntoBuffer();  // at the end of the file this records it (or starts the file again)
    return PendingTextCount() >= n;
}

void TQV_FileDeviceItem::LogEndOfFile(const char* operation) {
    if (GetLastErrorCode() == QV_Err_EndOfFile)
        LogLine(FLogID, std::string("FileDevice.") + operation + ": " + GetLastErrorText());
}

// ---- the device's operations ----

bool TQV_FileDeviceItem::CheckDeviceClosed() {
    LogLine(FLogID, "FileDevice.CheckDeviceClosed");
    platform::Lock g(FStreamLock);
    if (FDeviceType == QV_TxtFile) {
        if (GetLastErrorCode() != QV_Err_EndOfFile) return false;
        ClosePort();
        return true;
    }
    if (ReadFileIntoBuffer()) return false;
    ClosePort();  // the end of the file stays recorded as the error
    return true;
}

void TQV_FileDeviceItem::ResetDevice() {
    platform::Lock g(FStreamLock);
    if (!FStream.IsOpen()) return;
    LogLine(FLogID, "TQV_FileDeviceItem.ResetDevice");
    int err = 0;
    FStream.Seek(0, SEEK_SET, err);
    // Bytes of the first pass still in the ring would otherwise come before the file's beginning.
    const uint32_t dropped = FReceiveBuffer->GetCount();
    if (dropped > 0 && FReceiveBuffer->Skip(dropped))
        LogLine(FLogID, "TQV_FileDeviceItem.ResetDevice dropped " + std::to_string(dropped) + " buffered bytes");
    SetPortOpened(false);
    std::string errorText;  // a failure stays in the error state
    OpenPort(errorText);
}

void TQV_FileDeviceItem::ClosePort() {
    platform::Lock g(FStreamLock);
    if (FPortIsOpened.load()) {
        LogLine(FLogID, "### Close FileDevice " + FFileName + " ###");
        CloseStream();
        SetPortOpened(false);
    } else {
        LogLine(FLogID, "FileDevice.ClosePort already closed");
    }
}

bool TQV_FileDeviceItem::OpenPort(std::string& errorText) {
    platform::Lock g(FStreamLock);
    errorText.clear();
    // An open replay keeps its line buffer: it holds text not yet handed out.
    if (FPortIsOpened.load()) return true;
    FLineBuffer.clear();
    if (GetLastErrorCode() == QV_DeviceNotFound) {
        errorText = GetLastErrorText();
        return false;
    }
    LogLine(FLogID, "### Open FileDevice " + FFileName + " ###");
    bool ok;
    if (!FStream.IsOpen()) {
        SetEOF();  // a closed replay: say why it does not open again
        ok = false;
    } else {
        ok = ReadFileIntoBuffer();
    }
    if (ok) {
        SetPortOpened(true);
        ClearLastError();
        LogLine(FLogID, "### Opened FileDevice " + FFileName + " ###");
        return true;
    }
    LogError(FLogID, "### Failed Open FileDevice " + FFileName + " ###");
    errorText = GetLastErrorText();
    CloseStream();
    return false;
}

std::string TQV_FileDeviceItem::DeviceRead(uint8_t n) {
    if (!PassWait("DeviceRead")) return std::string();
    if (FDeviceType != QV_TxtFile) return TQV_BaseDevice::DeviceRead(n);
    platform::Lock g(FStreamLock);
    std::string line = ReadLine();
    if (line.empty()) CheckDeviceClosed();
    return line;
}

bool TQV_FileDeviceItem::DeviceWrite(const std::string&) { return true; }

// Report-text files are peeked and confirmed on the text not yet handed out as lines (line
// buffer, then receive ring), so a peek shows the bytes that come next and a confirmation never
// skips data; the binary kinds peek and confirm on the receive ring.

std::string TQV_FileDeviceItem::PeekText(uint32_t n, const char* operation) {
    platform::Lock g(FStreamLock);
    if (!FStream.IsOpen() || n == 0) return std::string();
    if (!HasPendingText(n)) {
        const uint32_t count = PendingTextCount();
        if (count > 0)
            LogError(FLogID, std::string("FileDevice.") + operation + ": len=" + std::to_string(n) +
                                 ", amount=" + std::to_string(count));
        LogEndOfFile(operation);
        return std::string();
    }
    std::string out = FLineBuffer.substr(0, n);
    if (out.size() < n) {
        const uint32_t rest = n - static_cast<uint32_t>(out.size());
        const std::string more = FReceiveBuffer->PeekAnsiString(rest);
        if (more.size() < rest) return std::string();  // the ring's cleared mark is up
        out += more;
    }
    return out;
}

bool TQV_FileDeviceItem::PeekChar(uint8_t& b) {
    if (!PassWait("PeekChar")) return false;
    if (FDeviceType != QV_TxtFile) return TQV_BaseDevice::PeekChar(b);
    const std::string got = PeekText(1, "PeekChar");
    if (got.empty()) return false;
    b = static_cast<uint8_t>(got[0]);
    return true;
}

// The frame readers peek whole reports with PeekAnsi: the pacing wait holds them back too, so a
// paced replay waits before every report and not only before every other one.
bool TQV_FileDeviceItem::PeekInto(std::string& out, int32_t n) {
    if (!PassWait("PeekAnsi")) {
        out.clear();
        return false;
    }
    return TQV_BaseDevice::PeekInto(out, n);
}

// A reader's step looks at its report as PeekInto peeks it, so the pacing wait holds it back alike.
bool TQV_FileDeviceItem::LookAtReceived(TRingLook& look) {
    if (!PassWait("PeekAnsi")) return false;
    return TQV_BaseDevice::LookAtReceived(look);
}

std::string TQV_FileDeviceItem::PeekData(int32_t n) {
    if (!PassWait("PeekData")) return std::string();
    if (FDeviceType != QV_TxtFile) return TQV_BaseDevice::PeekData(n);
    return n > 0 ? PeekText(static_cast<uint32_t>(n), "PeekData") : std::string();
}

bool TQV_FileDeviceItem::ConfirmPeekedData(int32_t n) {
    if (FDeviceType != QV_TxtFile) return TQV_BaseDevice::ConfirmPeekedData(n);
    platform::Lock g(FStreamLock);
    if (!FStream.IsOpen() || n < 0) return false;
    const uint32_t want = static_cast<uint32_t>(n);
    if (!HasPendingText(want)) {
        LogError(FLogID, "FileDevice.ConfirmPeekedData: len=" + std::to_string(n) +
                             ", amount=" + std::to_string(PendingTextCount()));
        LogEndOfFile("ConfirmPeekedData");
        return false;
    }
    const uint32_t fromLine = want < FLineBuffer.size() ? want : static_cast<uint32_t>(FLineBuffer.size());
    FLineBuffer.erase(0, fromLine);
    return want == fromLine || FReceiveBuffer->Skip(want - fromLine);
}
