// What the data server needs of the measuring-data archive: a store opened on a root folder that
// takes archive items while it is active and reads the records of an hour back. The archive
// (StoreData) implements it; tests put their own in its place.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/QV_ArchiveDecoder.h"
#include "network/QV_TcpProtocol.h"

namespace platform {
class Interrupter;
}

// Takes one record (it may move its data away); false stops the reading.
using TStoreRecordHandler = std::function<bool(TStoreDataRecord& record)>;

class TQV_ArchiveStore {
public:
    virtual ~TQV_ArchiveStore() = default;
    // Storing on or off (application's thread). On: when it returns, the archive's folders are
    // there and its lock file is taken, or the refusal is logged.
    virtual void SetActive(bool on) = 0;
    // One item: a length byte and a report's frame (application's thread, from the report hand-over).
    virtual void AddData(const std::string& item) = 0;
    // The same from a source whose reports decoder turns into lines. Never waits: true when the
    // items queued for the store's writer are over its bound, and the caller should wait for
    // room (WaitForRoom) once it holds no lock.
    virtual bool AddItem(const std::string& item, TArchiveDecoder decoder) {
        (void)decoder;
        AddData(item);
        return false;
    }
    // Waits while the writer's queue is over its bound, until the store closes or cancel is
    // raised. No lock may be held.
    virtual void WaitForRoom(platform::Interrupter* cancel) { (void)cancel; }
    // Writes what is queued and the state, and lets go of the folder; takes no items afterwards.
    // Waits for the store's writer (no lock may be held). Called once before the store is freed.
    virtual void Close() {}
    // For tests: waits up to ms until everything queued so far is written; true when it is.
    virtual bool Flush(uint32_t ms) {
        (void)ms;
        return true;
    }
    // The archive has an hour file for the hour of time (server connection threads).
    virtual bool HasHourFile(double time) = 0;
    // Hands every record of that hour file to each, in file order, one at a time; false when the
    // file cannot be read (server connection threads).
    virtual bool ReadHourRecords(double time, const TStoreRecordHandler& each) = 0;
};

// Opens the archive store for a data server on root (base + port + "/"): the archive with its
// own writer thread (network/QV_ArchiveWriter.h). Throws when the folder is in use by another
// program or the writer cannot start.
using TArchiveStoreFactory = std::function<std::unique_ptr<TQV_ArchiveStore>(int32_t logID, const std::string& root)>;
std::unique_ptr<TQV_ArchiveStore> CreateArchiveStore(int32_t logID, const std::string& root);

// The base folder used when the application set none: $HOME + "/" + "Quorvel".
std::string DefaultArchiveBase();
