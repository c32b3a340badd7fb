// Finding connected USB cards by their identity: the cards of a kind now connected, and the card
// an application names in a connection string (its display name, as TQV_UsbDevice::GetDisplayName
// makes it). Used by the source's transport for local devices and by the recovery's check that a
// card is still there, until the enumeration of local devices keeps a list of its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "local_devices/QV_UsbDevice.h"

// The cards of the kind (QV_CDC: the CDC pair; QV_HID: the three HID pairs) now connected, with
// their strings, in the order libusb lists them (one pass, no wait). A card whose strings cannot
// be read is left out (error line). Never throws: a failing search logs its reason and finds
// nothing. Application's thread; takes the libusb context for the search.
std::vector<TQV_UsbDeviceInfo> FindUsbCards(int32_t logID, TQV_DeviceType kind);

// The first connected CDC card, else HID card, with the display name; true with its identity in
// info. Never throws.
bool FindUsbCardByName(int32_t logID, const std::string& name, TQV_UsbDeviceInfo& info);
