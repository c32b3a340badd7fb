// A device folder of the test's own for the serial-port enumeration: a temporary tree that stands
// for /dev, with serial/by-path links and ttyS entries made on request. While it lives, the
// enumeration reads it instead of /dev, and the exports' list of enumerated devices starts
// empty (as after loading).
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "local_devices/QV_LocalDevice.h"
#include "sources/MultiLocalDevices.h"

class DevTree {
public:
    DevTree() {
        char tmpl[] = "/tmp/qv_dev_XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (!made) std::abort();
        root_ = made;
        oldRoot_ = LocalDeviceRoot();
        SetLocalDeviceRoot(root_);
        ForgetLocalDevicesForTest();
    }
    ~DevTree() {
        SetLocalDeviceRoot(oldRoot_);
        ForgetLocalDevicesForTest();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    DevTree(const DevTree&) = delete;
    DevTree& operator=(const DevTree&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    std::string ByPath() const { return root_ + "/serial/by-path/"; }

    // <root>/serial/by-path/<name> -> target (relative targets are kept as written).
    void Link(const std::string& name, const std::string& target) {
        MakeFolder("serial/by-path");
        const std::string link = ByPath() + name;
        ::unlink(link.c_str());
        if (::symlink(target.c_str(), link.c_str()) != 0) std::abort();
    }
    void Unlink(const std::string& name) { ::unlink((ByPath() + name).c_str()); }
    // A plain file under the root (a stand-in for a device node such as ttyS0).
    void File(const std::string& relative) {
        std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
        std::ofstream(Path(relative)) << "";
    }
    void MakeFolder(const std::string& relative) { std::filesystem::create_directories(Path(relative)); }

private:
    std::string root_;
    std::string oldRoot_;
};
