// A card on a serial line. The device opens the port with fixed line settings, sends the open
// command and finds out on the first read which kind of card answers:
// - a first-generation card, whose escaped frames the report reader reads byte by byte straight
//   from the line and whose commands the report reader sends itself, byte by byte with echo;
// - a second-generation card, whose frames an I/O thread (TQV_SerialThread) reads into the
//   receive ring (tools frames into the tools ring) and to which that thread sends the commands.
// The device notices lost lines and silent cards, reports the data transfer as interrupted,
// reopens the port, and for a second-generation card asks it to resend from the resumption
// address; the first frame from that address reports the recovery.
//
// Threads: the application's thread runs every operation except ESPRead; the I/O thread runs
// ESPRead, SendNextCommand and, through them, SerialReadAnsi, SerialWrite, CloseSerialPort and the
// recovery steps. The port is used by one thread at a time: by the application's thread until
// the I/O thread starts, then by the I/O thread until it has been joined. The I/O thread may close
// the port itself (and then ends); the application's thread closes or reopens it only after the
// I/O thread has been joined. A device never has two I/O threads. The error state is the base
// device's, under its error lock; flags both threads read and write are atomics.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/QV_BaseDevice.h"
#include "core/QV_CommonTypes.h"
#include "core/QV_LockOrder.h"
#include "local_devices/QV_LocalDevice.h"
#include "platform/CriticalSection.h"
#include "platform/SerialPort.h"
#include "platform/Thread.h"
#include "platform/ThreadSafety.h"

class TQV_SerialDevice;

// Bytes written to a serial card as a log line shows them (uppercase hex): a second-generation
// command with the length byte it carries in front, and a login command without its password
// either way.
std::string SerialCommandToLogHex(const std::string& bytes);

// The I/O thread of a second-generation serial card: it alternates between sending one queued
// command and reading one frame (TQV_SerialDevice::ESPRead). Owned by its device, which stops and
// joins it before it frees the thread or closes the port.
class TQV_SerialThread {
public:
    // device: the device it serves (not owned; it outlives the thread).
    explicit TQV_SerialThread(TQV_SerialDevice* device);
    // Stops and joins the thread if its owner did not; logs "QV_SerialThread.Destroy".
    ~TQV_SerialThread();
    TQV_SerialThread(const TQV_SerialThread&) = delete;
    TQV_SerialThread& operator=(const TQV_SerialThread&) = delete;

    // Starts the thread (4 MiB stack); false when the system refused it.
    bool Start();

    // Queues a command that already carries its length byte (any thread).
    void AddCommand(const std::string& cmd) EXCLUDES(FCommandLock);
    // Commands still queued (any thread).
    int32_t CommandCount() EXCLUDES(FCommandLock);
    // Sends the first queued command unless the process-wide next-command delay runs (I/O thread).
    void SendNextCommand() EXCLUDES(FCommandLock);

    // Tells the thread to end and wakes it wherever it waits (any thread; also the thread itself).
    void Terminate() { FThread.Terminate(); }
    bool Terminated() const { return FThread.Terminated(); }
    bool Finished() const { return FThread.Finished(); }
    // Waits for the end of the thread (never from the thread itself).
    void Join() { FThread.Join(); }
    // Sleeps up to ms on the I/O thread; a stop request cuts it short.
    void Pause(uint64_t ms) { FThread.WaitWake(ms); }
    // Signalled once the thread is told to end: reads of the I/O thread wait on it too.
    const platform::WakeFd& WakeUp() const { return FThread.WakeUp(); }
    TQV_SerialDevice* Device() const { return FDevice; }
    // The I/O thread running on the calling OS thread, nullptr on any other thread.
    static TQV_SerialThread* Current();

private:
    void Execute(platform::Thread& self);

    TQV_SerialDevice* const FDevice;  // not owned
    const int32_t FLogID;
    platform::Mutex FCommandLock QV_OBJECT_LOCK;                 // guards FCommands
    std::deque<std::string> FCommands GUARDED_BY(FCommandLock);  // each with its length byte
    platform::Thread FThread;  // last: the fields it uses exist before it starts
};

