/*
 * Wraps libusb for the cards: one process-wide context counted by its users, device searches that
 * retry until a time-out, string-descriptor reads, and card classes built on one another.
 * TQV_LibUsbDevice finds exactly one card by VID, PID and serial number, opens it and claims an
 * interface. The CDC class moves data with synchronous bulk transfers. The HID class reads through
 * a single reusable asynchronous interrupt transfer: hid_read submits it and handles the context's
 * events until OnTransfer marks it done or failed. CancelRead, ReadCancelled and ClearCancel let
 * another thread stop a read; a cancel request blocks every further read until ClearCancel.
 */
#include "local_devices/QV_LibUsbClasses.h"

#include <cstdio>

#include "core/LogUnit.h"
#include "core/QV_LockOrder.h"
#include "core/QV_Utils.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"

namespace {

// The process-wide context and its users. Opened cards and running searches are counted apart:
// the context goes when the last card closes and no search runs, or at the end of the last
// search when a card closed while it ran. A search alone leaves a context in place.
struct ContextState {
    platform::Mutex lock QV_OBJECT_LOCK;
    libusb_context* context GUARDED_BY(lock) = nullptr;
    int32_t openDevices GUARDED_BY(lock) = 0;
    int32_t searches GUARDED_BY(lock) = 0;
    // Set when the last card closed, or FreeLibUsbContext ran, while a search held the context;
    // the end of the last search then exits it.
    bool freePending GUARDED_BY(lock) = false;
};

// The first call creates the state; a function-local static is initialised once, even when several
// threads call at the same time.
ContextState& State() {
    static ContextState* s = new ContextState();  // never freed: used up to unloading
    return *s;
}

// Clearing freePending here keeps an old request from exiting a context that is created later.
void ExitContextLocked(ContextState& s) REQUIRES(s.lock) {
    if (s.context) libusb_exit(s.context);
    s.context = nullptr;
    s.freePending = false;
}

// The first log line of a CDC card object, written before the card is searched.
int32_t LogCreate(int32_t logID, uint16_t vid, uint16_t pid, const std::string& serial) {
    // Returns the id so that it can run in the base initialiser list, before the base constructor
    // searches the card.
    LogLine(logID, "LTQV_LibUsbDeviceCDC.Create: VID=" + IntToHex(vid, 4) + ", PID=" + IntToHex(pid, 4) + ", Serialnumber=" + serial);
    return logID;
}

// field picks which string index of the device descriptor is read. Index 0 means the card has no
// such string: an empty string comes back without the card being opened. Each call opens its own
// handle and closes it before n is checked, so a failed string read does not leave the handle
// open.
std::string ReadString(libusb_device* device, uint8_t libusb_device_descriptor::*field) {
    libusb_device_descriptor desc{};
    const int rd = libusb_get_device_descriptor(device, &desc);
    if (rd < 0) throw ELibUsbError("GetDescriptor", rd);
    const uint8_t index = desc.*field;
    if (index == 0) return std::string();
    libusb_device_handle* handle = nullptr;
    const int ro = libusb_open(device, &handle);
    if (ro < 0) throw ELibUsbError("Open", ro);
    unsigned char buffer[256];
    const int n = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof buffer);
    libusb_close(handle);
    if (n < 0) throw ELibUsbError("GetString", n);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

}  // namespace

// ---- errors ----

std::string LibUsbErrorName(int code) {
    // libusb_error_name gives a constant name; the number itself is the fallback.
    const char* name = libusb_error_name(code);
    return name ? name : std::to_string(code);
}

// The message reads "operation: NAME"; the raw libusb code is kept for callers that test it.
ELibUsbError::ELibUsbError(const std::string& operation, int code)
    : EQVException(operation + ": " + LibUsbErrorName(code)), code_(code) {}

// ---- context ----

TLibUsbContextUse::TLibUsbContextUse(Kind kind) : kind_(kind), context_(nullptr) {
    // The first user of either kind creates the context. An init failure throws before any counter
    // changes, and no destructor runs for a constructor that threw.
    ContextState& s = State();
    platform::MutexLock g(s.lock);
    if (!s.context) {
        libusb_context* ctx = nullptr;
        const int r = libusb_init(&ctx);
        if (r < 0) throw ELibUsbError("Init", r);
        s.context = ctx;
    }
    if (kind_ == OpenedDevice)
        ++s.openDevices;
    else
        ++s.searches;
    context_ = s.context;
}

