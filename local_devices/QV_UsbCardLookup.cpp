#include "local_devices/QV_UsbCardLookup.h"

#include "core/LogUnit.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_UsbIds.h"

bool FindCDCCardByName(int32_t logID, const std::string& name, TQV_UsbDeviceInfo& info) {
    try {
        TLibUsbContextUse search(TLibUsbContextUse::Search);
        TUsbDeviceList found = FindUsbDevices(search.Get(), kQvUsbVendorId, kQvCdcProductId, 0);
        for (size_t i = 0; i < found.size(); ++i) {
            TQV_UsbDeviceInfo card;
            card.Kind = QV_CDC;
            card.VID = kQvUsbVendorId;
            card.PID = kQvCdcProductId;
            try {
                card.SerialNumber = ReadSerialNumberString(search.Get(), found[i]);
                card.Product = ReadProductString(search.Get(), found[i]);
                card.Manufacturer = ReadManufacturerString(search.Get(), found[i]);
            } catch (const std::exception& e) {
                // A card whose strings cannot be read cannot be named; the others still can.
                LogError(logID, std::string("FindCDCCardByName ignore: ") + e.what());
                continue;
            }
            TQV_UsbDevice candidate(logID, -1, nullptr, true, card);
            if (candidate.GetDisplayName() == name) {
                info = card;
                return true;
            }
        }
    } catch (const std::exception& e) {
        LogError(logID, std::string("FindCDCCardByName failed: ") + e.what());
    }
    return false;
}
