/*
 * Enumerates the local serial ports and USB cards and installs the result in the shared
 * enumeration state. ScanLocalDevices probes the hardware without any lock. InstallLocalDeviceScan
 * then runs under the table lock: it swaps in the new list, lists a card that also shows as a
 * serial port only once, builds the comma-separated name list and carries connected device objects
 * over from the old list. Every list it replaces goes into freeLater, which is declared outside
 * the guard's block, so those lists are destroyed only after the lock is released. FindDevice
 * enumerates on first use, then passes a device matched by display name to a callback while the
 * lock is held.
 */
#include "sources/MultiLocalDevices.h"

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "local_devices/QV_LocalDevice.h"
#include "local_devices/QV_SerialDevice.h"

namespace {

constexpr const char* kNoDevicesText = "No Quorvel Devices found";

// Joins texts with "; ": a serial text followed by a USB text reads "serial; usb". The caller must
// hold the table lock.
void AddErrorText(TEnumerationState& state, const std::string& text) REQUIRES(MultiSourceLock()) {
    if (!state.EnumerateErrorText.empty()) state.EnumerateErrorText += "; ";
    state.EnumerateErrorText += text;
}

bool IsSerialPort(const TQV_BaseDevice& device) { return DeviceKind(device.FDeviceType).serial; }

}  // namespace

TLocalDeviceScan ScanLocalDevices() {
    const int32_t logID = DefaultLoggerID;
    TLocalDeviceScan scan;
    // The list starts empty; serial devices go first and USB devices after them.
    scan.Devices = std::make_unique<TQV_LocalDeviceList>(0);

    // Serial ports, each as a device at 115200 baud.
    for (const std::string& port : QV_EnumSerialPorts(scan.SerialErrorText)) {
        // Each port gets a device at the class's default baud, with the default logger.
        auto device = std::make_unique<TQV_SerialDevice>(logID, -1, nullptr, true, port, TQV_SerialDevice::kDefaultBaud);
        LogLine(logID, "Multi_EnumerateDevices.Add " + device->ToString());
        scan.Devices->Add(std::move(device));
    }
    if (!scan.SerialErrorText.empty()) LogError(logID, "Enumerate Serial Ports failed: " + scan.SerialErrorText);

    // USB cards. An enumeration that cannot even search (no context, no device list) is one more
    // failure of this step; what the serial step found stays.
    std::unique_ptr<TQV_LocalDeviceList> usb;
    try {
        // An exception is turned into UsbErrorText, replacing any text QV_EnumUSBDevices had
        // already written.
        usb = QV_EnumUSBDevices(logID, scan.UsbErrorText);
    } catch (const std::exception& e) {
        scan.UsbErrorText = "QV_EnumUSBDevices Exception(" + ExceptionClassName(e) + ") " + e.what();
    } catch (...) {
        scan.UsbErrorText = "QV_EnumUSBDevices Exception(Exception) unknown exception";
    }
    if (!scan.UsbErrorText.empty()) LogError(logID, "Enumerate USB Ports failed: " + scan.UsbErrorText);
    // Repeated Extract(0) moves every USB device to the end of the scan's list, in its original
    // order.
    if (usb)
        while (usb->Count() > 0) scan.Devices->Add(usb->Extract(0));
    return scan;
}

uint8_t InstallLocalDeviceScan(TEnumerationState& state, TLocalDeviceScan scan, uint8_t kinds, bool clearErrorText,
                               std::string& names, std::vector<std::unique_ptr<TQV_LocalDeviceList>>& freeLater) {
    names.clear();
    uint8_t mask = 0;
    // The export path clears older error texts; the internal path used by FindDevice appends to
    // them instead.
    if (clearErrorText) state.EnumerateErrorText.clear();

    // The connected objects of the old list are kept aside; the rest of it goes.
    std::unique_ptr<TQV_LocalDeviceList> oldConnected;
    if (state.EnumeratedDevices) {
        // ExtractConnected pulls the connected objects out of the old list. The old list itself
        // goes to freeLater, so it is not destroyed under the lock.
        oldConnected = state.EnumeratedDevices->ExtractConnected();
        freeLater.push_back(std::move(state.EnumeratedDevices));
    }
    // A scan without a list gets an empty one, so EnumeratedDevices is never null after an
    // install.
    state.EnumeratedDevices = scan.Devices ? std::move(scan.Devices) : std::make_unique<TQV_LocalDeviceList>(0);
    TQV_LocalDeviceList& list = *state.EnumeratedDevices;

    // Each failed step sets its own bit: when only the USB step fails, the mask is kEnumUsbCards.
    if (!scan.SerialErrorText.empty()) {
        AddErrorText(state, scan.SerialErrorText);
        mask |= kEnumSerialPorts;
    }
    if (!scan.UsbErrorText.empty()) {
        AddErrorText(state, scan.UsbErrorText);
        mask |= kEnumUsbCards;
    }

    // A card that also shows as a serial port is listed once, as the card.
    for (int32_t i = 0; i < list.Count(); ++i) {
        const TQV_LocalDevice* card = list.GetItem(i);
        if (!DeviceKind(card->FDeviceType).showsAsSerialPort) continue;
        const std::string port = card->GetComPortName();
        if (port.empty()) continue;
        for (int32_t j = list.Count() - 1; j >= 0; --j) {
            const TQV_LocalDevice* serial = list.GetItem(j);
            if (IsSerialPort(*serial) && serial->GetComPortName() == port) {
                list.Delete(j);
                if (j < i) --i;
                break;
            }
        }
    }

    // Only the kinds in the kinds mask are named: with kinds set to kEnumUsbCards, only cards
    // appear. The list itself keeps every device.
    for (int32_t i = 0; i < list.Count(); ++i) {
        const TQV_LocalDevice* device = list.GetItem(i);
        const uint8_t bit = IsSerialPort(*device) ? kEnumSerialPorts : kEnumUsbCards;
        if (!(kinds & bit)) continue;
        if (!names.empty()) names += ",";
        names += device->GetDisplayName();
    }

    // Connected objects stay in use: in place of their new twin, or kept when their card vanished
    // with their port closed. The old list (made by ExtractConnected) owns what is left in it.
    if (oldConnected) {
        // Walks backward so that Extract(i) does not shift entries not yet visited.
        for (int32_t i = oldConnected->Count() - 1; i >= 0; --i) {
            TQV_LocalDevice* old = oldConnected->GetItem(i);
            const int32_t index = list.IndexOfDevice(old);
            // A match means the old connected object takes the place of its new twin at that
            // index.
            if (index >= 0) {
                list.SetItem(index, oldConnected->Extract(i));
            } else if (old->IsConnected() && old->IsPortClosed()) {
                // ForgetLocalDevicesForTest calls SetFreeObjects(true) on this list before
                // dropping it.
                if (!state.KeptDevices) state.KeptDevices = std::make_unique<TQV_LocalDeviceList>(0, false);
                state.KeptDevices->Add(oldConnected->Extract(i));
            }
        }
        freeLater.push_back(std::move(oldConnected));
    }
    return mask;
}