// Example: one card open while a search runs. The card closes, so openDevices is 0 and searches is
// 1, and freePending is set. The search then ends, so searches is 0, freePending is set and no
// card is open, and the context exits. A search that ends with freePending unset leaves the
// context in place. The clamps keep a count at zero when FreeLibUsbContext already zeroed it while
// uses still existed.
TLibUsbContextUse::~TLibUsbContextUse() {
    ContextState& s = State();
    platform::MutexLock g(s.lock);
    if (kind_ == OpenedDevice) {
        if (--s.openDevices < 1) {
            s.openDevices = 0;
            if (s.searches == 0)
                ExitContextLocked(s);
            else
                s.freePending = true;
        }
    } else {
        if (--s.searches < 1) {
            s.searches = 0;
            if (s.freePending && s.openDevices == 0) ExitContextLocked(s);
        }
    }
}

int32_t LibUsbOpenDevices() {
    ContextState& s = State();
    platform::MutexLock g(s.lock);
    return s.openDevices;
}

bool LibUsbContextExists() {
    ContextState& s = State();
    platform::MutexLock g(s.lock);
    return s.context != nullptr;
}

// Forgets every opened card at once, whatever their uses still count.
void FreeLibUsbContext() {
    ContextState& s = State();
    platform::MutexLock g(s.lock);
    s.openDevices = 0;
    // A search still running (an enumeration on another thread while the host exits) holds the
    // context's devices: its end frees the context.
    if (s.searches > 0) {
        s.freePending = true;
        return;
    }
    ExitContextLocked(s);
}

// ---- search ----

TUsbDeviceList::~TUsbDeviceList() {
    for (libusb_device* d : devices_) libusb_unref_device(d);
}

// The held references are dropped before the others are taken. other is emptied, so its destructor
// releases nothing a second time. A self-move changes nothing.
TUsbDeviceList& TUsbDeviceList::operator=(TUsbDeviceList&& other) noexcept {
    if (this != &other) {
        for (libusb_device* d : devices_) libusb_unref_device(d);
        devices_ = std::move(other.devices_);
        other.devices_.clear();
    }
    return *this;
}

bool MatchVidPid(libusb_device* device, uint16_t vid, uint16_t pid) {
    libusb_device_descriptor desc{};
    // A device whose descriptor cannot be read never matches.
    if (libusb_get_device_descriptor(device, &desc) < 0) return false;
    return desc.idVendor == vid && desc.idProduct == pid;
}

// Enumerates again until at least one device matches, or the time-out is over. A timeoutMs of 0 or
// less makes it a single pass, and its result may be empty. match may throw, and its exception
// leaves the function after the list is freed.
TUsbDeviceList FindUsbDevices(libusb_context* context, const TUsbMatch& match, int32_t timeoutMs) {
    TUsbDeviceList result;
    const int64_t start = platform::UnixMicros();  // the search measures its time-out on the wall clock
    for (;;) {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        if (count < 0) throw ELibUsbError("GetDeviceList", static_cast<int>(count));
        // Kept devices get a reference of their own; the list's references all go with the list,
        // also when match throws.
        try {
            for (ssize_t i = 0; i < count; ++i) {
                if (match(list[i])) result.Add(libusb_ref_device(list[i]));
            }
        } catch (...) {
            libusb_free_device_list(list, 1);
            throw;
        }
        libusb_free_device_list(list, 1);
        const int64_t elapsed = platform::UnixMicros() - start;
        // elapsed is in microseconds, so the time-out is scaled by 1000.
        if (!result.empty() || timeoutMs <= 0 || elapsed > static_cast<int64_t>(timeoutMs) * 1000) break;
        const int64_t ms = elapsed / 1000;
        // The pause grows with the time already spent, clamped to 1..100 ms. Examples: 0 ms
        // elapsed sleeps 1 ms, 30 ms sleeps 30 ms, 250 ms sleeps 100 ms.
        platform::SleepMs(static_cast<uint64_t>(ms < 1 ? 1 : (ms > 100 ? 100 : ms)));
    }
    return result;
}

TUsbDeviceList FindUsbDevices(libusb_context* context, uint16_t vid, uint16_t pid, int32_t timeoutMs) {
    return FindUsbDevices(context, [&](libusb_device* d) { return MatchVidPid(d, vid, pid); }, timeoutMs);
}

