// What the data server needs of the measuring-data archive: a store opened on a root folder that
// takes archive items while it is active and reads the records of an hour back. The archive
// itself implements it; until it exists CreateArchiveStore makes none, and the server answers
// archive requests with "ERR no archive".
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/QV_TcpProtocol.h"

class TQV_ArchiveStore {
public:
    virtual ~TQV_ArchiveStore() = default;
    // Storing on or off (application's thread).
    virtual void SetActive(bool on) = 0;
    // One item: a length byte and a report's frame (application's thread, from the report hand-over).
    virtual void AddData(const std::string& item) = 0;
    // The archive has an hour file for the hour of time (server connection threads).
    virtual bool HasHourFile(double time) = 0;
    // Every record of that hour file, in file order; false when they cannot be read (server
    // connection threads).
    virtual bool ReadHourRecords(double time, std::vector<TStoreDataRecord>& records) = 0;
};

// Opens the archive store for a data server on root (base + port + "/"); may throw when the folder
// cannot be used. nullptr: no archive in this build.
using TArchiveStoreFactory = std::function<std::unique_ptr<TQV_ArchiveStore>(int32_t logID, const std::string& root)>;
std::unique_ptr<TQV_ArchiveStore> CreateArchiveStore(int32_t logID, const std::string& root);

// The base folder used when the application set none: $HOME + "/" + "Quorvel".
std::string DefaultArchiveBase();
