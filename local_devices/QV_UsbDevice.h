// The device object of a USB card of either kind: QV_CDC (served by the card's shared CDC thread)
// or QV_HID (served by its own report thread, or directly in tool context; the HID steps are in
// QV_UsbDeviceHid.cpp). The enumeration creates one per card found, unopened; a source creates
// the device it opens from an enumerated one. The object opens and closes the card, sends the
// open and stop commands and selects the read and write routines; its closed-device check notices
// an ended CDC thread or a silent HID card and recovers (QV_UsbRecovery.cpp).
//
// Threads: the application's thread (under the owning source's lock) calls every operation. The
// CDC thread calls SetBufferOverflow, SetTooManyUsers, SetMultiUSB, SetCFBufferAmount,
// SetRepeatAddr, SetReconnectFailed, GetStatusText, GetDisplayName and the base's error,
// user-id, ring and save operations; the flags it sets are atomics. The HID thread runs the HID
// report steps (HIDReadReport, HIDWriteReport), SetDeviceGoneError and HIDDataArrived. The
// identity texts are fixed at construction.
//
// The recovery pauses of the application's thread are cut short by the source's interrupter
// (raised by a close or a reopen only); the waits of a close run to their bounded end.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QV_BaseDevice.h"
#include "core/QV_LockOrder.h"
#include "local_devices/QV_LocalDevice.h"
#include "platform/Event.h"

class TQV_UsbThread;
class TQV_LibUsbDeviceCDC;
class TQV_LibUsbDeviceHID;
class THIDThread;

// What the enumeration knows of a card.
struct TQV_UsbDeviceInfo {
    TQV_DeviceType Kind = QV_CDC;  // QV_CDC or QV_HID
    std::string Path;              // empty for enumerated cards
    uint16_t VID = 0;
    uint16_t PID = 0;
    std::string SerialNumber;
    std::string Product;
    std::string Manufacturer;
};

