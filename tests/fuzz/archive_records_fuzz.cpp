// A record file of the measuring-data archive with any content: the loader hands whole records
// only, in order, never more bytes than the file holds, and stops at one running past the end;
// the items of each record split into whole items up to a broken one.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "network/StoreData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitLibraryOnce();
    const std::string file = fuzz::ScratchDir() + "/records.dat";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    static TStoreDataLoader loader(0);
    static const bool quiet = [] {
        loader.SetOnMessage([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    size_t consumed = 0;
    int32_t n = 0;
    if (!loader.ForEachRecord(file, [&](TStoreDataRecord& r) {
            consumed += kArchiveBlockHeader + r.Data.size();
            if (consumed > size) __builtin_trap();
            std::string items;
            int32_t count = 0;
            size_t offset = 0;
            const bool whole = SplitStoreItems(r.Data, items, count, offset);
            if (items.size() != offset || offset > r.Data.size() || (whole && offset != r.Data.size()))
                __builtin_trap();
            ++n;
            return true;
        }))
        __builtin_trap();
    int32_t counted = -1;
    std::vector<TStoreDataRecord> records;
    if (!loader.CountRecords(file, counted) || counted != n) __builtin_trap();
    if (!loader.ReadRecords(file, records, 2) || records.size() != static_cast<size_t>(n < 3 ? n : 3))
        __builtin_trap();
    return 0;
}