TUsbDeviceList FindUsbDevices(libusb_context* context, uint16_t vid, uint16_t pid, const std::string& serial,
                              int32_t timeoutMs) {
    // The VID/PID test runs first, so only matching devices are opened to read their serial
    // number. A failing string read throws out of the whole search.
    return FindUsbDevices(
        context,
        [&](libusb_device* d) { return MatchVidPid(d, vid, pid) && ReadSerialNumberString(context, d) == serial; },
        timeoutMs);
}

std::string ReadSerialNumberString(libusb_context*, libusb_device* device) {
    return ReadString(device, &libusb_device_descriptor::iSerialNumber);
}

std::string ReadManufacturerString(libusb_context*, libusb_device* device) {
    return ReadString(device, &libusb_device_descriptor::iManufacturer);
}

std::string ReadProductString(libusb_context*, libusb_device* device) {
    return ReadString(device, &libusb_device_descriptor::iProduct);
}

// ---- base ----

TQV_LibUsbBase::TQV_LibUsbBase(int32_t logID) : FLogID(logID) {}

// Stored libusb codes are negative, and callers get them negated: a stored LIBUSB_ERROR_TIMEOUT
// (-7) reads as 7. 0 stays 0.
int32_t TQV_LibUsbBase::GetLastError() const {
    const int32_t e = FLastError.load();
    return e == 0 ? 0 : -e;
}

std::string TQV_LibUsbBase::GetLastErrorText() const {
    platform::MutexLock g(FErrorTextLock);
    return FLastErrorText;
}

// Only a negative code gets a name and an error log line. 0 or a positive code stores the code and
// clears the text.
void TQV_LibUsbBase::SetLastError(int32_t code, const std::string& prefix) {
    FLastError.store(code);
    std::string name;
    if (code < 0) name = LibUsbErrorName(code);
    {
        platform::MutexLock g(FErrorTextLock);
        FLastErrorText = name;
    }
    if (code < 0) LogError(FLogID, prefix + name);
}

// For expected outcomes, such as a bulk read that timed out: the code is kept, with no text and no
// log line.
void TQV_LibUsbBase::SetLastErrorSilent(int32_t code) {
    FLastError.store(code);
    platform::MutexLock g(FErrorTextLock);
    FLastErrorText.clear();
}

// Timeout = n × multiplier + constant, computed in 64 bits and clamped to 1..0x7FFFFFFF ms. The
// lower bound of 1 matters because libusb takes 0 as no time-out at all. With the CDC defaults, 64
// bytes read in 0×64+1 = 1 ms and write in 20×64+0 = 1280 ms.
uint32_t TQV_LibUsbBase::GetReadTimeout(uint32_t n) const {
    const int64_t t = static_cast<int64_t>(n) * ReadTimeoutMultiplier.load() + ReadTimeoutConstant.load();
    return t < 1 ? 1u : (t > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(t));
}

uint32_t TQV_LibUsbBase::GetWriteTimeout(uint32_t n) const {
    const int64_t t = static_cast<int64_t>(n) * WriteTimeoutMultiplier.load() + WriteTimeoutConstant.load();
    return t < 1 ? 1u : (t > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(t));
}

// ---- opened device ----

TLibUsbOpenedDevice::TLibUsbOpenedDevice(libusb_device* device) {
    // On failure Handle is reset to null before the throw, so no partly opened handle is kept.
    const int r = libusb_open(device, &Handle);
    if (r < 0) {
        Handle = nullptr;
        throw ELibUsbError("Open", r);  // the use of the context goes with the member
    }
    // The object keeps a reference of its own, so the card stays valid after the search list and
    // its references are gone.
    Device = libusb_ref_device(device);
}

TLibUsbOpenedDevice::~TLibUsbOpenedDevice() {
    // The handle is closed before the device reference it belongs to is released.
    if (Handle) libusb_close(Handle);
    if (Device) libusb_unref_device(Device);
    Handle = nullptr;
    Device = nullptr;
}

// ---- device ----

