// The source table's lock ("MultiSourceLock", level 2 of the lock order, core/QV_LockOrder.h):
// re-entrant, for the whole process. A named global, so that the lock order can name it: a
// source's own lock comes before it, the devices' request turns and the per-object locks of
// devices, threads and servers after.
#pragma once
#include "core/QV_LockOrder.h"
#include "platform/CriticalSection.h"

extern platform::StaticCriticalSection MultiSourceTableLock ACQUIRED_BEFORE(lockorder::RequestTurns);

inline platform::StaticCriticalSection& MultiSourceLock() RETURN_CAPABILITY(MultiSourceTableLock) {
    return MultiSourceTableLock;
}
