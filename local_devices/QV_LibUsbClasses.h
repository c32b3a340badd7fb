// The library's only road to USB hardware: the process-wide libusb context, the device search
// by vendor, product and serial number, the string readers, and the classes that open one card
// and move bytes (bulk transfers for CDC cards, interrupt input and SET_REPORT output for HID
// cards).
//
// The context lives while it has users: every opened card is one, and so is every running
// search. It is made by the first user and freed when the last opened card closes and no search
// runs (or, when a search still runs then, at that search's end); one lock guards context and
// counts. Users never keep the context beyond their use.
//
// Threads: a CDC card object is used by its CDC thread (or the application's thread that runs
// that thread's steps); a HID card object by its HID thread (or the application's thread in tool
// context). Time-outs and the last error may be read and set from other threads.
#pragma once
#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_Exceptions.h"
#include "core/QV_LockOrder.h"
#include "platform/CriticalSection.h"

// A failing libusb call: "operation: LIBUSB_ERROR_NAME", with the libusb code.
class ELibUsbError : public EQVException {
public:
    ELibUsbError(const std::string& operation, int code);
    int Code() const { return code_; }

private:
    int code_;
};

// libusb_error_name of a code, as text.
std::string LibUsbErrorName(int code);

// ---- the process-wide context ----

// One use of the process-wide context: made by the first user, kept while any use lasts as the
// rules above say. Throws ELibUsbError("Init", code) when libusb cannot be initialised.
class TLibUsbContextUse {
public:
    enum Kind { Search, OpenedDevice };
    explicit TLibUsbContextUse(Kind kind);
    ~TLibUsbContextUse();
    TLibUsbContextUse(const TLibUsbContextUse&) = delete;
    TLibUsbContextUse& operator=(const TLibUsbContextUse&) = delete;
    libusb_context* Get() const { return context_; }

private:
    Kind kind_;
    libusb_context* context_;
};

// Number of opened cards (for logs and tests).
int32_t LibUsbOpenDevices();
// True while the process-wide context exists (tests).
bool LibUsbContextExists();
// Frees the context at unloading, after every card is closed; a search that still runs frees it
// at its end.
void FreeLibUsbContext();

// ---- device search ----

// Devices a search found: each holds one reference, released when the list goes.
class TUsbDeviceList {
public:
    TUsbDeviceList() = default;
    ~TUsbDeviceList();
    TUsbDeviceList(TUsbDeviceList&& other) noexcept : devices_(std::move(other.devices_)) { other.devices_.clear(); }
    TUsbDeviceList& operator=(TUsbDeviceList&& other) noexcept;
    TUsbDeviceList(const TUsbDeviceList&) = delete;
    TUsbDeviceList& operator=(const TUsbDeviceList&) = delete;

    size_t size() const { return devices_.size(); }
    bool empty() const { return devices_.empty(); }
    libusb_device* operator[](size_t i) const { return devices_[i]; }
    // Takes over a referenced device.
    void Add(libusb_device* device) { devices_.push_back(device); }

private:
    std::vector<libusb_device*> devices_;
};

using TUsbMatch = std::function<bool(libusb_device*)>;

// Devices for which match is true, in list order. With timeoutMs above 0 the list is read again
// (sleeping in between) until a device matches or the time has passed; 0 makes one pass. Throws
// ELibUsbError ("GetDeviceList", or what match throws).
TUsbDeviceList FindUsbDevices(libusb_context* context, const TUsbMatch& match, int32_t timeoutMs);
TUsbDeviceList FindUsbDevices(libusb_context* context, uint16_t vid, uint16_t pid, int32_t timeoutMs);
// Vendor and product as given, then the serial-number string exactly equal (case-sensitive).
TUsbDeviceList FindUsbDevices(libusb_context* context, uint16_t vid, uint16_t pid, const std::string& serial,
                              int32_t timeoutMs);
bool MatchVidPid(libusb_device* device, uint16_t vid, uint16_t pid);

// String readers: empty without a descriptor index (the device is then not opened); else the
// device is opened, the string read and the device closed. Throw ELibUsbError ("Open",
// "GetString", "GetDescriptor").
std::string ReadSerialNumberString(libusb_context* context, libusb_device* device);
std::string ReadManufacturerString(libusb_context* context, libusb_device* device);
std::string ReadProductString(libusb_context* context, libusb_device* device);