class TQV_SerialDevice : public TQV_LocalDevice {
public:
    static constexpr int32_t kDefaultBaud = 115200;
    // Bytes of a second-generation frame header.
    static constexpr uint32_t kHeaderSize = kTransmitReportHeaderSize;
    // Longest wait of a line read with blocking I/O.
    static constexpr int32_t kBlockingReadTimeoutMs = 200;
    // Longest a write may wait for room in the transmit buffer.
    static constexpr int32_t kWriteTimeoutMs = 1000;
    // Wait before a closed port is opened again during a recovery.
    static constexpr int32_t kReopenWaitMs = 500;
    // Silence of a recovering second-generation card after which the port is looked for.
    static constexpr int32_t kPortCheckSilenceMs = 2000;
    // Silence after opening after which a card without time stamps counts as failed.
    static constexpr int32_t kNoDataSilenceMs = 1000;
    // Longest wait of a close for the I/O thread to end, and for it to send the stop commands.
    static constexpr uint64_t kThreadEndWaitMs = 2000;
    static constexpr uint64_t kStopCommandWaitMs = 1000;
    // Back-off of the I/O thread after a read that failed at once.
    static constexpr uint64_t kFailedReadBackOffMs = 100;

    // A device without a port path (the path is set before opening).
    TQV_SerialDevice(int32_t logIndex, int32_t sourceID, TQV_Event* event, bool eventFlag);
    // A device on the port at path, at baud (115200 when the connection names no rate).
    TQV_SerialDevice(int32_t logIndex, int32_t sourceID, TQV_Event* event, bool eventFlag, const std::string& path,
                     int32_t baud);
    // CreateFromDevice: a new, unopened device on the port of an enumerated one.
    static std::unique_ptr<TQV_SerialDevice> CreateFromDevice(int32_t logIndex, int32_t sourceID, TQV_Event* event,
                                                              bool eventFlag, const TQV_SerialDevice& device,
                                                              int32_t baud);
    // Closes the port (stopping the card and its I/O thread).
    ~TQV_SerialDevice() override;

    // "QV_Serial: , Path=<path>", ", Baud=<baud>" unless 115200, ", PortIsOpened" while open.
    std::string ToString() const override;
    // The base operation; clears the frame count; a 0 restarts the silence check.
    void SetReceivedSec(int32_t sec) override;
    // During a recovery: ends the reopen wait and reopens a closed port (with a new I/O thread for
    // a second-generation card). Otherwise the silence check: true (QV_HardwareFault) when no
    // frame came for more than a second after opening and no time stamp has arrived.
    bool CheckDeviceClosed() override;
    // Works while the port is open: the read time-out follows at once.
    void SetBlockingIO(bool on) override;
    // The base operation; an open failure is logged again after it.
    void ClearLastError() override;
    // Stops a second-generation card (and waits, bounded, for its I/O thread), closes the port.
    void ClosePort() override;
    // Closes an open port, opens it again and, outside tool context, sends the open command.
    bool OpenPort(std::string& errorText) override;
    // First-generation: held bytes, then the line. Second-generation: the receive ring. The
    // first reads find out the peer kind.
    std::string DeviceRead(uint8_t n) override;
    // First-generation (or still unknown): written to the line at once. Second-generation: handed
    // to the I/O thread with its length byte in front.
    bool DeviceWrite(const std::string& data) override;
    // The same object, or a serial device on the same port path.
    bool IsSameDevice(const TQV_BaseDevice* other) override;

    // The port path without a leading "\\.\".
    std::string GetDisplayName() const override;
    bool IsPortClosed() const override { return FHandle.load() == -1; }
    // CreateFromDevice at the baud rate the parameter names (BaudOf); never refused.
    std::unique_ptr<TQV_LocalDevice> CopyForSource(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag,
                                                   const std::string& parameter, std::string& refusal) const override;
    // The baud rate a connection names: its parameter as a number, 115200 when it is not one.
    static int32_t BaudOf(const std::string& parameter);
    int32_t Baud() const { return FBaud; }

