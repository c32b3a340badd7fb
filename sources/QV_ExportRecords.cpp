/*
 * Turns the C record of FHR settings into the library's table. A compile-time check ties the
 * record's size and field offsets to the layout the C header describes.
 */
#include "sources/QV_ExportRecords.h"

#include <cstddef>

static_assert(sizeof(QV_FHRSettingItem) == 48 && offsetof(QV_FHRSettingItem, Value2) == 8 &&
                  offsetof(QV_FHRSettingItem, Factor) == 16 && offsetof(QV_FHRSettingItem, Flag) == 32 &&
                  sizeof(QV_FHRSettings) == 1152,
              "the C layout documented in qv_library_types.h");

TFHRSettings FHRSettingsFromRecord(const QV_FHRSettings& record) {
    TFHRSettings table;
    // Fields the record does not carry start from their initialised values. Any nonzero Flag
    // counts as set.
    InitFHRSettings(table);
    for (int i = 0; i < kFHRItemCount; ++i) {
        table.Items[i].Value1 = record.Items[i].Value1;
        table.Items[i].Value2 = record.Items[i].Value2;
        table.Items[i].Flag = record.Items[i].Flag != 0;
    }
    UpdateFHRSettings(table);
    return table;
}
