/* Plain C records of the public interface of libqv_library_64.so.20.0.0.
 *
 * QV_FHRSettings: the FHR table as an application passes it by value (for example to the
 * simulated card). It holds 24 items, one per channel, in channel order. Each item is
 *
 *   offset  size  field    meaning
 *        0     8  Value1   first value of the item (IEEE double)
 *        8     8  Value2   second value of the item (IEEE double)
 *       16    16  Factor   derived value, 10000000 / (Value1 - Value2) when both values are
 *                          non-zero, else 1.0 (x86-64 long double: 80-bit extended precision
 *                          in 16 bytes)
 *       32     1  Flag     0 = not flagged, any other value = flagged
 *       33    15  (padding to the 16-byte alignment of Factor)
 *
 * so an item takes 48 bytes and the whole record 1152 bytes. The library reads only Value1,
 * Value2 and Flag; it computes Factor itself, so the caller may leave it 0.
 */
#ifndef QV_LIBRARY_TYPES_H
#define QV_LIBRARY_TYPES_H

#define QV_FHR_ITEM_COUNT 24

typedef struct QV_FHRSettingItem {
    double Value1;
    double Value2;
    long double Factor;
    unsigned char Flag;
} QV_FHRSettingItem;

typedef struct QV_FHRSettings {
    QV_FHRSettingItem Items[QV_FHR_ITEM_COUNT];
} QV_FHRSettings;

#endif /* QV_LIBRARY_TYPES_H */
