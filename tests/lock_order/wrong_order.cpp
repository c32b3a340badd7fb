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

// A source's lock inside a device's request turn: a request that holds the turn waits for its
// peer, and takes its source's lock only after it has ended the turn.
void SourceLockInsideADeviceTurn(TSourceItem& source, TQV_BaseDevice& device) {
    platform::Turn::Place place = device.RequestTurn().TakePlace();
#ifdef QV_RIGHT_ORDER
    TSourceAccess access(source);
    if (device.RequestTurn().Wait(place, nullptr)) device.RequestTurn().End(place);
#else
    if (device.RequestTurn().Wait(place, nullptr)) {
        TSourceAccess access(source);
        device.RequestTurn().End(place);
    }
#endif
}

// A source's log-stream turn inside the source's lock: a change of the log subscription waits
// for its turn without the source's lock, which it takes inside the turn.
void LogStreamTurnInsideTheSourceLock(TSourceItem& source) {
    platform::Turn::Place place = source.TcpLogTurn().TakePlace();
#ifdef QV_RIGHT_ORDER
    source.TcpLogTurn().Take(place);
    {
        TSourceAccess access(source);
    }
    source.TcpLogTurn().End(place);
#else
    TSourceAccess access(source);
    source.TcpLogTurn().Take(place);
    source.TcpLogTurn().End(place);
#endif
}
