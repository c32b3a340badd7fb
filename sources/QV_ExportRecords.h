// The plain C records of the public interface (qv_library_types.h) turned into the library's own
// types, for the exports that take them.
#pragma once
#include "core/QV_CommonTypes.h"
#include "qv_library_types.h"

// Takes Value1, Value2 and Flag of the C record; Factor is derived anew.
TFHRSettings FHRSettingsFromRecord(const QV_FHRSettings& record);