TQV_LibUsbDevice::TQV_LibUsbDevice(int32_t logID, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TQV_LibUsbBase(logID) {
    const std::string ids = IntToHex(vid, 4) + ", " + IntToHex(pid, 4) + ", " + serialNumber;
    {
        TLibUsbContextUse search(TLibUsbContextUse::Search);
        // A time-out of 0 makes one enumeration with no retry. The card is opened before the
        // search's use ends, so the context stays in place from the search to the open.
        TUsbDeviceList found = FindUsbDevices(search.Get(), vid, pid, serialNumber, 0);
        if (found.empty()) {
            LogError(FLogID, "TQV_LibUsbDevice.Create (" + ids + ") device not found");
            throw EQVException("LibUsb: QV_USB device not found.");
        }
        // More than one match is refused rather than picking one: exactly one card must fit VID,
        // PID and serial number.
        if (found.size() > 1) {
            LogError(FLogID,
                     "TQV_LibUsbDevice.Create (" + ids + ") more than one device found: " + std::to_string(found.size()));
            throw EQVException("LibUsb: More than one QV_USB device found.");
        }
        FDevice = std::make_unique<TLibUsbOpenedDevice>(found[0]);
    }
    FVID = vid;
    FPID = pid;
    FSerialNumber = serialNumber;
    // Defaults: a read waits a fixed 1 ms whatever its size, and a write waits 20 ms per byte.
    ReadTimeoutMultiplier.store(0);
    ReadTimeoutConstant.store(1);
    WriteTimeoutMultiplier.store(20);
    WriteTimeoutConstant.store(0);
}

// Closes the card in the body, before any member of this class is destroyed.
TQV_LibUsbDevice::~TQV_LibUsbDevice() { FDevice.reset(); }

void TQV_LibUsbDevice::Reset() {
    const int r = libusb_reset_device(Handle());
    if (r < 0) throw ELibUsbError("Reset", r);
}

// Looks for alternate setting 0 of the interface, then checks each expected endpoint address in
// it. The config descriptor is freed before any throw, and alt points into it, so alt is not used
// after that.
void TQV_LibUsbDevice::ClaimInterface(int number, const std::vector<uint8_t>& endpoints) {
    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_active_config_descriptor(FDevice->Device, &config);
    if (rc < 0) throw ELibUsbError("GetConfigDescriptor", rc);
    const libusb_interface_descriptor* alt = nullptr;
    for (int i = 0; i < config->bNumInterfaces && !alt; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            if (itf.altsetting[a].bInterfaceNumber == number && itf.altsetting[a].bAlternateSetting == 0) {
                alt = &itf.altsetting[a];
                break;
            }
        }
    }
    bool endpointsFound = alt != nullptr;
    for (uint8_t ep : endpoints) {
        bool found = false;
        // found becomes true if any endpoint of the setting has the address; endpointsFound needs
        // every address to be found.
        for (int e = 0; alt && e < alt->bNumEndpoints; ++e) found = found || alt->endpoint[e].bEndpointAddress == ep;
        endpointsFound = endpointsFound && found;
    }
    libusb_free_config_descriptor(config);
    // A missing interface throws before anything is claimed.
    if (!alt) throw ELibUsbError("Interface", LIBUSB_ERROR_NOT_FOUND);

    int r = libusb_claim_interface(Handle(), number);
    if (r < 0) {
        // Only a claim blocked by an active kernel driver is retried, after detaching that driver,
        // and only once. The result of the detach is not checked: the second claim decides.
        if (libusb_kernel_driver_active(Handle(), number) == 1) {
            libusb_detach_kernel_driver(Handle(), number);
            r = libusb_claim_interface(Handle(), number);
            if (r < 0) throw ELibUsbError("2nd Claim", r);
        } else {
            throw ELibUsbError("Claim", r);
        }
    }
    // Recorded before the endpoint check throws, so the caller's catch can release the claim
    // through ReleaseInterface.
    FClaimedInterface = number;
    if (!endpointsFound) throw ELibUsbError("Endpoint", LIBUSB_ERROR_NOT_FOUND);
}

void TQV_LibUsbDevice::ReleaseInterface() {
    // FClaimedInterface is cleared before the release, so a failed release is not tried again and
    // a second call does nothing.
    if (FClaimedInterface < 0 || !Handle()) return;
    const int number = FClaimedInterface;
    FClaimedInterface = -1;
    const int r = libusb_release_interface(Handle(), number);
    // A card that is gone cannot release anything; closing the handle is all there is to do.
    if (r < 0 && r != LIBUSB_ERROR_NO_DEVICE) throw ELibUsbError("Release", r);
}

// ---- CDC ----

