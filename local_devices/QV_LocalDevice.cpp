/*
 * Implements the local device list, whose owning flag decides whether removing or replacing an
 * item also frees it, and the enumerations of serial ports and USB cards. Serial ports are found
 * as link targets under a device-folder root that tests can move. USB cards are found by a libusb
 * search per vendor/product pair while a search use of the process-wide context is held. Each card
 * found is opened briefly to read its strings and becomes an unopened TQV_UsbDevice. The HID list
 * and the CDC list are then joined into one.
 */
#include "local_devices/QV_LocalDevice.h"

#include <libusb.h>

#include <atomic>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_LockOrder.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_SerialDevice.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbIds.h"
#include "platform/CriticalSection.h"
#include "platform/Files.h"

// ======================================================================================
// TQV_LocalDeviceList
// ======================================================================================

TQV_LocalDeviceList::~TQV_LocalDeviceList() {
    // A list that does not own its items leaves them to whoever holds them.
    if (!FFreeObjects) return;
    for (TQV_LocalDevice* device : FItems) delete device;
}

TQV_LocalDevice* TQV_LocalDeviceList::GetItem(int32_t index) const {
    // Count is signed, so a negative index falls outside the range just like one past the end and
    // yields nullptr.
    return index >= 0 && index < Count() ? FItems[static_cast<size_t>(index)] : nullptr;
}

void TQV_LocalDeviceList::SetItem(int32_t index, TQV_LocalDevice* device) {
    if (index < 0 || index >= Count()) return;
    TQV_LocalDevice*& slot = FItems[static_cast<size_t>(index)];
    // Storing the same pointer again must not reach the delete, or an owning list would free the
    // object it still holds.
    if (slot == device) return;
    TQV_LocalDevice* old = slot;
    slot = device;
    if (FFreeObjects) delete old;
}

void TQV_LocalDeviceList::Add(TQV_LocalDevice* device) {
    try {
        FItems.push_back(device);
    } catch (...) {
        if (FFreeObjects) delete device;  // an owning list never leaks what it was given
        // For an owning list the device is already freed when this rethrows, so the caller must
        // not touch it again.
        throw;
    }
}

TQV_LocalDevice* TQV_LocalDeviceList::Extract(int32_t index) {
    if (index < 0 || index >= Count()) return nullptr;
    TQV_LocalDevice* device = FItems[static_cast<size_t>(index)];
    FItems.erase(FItems.begin() + index);
    return device;
}

void TQV_LocalDeviceList::Delete(int32_t index) {
    // An out-of-range index makes Extract return nullptr, and deleting nullptr does nothing, so
    // such a Delete leaves the list as it was.
    TQV_LocalDevice* device = Extract(index);
    if (FFreeObjects) delete device;
}

