// The order in which the library's locks are taken, outermost first:
//   0. a source's log-stream turn (TSourceItem::FTcpLogTurn): one change of its subscription to a
//      remote log stream at a time; waited for without any lock, the source's lock is taken
//      inside it;
//   1. a source's own lock (TSourceItem::FSourceLock);
//   2. the source table's lock, MultiSourceLock (sources/MultiSource.h);
//   2a. a device's request turn (TQV_BaseDevice::RequestTurn, platform/Turn.h): one request to
//      the peer at a time; its holder keeps it while it waits for the peer's answer, so it is
//      never a source's or the table's lock, and its wait is cut short by the source's cancel
//      token;
//   3. the per-object locks of devices, threads and servers (error state, command lists,
//      subscriber lists, ...);
//   4. a ring's lock (TCircularBuffer);
//   5. the logger-list lock, then one logger's lock (core/LogUnit.cpp).
// clang's thread-safety analysis (-Wthread-safety-beta) refuses a function that takes a lock while
// it holds one that comes later in this order. Each lock names its place with the macros below; a
// lock names only points of the order declared here or locks of its own layer, so no layer needs
// the headers of a layer above it (the table lock, declared with the table in sources, carries
// ACQUIRED_BEFORE(lockorder::RequestTurns)). Locks of one level are not ordered among themselves.
#pragma once
#include "platform/ThreadSafety.h"

namespace lockorder {

// A point of the order between two levels; declared only, never taken.
struct CAPABILITY("lock order point") TPoint {};

// Between the rings' locks (level 4) and the logger-list lock (level 5).
extern TPoint LoggerLocks;
// Between the per-object locks (level 3) and the rings' locks (level 4).
extern TPoint RingLocks ACQUIRED_BEFORE(LoggerLocks);
// Between the table lock (level 2) and the per-object locks (level 3).
extern TPoint ObjectLocks ACQUIRED_BEFORE(RingLocks);
// Between the table lock (level 2) and the devices' request turns (level 2a).
extern TPoint RequestTurns ACQUIRED_BEFORE(ObjectLocks);

}  // namespace lockorder

// A device's request turn (level 2a).
#define QV_REQUEST_TURN ACQUIRED_AFTER(lockorder::RequestTurns) ACQUIRED_BEFORE(lockorder::ObjectLocks)
// A per-object lock of a device, a thread or a server (level 3).
#define QV_OBJECT_LOCK ACQUIRED_AFTER(lockorder::ObjectLocks) ACQUIRED_BEFORE(lockorder::RingLocks)
// A ring's lock (level 4).
#define QV_RING_LOCK ACQUIRED_AFTER(lockorder::RingLocks) ACQUIRED_BEFORE(lockorder::LoggerLocks)
// The logger-list lock (level 5; one logger's lock comes after it).
#define QV_LOGGER_LIST_LOCK ACQUIRED_AFTER(lockorder::LoggerLocks)