TQV_LibUsbDeviceCDC::TQV_LibUsbDeviceCDC(int32_t logID, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TQV_LibUsbDevice(LogCreate(logID, vid, pid, serialNumber), vid, pid, serialNumber) {
    try {
        int config = 0;
        int r = libusb_get_configuration(Handle(), &config);
        if (r < 0) throw ELibUsbError("GetConfiguration", r);
        // The configuration is only set when the active one is not 1.
        if (config != 1) {
            r = libusb_set_configuration(Handle(), 1);
            if (r < 0) throw ELibUsbError("SetConfiguration", r);
        }
        // Both bulk endpoints must be present in the interface, or the constructor throws.
        ClaimInterface(FInterface, {FBulkIn, FBulkOut});
    } catch (...) {
        // This class's destructor does not run for its failed constructor (the base closes the
        // card): release the claim here.
        try {
            ReleaseInterface();
        } catch (const std::exception& e) {
            LogError(FLogID, "LibUsb Destroy QV_CDC Exception (" + ExceptionClassName(e) + "): " + e.what());
        }
        throw;
    }
    LogLine(FLogID, "LTQV_LibUsbDeviceCDC.Created: Serialnumber=" + serialNumber);
}

TQV_LibUsbDeviceCDC::~TQV_LibUsbDeviceCDC() {
    LogLine(FLogID, "LibUsb Destroy QV_CDC VID=" + IntToHex(FVID, 4) + ", PID=" + IntToHex(FPID, 4) + ", Serialnumber=" + FSerialNumber);
    try {
        ReleaseInterface();
    } catch (const std::exception& e) {
        LogError(FLogID, "LibUsb Destroy QV_CDC Exception (" + ExceptionClassName(e) + "): " + e.what());
    }
}

// A time-out counts as success and is stored without a log line. received still carries whatever
// arrived before it. With the default 1 ms read time-out, a card with nothing to send gives true
// and received 0. Any other failure is logged and returns false.
bool TQV_LibUsbDeviceCDC::Read(uint8_t* buffer, int32_t count, int32_t& received) {
    received = 0;
    int transferred = 0;
    const int r = libusb_bulk_transfer(Handle(), FBulkIn, buffer, count, &transferred,
                                       GetReadTimeout(static_cast<uint32_t>(count)));
    if (r >= 0) received = transferred;
    if (r == LIBUSB_ERROR_TIMEOUT)
        SetLastErrorSilent(r);
    else
        SetLastError(r, "LibUsbDeviceCDC.READ: ");
    return r == 0 || r == LIBUSB_ERROR_TIMEOUT;
}

bool TQV_LibUsbDeviceCDC::Write(const uint8_t* buffer, int32_t count, int32_t& written) {
    written = 0;
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an out transfer does not write it.
    const int r = libusb_bulk_transfer(Handle(), FBulkOut, const_cast<uint8_t*>(buffer), count, &transferred,
                                       GetWriteTimeout(static_cast<uint32_t>(count)));
    // Unlike Read, a write time-out is logged, yet it also returns true: written may then be below
    // count.
    if (r >= 0) written = transferred;
    SetLastError(r, "LibUsbDeviceCDC.WRITE: ");
    return r == 0 || r == LIBUSB_ERROR_TIMEOUT;
}

// ---- HID ----

TQV_LibUsbDeviceHID::TQV_LibUsbDeviceHID(int32_t logID, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TQV_LibUsbDevice(logID, vid, pid, serialNumber) {
    try {
        // One transfer is allocated here and filled once, with the buffer, the callback, this and
        // a 1000 ms time-out. Every later read reuses it unchanged.
        ClaimInterface(FInterface, {FInterruptIn});
        FTransfer = libusb_alloc_transfer(0);
        if (!FTransfer) throw ELibUsbError("AllocTransfer", LIBUSB_ERROR_NO_MEM);
        libusb_fill_interrupt_transfer(FTransfer, Handle(), FInterruptIn, FTransferBuffer, sizeof FTransferBuffer,
                                       &TQV_LibUsbDeviceHID::read_callback, this, 1000);
    } catch (...) {
        try {
            ReleaseInterface();
        } catch (const std::exception& e) {
            LogError(FLogID, "LibUsb Destroy QV_HID Exception (" + ExceptionClassName(e) + "): " + e.what());
        }
        throw;
    }
}

TQV_LibUsbDeviceHID::~TQV_LibUsbDeviceHID() {
    LogLine(FLogID, "LibUsb Destroy QV_HID VID=" + IntToHex(FVID, 4) + ", PID=" + IntToHex(FPID, 4) + ", Serialnumber=" + FSerialNumber);
    try {
        // Freeing a transfer that libusb still holds would leave its callback pointing at freed
        // memory, so a transfer that will not end is left allocated.
        if (FTransfer) {
            // A read never leaves its transfer in flight; should one still be, it must end
            // before it is freed.
            if (InFlight()) DrainTransfer();
            if (!InFlight()) {
                libusb_free_transfer(FTransfer);
            } else {
                LogError(FLogID, "LibUsb Destroy QV_HID: transfer still in flight -> not freed");
            }
            FTransfer = nullptr;
        }
        ReleaseInterface();
    } catch (const std::exception& e) {
        LogError(FLogID, "LibUsb Destroy QV_HID Exception (" + ExceptionClassName(e) + "): " + e.what());
    }
}

void LIBUSB_CALL TQV_LibUsbDeviceHID::read_callback(libusb_transfer* transfer) {
    // user_data is the this that was given when the transfer was filled.
    static_cast<TQV_LibUsbDeviceHID*>(transfer->user_data)->OnTransfer(transfer);
}

// Runs on whichever thread handles the context's events. The bytes are copied before the lock is
// taken. FCompleted = 1 ends the HandleEvents wait of the reader.
void TQV_LibUsbDeviceHID::OnTransfer(libusb_transfer* transfer) {
    const std::string bytes(reinterpret_cast<const char*>(transfer->buffer),
                            transfer->actual_length > 0 ? static_cast<size_t>(transfer->actual_length) : 0);
    platform::MutexLock g(FTransferLock);
    FTransferInFlight = false;
    FCompleted = 1;
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            FReceived += bytes;
            FTransferDone = true;
            break;
        // An overflow keeps any bytes that arrived: the read counts as done with them, or as
        // failed when none arrived.
        case LIBUSB_TRANSFER_OVERFLOW:
            FReceived += bytes;
            LogError(FLogID, "read_callback TRANSFER_OVERFLOW received(" + std::to_string(bytes.size()) +
                                 ")=" + StrToHex(bytes));
            if (bytes.empty())
                FTransferFailed = true;
            else
                FTransferDone = true;
            SetLastError(LIBUSB_ERROR_OVERFLOW, "read_callback(LIBUSB_TRANSFER_OVERFLOW): ");
            break;
        case LIBUSB_TRANSFER_ERROR:
            FTransferFailed = true;
            SetLastError(LIBUSB_ERROR_IO, "read_callback(LIBUSB_TRANSFER_ERROR): ");
            break;
        case LIBUSB_TRANSFER_TIMED_OUT:
            FTransferFailed = true;
            SetLastError(LIBUSB_ERROR_TIMEOUT, "read_callback(LIBUSB_TRANSFER_TIMED_OUT): ");
            break;
        case LIBUSB_TRANSFER_CANCELLED:
            FTransferFailed = true;
            // A cancel counts as a cancelled read only when CancelRead asked for it; a cancel that
            // comes from DrainTransfer alone leaves FReadCancelled false.
            FReadCancelled = FCancelRequested;
            SetLastError(LIBUSB_ERROR_IO, "read_callback(LIBUSB_TRANSFER_CANCELLED): ");
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            FTransferFailed = true;
            SetLastError(LIBUSB_ERROR_NO_DEVICE, "read_callback(LIBUSB_TRANSFER_NO_DEVICE): ");
            break;
        default:
            FTransferFailed = true;
            SetLastError(LIBUSB_ERROR_IO, "read_callback(unknown transfer code: " +
                                              std::to_string(static_cast<int>(transfer->status)) + "): ");
            break;
    }
}

bool TQV_LibUsbDeviceHID::InFlight() const {
    platform::MutexLock g(FTransferLock);
    return FTransferInFlight;
}

// FCancelRequested stays set until ClearCancel: each hid_read until then returns
// LIBUSB_ERROR_INTERRUPTED without submitting the transfer.
void TQV_LibUsbDeviceHID::CancelRead() {
    bool inFlight;
    {
        platform::MutexLock g(FTransferLock);
        FCancelRequested = true;
        inFlight = FTransferInFlight;
    }
    // Outside the lock: the callback may run on another thread handling the context's events.
    // A transfer that completed meanwhile is not found, and no new one starts once the request
    // is set.
    if (inFlight) libusb_cancel_transfer(FTransfer);
    // Whichever thread handles the context's events (the reader itself, or the reader of another
    // card) returns at once, so the reader sees the cancel without waiting for another event.
    libusb_interrupt_event_handler(Context());
}

void TQV_LibUsbDeviceHID::ClearCancel() {
    platform::MutexLock g(FTransferLock);
    FCancelRequested = false;
    FReadCancelled = false;
}

bool TQV_LibUsbDeviceHID::ReadCancelled() const {
    platform::MutexLock g(FTransferLock);
    return FReadCancelled;
}

// ms is split for timeval: 1500 gives 1 s and 500000 µs.
int TQV_LibUsbDeviceHID::HandleEvents(uint32_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    // With the transfer's own flag libusb looks at it before waiting for an event (and another
    // thread that handles the context's events wakes this one when it ran the callback), so a
    // completion never goes unseen: a plain libusb_handle_events could wait for the next event
    // of any card on the context, up to a minute.
    return libusb_handle_events_timeout_completed(Context(), &tv, &FCompleted);
}

// Cancels, then handles events in steps of kCancelDrainStepMs until the callback has cleared the
// in-flight flag, for at most kCancelDrainLimit steps. The same codes as in hid_read count as
// harmless.
void TQV_LibUsbDeviceHID::DrainTransfer() {
    if (!InFlight()) return;
    libusb_cancel_transfer(FTransfer);
    for (int i = 0; i < kCancelDrainLimit && InFlight(); ++i) {
        const int r = HandleEvents(kCancelDrainStepMs);
        if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_BUSY && r != LIBUSB_ERROR_OVERFLOW) {
            // Events cannot be handled: give the transfer a moment of its own to end.
            platform::SleepMs(10);
        }
    }
    if (InFlight()) LogError(FLogID, "hid_read: cancelled transfer did not end");
}

