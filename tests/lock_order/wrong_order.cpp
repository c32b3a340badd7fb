// Locks taken against the lock order (core/QV_LockOrder.h): clang's thread-safety analysis must
// refuse to compile this file, once per function. With -DQV_RIGHT_ORDER every function takes the
// same locks in the right order and the file compiles without a warning, so a refusal is the
// order's and not a fault of the snippet.
#include "core/QV_BaseDevice.h"
#include "sources/MultiSource.h"

// The table lock inside a device's error lock: a per-object lock comes after the table lock.
void TableLockInsideADeviceLock(TQV_BaseDevice& device) {
#ifdef QV_RIGHT_ORDER
    MultiSourceGuard table;
    platform::Lock error(device.ErrorLock());
#else
    platform::Lock error(device.ErrorLock());
    MultiSourceGuard table;
#endif
}

// A source's own lock inside the table lock: the source lock comes first.
void SourceLockInsideTheTableLock(TSourceItem& source) {
#ifdef QV_RIGHT_ORDER
    TSourceAccess access(source);
    MultiSourceGuard table;
#else
    MultiSourceGuard table;
    TSourceAccess access(source);
#endif
}
