/*
 * Simulates a measurement card: a generator thread wakes once per period and, under the card lock,
 * appends time-stamp, FDI, status and data blocks to the receive buffer. DeviceWrite runs each
 * command through the interpreter and turns its request into a change of FState, which the next
 * generation step reports. A FRAM image shared by the whole process is written by FRAM commands
 * and by SimulatorFHR, and copied into the FRAM blocks on demand. Locks are taken in one order:
 * card lock, then image lock or the thread's FLock, never the reverse. OpenPort must create the
 * thread first: DeviceWrite fails while there is none.
 */
#include "local_devices/QV_Simulator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "core/LogUnit.h"
#include "core/QV_LockOrder.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"

namespace {

// ---- process-wide state ----

std::atomic<bool> gSimulateFDI{true};
// Serial-number values of simulated cards: 1 for the first one made in the process.
std::atomic<uint32_t> gSimulCount{0};

// The FRAM image every simulated card answers from: block 0 is FRAM block 1 ($7901), blocks
// 1..4 are the slices of FRAM block 2 ($7902). Zero at loading; a plain static (its mutex and
// bytes need no teardown).
struct TFRAMImage {
    platform::Mutex lock QV_OBJECT_LOCK;
    uint8_t bytes[kSimulatorFRAMImageSize] GUARDED_BY(lock) = {};
};
TFRAMImage gImage;

// The mark bytes of the two block kinds.
constexpr std::string_view kDataMark("\xFB\xFB\xFB\xFB", 4);
constexpr std::string_view kStatusMark("\xFB\xFB\xFB\xFC", 4);

// Layout: four mark bytes, the code as two big-endian bytes, one length byte, then the data, so
// data always starts at offset 7, which CopyFromImage and GenerateTimeStamp rely on.
std::string StatusBlock(uint16_t code, const std::string& data) {
    return std::string(kStatusMark) + WordToBEBytes(code) + static_cast<char>(data.size()) + data;
}

// Writes the IEEE bit pattern byte by byte, lowest first, so the block is little-endian whatever
// the host order; block must already hold at + 8 bytes.
void PutDoubleLE(std::string& block, size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) block[at + static_cast<size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// Overwrites the block's data (from offset 7) with one FRAM block of the image, so the block must
// have been built with kSimulatorFRAMBlockSize data bytes; callers hold the card lock, which comes
// before the image lock.
void CopyFromImage(std::string& block, size_t offset) {
    platform::MutexLock g(gImage.lock);
    std::memcpy(block.data() + 7, gImage.bytes + offset, kSimulatorFRAMBlockSize);
}

}  // namespace

void SetSimulateFDI(bool on) { gSimulateFDI.store(on); }
bool SimulateFDI() { return gSimulateFDI.load(); }

std::string SimulatorFRAMImage() {
    platform::MutexLock g(gImage.lock);
    return std::string(reinterpret_cast<const char*>(gImage.bytes), kSimulatorFRAMImageSize);
}

// Only the part after block 0 is written, clipped to the image end; no card is told, so a change
// is seen only when a FRAM block is next sent.
void SimulatorFHR(const TFHRSettings& settings) {
    const std::string image = FHRSettingsToBytes(settings);
    platform::MutexLock g(gImage.lock);
    std::memcpy(gImage.bytes + kSimulatorFRAMBlockSize, image.data(),
                std::min(image.size(), kSimulatorFRAMImageSize - kSimulatorFRAMBlockSize));
}

// ---- the generator thread ----

TQV_SimulThread::TQV_SimulThread(TQV_SimulDevice& device)
    : FDevice(device), FThread("QV_SimulThread", [this](platform::Thread& self) { Execute(self); }) {
    // The log ID is captured by value so the handler does not reach into the device.
    const int32_t logID = device.FLogID;
    FThread.SetExceptionHandler(
        [logID](const platform::Thread& t, const std::exception* e) { LogThreadException(logID, t, e); });
    SetWaitMs(1000);
}

TQV_SimulThread::~TQV_SimulThread() { Stop(); }

bool TQV_SimulThread::Start() { return FThread.Start(); }

void TQV_SimulThread::Stop() { FThread.Stop(); }

// Below one second the period is the gate and time stamps are spaced by count: 250 ms gives a 250
// ms period and DataPerTimestamp 4. From one second on the period stays 1000 ms: 3000 gives
// TimestampPerData 3, data every third stamp; 1500 gives 1. Values below 1 become 1, so neither
// division is by zero, and both counters restart.
void TQV_SimulThread::SetWaitMs(int32_t ms) {
    if (ms < 1) ms = 1;
    int32_t timestampPerData, dataPerTimestamp;
    {
        platform::MutexLock g(FLock);
        FWaitMs = ms;
        FDataCount = 0;
        FTimestampCount = 0;
        if (ms < 1000) {
            FPeriodMs = ms;
            FDataPerTimestamp = 1000 / ms;
            FTimestampPerData = 0;
        } else {
            FPeriodMs = 1000;
            FTimestampPerData = ms / 1000;
            FDataPerTimestamp = 0;
        }
        timestampPerData = FTimestampPerData;
        dataPerTimestamp = FDataPerTimestamp;
    }
    // Values were copied under the lock so the log line is written outside it.
    LogLine(FDevice.FLogID, "TQV_SimulThread.SetWaitMs: WaitMs=" + std::to_string(ms) + ", TimestampPerData=" +
                                std::to_string(timestampPerData) + ", DataPerTimestamp=" + std::to_string(dataPerTimestamp));
    // The period being waited belongs to the old gate: the new one starts now.
    FThread.Wake();
}

int32_t TQV_SimulThread::WaitMs() const {
    platform::MutexLock g(FLock);
    return FWaitMs;
}
int32_t TQV_SimulThread::PeriodMs() const {
    platform::MutexLock g(FLock);
    return FPeriodMs;
}
int32_t TQV_SimulThread::DataPerTimestamp() const {
    platform::MutexLock g(FLock);
    return FDataPerTimestamp;
}
int32_t TQV_SimulThread::TimestampPerData() const {
    platform::MutexLock g(FLock);
    return FTimestampPerData;
}

void TQV_SimulThread::Execute(platform::Thread& self) {
    while (!self.Terminated()) {
        // Woken early: a stop request, or a new gate whose period starts afresh.
        if (self.WaitWake(static_cast<uint64_t>(PeriodMs()))) continue;
        Step();
    }
}

// Decisions are made under FLock and the generation runs after it is released, because Generate*
// take the card lock and DeviceWrite holds the card lock while it calls SetWaitMs. With
// DataPerTimestamp 4 the steps after the first are data with counts 1 to 4, then a step with stamp
// and data resets the count, so one stamp follows each four data steps (once per second at 250
// ms). With TimestampPerData 3 every step stamps and every third adds data.
void TQV_SimulThread::Step() {
    bool first = false, stamp = false, data = false;
    {
        platform::MutexLock g(FLock);
        if (FFirstTimestamp) {
            // The first period brings a time stamp alone.
            FFirstTimestamp = false;
            first = stamp = true;
        } else if (FTimestampPerData == 0) {
            if (FDataCount >= FDataPerTimestamp) {
                stamp = true;
                FDataCount = 0;
            }
            data = true;
            ++FDataCount;
        } else {
            stamp = true;
            if (++FTimestampCount >= FTimestampPerData) {
                data = true;
                FTimestampCount = 0;
            }
        }
    }
    if (first) LogLine(FDevice.FLogID, "TQV_SimulThread.Execute: first timestamp");
    if (stamp) FDevice.GenerateTimeStamp();
    if (data) FDevice.GenerateData();
}

// ---- the device ----

TQV_SimulDevice::TQV_SimulDevice(int32_t logIndex, int32_t sourceID, TQV_Event* event, bool eventFlag)
    : TQV_BaseDevice(logIndex, sourceID, event, eventFlag), FInterpreter(logIndex), FRandom(std::random_device{}()) {
    FDeviceType = QV_Simul;
    FPath = "DemoData";
    FWriteDirect = false;
    FDemoData.store(true);
    FSerialNumberValue.store(gSimulCount.fetch_add(1) + 1);
    // BuildBlocks reads FState, which is kept under the card lock.
    platform::MutexLock card(FCardLock);
    BuildBlocks();
}

TQV_SimulDevice::~TQV_SimulDevice() {
    StopThread();
    SetPortOpened(false);
}

std::string TQV_SimulDevice::ToString() const { return "TQV_SimulDevice"; }

void TQV_SimulDevice::BuildBlocks() {
    // Data block: mark, header word at 4-5, channel count at 6, then eight bytes per channel from
    // offset 7.
    FDataBlock = std::string(kDataMark) + std::string(2, '\0') + static_cast<char>(FState.channelCount) +
                 std::string(8u * static_cast<size_t>(FState.channelCount), '\0');
    // The data is a space and eight hex digits, so the digits lie at offset 8, where
    // GenerateFDILocked replaces them.
    FFDIBlock = StatusBlock(0x7100, " " + IntToHex(FState.fdiFlags, 8));
    FVersionBlock = StatusBlock(0x7001, "VERSION Simulator: 3.0 221214");
    FReSyncBlock = StatusBlock(0x7F51, "Measurement re-synchronized");
    FSettingsBlock = StatusBlock(0x7020, std::string(2, '\0'));
    // The current count is kept, so rebuilding the blocks does not restart the time stamps.
    FTimeStampBlock = StatusBlock(0x7015, DWordToBEBytes(FState.timeStampCount));
    FFRAM1Block = StatusBlock(0x7901, std::string(kSimulatorFRAMBlockSize, '\0'));
    FFRAM2Block = StatusBlock(0x7902, std::string(kSimulatorFRAMBlockSize, '\0'));
}

void TQV_SimulDevice::ResetAccumulators() {
    FState.sum.fill(0.0);
    FState.sumCount.fill(0);
}

double TQV_SimulDevice::GetNoise(int32_t channel) {
    // sigma x N(0, 1): a deviation of 0 or less (or none at all) gives exact values.
    const double sigma = FState.channels[static_cast<size_t>(channel - 1)].stdDev;
    if (!(sigma > 0.0)) return 0.0;
    return sigma * FNormal(FRandom);
}

// At is 7 in the settings block and 4 in the data block.
void TQV_SimulDevice::PutHeaderWord(std::string& block, size_t at) const {
    // Mode in bits 12-14, gate code in bits 8-11, scrambler in bits 4-5.
    block[at] = static_cast<char>((FState.mode << 4) + FState.gateIndex);
    block[at + 1] = static_cast<char>(FState.scrambler << 4);
}

void TQV_SimulDevice::WriteBlock(const std::string& block, const char* step) {
    // All or nothing: a block that does not fit is dropped.
    if (!FReceiveBuffer->WriteAnsiStringAll(block)) return;
    if (FLowLevelLog.load()) LogLine(FLogID, std::string("TQV_SimulDevice.") + step + " " + StrToHex(block));
}

// A copy taken under the card lock, consistent at one instant.
TQV_SimulDevice::TState TQV_SimulDevice::State() const {
    platform::MutexLock card(FCardLock);
    return FState;
}

// ---- generation ----

void TQV_SimulDevice::GenerateTimeStamp() {
    platform::MutexLock card(FCardLock);
    ++FState.timeStampCount;
    FTimeStampBlock.replace(7, 4, DWordToBEBytes(FState.timeStampCount));
    WriteBlock(FTimeStampBlock, "GenerateTimeStamp");
}

void TQV_SimulDevice::GenerateFDI() {
    platform::MutexLock card(FCardLock);
    GenerateFDILocked();
}

// Caller holds the card lock. Bit 0 flips every call, bit 2 every second, bit 5 every fifth: at
// count 10 all three flip.
void TQV_SimulDevice::GenerateFDILocked() {
    ++FState.fdiCount;
    FState.fdiFlags ^= 0x01u;
    if (FState.fdiCount % 2 == 0) FState.fdiFlags ^= 0x04u;
    if (FState.fdiCount % 5 == 0) FState.fdiFlags ^= 0x20u;
    const std::string hex = IntToHex(FState.fdiFlags, 8);
    FFDIBlock.replace(8, 8, hex);
    WriteBlock(FFDIBlock, "GenerateFDI");
}

void TQV_SimulDevice::GenerateData() {
    // Read before the card lock is taken, so one step uses one value throughout.
    const bool fdi = SimulateFDI();  // read once per step
    platform::MutexLock card(FCardLock);
    if (fdi) GenerateFDILocked();
    // A request is cleared as it is taken, so each block answers one command once.
    if (FInterpreter.Take(TCmdRequest::Version)) WriteBlock(FVersionBlock, "GenerateData");
    if (FInterpreter.Take(TCmdRequest::ReSync)) WriteBlock(FReSyncBlock, "GenerateData");
    // Also sent once after a FRAM write at offset 0.
    if (FInterpreter.Take(TCmdRequest::FRAM1) || FState.sendFRAM1) {
        CopyFromImage(FFRAM1Block, 0);
        WriteBlock(FFRAM1Block, "GenerateData");
        FState.sendFRAM1 = false;
    }
    // Flag bit b stands for image block b + 1: flags 0b0110 send the block at offset 2 *
    // kSimulatorFRAMBlockSize now and the one at 3 * kSimulatorFRAMBlockSize on the next step.
    if (FInterpreter.Take(TCmdRequest::FRAM2) || FState.framBlockFlags != 0) {
        size_t offset = kSimulatorFRAMBlockSize;
        if (FState.framBlockFlags != 0) {
            // One slice per step, the lowest due one first.
            int bit = 0;
            while ((FState.framBlockFlags & (1u << bit)) == 0) ++bit;
            FState.framBlockFlags = static_cast<uint16_t>(FState.framBlockFlags & ~(1u << bit));
            offset = kSimulatorFRAMBlockSize * static_cast<size_t>(bit + 1);
        } else if (FInterpreter.FFRAMSlice >= 2 && FInterpreter.FFRAMSlice <= 4) {
            offset = kSimulatorFRAMBlockSize * FInterpreter.FFRAMSlice;
        }
        CopyFromImage(FFRAM2Block, offset);
        WriteBlock(FFRAM2Block, "GenerateData");
    }
    // Sent before the data block so the new mode and gate are announced first; the accumulated
    // phase restarts under them.
    if (FState.settingsChanged) {
        PutHeaderWord(FSettingsBlock, 7);
        WriteBlock(FSettingsBlock, "GenerateData");
        FState.settingsChanged = false;
        ResetAccumulators();
    }

    PutHeaderWord(FDataBlock, 4);
    FDataBlock[6] = static_cast<char>(FState.channelCount);
    for (int32_t c = 1; c <= FState.channelCount; ++c) {
        const size_t i = static_cast<size_t>(c - 1);
        const TQV_SimulConfig& ch = FState.channels[i];
        double value = 0.0;
        switch (FState.mode) {
            case 0:  // phase
            case 1:  // averaged phase
                // Phase grows by the gate times the rate: base 10 at 250 ms adds 2.5 per step,
                // plus scaled noise.
                FState.sum[i] += FState.waitMs * ((ch.base + GetNoise(c)) / 1000.0);
                ++FState.sumCount[i];
                value = FState.sum[i];
                break;
            case 2:  // frequency
            case 3:  // averaged frequency
                value = (ch.base + GetNoise(c)) / 1000.0;
                break;
            case 4:  // phase difference
            case 5:  // averaged phase difference
                // Channel 1 is the reference at 0; the others carry noise alone.
                value = c == 1 ? 0.0 : GetNoise(c);
                break;
            // Any other mode sends 0 for every channel.
            default:
                break;
        }
        PutDoubleLE(FDataBlock, 7 + 8 * i, value);
    }
    WriteBlock(FDataBlock, "GenerateData");
}

// ---- port ----

bool TQV_SimulDevice::OpenPort(std::string& errorText) {
    errorText.clear();
    if (FPortIsOpened.load()) return true;
    int32_t waitMs;
    {
        platform::MutexLock card(FCardLock);
        ResetAccumulators();
        waitMs = FState.waitMs;
    }
    LogLine(FLogID, "TQV_SimulDevice.OpenPort");
    auto thread = std::make_unique<TQV_SimulThread>(*this);
    // A new thread starts with a 1000 ms gate; a stored gate that differs marks the settings
    // changed.
    if (thread->WaitMs() != waitMs) {
        // A gate set while the card was closed is announced with the first measurement.
        platform::MutexLock card(FCardLock);
        FState.settingsChanged = true;
    }
    thread->SetWaitMs(waitMs);
    // With FStartThread off the thread is kept unstarted and the port still opens; on a failed
    // start the thread is destroyed on return and the port stays closed.
    if (FStartThread && !thread->Start()) {
        errorText = "TQV_SimulDevice.OpenPort: the simulator thread cannot be started";
        SetLastError(QV_System_Err, errorText);
        LogError(FLogID, errorText);
        return false;
    }
    // The thread is in place before the port reads as open, so DeviceWrite finds it.
    FThread = std::move(thread);
    SetPortOpened(true);
    return true;
}

void TQV_SimulDevice::StopThread() {
    if (!FThread) return;
    FThread->Stop();  // the wake-up ends its wait at once; joined before it goes
    FThread.reset();
}

void TQV_SimulDevice::ClosePort() {
    if (FPortIsOpened.load()) LogLine(FLogID, "TQV_SimulDevice.ClosePort");
    StopThread();
    SetPortOpened(false);
}

bool TQV_SimulDevice::CheckDeviceClosed() {
    if (FPortIsOpened.load()) return false;
    SetLastError(QV_DeviceNotConnected, "SimulDevice closed");
    LogLine(FLogID, "TQV_SimulDevice.CheckDeviceClosed: SimulDevice closed");
    return true;
}

bool TQV_SimulDevice::DeviceWrite(const std::string& cmd) {
    if (!FThread) {
        SetLastError(QV_DeviceNotConnected, "SimulDevice closed");
        LogError(FLogID, "TQV_SimulDevice.DeviceWrite: no thread");
        return false;
    }
    LogLine(FLogID, "TQV_SimulDevice.DeviceWrite " + CommandToLogHex(cmd));

    TQV_Result error = QV_No_Err;
    std::string errorText;
    bool refusedByInterpreter = false;
    {
        // From the interpreter step on: the requests the thread reads and clears never race
        // with a command.
        platform::MutexLock card(FCardLock);
        // The else-if chain takes at most one request per command.
        if (!FInterpreter.CheckCommand(cmd)) {
            error = FInterpreter.FErrorCode;
            errorText = FInterpreter.FErrorText;
            refusedByInterpreter = true;
        } else if (FInterpreter.Take(TCmdRequest::FRAMWrite)) {
            const size_t offset = FInterpreter.FFRAMOffset;
            {
                // The image lock is taken inside the card lock, the same order GenerateData uses.
                platform::MutexLock image(gImage.lock);
                // Data is clipped at the image end.
                std::memcpy(gImage.bytes + offset, FInterpreter.FFRAMData.data(),
                            std::min(FInterpreter.FFRAMData.size(), kSimulatorFRAMImageSize - offset));
            }
            // Offset 0 queues FRAM block 1; an offset of 2 * kSimulatorFRAMBlockSize sets bit 1,
            // which GenerateData maps back to that offset. A write not on a block boundary changes
            // the image but queues no block.
            if (offset == 0)
                FState.sendFRAM1 = true;
            else if (offset % kSimulatorFRAMBlockSize == 0)
                FState.framBlockFlags =
                    static_cast<uint16_t>(FState.framBlockFlags | (1u << (offset / kSimulatorFRAMBlockSize - 1)));
        } else if (FInterpreter.Take(TCmdRequest::Unsupported)) {
            error = QV_CmdIgnored;
            errorText = "Unsupported command " + CommandToLogHex(cmd);
        } else if (FInterpreter.Take(TCmdRequest::Gate)) {
            FState.settingsChanged = true;
            FState.gateIndex = FInterpreter.FGateIndex;
            FState.waitMs = FInterpreter.FGateMs;
            // Takes the thread's FLock under the card lock; Step never holds FLock while it takes
            // the card lock.
            FThread->SetWaitMs(FState.waitMs);
        } else if (FInterpreter.Take(TCmdRequest::ChannelCount)) {
            FState.channelCount = FInterpreter.FChannelCount;
            // All blocks are rebuilt so the data block has room for the new count.
            BuildBlocks();
        } else if (FInterpreter.Take(TCmdRequest::Mode)) {
            // Mode 6 is refused and the mode stays as it was.
            if (FInterpreter.FMode == 6) {
                error = QV_CmdIgnored;
                errorText = "Unsupported command mode raw data";
            } else {
                FState.settingsChanged = true;
                FState.mode = FInterpreter.FMode;
            }
        } else if (FInterpreter.Take(TCmdRequest::Scrambler)) {
            FState.scrambler = FInterpreter.FScrambler;
        }
    }
    // Errors other than an interpreter refusal set the last error but are not logged as errors.
    if (error == QV_No_Err) return true;
    SetLastError(error, errorText);
    if (refusedByInterpreter) LogError(FLogID, "TQV_SimulDevice.DeviceWrite: " + errorText);
    return false;
}

void TQV_SimulDevice::ConfigChannel(int32_t channel, double base, double stdDev) {
    // Channels outside 1..kMaxChannels are ignored without an error.
    if (channel < 1 || channel > kMaxChannels) return;
    LogLine(FLogID, "TQV_SimulDevice.ConfigChannel " + std::to_string(channel) + ", base=" + FloatToGeneralStr(base) +
                        ", stdDe=" + FloatToGeneralStr(stdDev));
    platform::MutexLock card(FCardLock);
    const size_t i = static_cast<size_t>(channel - 1);
    TQV_SimulConfig& ch = FState.channels[i];
    // A new base restarts the accumulation; if only the deviation changes the sum is rebuilt
    // without noise, e.g. gate 250, base 10 and 8 values give 20. If both change, the base rule
    // wins.
    if (base != ch.base) {
        FState.sum[i] = 0.0;
        FState.sumCount[i] = 0;
    } else if (stdDev != ch.stdDev) {
        // The noise-free phase of the values accumulated so far.
        FState.sum[i] = FState.waitMs * (base / 1000.0) * static_cast<double>(FState.sumCount[i]);
    }
    ch.base = base;
    ch.stdDev = stdDev;
}
