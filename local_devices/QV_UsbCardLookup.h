// Finding a connected CDC card by the name an application gives in a connection string (its
// display name, as TQV_UsbDevice::GetDisplayName makes it). Used by the source's transport for
// local devices until the enumeration of local devices keeps a list of its own.
#pragma once
#include <cstdint>
#include <string>

#include "local_devices/QV_UsbDevice.h"

// Searches the CDC cards now connected (one pass, reading their strings); true with the card's
// identity in info when one has the display name. Never throws: a failing search logs its reason
// and finds nothing. Runs on the application's thread; takes the libusb context for the search.
bool FindCDCCardByName(int32_t logID, const std::string& name, TQV_UsbDeviceInfo& info);
