// The cards reachable without a network: the machine's serial ports and the USB cards of the HID
// and CDC kinds. Serial ports come back as paths, USB cards as device objects that are made but
// not opened, collected in a TQV_LocalDeviceList. Each is a TQV_LocalDevice: what the exports
// ask of an enumerated card (its name, whether its port is closed, a device of its own for a
// source that opens it) is a virtual of that interface, so they never ask which kind it is. The
// exports keep such a list between calls and carry connected objects over from one enumeration
// to the next; a recovering serial card asks whether its port is still listed.
//
// Threads: every function may run on any thread at the same time as the others (application
// threads, serial I/O threads). Nothing here takes a lock of the library except the one around
// the device-folder root. The USB functions take the process-wide libusb context for their
// search and open each card briefly to read its strings: a card that does not answer may hold
// the caller for about a second per string. Call them without holding a lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_BaseDevice.h"

// A card on a local port: a USB card or a serial port.
class TQV_LocalDevice : public TQV_BaseDevice {
public:
    using TQV_BaseDevice::TQV_BaseDevice;

    // The name an application opens it by, and Multi_EnumerateDevices lists ("Lab3", "USB: 12AB",
    // "/dev/ttyUSB0").
    virtual std::string GetDisplayName() const = 0;
    // Its port is closed (it may still count as connected after its card vanished: received data
    // wait).
    virtual bool IsPortClosed() const = 0;
    // A new, unopened device on the same card for a source that opens this enumerated one: the
    // logger, source id and receive event (with its flag) are the source's; parameter is what the
    // connection string names after the card (a serial port's baud rate). nullptr, with the text
    // why in refusal, when the card cannot be opened as it is.
    virtual std::unique_ptr<TQV_LocalDevice> CopyForSource(int32_t logID, int32_t sourceID, TQV_Event* event,
                                                           bool eventFlag, const std::string& parameter,
                                                           std::string& refusal) const = 0;
};

// A list of local device objects. A list made owning frees its items when it is freed, when an item is
// replaced (SetItem) or deleted (Delete); a list made not owning only points at them. Extract
// and Remove hand an item out without freeing it. Used on one thread at a time.
class TQV_LocalDeviceList {
public:
    // Create(aTag): an owning list. CreateEx(aTag, aFreeObjects): owning or not.
    explicit TQV_LocalDeviceList(int32_t tag = 0, bool freeObjects = true) : FTag(tag), FFreeObjects(freeObjects) {}
    ~TQV_LocalDeviceList();
    TQV_LocalDeviceList(const TQV_LocalDeviceList&) = delete;
    TQV_LocalDeviceList& operator=(const TQV_LocalDeviceList&) = delete;

    int32_t Tag() const { return FTag; }
    bool FreeObjects() const { return FFreeObjects; }
    // An owning list that stops owning hands its items to whoever takes them out.
    void SetFreeObjects(bool on) { FFreeObjects = on; }

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // nullptr for an index outside the list.
    TQV_LocalDevice* GetItem(int32_t index) const;
    // Puts device at index; an owning list frees the device it replaces (and owns the new one).
    void SetItem(int32_t index, TQV_LocalDevice* device);
    // Appends; an owning list owns the device from now on.
    void Add(TQV_LocalDevice* device);
    void Add(std::unique_ptr<TQV_LocalDevice> device) { Add(device.release()); }
    // Takes the item out without freeing it and gives it to the caller.
    TQV_LocalDevice* Extract(int32_t index);
    // Takes the item out; an owning list frees it.
    void Delete(int32_t index);
    // Takes this very object out without freeing it; false when the list does not hold it.
    bool Remove(const TQV_BaseDevice* device);

    // Index of the first item that stands for the same physical device
    // (item->IsSameDevice(device)), scanning from 0; -1 when none.
    int32_t IndexOfDevice(const TQV_BaseDevice* device) const;
    bool Contains(const TQV_BaseDevice* device) const { return IndexOfDevice(device) >= 0; }
    // Moves every item that counts as connected (port open or received data waiting) into a new
    // owning list with this list's tag, visiting from the last item to the first (so the new list
    // holds them in reverse order); nullptr, and this list unchanged, when none is connected.
    std::unique_ptr<TQV_LocalDeviceList> ExtractConnected();

private:
    const int32_t FTag;  // handed on to lists split off from this one
    bool FFreeObjects;
    std::vector<TQV_LocalDevice*> FItems;  // owned when FFreeObjects
};

// ---- serial ports ----

// The serial ports of the machine: QV_EnumSerialPorts_Linux under the device-folder root.
std::vector<std::string> QV_EnumSerialPorts(std::string& errorText);
// The targets of the links in <root>/serial/by-path/ (a relative target made absolute against
// that folder), then <root>/ttyS0 and <root>/ttyS1 when they exist. errorText names a missing
// by-path folder or the last link that could not be read; the ports found stay in the list.
std::vector<std::string> QV_EnumSerialPorts_Linux(std::string& errorText, const std::string& root);

// The device-folder root the serial-port enumeration reads: "/dev". Tests point it at a tree of
// their own; no connection string or export can change it.
std::string LocalDeviceRoot();
void SetLocalDeviceRoot(const std::string& root);

// ---- USB cards ----

// The HID cards (in the order of their vendor/product pairs, each in the order of the device
// search), then the CDC cards: TQV_UsbDevice objects with source id -1, no receive event, an
// empty path and the strings read from the card. A card whose strings cannot be read is left
// out (logged; for anything but a failed string read also added to errorText). errorText joins
// the two kinds' texts: "HID: " + x, "; CDC: " + y (a CDC text alone unchanged).
// Throws when the context cannot be taken or the device search fails; nothing is returned then.
std::unique_ptr<TQV_LocalDeviceList> QV_EnumUSBDevices(int32_t logID, std::string& errorText);
std::unique_ptr<TQV_LocalDeviceList> QV_EnumHIDDevices(int32_t logID, std::string& errorText);
std::unique_ptr<TQV_LocalDeviceList> QV_EnumCDCDevices(int32_t logID, std::string& errorText);
std::unique_ptr<TQV_LocalDeviceList> QV_EnumHIDDevices_Linux(int32_t logID, std::string& errorText);
std::unique_ptr<TQV_LocalDeviceList> QV_EnumCDCDevices_Linux(int32_t logID, std::string& errorText);