// ---- card objects ----

class TQV_LibUsbBase {
public:
    explicit TQV_LibUsbBase(int32_t logID);
    virtual ~TQV_LibUsbBase() = default;
    TQV_LibUsbBase(const TQV_LibUsbBase&) = delete;
    TQV_LibUsbBase& operator=(const TQV_LibUsbBase&) = delete;

    // 0, or the last libusb code negated (1 input/output error, 4 no device, 7 time-out ...).
    int32_t GetLastError() const;
    int32_t LastErrorCode() const { return FLastError.load(); }
    std::string GetLastErrorText() const;
    // Records code; a negative code keeps its libusb name and writes the error line prefix + name.
    void SetLastError(int32_t code, const std::string& prefix);
    // n x multiplier + constant, at least 1 ms (0 would make libusb wait for ever).
    uint32_t GetReadTimeout(uint32_t n) const;
    uint32_t GetWriteTimeout(uint32_t n) const;

    const int32_t FLogID;
    uint16_t FVID = 0;
    uint16_t FPID = 0;
    std::string FSerialNumber;
    std::atomic<int32_t> ReadTimeoutMultiplier{0};
    std::atomic<int32_t> ReadTimeoutConstant{1};
    std::atomic<int32_t> WriteTimeoutMultiplier{20};
    std::atomic<int32_t> WriteTimeoutConstant{0};

protected:
    // Sets FLastError and empties the text without a log line (a read time-out).
    void SetLastErrorSilent(int32_t code);

    std::atomic<int32_t> FLastError{0};
    mutable platform::Mutex FErrorTextLock QV_OBJECT_LOCK;
    std::string FLastErrorText GUARDED_BY(FErrorTextLock);
};

// One opened card: its device (referenced) and handle, holding a use of the context.
struct TLibUsbOpenedDevice {
    // Takes a use of the context and opens the device; throws ELibUsbError("Open").
    explicit TLibUsbOpenedDevice(libusb_device* device);
    // Closes the handle, releases the device and the use of the context.
    ~TLibUsbOpenedDevice();
    TLibUsbOpenedDevice(const TLibUsbOpenedDevice&) = delete;
    TLibUsbOpenedDevice& operator=(const TLibUsbOpenedDevice&) = delete;

    TLibUsbContextUse Context{TLibUsbContextUse::OpenedDevice};
    libusb_device* Device = nullptr;
    libusb_device_handle* Handle = nullptr;
};

// An opened card found by vendor, product and serial number.
class TQV_LibUsbDevice : public TQV_LibUsbBase {
public:
    // Throws EQVException "LibUsb: QV_USB device not found." / "LibUsb: More than one QV_USB
    // device found." or ELibUsbError.
    TQV_LibUsbDevice(int32_t logID, uint16_t vid, uint16_t pid, const std::string& serialNumber);
    ~TQV_LibUsbDevice() override;

    libusb_device_handle* Handle() const { return FDevice ? FDevice->Handle : nullptr; }
    libusb_context* Context() const { return FDevice ? FDevice->Context.Get() : nullptr; }
    // libusb_reset_device; throws ELibUsbError("Reset").
    void Reset();

protected:
    // Finds interface number, alternate setting 0, in the active configuration, claims it
    // (detaching a kernel driver once when the claim fails) and checks that it has the endpoints.
    void ClaimInterface(int number, const std::vector<uint8_t>& endpoints);
    void ReleaseInterface();

    std::unique_ptr<TLibUsbOpenedDevice> FDevice;
    int FClaimedInterface = -1;
};

class TQV_LibUsbDeviceCDC : public TQV_LibUsbDevice {
public:
    // Opens the card, sets configuration 1 and claims interface 1 with its bulk endpoints.
    TQV_LibUsbDeviceCDC(int32_t logID, uint16_t vid, uint16_t pid, const std::string& serialNumber);
    ~TQV_LibUsbDeviceCDC() override;

    // Bulk read of count bytes, waiting at most GetReadTimeout(count). True on success and on a
    // time-out (then received is 0).
    bool Read(uint8_t* buffer, int32_t count, int32_t& received);
    // Bulk write, waiting at most GetWriteTimeout(count). True on success and on a time-out
    // (the caller compares written with count).
    bool Write(const uint8_t* buffer, int32_t count, int32_t& written);

