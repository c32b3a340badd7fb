#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool DirectoryExists(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && stat(name.c_str(), &st) == 0;
}

bool ForceDirectories(const std::string& path, std::string& message) {
    if (path.empty()) {
        message = "empty folder name";
        return false;
    }
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty() || DirectoryExists(partial)) continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            message = std::strerror(errno);
            return false;
        }
    }
    if (!DirectoryExists(path)) {
        message = "folder not created";
        return false;
    }
    return true;
}

bool CreateProbeFile(const std::string& folder, const std::string& base, const std::string& ext, std::string& name,
                     std::string& message) {
    for (int i = 0; i < 1000; ++i) {
        name = folder + base + (i == 0 ? std::string() : "_" + std::to_string(i)) + ext;
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != EEXIST) {
            message = std::strerror(errno);
            return false;
        }
    }
    message = "no free probe file name";
    return false;
}

}  // namespace platform
