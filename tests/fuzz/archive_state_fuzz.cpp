// The archive's state file with any content: it is read as the settings file it is, taken only
// with entries that name minute files in the archive's current folder and an hour file in its
// archive folder, and an archive opened on it (and closed again) touches nothing outside its
// own folder.
// fuzz runs: 4000
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "network/StoreData.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitLibraryOnce();
    // A minute that a state naming "20240506_100500" resumes.
    static platform::ManualClock clock(1000, platform::EncodeDateTime(2024, 5, 6, 10, 5, 30, 0));
    static platform::ScopedClock scoped(&clock);
    const std::string root = fuzz::ScratchDir() + "/archive/";
    const std::string current = root + "MeasuringData_Current/", archive = root + "MeasuringData_Archive/";
    // "%C%" and "%A%" stand for the two folders, so that inputs can name this archive's files.
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [mark, path] : {std::pair{std::string("%C%"), current}, std::pair{std::string("%A%"), archive}})
        for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + path.size()))
            text.replace(p, mark.size(), path);

    TAppSettings settings;
    settings.LoadFromText(text);
    TStoreState state;
    std::string why;
    std::vector<std::string> refused;
    if (ReadStoreState(settings, current, archive, state, why, refused)) {
        for (const std::string& f : state.Files) {
            if (f.size() != current.size() + 19 || f.compare(0, current.size(), current) != 0 ||
                f.find('/', current.size()) != std::string::npos)
                __builtin_trap();
        }
        if (!state.ArchiveFileName.empty() && (state.ArchiveFileName.compare(0, archive.size(), archive) != 0 ||
                                               state.ArchiveFileName.find('/', archive.size()) != std::string::npos))
            __builtin_trap();
    } else if (why.empty()) {
        __builtin_trap();
    }

    // Opened on the state, with a minute file it may resume, and closed again.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::create_directories(current, ec);
    std::ofstream(current + "StoreData.ini", std::ios::binary) << text;
    std::ofstream(current + "20240506_100500.dat", std::ios::binary) << text;
    {
        TStoreDataClass store(0, root);
        store.SetActive(size > 0 && (data[0] & 1));
        store.AddData(std::string("\x01\x7F", 2));
    }
    // Nothing but the archive's own folders and files in its root.
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = e.path().filename();
        if (name != "MeasuringData_Current" && name != "MeasuringData_Archive") __builtin_trap();
    }
    return 0;
}
