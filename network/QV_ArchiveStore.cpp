/*
 * Builds the archive store as a TArchiveWriter on root, and gives the base folder $HOME +
 * "/Quorvel", or "/Quorvel" when HOME is unset.
 */
#include "network/QV_ArchiveStore.h"

#include <cstdlib>

#include "network/QV_ArchiveWriter.h"

std::unique_ptr<TQV_ArchiveStore> CreateArchiveStore(int32_t logID, const std::string& root) {
    return std::make_unique<TArchiveWriter>(logID, root);
}

std::string DefaultArchiveBase() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/" + "Quorvel";
}
