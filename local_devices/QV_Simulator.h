// The simulated card behind the connection name "DemoData". Its own thread writes demo blocks
// into the device's receive ring at the pace of the simulated gate time, as a card's reader thread
// would: measurement blocks with one double per channel, time stamps, FDI reports, and status
// blocks that answer the card commands the application sends. Commands come one at a time from
// the report reader's queue through DeviceWrite and are decoded by the card command interpreter.
// A process-wide 640-byte FRAM image, filled by the FHR export and by FRAM write commands,
// answers the FRAM read commands of every simulated card.
//
// Blocks (every multi-byte field most significant byte first, except the doubles):
//   measurement  $FB $FB $FB $FB | header word | N | N little-endian doubles
//   status       $FB $FB $FB $FC | report code | N | N data bytes
//
// Threads: the application's thread opens, closes, writes commands and configures channels
// (under the owning source's lock); the simulator thread generates. The card lock keeps settings,
// accumulators, prepared blocks and the interpreter's requests consistent between two generation
// steps. Lock order: the card lock, then the thread's pacing lock or the FRAM image lock, then
// the receive ring's lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "core/QV_BaseDevice.h"
#include "core/QV_LockOrder.h"
#include "local_devices/QV_Commands.h"
#include "platform/CriticalSection.h"
#include "platform/Thread.h"

// The settings of one simulated channel.
struct TQV_SimulConfig {
    double base = 10000000.0;  // value the channel measures, in mHz
    double stdDev = 0.001;     // standard deviation of its noise; 0 or less: no noise
};

// ---- process-wide state of the simulator ----
constexpr size_t kSimulatorFRAMImageSize = 640;
constexpr size_t kSimulatorFRAMBlockSize = 128;
// Whether every measurement is preceded by an FDI report (true at loading).
void SetSimulateFDI(bool on);
bool SimulateFDI();
// A copy of the FRAM image that every simulated card answers from.
std::string SimulatorFRAMImage();
// Puts the FHR table's 512-byte flash image into the FRAM image from offset 128 (blocks 1..4).
// No card sends anything because of it; later FRAM reads answer with it.
void SimulatorFHR(const TFHRSettings& settings);

class TQV_SimulDevice;

// The generator thread of one simulated card: waits one period, then writes a time stamp, a
// measurement or both. Stopped by terminate + wake-up + join; a gate change wakes it so that the
// new pacing starts at once.
class TQV_SimulThread {
public:
    // Paced for a 1 s gate; the thread starts with Start.
    explicit TQV_SimulThread(TQV_SimulDevice& device);
    // Stops and joins the thread.
    ~TQV_SimulThread();
    TQV_SimulThread(const TQV_SimulThread&) = delete;
    TQV_SimulThread& operator=(const TQV_SimulThread&) = delete;

    // False when the system refused the thread.
    bool Start();
    // Terminate + wake-up + join; returns at once when the thread waits between blocks. Never
    // call it while holding the card lock.
    void Stop();
    // Gate time in ms (at least 1): below 1 s one measurement per period of ms and a time stamp
    // every 1000 div ms measurements; from 1 s on a period of 1 s with a time stamp each and a
    // measurement every ms div 1000 time stamps. Any thread.
    void SetWaitMs(int32_t ms);
    // One period's work after its wait (the thread's loop body; tests drive it directly).
    void Step();

    int32_t WaitMs() const;
    int32_t PeriodMs() const;
    int32_t DataPerTimestamp() const;
    int32_t TimestampPerData() const;

private:
    void Execute(platform::Thread& self);

    TQV_SimulDevice& FDevice;  // the owner, which outlives the thread
    // The pacing: set by the application's thread, read by the simulator thread.
    mutable platform::Mutex FLock QV_OBJECT_LOCK;
    int32_t FWaitMs GUARDED_BY(FLock) = 0;
    int32_t FPeriodMs GUARDED_BY(FLock) = 1000;
    int32_t FDataPerTimestamp GUARDED_BY(FLock) = 0;
    int32_t FTimestampPerData GUARDED_BY(FLock) = 1;
    bool FFirstTimestamp GUARDED_BY(FLock) = true;
    int32_t FDataCount GUARDED_BY(FLock) = 0;       // measurements since the last time stamp
    int32_t FTimestampCount GUARDED_BY(FLock) = 0;  // time stamps since the last measurement
    platform::Thread FThread;
};

class TQV_SimulDevice : public TQV_BaseDevice {
public:
    static constexpr int32_t kMaxChannels = 24;