    static constexpr uint8_t FBulkIn = 0x82;
    static constexpr uint8_t FBulkOut = 0x03;
    static constexpr int FInterface = 1;
};

class TQV_LibUsbDeviceHID : public TQV_LibUsbDevice {
public:
    // Opens the card, claims interface 0 and prepares one interrupt transfer on endpoint $81.
    TQV_LibUsbDeviceHID(int32_t logID, uint16_t vid, uint16_t pid, const std::string& serialNumber);
    // Frees the transfer once it is no longer in flight (a read never leaves one behind).
    ~TQV_LibUsbDeviceHID() override;

    // One report of count bytes (its id byte first) in 64-byte interrupt transfers; true on
    // success and after a time-out (received 0 when nothing came). Blocks up to the transfer's
    // time-out per transfer; the reading thread only (HID thread, or the caller in tool context).
    bool Read(std::string& data, int32_t count, int32_t& received);
    // One report by SET_REPORT; data[0] is the report id. Blocks up to 1 s.
    bool Write(const std::string& data, int32_t count, int32_t& written);
    // Up to maxCount bytes: kept bytes first, else one transfer. Negative: the libusb code. A
    // read does not leave its transfer in flight: after a failed event wait it is cancelled and events are
    // handled (bounded) until its callback has run; one still in flight after that bound is
    // awaited again by the next read (LIBUSB_ERROR_BUSY while it lasts), never submitted a
    // second time. Several cards share the process-wide
    // context: whichever reader handles its events runs the callbacks of all of them.
    int32_t hid_read(std::string& data, int32_t maxCount);

    // Any thread: ends the read in flight at once (its transfer is cancelled and the thread that
    // handles the context's events is interrupted), or the next read before it starts; until
    // ClearCancel every later read is given up as well.
    void CancelRead() EXCLUDES(FTransferLock);
    void ClearCancel() EXCLUDES(FTransferLock);
    // The last read failed because CancelRead asked for it (not because of the card).
    bool ReadCancelled() const EXCLUDES(FTransferLock);

    int32_t FInputReportSize = 129;
    int32_t FOutputReportSize = 129;
    static constexpr int FInterface = 0;
    static constexpr uint8_t FInterruptIn = 0x81;
    static constexpr unsigned int kTransferTimeoutMs = 1000;
    // Event waits spent on a cancelled transfer before it is given up for lost, and the longest
    // of each.
    static constexpr int kCancelDrainLimit = 20;
    static constexpr uint32_t kCancelDrainStepMs = 100;

private:
    static void LIBUSB_CALL read_callback(libusb_transfer* transfer);
    void OnTransfer(libusb_transfer* transfer) EXCLUDES(FTransferLock);
    // Cancels the transfer in flight and handles events until its callback has run (bounded).
    void DrainTransfer() EXCLUDES(FTransferLock);
    // Handles the context's events for at most ms, returning at once when this card's transfer
    // has ended (FCompleted) or the handling is interrupted; the libusb result.
    int HandleEvents(uint32_t ms) EXCLUDES(FTransferLock);
    bool InFlight() const EXCLUDES(FTransferLock);

    libusb_transfer* FTransfer = nullptr;  // allocated once; its buffer is FTransferBuffer
    unsigned char FTransferBuffer[64] = {};
    // The transfer's completion flag for libusb's event handling: set by the callback (under
    // FTransferLock), cleared by the reader before it submits; libusb reads it while it holds
    // its own event lock, so it cannot carry this lock's annotation.
    int FCompleted = 0;

    // Shared by the reading thread, the transfer's callback (run by whichever thread handles the
    // context's events) and a thread that cancels the read.
    mutable platform::Mutex FTransferLock QV_OBJECT_LOCK;
    std::string FReceived GUARDED_BY(FTransferLock);  // delivered, not yet handed out
    bool FTransferFailed GUARDED_BY(FTransferLock) = false;
    bool FTransferDone GUARDED_BY(FTransferLock) = false;
    bool FTransferInFlight GUARDED_BY(FTransferLock) = false;
    bool FCancelRequested GUARDED_BY(FTransferLock) = false;
    bool FReadCancelled GUARDED_BY(FTransferLock) = false;
};
