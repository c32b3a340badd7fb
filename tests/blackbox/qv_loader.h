// Loads the built library with dlopen, as an application does, and finds its exports by the
// types the public header declares.
#pragma once
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv_library.h"
#include "test_output.h"
#include "tests/fakes/card_frames.h"

class QVLibrary {
public:
    QVLibrary() {
        handle_ = dlopen(QV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) error_ = dlerror();
    }
    bool Loaded() const { return handle_ != nullptr; }
    const std::string& Error() const { return error_; }

    template <typename F>
    F* Get(const char* name) {
        return reinterpret_cast<F*>(dlsym(handle_, name));
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// One library instance for the whole test program (the library keeps process-wide state);
// it stays loaded until the process ends. The default source writes its files (the default
// logger's exception logs among them) into the program's output folder.
inline QVLibrary& Lib() {
    static QVLibrary* lib = [] {
        auto* loaded = new QVLibrary();
        using SetOutputPathFn = decltype(Multi_SetOutputPath);
        if (loaded->Loaded()) loaded->Get<SetOutputPathFn>("Multi_SetOutputPath")(0, testoutput::Dir().c_str());
        return loaded;
    }();
    return *lib;
}

// The export of that name, typed as the header declares it.
#define QV(name) (Lib().Get<decltype(name)>(#name))

using testoutput::ExpectExceptionLog;

// A new source whose files go to the program's output folder, as an application that sets its
// output path has them.
inline int32_t NewSource() {
    const int32_t id = QV(CreateMultiSource)();
    QV(Multi_SetOutputPath)(id, testoutput::Dir().c_str());
    return id;
}

constexpr size_t kBuf = 1024;
constexpr size_t kCanary = 64;

// A caller's buffer of 1024 bytes followed by a canary that must never be touched.
struct GuardedBuffer {
    char bytes[kBuf + kCanary];
    GuardedBuffer() { std::memset(bytes, 0x5A, sizeof bytes); }
    explicit GuardedBuffer(const std::string& text) : GuardedBuffer() {
        std::memcpy(bytes, text.c_str(), std::min(text.size() + 1, kBuf));
    }
    bool CanaryIntact() const {
        for (size_t i = kBuf; i < sizeof bytes; ++i)
            if (bytes[i] != 0x5A) return false;
        return true;
    }
    std::string Text() const { return std::string(bytes, strnlen(bytes, kBuf)); }
};

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv_blackbox_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    std::string path_;
};

// The fixture of most black-box tests: the library is loaded, and a temporary folder of the
// test's own holds the files it writes for the library to read.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Lib().Loaded()) << Lib().Error(); }
    TempDir dir;
};

inline std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

using card_frames::EscapedFrame;

// Fetches until a result other than 1 (the end of a replay gives 7) or the bound runs out;
// gives the non-empty lines fetched with 1 and the last result with its text.
struct Replay {
    std::vector<std::string> lines;
    int32_t lastResult = 1;
    std::string lastText;
};
inline Replay FetchUntilEnd(int32_t id, int limit = 100000) {
    Replay r;
    for (int i = 0; i < limit; ++i) {
        GuardedBuffer buf;
        const int32_t result = QV(Multi_GetReport)(id, buf.bytes);
        EXPECT_TRUE(buf.CanaryIntact());
        if (result != 1) {
            r.lastResult = result;
            r.lastText = buf.Text();
            break;
        }
        if (!buf.Text().empty()) r.lines.push_back(buf.Text());
    }
    return r;
}

// The lookup's answer for a name that no local device has: which of the two texts comes depends
// on whether the machine has any serial port or card at all.
inline bool IsNoDeviceText(const std::string& text, const std::string& name) {
    return text == "No Quorvel Devices found" || text == "Quorvel Device " + name + " not found";
}

// A port on 127.0.0.1 that nothing listens on (one the system gave out and took back).
inline uint16_t ClosedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

// Opens a connection string on a new source; gives the source id and the result.
inline int32_t OpenNew(const std::string& connection, int32_t& result, std::string* error = nullptr) {
    const int32_t id = NewSource();
    GuardedBuffer buf(connection);
    result = QV(Multi_OpenConnection)(id, buf.bytes, 0);
    EXPECT_TRUE(buf.CanaryIntact());
    if (error) *error = buf.Text();
    return id;
}
