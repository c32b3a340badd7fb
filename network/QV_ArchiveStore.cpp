#include "network/QV_ArchiveStore.h"

#include <cstdlib>

std::unique_ptr<TQV_ArchiveStore> CreateArchiveStore(int32_t logID, const std::string& root) {
    (void)logID;
    (void)root;
    return nullptr;  // the measuring-data archive is not part of this build
}

std::string DefaultArchiveBase() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/" + "Quorvel";
}