class TQV_UsbDevice : public TQV_LocalDevice {
public:
    TQV_UsbDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag);
    // CreateFromInfo: kind, ids and strings of a card; peer kind ptColdfire.
    TQV_UsbDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag, const TQV_UsbDeviceInfo& info);
    // CreateFromDevice: a new object for the card of an enumerated device.
    static std::unique_ptr<TQV_UsbDevice> CreateFromDevice(int32_t logID, int32_t sourceID, TQV_Event* event,
                                                          bool eventFlag, const TQV_UsbDevice& device);
    // Closes the port and leaves the card's thread (ending it when this was its last user).
    ~TQV_UsbDevice() override;

    std::string ToString() const override;
    int32_t GetSerialNumberValue() override;
    bool CheckDeviceClosed() override;
    int32_t GetPendingCmdsCount() override;
    void SetReadTimeoutMs(uint32_t ms) override;
    void ClearLastError() override;
    void ClosePort() override;
    bool OpenPort(std::string& errorText) override;
    std::string DeviceRead(uint8_t n) override;
    bool DeviceWrite(const std::string& command) override;
    std::string ToolsRead(uint8_t n) override;
    bool IsSameDevice(const TQV_BaseDevice* other) override;
    // A lost card is tried again at the next check (the connection stays open meanwhile).
    bool RecoverPending() override { return FRecoverNeeded.load(); }
    // How long a reconnected card may stay silent before it is recovered again (read by the CDC
    // check only).
    void SetReconnectTimeoutMs(uint32_t ms) override { FReconnectTimeout.store(ms); }

    // ---- identity and texts ----
    TQV_UsbDeviceInfo Info() const;
    bool HasSerialNumber() const { return !FSerialNumber.empty(); }
    // Friendly name, else "USB: " + serial number or path; " (product)" for a boot loader.
    std::string GetDisplayName() const override;
    // The display name a card with this identity has.
    static std::string DisplayNameOf(const TQV_UsbDeviceInfo& info);
    // Display name + ": User/CF=u/c, MultiUSB=.., TooManyUsers=..".
    std::string GetStatusText() const;
    bool IsBootloader() const;
    // CDC: no thread or its card closed; HID: no card object; other kinds: true.
    bool IsPortClosed() const override;
    // CreateFromDevice; refused ("USB state of Quorvel Device is invalid. ...") for a card that
    // gave no serial number, which could not be told from another one. The parameter is unused.
    std::unique_ptr<TQV_LocalDevice> CopyForSource(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag,
                                                   const std::string& parameter, std::string& refusal) const override;

    // ---- set by the reader threads ----
    void SetBufferOverflow();
    void SetTooManyUsers();
    void SetMultiUSB();
    void SetCFBufferAmount(uint32_t amount);
    void SetRepeatAddr(uint32_t address) { FRepeatAddr.store(address); }
    // Data were lost across a reconnection: records QV_Err_Reconnected with its text.
    void SetReconnectFailed(bool deviceRestarted, bool bufferCleared);
    // Set by the CDC thread once a stop of this user went to the card.
    void SetStopSent();
    // Takes the device's read time-out (read) and 20 ms per byte (write); false for nullptr.
    bool SetCDCTimeouts(TQV_LibUsbDeviceCDC* libDevice);
    // Tools data arrived (CDC thread, device marked in use, no thread lock held): a flash read
    // of this device that waits for them takes its next step.
    void ContinueFlashRead();
    // The step of the flash read (0 none, 1 request written, 2 waiting, 3 done).
    int32_t FlashReadStatus();

    // The CDC thread serving the card (tests); nullptr when none.
    std::shared_ptr<TQV_UsbThread> UsbThread() const { return FUsbThread; }

    // ---- recovery (QV_UsbRecovery.cpp; application's thread unless said otherwise) ----
    // Closes and resets the card, reopens it and sends the command that restarts its stream.
    void RecoverFromUSBError();
    // The card is gone: system error 6 and QV_DeviceNotConnected (any thread).
    void SetDeviceGoneError();
    // A card of this kind with this serial number is connected now (one search; no wait).
    bool IsStillEnumerated();

    // ---- HID report steps (QV_UsbDeviceHid.cpp) ----
    // One input report into FReport (HID thread, or the caller in tool context; blocks up to the
    // card's transfer time-out per transfer). False when the read failed or the card is closed.
    bool HIDReadOneReport(int32_t& received) EXCLUDES(FHidLock);
    // One payload as its length byte followed by the payload; false when nothing came; true and
    // empty for a report that was dropped.
    bool HIDReadReport(std::string& data) EXCLUDES(FHidLock);
    // One output report (128 bytes after the report id); blocks up to 1 s.
    bool HIDWriteReport(const std::string& chunk) EXCLUDES(FHidLock);
    // Tool context: up to n payload bytes read directly (the rest of a payload is kept for the
    // next call), and one command written directly as whole reports.
    std::string HIDRead(uint8_t n);
    bool HIDWrite(const std::string& command);
    // Starts (or resumes) the report thread; a running one is stopped and joined first.
    void HIDStartThread();
    // Stops the report thread: terminate, cancel the read in flight, join. Never kills.
    void HIDCloseThread();
    // HID thread: a payload reached the ring, which confirms a reconnection.
    void HIDDataArrived();
    THIDThread* HIDThread() const { return FHIDThread.get(); }
    // The report last read and the read pointer's low 16 bits (tests; they wait for a read in
    // flight to end).
    std::string LastHIDReport() EXCLUDES(FHidLock);
    uint16_t LastReadCounter() EXCLUDES(FHidLock);

    // ---- identity (fixed at construction) ----
    std::string FFriendlyName;
    std::string FSerialNumber;
    std::string FProduct;
    std::string FManufacturer;
    uint16_t FPID = 0;
    uint16_t FVID = 0;

    // ---- flags (atomics: reader threads set them) ----
    std::atomic<bool> FBufferOverflow{false};
    std::atomic<bool> FTooManyUsers{false};
    std::atomic<int32_t> FInterruptCount{0};
    std::atomic<double> FLastInterruptTime{0.0};
    std::atomic<bool> FMultiUSB{false};
    std::atomic<bool> FStopSent{false};
    std::atomic<bool> FRecoverNeeded{false};
    std::atomic<bool> FSlave{false};
    std::atomic<bool> FGoneLogged{false};
    std::atomic<bool> FOpenErrorLogged{false};
    std::atomic<bool> FClosedByRecovery{false};
    std::atomic<bool> FRecoverIsRunning{false};
    std::atomic<bool> FReconnected{false};
    std::atomic<uint32_t> FReconnectTimeout{0};
    std::atomic<uint64_t> FReconnectTicks{0};
    std::atomic<bool> FClosing{false};