// Returns the number of bytes put into data, or a negative libusb code. Bytes left over from an
// earlier transfer are served first, with no transfer at all, when they are enough.
int32_t TQV_LibUsbDeviceHID::hid_read(std::string& data, int32_t maxCount) {
    data.clear();
    if (maxCount <= 0) return 0;
    const size_t want = static_cast<size_t>(maxCount);
    // A transfer that an earlier read gave up for lost is still libusb's until its callback has
    // run: it is awaited again, never submitted a second time.
    if (InFlight()) {
        DrainTransfer();
        if (InFlight()) {
            SetLastError(LIBUSB_ERROR_BUSY, "hid_read: ");
            return LIBUSB_ERROR_BUSY;
        }
    }
    {
        platform::MutexLock g(FTransferLock);
        if (FReceived.size() >= want) {
            data = FReceived.substr(0, want);
            FReceived.erase(0, want);
            return maxCount;
        }
        // The flags are reset and the transfer is marked in flight before it is submitted, so a
        // callback that runs at once on another thread finds the flag set and clears it.
        if (FCancelRequested) {
            FReadCancelled = true;
        } else {
            FReadCancelled = false;
            FTransferFailed = false;
            FTransferDone = false;
            FTransferInFlight = true;
            FCompleted = 0;
        }
    }
    if (ReadCancelled()) {
        SetLastError(LIBUSB_ERROR_INTERRUPTED, "hid_read: read cancelled: ");
        return LIBUSB_ERROR_INTERRUPTED;
    }
    const int rs = libusb_submit_transfer(FTransfer);
    SetLastError(rs, "libusb_submit_transfer: ");
    // A submit that failed has no callback coming, so the flag is taken back here.
    if (rs < 0) {
        platform::MutexLock g(FTransferLock);
        FTransferInFlight = false;
        return rs;
    }
    bool cancelNow;
    {
        platform::MutexLock g(FTransferLock);
        // A CancelRead that ran before the submit found the flag already set and cancelled a
        // transfer that was not yet submitted, which does not hold: the cancel is repeated now.
        cancelNow = FCancelRequested && FTransferInFlight;
    }
    if (cancelNow) libusb_cancel_transfer(FTransfer);  // a cancel came while it was submitted
    int eventError = 0;
    for (;;) {
        {
            platform::MutexLock g(FTransferLock);
            if (FTransferFailed || FTransferDone) break;
        }
        const int r = HandleEvents(kTransferTimeoutMs);
        // 0 also comes back when the wait simply ran out. The loop still ends, because the
        // transfer's own 1000 ms time-out makes the callback report TIMED_OUT.
        if (r == 0) continue;
        // An interrupted wait is no fault: a reader of any card on the context that stops
        // interrupts the event handling on purpose.
        if (r != LIBUSB_ERROR_INTERRUPTED) SetLastError(r, "libusb_handle_events: ");
        // These codes are cleared and the wait goes on; any other ends the loop as an event error.
        if (r == LIBUSB_ERROR_INTERRUPTED || r == LIBUSB_ERROR_OVERFLOW || r == LIBUSB_ERROR_BUSY) {
            LogLine(FLogID, "libusb_handle_events: ignore error=" + std::to_string(r));
            SetLastError(0, "");
            continue;
        }
        LogError(FLogID, "libusb_handle_events: FLastError=" + std::to_string(r));
        eventError = r;
        break;
    }
    if (eventError != 0) {
        // The transfer must not outlive the read: it is cancelled and its callback awaited. The
        // read fails with the event error, not with the cancellation.
        DrainTransfer();
        {
            platform::MutexLock g(FTransferLock);
            FTransferFailed = true;
            FTransferDone = false;
        }
        SetLastError(eventError, "hid_read: ");
    }
    // At most want bytes are taken, and the rest stays in FReceived for the next read. A completed
    // transfer that carried no bytes gives 0. A failed one returns the code stored by the callback
    // or the event error.
    bool failed;
    size_t n = 0;
    {
        platform::MutexLock g(FTransferLock);
        failed = FTransferFailed;
        if (!failed) {
            n = FReceived.size() < want ? FReceived.size() : want;
            data = FReceived.substr(0, n);
            FReceived.erase(0, n);
        }
    }
    if (failed) {
        LogError(FLogID, "hid_read.TransferCanceled: FLastError=" + std::to_string(FLastError.load()));
        return FLastError.load();
    }
    return static_cast<int32_t>(n);
}

