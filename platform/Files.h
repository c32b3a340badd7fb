// File-system helpers of the run-time library, on POSIX.
#pragma once
#include <string>

namespace platform {

// Creates a folder with all missing parents; false with the system's message.
bool ForceDirectories(const std::string& path, std::string& message);
// Creates a new, empty file in folder (which ends with "/") exclusively, under base + ext or,
// when that name exists, base + "_1" + ext, ...; the name is returned. Never opens, follows or
// truncates an existing file.
bool CreateProbeFile(const std::string& folder, const std::string& base, const std::string& ext, std::string& name,
                     std::string& message);
bool IsRegularFile(const std::string& name);
// Any kind of file-system entry (file, folder, FIFO, device) of that name.
bool PathExists(const std::string& name);
bool DirectoryExists(const std::string& name);

}  // namespace platform