private:
    bool CDCOpen(bool clearBuffer);
    bool CDCClose(bool sendStop);
    std::string CDCRead(uint8_t n);
    bool CDCWrite(const std::string& command);
    bool HIDOpen();
    bool HIDClose();
    bool SendStopCmd();
    // The thread's end turned into the device's state (QV_UsbRecovery.cpp).
    bool CDCCheckThreadEnd();
    // The closed-device check of a HID card.
    bool HIDCheckDeviceClosed();
    // The command that restarts the stream after a reopen (RecoverFromUSBError).
    std::string RestartCommand();
    // Leaves the thread: removes this user, and ends, unlists and joins it when it has no other
    // user. The reference is dropped.
    void LeaveThread();
    // The owner frees an ended thread: closes the card, unlists and joins it.
    void FreeOwnedThread();
    // "Error open Quorvel device "display name": USB device is already in use".
    std::string InUseText() const;
    // The command that starts this user's data stream when the port opens (empty: none).
    std::string OpenCommand() const;

    // The one read of a report; FHidLock is held.
    bool ReadOneReportLocked(int32_t& received) REQUIRES(FHidLock);

    std::shared_ptr<TQV_UsbThread> FUsbThread;  // application's thread only
    platform::ManualEvent FStopSentEvent;  // set with FStopSent

    // ---- HID card ----
    // The report steps run on the HID thread (or the caller in tool context) and hold FHidLock
    // while they read or write the card; the application's thread opens and closes the card
    // under it, after cancelling a read in flight. Lock order: FHidLock, then the device's error
    // lock, rings and loggers.
    platform::Mutex FHidLock QV_OBJECT_LOCK;
    std::unique_ptr<TQV_LibUsbDeviceHID> FLibDeviceHID GUARDED_BY(FHidLock);
    std::string FReport GUARDED_BY(FHidLock);  // the report last read
    int32_t FInputReportSize GUARDED_BY(FHidLock) = 129;
    uint16_t FLastReadCounter GUARDED_BY(FHidLock) = 0xFFFF;  // low 16 bits of the last read pointer
    std::string FLastReportText GUARDED_BY(FHidLock);  // summary of the previous report
    std::atomic<int32_t> FOutputReportSize{129};
    // The report thread stops reading (a spanning report is not completed).
    std::atomic<bool> FHIDStopReads{false};
    // The object FLibDeviceHID holds, for cancelling a read without FHidLock (which the read
    // holds) and for telling whether the card is open without waiting for that read. Written by
    // the application's thread that opens and closes the card, which alone replaces the object.
    std::atomic<TQV_LibUsbDeviceHID*> FHidCancelTarget{nullptr};
    // Application's thread only.
    std::unique_ptr<THIDThread> FHIDThread;
    std::string FDirectReport;  // tool context: the payload last read
    std::string FWritePending;  // tool context: output not yet sent
    std::string FReadRest;      // tool context: payload bytes HIDRead has not handed out yet
};