// data begins with one zero byte in the report-id slot, counted in received; count includes it, so
// want = count − 1. Example: count 65 asks hid_read for 64. If 40 come, received is 41, want is 24
// and hid_read runs again; when 24 more come, received reaches 65 and the read ends.
bool TQV_LibUsbDeviceHID::Read(std::string& data, int32_t count, int32_t& received) {
    LogLine(FLogID, "LibUsbDeviceHID.Read BytesToRead=" + std::to_string(count));
    data.assign(1, '\0');
    received = 1;
    int32_t want = count - 1;
    std::string part;
    int32_t n = hid_read(part, want);
    LogLine(FLogID, "LibUsbDeviceHID.Read hid_read liefert anz=" + std::to_string(n));
    bool result = false;
    for (;;) {
        if (n < 0) {
            SetLastError(n, "LibUsbDeviceHID.READ: ");
            // With nothing read yet, the leading zero byte is dropped as well; bytes already read
            // are kept.
            if (received == 1) {
                received = 0;
                data.clear();
            }
            // A time-out is no failure: a card with nothing to send gives true.
            result = FLastError.load() == LIBUSB_ERROR_TIMEOUT;
            break;
        }
        if (n > 0) {
            received += n;
            data += part;
            if (received < count) {
                want -= n;
                n = hid_read(part, want);
                LogLine(FLogID, "LibUsbDeviceHID.Read hid_read liefert anz=" + std::to_string(n));
                continue;
            }
            SetLastError(0, "");
            result = true;
            break;
        }
        // hid_read returned 0: the read ends with what it has, and with nothing read data is
        // cleared and received is 0.
        if (received == 1) {
            received = 0;
            data.clear();
        }
        result = true;
        break;
    }
    LogLine(FLogID, "LibUsbDeviceHID.Read liefert: " + StrToHex(data));
    return result;
}