    // ---- internal operations (public for the I/O thread and for tests) ----
    // Opens and configures the port; false with the error state set.
    bool SerialOpen();
    bool ConfigDCB();
    void SetTimeouts();
    bool CloseSerialPort();
    // Reads the first answer of the card and settles the peer kind when it can.
    void CheckPeer();
    // Up to n bytes from the line within the read time-out (may be fewer); the failure,
    // silence and recovery steps of a line read. Blocks at most the read time-out (plus the
    // pauses of a recovery step).
    std::string SerialReadAnsi(uint8_t n);
    // Writes bytes to the line (at most kWriteTimeoutMs); false with the error state set.
    bool SerialWrite(const std::string& bytes);
    // $85 $11 in tool context, then $85 $60; waits (bounded) while the I/O thread holds them.
    bool SendStopCmd();
    void SetErrorDataTransferInterrupted();
    void ResetErrorDataTransferInterrupted();
    // Reads one second-generation frame and routes it (I/O thread).
    void ESPRead();

    // ---- state for the I/O thread and for tests ----
    bool Recovering() const { return FRecovering.load(); }
    bool ResumeSent() const { return FResumeSent.load(); }
    int32_t SerialReadTimeoutMs() const { return FSerialReadTimeoutMs.load(); }
    // The I/O thread, nullptr when none (application's thread).
    TQV_SerialThread* IOThread() const { return FThread.get(); }
    // True when the I/O thread exists and has not been told to end.
    bool ThreadRunning() const;

    const std::string FName = "TQV_SerialDevice";

protected:
    // Whether the serial-port enumeration still lists the port path (asked when a recovering
    // card stays silent; reads the device folder, never the port itself).
    virtual bool PortStillPresent();
    // The line itself: a read and a write of the open port (the fuzz target replaces them).
    virtual platform::SerialIo ReadLine(char* dest, size_t n, int timeoutMs, const platform::WakeFd* wake,
                                        size_t& got, int& err);
    virtual platform::SerialIo WriteLine(const char* src, size_t n, int timeoutMs, size_t& sent, int& err);

private:
    // The I/O thread object as the calling thread sees it: the thread itself on the I/O thread,
    // FThread on the application's thread.
    TQV_SerialThread* CallerThread() const;
    bool OnIOThread() const;
    // The I/O thread was told to end and the caller is that thread: its reads stop quietly.
    bool StopRequested() const;
    // Tells the I/O thread to end ("FThread = nil"); it is joined later by the application's thread.
    void TellThreadToEnd();
    // Application's thread: tells the I/O thread to end, waits for it (bounded, waitText every
    // 100 ms) and joins it.
    void StopThread(const char* waitText);
    bool StartThread();
    // Sleeps on the calling thread; on the I/O thread a stop request cuts it short.
    void Pause(uint64_t ms);
    void StartRecovery(const std::string& tag);
    // Reads the bytes FRemainingData lacks up to size; false (the read step ends) when nothing or
    // too little came (I/O thread).
    bool TopUpHeld(size_t size, const char* failedText, const char* systemErrorText);
    void LogSystemErrorStep(const char* systemErrorText);
    void RouteFrame(const std::string& bytes);
    // frame: bytes as extracted by RouteFrame.
    void StoreDataFrame(const TTransmitReport& frame, const std::string& bytes);
    void WaitCommandsSent(const char* waitText);

    int32_t FBaud = kDefaultBaud;
    // The open port; used by one thread at a time (see the header comment); nullptr while closed.
    std::unique_ptr<platform::SerialPort> FSerial;
    std::atomic<int> FHandle{-1};  // descriptor of the open port, -1 while closed
    std::atomic<int32_t> FSerialReadTimeoutMs{0};
    // Bytes read but not yet handed on: the peer detection, then the partial frame of the I/O
    // thread. Used by the thread that reads the line (see the header comment).
    std::string FRemainingData;
    // The I/O thread; only the application's thread sets or frees it (after joining the old one).
    std::unique_ptr<TQV_SerialThread> FThread;
    std::atomic<bool> FRecovering{false};
    std::atomic<bool> FResumeSent{false};
    std::atomic<bool> FIgnoreEmptyRead{false};
    std::atomic<bool> FStopSent{false};
    std::atomic<bool> FOpenFailLogged{false};
    std::atomic<bool> FReopenLogged{false};
    std::atomic<uint64_t> FReopenTick{0};  // start of the reopen wait, 0 when none
    std::atomic<int32_t> FReopenWaitMs{kReopenWaitMs};
    std::atomic<double> FLastReceiveTime{0.0};  // local time of the last line read that brought bytes
    std::atomic<double> FLastCheckTime{0.0};    // local time the silence check counts from
};
