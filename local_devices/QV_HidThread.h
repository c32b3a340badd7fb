// The report thread of one HID card outside tool context. It sends the command reports that the
// application queues (WriteCommand), reads the card's input reports through the device's report
// step, writes their payload into the device's receive ring and suspends itself when a read
// brings nothing; the next command (or the device) wakes it again.
//
// The bodies of the report steps belong to the device (TQV_UsbDevice::HIDReadReport and
// HIDWriteReport) and are handed in; the thread only borrows the device, which stops and joins
// it (Stop) before it goes.
//
// Stopping: Terminate sets the flag and wakes a suspended thread; the device then cancels the
// read in flight (its interrupt transfer, interrupting whichever thread handles the libusb
// context's events, which may be the reader of another card) and joins. A report still queued
// then is written on the way out (the stop command of a closing port). The thread is never
// killed.
//
// Locks: FLock guards the queued reports and the thread's writes into the receive ring; it is
// never held while the card is read or written. Lock order: FLock, then the ring's lock, then
// the logger locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/QV_LockOrder.h"
#include "platform/CriticalSection.h"
#include "platform/Thread.h"

class TQV_UsbDevice;

class THIDThread {
public:
    // Reads one report's payload: its length byte followed by the payload; false when the read
    // brought nothing; true with nothing for a report that was dropped.
    using THIDThreadRead = std::function<bool(std::string& data)>;
    // Writes one output report of reportSize bytes.
    using THIDThreadWrite = std::function<bool(const std::string& data)>;
    // Optional data callback (runs on the thread, without FLock).
    using TNotifyRead = std::function<void(THIDThread& sender, const std::string& text)>;

    // Made, not yet running; Start follows.
    THIDThread(TQV_UsbDevice* device, THIDThreadRead read, THIDThreadWrite write, int32_t reportSize);
    // Stops and joins the thread.
    ~THIDThread();
    THIDThread(const THIDThread&) = delete;
    THIDThread& operator=(const THIDThread&) = delete;

    // Starts the thread; with suspended the body waits for the first Resume (or WriteCommand).
    bool Start(bool suspended);

    // Queues one command as whole reports (length byte + command, zero-padded to a multiple of
    // the report size) and wakes the thread. Any thread; never blocks on the card. Always true.
    bool WriteCommand(const std::string& command) EXCLUDES(FLock);
    // Whole reports waiting to be sent.
    int32_t GetPendingReports() EXCLUDES(FLock);

    // Wakes the thread from its start or from a self-suspension.
    void Resume();
    // Asks the thread to end and wakes it (a read in flight is the device's to cancel).
    void Terminate();
    // Waits for the body to end (never on the thread itself, never holding a lock it needs).
    void Join();
    bool Terminated() const { return FThread.Terminated(); }
    // The body has ended (its last report written).
    bool Finished() const { return FFinished.load(); }
    // The thread suspended itself after a read that brought nothing and waits to be woken.
    bool SuspendedItself() const { return FSuspended.load(); }
    // Suspended itself, or made suspended and not yet resumed.
    bool Suspended() { return FSuspended.load() || FThread.Suspended(); }
    bool Started() const { return FThread.Started(); }
    bool IgnoreDataUntilStreamInterrupted() const { return FIgnoreData.load(); }

    TNotifyRead FOnRead;  // set before Start; nothing in the library sets it

private:
    void Execute(platform::Thread& self);
    // The first queued report, when a whole one waits.
    bool FirstReport(std::string& report) EXCLUDES(FLock);
    void RemoveFirstReport() EXCLUDES(FLock);
    // A payload read from the card: dropped, cleared or written into the ring.
    void Deliver(const std::string& payload) EXCLUDES(FLock);
    void Suspend(platform::Thread& self);

    TQV_UsbDevice* const FDevice;  // borrowed; outlives the thread
    const int32_t FLogID;
    const THIDThreadRead FRead;
    const THIDThreadWrite FWrite;
    const int32_t FReportSize;

    platform::Mutex FLock QV_OBJECT_LOCK;  // guards FPending and the thread's writes into the receive ring
    std::string FPending GUARDED_BY(FLock);

    // Written by the thread alone, read by others.
    std::atomic<bool> FIgnoreData{false};  // IgnoreDataUntilStreamInterrupted
    std::atomic<bool> FSuspended{false};
    std::atomic<bool> FFinished{false};

    platform::Thread FThread;
};