bool TQV_LibUsbDeviceHID::Write(const std::string& data, int32_t count, int32_t& written) {
    written = 0;
    if (count <= 0 || data.empty()) return false;
    const uint8_t reportId = static_cast<uint8_t>(data[0]);
    // Sends at most count bytes, and never more than data holds.
    const size_t n = static_cast<size_t>(count) <= data.size() ? static_cast<size_t>(count) : data.size();
    // Report id 0 is not sent on the wire.
    std::string payload = reportId == 0 ? data.substr(1, n - 1) : data.substr(0, n);
    // An HID SET_REPORT (class request to the interface, host to device) for an output report: the
    // report type 2 sits in the high byte of wValue and the id in the low byte. The transfer waits
    // up to 1000 ms.
    const int r = libusb_control_transfer(Handle(), 0x21, 9, static_cast<uint16_t>(0x0200 + reportId), 0,
                                          reinterpret_cast<unsigned char*>(payload.data()),
                                          static_cast<uint16_t>(payload.size()), 1000);
    if (r <= 0) {
        SetLastError(r, "libusb_control_transfer: ");
        return false;
    }
    // The id byte that was not sent is counted as written: 65 bytes with id 0 send a payload of
    // 64, and a result of 64 gives written 65.
    written = r + (reportId == 0 ? 1 : 0);
    SetLastError(0, "");
    return true;
}
