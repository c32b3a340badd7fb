/* Vendor and product ids of the library's USB cards: one pair for CDC cards and three pairs for
 * HID cards (one of which shares the CDC vendor id). Two of the HID products are boot loaders:
 * the second pair always, the third when its product string contains "Bootloader". The library's
 * device search and enumeration use these values, and so does the test fake of libusb, which is
 * why this header is plain C. */
#ifndef QV_USB_IDS_H
#define QV_USB_IDS_H

enum {
    kQvUsbVendorId = 0x3A5C,       /* CDC cards and the first HID pair */
    kQvCdcProductId = 0x0C01,      /* CDC cards */
    kQvHidProductId = 0x0A01,      /* HID cards (first pair, vendor kQvUsbVendorId) */
    kQvHidBootVendorId = 0x3A5D,   /* vendor of the second and third HID pairs */
    kQvHidBootProductId = 0x0B01,  /* second HID pair: always a boot loader */
    kQvHidAltProductId = 0x0B02,   /* third HID pair: a boot loader when its product says so */

    /* Interfaces and endpoints of the cards. */
    kQvCdcConfiguration = 1,
    kQvCdcInterface = 1,
    kQvCdcBulkIn = 0x82,
    kQvCdcBulkOut = 0x03,
    kQvHidInterface = 0,
    kQvHidInterruptIn = 0x81,
    kQvUsbPacketSize = 64
};

#endif
