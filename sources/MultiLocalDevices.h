// The local devices as the exports see them: the process-wide list of enumerated device objects
// (TEnumerationState, kept with the source table), the comma-separated list of their names, the
// enumeration's error text and mask, and the lookup of a device by its name for an opening.
//
// An enumeration reads the device folder and asks every USB card for its strings with no lock
// held (a card may take up to a second per string to answer). The replacement of the lists, the
// error text and the names then happen in one step under the source-table lock, so enumerations,
// lookups and drops never see each other half-done.
//
// Lock order: callers may hold a source's own lock (an opening looks a name up); none of these
// functions may be called with the table lock held unless it says so.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sources/MultiSource.h"

class TQV_BaseDevice;
class TQV_LocalDevice;
class TQV_LocalDeviceList;

// Bits of the error mask of an enumeration, and of the kinds of names it is asked for.
constexpr uint8_t kEnumSerialPorts = 0x01;
constexpr uint8_t kEnumUsbCards = 0x02;

// What one enumeration found, before it replaces the enumerated devices.
struct TLocalDeviceScan {
    // The serial ports (TQV_SerialDevice at 115200 baud), then the USB cards; owns them.
    std::unique_ptr<TQV_LocalDeviceList> Devices;
    std::string SerialErrorText;  // empty when the serial-port enumeration reported nothing
    std::string UsbErrorText;     // empty when the USB enumeration reported nothing
};

// Enumerates the serial ports and the USB cards, both always, and logs what it adds and what
// failed to the default logger. A USB enumeration that throws gives its exception as the USB
// error text; the serial ports are kept. Blocks while USB cards answer; never throws for a
// failure of an enumeration.
TLocalDeviceScan ScanLocalDevices();

// Replaces the enumerated devices by what a scan found, under the table lock (held by the
// caller): connected objects of the old list take the place of their new twins or, when their
// card vanished but they still count as connected with their port closed, go to KeptDevices.
// Clears the error text first when asked, then adds the scan's texts. names: the display names
// of the kinds asked for, joined by ",". Device objects to free are handed to freeLater (the
// caller frees them after releasing the lock). Returns the error mask.
uint8_t InstallLocalDeviceScan(TEnumerationState& state, TLocalDeviceScan scan, uint8_t kinds, bool clearErrorText,
                               std::string& names,
                               std::vector<std::unique_ptr<TQV_LocalDeviceList>>& freeLater)
    REQUIRES(MultiSourceLock());

// Rebuilds the enumerated devices and gives the names of the kinds asked for; the error mask.
uint8_t EnumerateDevicesInternal(std::string& names, uint8_t kinds) EXCLUDES(MultiSourceLock());

// Multi_EnumerateDevices: clears the error text, enumerates, and copies the names with their NUL
// into buf (1024 bytes) when buf is not nullptr; a cut list adds "Buffer too small" to the error
// text. Returns the mask.
int32_t EnumerateDevicesForExport(char* buf, uint8_t kinds) EXCLUDES(MultiSourceLock());
// Multi_GetEnumerateDevicesErrorMsg: the error text in the result buffer, nullptr when empty.
const char* EnumerateDevicesErrorMessage() EXCLUDES(MultiSourceLock());

// Looks the name up among the enumerated devices (enumerating first when there never was an
// enumeration; the error text is not cleared for it). The comparison is exact. When found, use
// runs with the enumerated object under the table lock: it makes its own device from it and
// never keeps, opens or frees the object. Otherwise errorText is "No Quorvel Devices found" (no
// device at all) or "Quorvel Device <name> not found". Never throws for a failed enumeration.
bool FindDevice(const std::string& name, std::string& errorText, const std::function<void(TQV_LocalDevice&)>& use)
    EXCLUDES(MultiSourceLock());

// Takes the device out of KeptDevices when that list holds this very object, without freeing it.
// A source calls it before it frees its old device.
void DropKeptDevice(const TQV_BaseDevice* device) EXCLUDES(MultiSourceLock());

// Tests: forgets the enumerated and kept devices (freeing them) and the error text, as if no
// enumeration had run.
void ForgetLocalDevicesForTest() EXCLUDES(MultiSourceLock());