uint8_t EnumerateDevicesInternal(std::string& names, uint8_t kinds) {
    // The hardware scan runs before the lock; only the install runs under the guard.
    TLocalDeviceScan scan = ScanLocalDevices();
    std::vector<std::unique_ptr<TQV_LocalDeviceList>> freeLater;
    uint8_t mask = 0;
    {
        MultiSourceGuard guard;
        TEnumerationState* state = EnumerationState();
        // Without a state the result is 0 and names is left untouched.
        if (!state) return 0;
        mask = InstallLocalDeviceScan(*state, std::move(scan), kinds, false, names, freeLater);
    }
    return mask;  // freeLater goes here, without the lock
}

int32_t EnumerateDevicesForExport(char* buf, uint8_t kinds) {
    TLocalDeviceScan scan = ScanLocalDevices();
    std::vector<std::unique_ptr<TQV_LocalDeviceList>> freeLater;
    uint8_t mask = 0;
    {
        MultiSourceGuard guard;
        TEnumerationState* state = EnumerationState();
        if (!state) {
            // Without a state, buf gets an empty text and the result is 0.
            CopyTextOut(std::string(), buf);
            return 0;
        }
        std::string names;
        mask = InstallLocalDeviceScan(*state, std::move(scan), kinds, true, names, freeLater);
        // The mask tells which enumeration failed; a cut list is only a note in the text.
        if (buf && CopyTextOut(names, buf)) AddErrorText(*state, "Buffer too small");
    }
    return mask;
}

const char* EnumerateDevicesErrorMessage() {
    std::string text;
    {
        MultiSourceGuard guard;
        // The text is copied under the lock and returned through ReturnText after the lock is
        // released.
        if (TEnumerationState* state = EnumerationState()) text = state->EnumerateErrorText;
    }
    return ReturnText(text);
}

bool FindDevice(const std::string& name, std::string& errorText, const std::function<void(TQV_LocalDevice&)>& use) {
    errorText.clear();
    // Whether a list exists is checked under the lock. The enumeration runs without it, taking the
    // guard inside EnumerateDevicesInternal, for all kinds (0xFF), and its names are discarded.
    // The guard is then taken again for the search.
    bool enumerated = false;
    {
        MultiSourceGuard guard;
        TEnumerationState* state = EnumerationState();
        enumerated = state && state->EnumeratedDevices;
    }
    if (!enumerated) {
        std::string names;
        EnumerateDevicesInternal(names, 0xFF);
    }
    MultiSourceGuard guard;
    TEnumerationState* state = EnumerationState();
    TQV_LocalDeviceList* list = state ? state->EnumeratedDevices.get() : nullptr;
    if (!list || list->Count() == 0) {
        errorText = kNoDevicesText;
        return false;
    }
    for (int32_t i = 0; i < list->Count(); ++i) {
        TQV_LocalDevice* device = list->GetItem(i);
        // The first device whose display name matches exactly is passed to use, with the table
        // lock still held.
        if (device->GetDisplayName() == name) {
            use(*device);
            return true;
        }
    }
    errorText = "Quorvel Device " + name + " not found";
    return false;
}

void DropKeptDevice(const TQV_BaseDevice* device) {
    // A null device is ignored; otherwise it is removed from KeptDevices, if that list exists.
    if (!device) return;
    MultiSourceGuard guard;
    TEnumerationState* state = EnumerationState();
    if (state && state->KeptDevices) state->KeptDevices->Remove(device);
}

void ForgetLocalDevicesForTest() {
    // Both lists are moved out under the lock and destroyed at the end of the function, after the
    // lock. The kept list first gets SetFreeObjects(true).
    std::unique_ptr<TQV_LocalDeviceList> kept, enumerated;
    {
        MultiSourceGuard guard;
        TEnumerationState* state = EnumerationState();
        if (!state) return;
        kept = std::move(state->KeptDevices);
        enumerated = std::move(state->EnumeratedDevices);
        state->EnumerateErrorText.clear();
    }
    if (kept) kept->SetFreeObjects(true);
}