bool TQV_LocalDeviceList::Remove(const TQV_BaseDevice* device) {
    // This compares pointers, unlike IndexOfDevice, which asks IsSameDevice; only the first slot
    // holding the object is taken out.
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (FItems[i] == device) {
            FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

int32_t TQV_LocalDeviceList::IndexOfDevice(const TQV_BaseDevice* device) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (FItems[static_cast<size_t>(i)]->IsSameDevice(device)) return i;
    return -1;
}

std::unique_ptr<TQV_LocalDeviceList> TQV_LocalDeviceList::ExtractConnected() {
    std::unique_ptr<TQV_LocalDeviceList> connected;
    // Walking backwards keeps the unvisited indices valid after Extract erases. With items A
    // (connected), B, C (connected), C is taken first and then A, so the new list holds [C, A] and
    // this one holds [B].
    for (int32_t i = Count() - 1; i >= 0; --i) {
        if (!FItems[static_cast<size_t>(i)]->IsConnected()) continue;
        // The list is made only on the first connected item, so nothing is allocated and nullptr
        // is returned when none is connected.
        if (!connected) connected = std::make_unique<TQV_LocalDeviceList>(FTag);
        connected->FItems.reserve(connected->FItems.size() + 1);  // room first: the move cannot fail half-way
        connected->FItems.push_back(Extract(i));
    }
    return connected;
}

// ======================================================================================
// serial ports
// ======================================================================================

namespace {

// The device-folder root; read by every serial-port enumeration, set by tests.
struct TRoot {
    platform::Mutex lock QV_OBJECT_LOCK;
    std::string path GUARDED_BY(lock) = "/dev";
};

TRoot& Root() {
    static TRoot* const root = new TRoot;  // never freed: enumerations may run until the process ends
    return *root;
}

}  // namespace

std::string LocalDeviceRoot() {
    TRoot& r = Root();
    // The path is copied under the lock, so a test that changes the root cannot tear a concurrent
    // reader's string.
    platform::MutexLock g(r.lock);
    return r.path;
}

void SetLocalDeviceRoot(const std::string& root) {
    TRoot& r = Root();
    platform::MutexLock g(r.lock);
    r.path = root;
}

std::vector<std::string> QV_EnumSerialPorts(std::string& errorText) {
    // The root is read once, so one enumeration uses a single root even if a test changes it
    // meanwhile.
    return QV_EnumSerialPorts_Linux(errorText, LocalDeviceRoot());
}

std::vector<std::string> QV_EnumSerialPorts_Linux(std::string& errorText, const std::string& root) {
    std::vector<std::string> ports;
    errorText.clear();
    const std::string serialFolder = root + "/serial/";
    // Without a serial folder no error is set, and only the ttyS paths below can be found.
    if (platform::DirectoryExists(serialFolder)) {
        const std::string byPath = serialFolder + "by-path/";
        if (platform::DirectoryExists(byPath)) {
            // The folder's entries for itself and its parent are not listed: they are no links
            // and no ports. The links are taken in the order of their names.
            std::vector<std::string> names;
            int err = 0;
            platform::ListDirectory(byPath, names, err);
            for (const std::string& name : names) {
                std::string target;
                // A link that cannot be read is skipped. errorText is overwritten each time, so it
                // names the last such link.
                if (!platform::ReadLink(byPath + name, target, err)) {
                    errorText = "Reading link from file " + byPath + name + " failed(" + std::to_string(err) +
                                ")=" + platform::ErrorText(err);
                    continue;
                }
                // Resolved as text against the folder: the process's working directory is
                // shared with threads that may be using it right now.
                ports.push_back(platform::LinkTargetPath(byPath, target));
            }
        } else {
            errorText = "Directory does not exist: " + serialFolder + "by-path/";
        }
    }
    // These are appended after the by-path ports whether or not the serial folder exists. An entry
    // of that name that is a directory is not taken.
    for (const char* name : {"ttyS0", "ttyS1"}) {
        const std::string path = root + "/" + name;
        if (platform::PathExists(path) && !platform::DirectoryExists(path)) ports.push_back(path);
    }
    return ports;
}

// ======================================================================================
// USB cards
// ======================================================================================

namespace {

struct TUsbPair {
    uint16_t vid;
    uint16_t pid;
};

// The pairs are searched in this order, and the HID part of the result follows it.
constexpr TUsbPair kHidPairs[] = {
    {kQvUsbVendorId, kQvHidProductId},
    {kQvHidBootVendorId, kQvHidBootProductId},
    {kQvHidBootVendorId, kQvHidAltProductId},
};
constexpr TUsbPair kCdcPairs[] = {{kQvUsbVendorId, kQvCdcProductId}};

std::atomic<bool> g_versionLogged{false};

void LogLibUsbVersionOnce(int32_t logID) {
    // exchange returns the previous value, so only the first caller, even among threads racing
    // here, writes the line.
    if (g_versionLogged.exchange(true)) return;
    const libusb_version* v = libusb_get_version();
    if (!v) return;
    LogLine(logID, "LibUsb version: " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                       std::to_string(v->micro) + "." + std::to_string(v->nano));
}

template <size_t N>
std::unique_ptr<TQV_LocalDeviceList> EnumUsbKind(int32_t logID, TQV_DeviceType kind, const char* function,
                                                 const TUsbPair (&pairs)[N], std::string& errorText) {
    auto list = std::make_unique<TQV_LocalDeviceList>(0);
    errorText.clear();
    // This use keeps the context alive through the search and the string reads, and it is released
    // when the function leaves, also on a throw.
    TLibUsbContextUse search(TLibUsbContextUse::Search);
    LogLibUsbVersionOnce(logID);
    for (const TUsbPair& pair : pairs) {
        // A timeout of 0 makes one pass. An error from the search is not inside the try below, so
        // it leaves the function and the partly filled list is freed.
        TUsbDeviceList found = FindUsbDevices(search.Get(), pair.vid, pair.pid, 0);
        for (size_t i = 0; i < found.size(); ++i) {
            try {
                TQV_UsbDeviceInfo info;
                info.Kind = kind;
                info.VID = pair.vid;
                info.PID = pair.pid;
                info.SerialNumber = ReadSerialNumberString(search.Get(), found[i]);
                info.Product = ReadProductString(search.Get(), found[i]);
                info.Manufacturer = ReadManufacturerString(search.Get(), found[i]);
                list->Add(std::make_unique<TQV_UsbDevice>(logID, -1, nullptr, true, info));
            } catch (const ELibUsbError& e) {
                const std::string message = e.what();
                // The kind of failure is told apart by the operation name that ELibUsbError puts
                // at the start of its text.
                if (message.find("GetString") != std::string::npos) {
                    // A card busy with another program or still starting: left out this time.
                    LogError(logID, std::string(function) + " ignore ELibUsb: " + message);
                } else {
                    const std::string line =
                        std::string(function) + " Exception(" + ExceptionClassName(e) + ") " + message;
                    LogError(logID, line);
                    errorText += (errorText.empty() ? "" : "; ") + line;
                }
            } catch (const std::exception& e) {
                const std::string line = std::string(function) + " Exception(" + ExceptionClassName(e) + ") " + e.what();
                LogError(logID, line);
                errorText += (errorText.empty() ? "" : "; ") + line;
            }
        }
    }
    return list;
}

}  // namespace

std::unique_ptr<TQV_LocalDeviceList> QV_EnumHIDDevices_Linux(int32_t logID, std::string& errorText) {
    return EnumUsbKind(logID, QV_HID, "QV_EnumHIDDevices_Linux", kHidPairs, errorText);
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumCDCDevices_Linux(int32_t logID, std::string& errorText) {
    return EnumUsbKind(logID, QV_CDC, "QV_EnumCDCDevices_Linux", kCdcPairs, errorText);
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumHIDDevices(int32_t logID, std::string& errorText) {
    errorText.clear();
    return QV_EnumHIDDevices_Linux(logID, errorText);
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumCDCDevices(int32_t logID, std::string& errorText) {
    errorText.clear();
    return QV_EnumCDCDevices_Linux(logID, errorText);
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumUSBDevices(int32_t logID, std::string& errorText) {
    std::string hidText, cdcText;
    std::unique_ptr<TQV_LocalDeviceList> result = QV_EnumHIDDevices(logID, hidText);
    // With hidText "x" and cdcText "y" the result is "HID: x; CDC: y". With only cdcText "y" it is
    // "y", and with only hidText "x" it is "HID: x".
    errorText = hidText.empty() ? std::string() : "HID: " + hidText;
    // If the CDC enumeration throws, the HID list held in result is freed on the way out, and
    // nothing is returned.
    std::unique_ptr<TQV_LocalDeviceList> cdc = QV_EnumCDCDevices(logID, cdcText);
    if (errorText.empty())
        errorText = cdcText;
    else if (!cdcText.empty())
        errorText += "; CDC: " + cdcText;
    // The CDC cards move over in their order; each is owned by one list at every moment.
    while (cdc->Count() > 0) result->Add(cdc->Extract(0));
    return result;
}
