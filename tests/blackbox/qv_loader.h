// Loads the built library with dlopen, as an application does, and finds its exports by the
// types the public header declares.
#pragma once
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv_library.h"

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
// it stays loaded until the process ends.
inline QVLibrary& Lib() {
    static QVLibrary* lib = new QVLibrary();
    return *lib;
}

// The export of that name, typed as the header declares it.
#define QV(name) (Lib().Get<decltype(name)>(#name))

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

inline std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// An escaped report frame as the cards send it, written independently of the library:
// escape count, length byte, payload and checksum (bytes $BC..$BF escaped), separator $BF.
inline std::string EscapedFrame(const std::string& payload) {
    unsigned sum = static_cast<unsigned>(payload.size() + 2);
    for (char c : payload) sum += static_cast<uint8_t>(c);
    const uint8_t checksum = static_cast<uint8_t>(-static_cast<int>(sum & 0xFF));
    std::string body;
    int escapes = 0;
    auto put = [&](uint8_t b) {
        if (b >= 0xBC && b <= 0xBF) {
            body += static_cast<char>(0xBC);
            body += static_cast<char>(b + 4);
            ++escapes;
        } else {
            body += static_cast<char>(b);
        }
    };
    for (char c : payload) put(static_cast<uint8_t>(c));
    put(checksum);
    return std::string(1, static_cast<char>(escapes)) + static_cast<char>(payload.size() + 2) + body + '\xBF';
}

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
    const int32_t id = QV(CreateMultiSource)();
    GuardedBuffer buf(connection);
    result = QV(Multi_OpenConnection)(id, buf.bytes, 0);
    EXPECT_TRUE(buf.CanaryIntact());
    if (error) *error = buf.Text();
    return id;
}
