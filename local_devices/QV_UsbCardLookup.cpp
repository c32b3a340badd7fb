/*
 * Lists the connected USB cards of one kind, and finds a card by its display name. FindUsbCards
 * opens a libusb search context for its own scope and hands it to Search. For each vendor/product
 * pair of the kind, Search reads the three identity strings of every matching device and appends a
 * TQV_UsbDeviceInfo. FindUsbCardByName runs a fresh FindUsbCards for each kind, CDC before HID,
 * and compares each card's DisplayNameOf with the name.
 */
#include "local_devices/QV_UsbCardLookup.h"

#include "core/LogUnit.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_UsbIds.h"

namespace {

struct TCardPair {
    uint16_t vid;
    uint16_t pid;
};

constexpr TCardPair kCdcPairs[] = {{kQvUsbVendorId, kQvCdcProductId}};
constexpr TCardPair kHidPairs[] = {
    {kQvUsbVendorId, kQvHidProductId}, {kQvHidBootVendorId, kQvHidBootProductId}, {kQvHidBootVendorId, kQvHidAltProductId}};

template <size_t N>
void Search(int32_t logID, libusb_context* context, TQV_DeviceType kind, const TCardPair (&pairs)[N],
            std::vector<TQV_UsbDeviceInfo>& cards) {
    for (const TCardPair& pair : pairs) {
        // Each pair is searched separately, so cards come grouped by pair, in the order of the
        // table.
        TUsbDeviceList found = FindUsbDevices(context, pair.vid, pair.pid, 0);
        for (size_t i = 0; i < found.size(); ++i) {
            // Path keeps its default value; only the kind, the ids and the strings are filled.
            TQV_UsbDeviceInfo card;
            card.Kind = kind;
            card.VID = pair.vid;
            card.PID = pair.pid;
            try {
                card.SerialNumber = ReadSerialNumberString(context, found[i]);
                card.Product = ReadProductString(context, found[i]);
                card.Manufacturer = ReadManufacturerString(context, found[i]);
            } catch (const std::exception& e) {
                // A card whose strings cannot be read cannot be named; the others still can.
                LogError(logID, std::string("FindUsbCards ignore: ") + e.what());
                continue;
            }
            cards.push_back(card);
        }
    }
}

}  // namespace

std::vector<TQV_UsbDeviceInfo> FindUsbCards(int32_t logID, TQV_DeviceType kind) {
    std::vector<TQV_UsbDeviceInfo> cards;
    try {
        TLibUsbContextUse search(TLibUsbContextUse::Search);
        // A kind other than QV_CDC or QV_HID searches nothing and yields an empty list.
        if (kind == QV_CDC) Search(logID, search.Get(), kind, kCdcPairs, cards);
        if (kind == QV_HID) Search(logID, search.Get(), kind, kHidPairs, cards);
    } catch (const std::exception& e) {
        LogError(logID, std::string("FindUsbCards failed: ") + e.what());
    }
    return cards;
}

bool FindUsbCardByName(int32_t logID, const std::string& name, TQV_UsbDeviceInfo& info) {
    // When two cards share a display name, the first one listed wins, with CDC cards checked
    // before HID cards.
    for (TQV_DeviceType kind : {QV_CDC, QV_HID}) {
        for (const TQV_UsbDeviceInfo& card : FindUsbCards(logID, kind)) {
            if (TQV_UsbDevice::DisplayNameOf(card) == name) {
                info = card;
                return true;
            }
        }
    }
    return false;
}