    // What the card's commands and the channel configuration have set (a copy, for tests and
    // log lines).
    struct TState {
        std::array<TQV_SimulConfig, kMaxChannels> channels{};
        std::array<double, kMaxChannels> sum{};        // phase accumulator of each channel (modes 0, 1)
        std::array<int64_t, kMaxChannels> sumCount{};  // values accumulated into sum
        int32_t channelCount = 4;
        uint8_t mode = 0;
        uint8_t gateIndex = 9;
        int32_t waitMs = 1000;  // gate time of gateIndex
        uint8_t scrambler = 0;
        bool settingsChanged = false;  // a settings block ($7020) is due with the next measurement
        bool sendFRAM1 = false;        // an FRAM block 1 answer ($7901) is due
        uint16_t framBlockFlags = 0;   // bits 0..3: an FRAM block 2 answer ($7902) of image block 1..4 is due
        uint32_t fdiFlags = 0xFFFFFFFFu;
        int32_t fdiCount = 0;
        uint32_t timeStampCount = 0;  // never reset; the first time stamp carries 1
    };

    // A closed card with the default settings; logs nothing.
    TQV_SimulDevice(int32_t logIndex, int32_t sourceID, TQV_Event* event, bool eventFlag);
    // Ends a running thread first.
    ~TQV_SimulDevice() override;

    std::string ToString() const override;
    // False while open; else the error "SimulDevice closed" and true.
    bool CheckDeviceClosed() override;
    // Ends and joins the thread (at once: its wait is woken); the card can be opened again.
    void ClosePort() override;
    // Starts the thread; the time-stamp counter, the settings and the FDI word go on from a
    // previous opening.
    bool OpenPort(std::string& errorText) override;
    // One command through the interpreter; the card's settings change at once, answers come
    // with the next measurement. False with the error state set when the card refuses it.
    bool DeviceWrite(const std::string& cmd) override;
    // Channels 1..24; others are ignored without a log line.
    void ConfigChannel(int32_t channel, double base, double stdDev);

    // ---- generation steps (the simulator thread; tests call them directly) ----
    void GenerateData() EXCLUDES(FCardLock);
    void GenerateFDI() EXCLUDES(FCardLock);
    void GenerateTimeStamp() EXCLUDES(FCardLock);

    TState State() const EXCLUDES(FCardLock);
    // The generator thread's pacing (nullptr while closed).
    const TQV_SimulThread* Thread() const { return FThread.get(); }
    // Test seam: with false, OpenPort makes the generator but starts no thread; the test then
    // drives the periods with StepForTest.
    void SetStartThreadForTest(bool start) { FStartThread = start; }
    void StepForTest() {
        if (FThread) FThread->Step();
    }

private:
    void BuildBlocks() REQUIRES(FCardLock);
    void ResetAccumulators() REQUIRES(FCardLock);
    double GetNoise(int32_t channel) REQUIRES(FCardLock);
    void GenerateFDILocked() REQUIRES(FCardLock);
    // The block whole into the receive ring, or dropped when it does not fit.
    void WriteBlock(const std::string& block, const char* step);
    void PutHeaderWord(std::string& block, size_t at) const REQUIRES(FCardLock);
    void StopThread();

    // The application's thread only, under the owning source's lock.
    std::unique_ptr<TQV_SimulThread> FThread;
    bool FStartThread = true;

    // The card lock: settings, accumulators, prepared blocks, the interpreter and its requests.
    mutable platform::Mutex FCardLock QV_OBJECT_LOCK;
    TQV_CommandInterpreter FInterpreter GUARDED_BY(FCardLock);
    TState FState GUARDED_BY(FCardLock);
    std::mt19937_64 FRandom GUARDED_BY(FCardLock);
    std::normal_distribution<double> FNormal GUARDED_BY(FCardLock){0.0, 1.0};
    // The prepared blocks; only the bytes that change are filled in before each write.
    std::string FDataBlock GUARDED_BY(FCardLock);
    std::string FFDIBlock GUARDED_BY(FCardLock);
    std::string FVersionBlock GUARDED_BY(FCardLock);
    std::string FReSyncBlock GUARDED_BY(FCardLock);
    std::string FSettingsBlock GUARDED_BY(FCardLock);
    std::string FTimeStampBlock GUARDED_BY(FCardLock);
    std::string FFRAM1Block GUARDED_BY(FCardLock);
    std::string FFRAM2Block GUARDED_BY(FCardLock);
};
