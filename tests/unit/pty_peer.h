// Pseudo-terminals for tests of serial ports and serial cards: the test holds the master side and
// plays the card on it; the library opens the slave side by its name, directly or through a
// symbolic link named as the device. Closing the master is an unplugged cable; a new pair behind
// the same link is the card plugged in again.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

class PtyPeer {
public:
    PtyPeer() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
            std::perror("openpty");
            std::abort();
        }
        slaveName_ = name;
        // The card's side never echoes or edits what passes through it.
        termios t{};
        ::tcgetattr(master_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master_, TCSANOW, &t);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        // Raw also on the slave side until the library configures it.
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ::close(slave);
    }
    ~PtyPeer() { Close(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& SlaveName() const { return slaveName_; }
    int MasterFd() const { return master_; }
    bool IsOpen() const { return master_ >= 0; }

    // Unplugs the card.
    void Close() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Writes all bytes within timeoutMs; false when the slave side does not take them.
    bool Write(const std::string& bytes, int timeoutMs = 1000) {
        size_t done = 0;
        const long long deadline = NowMs() + timeoutMs;
        while (done < bytes.size() && master_ >= 0) {
            const ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
            const long long left = deadline - NowMs();
            if (left <= 0) return false;
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left < 10 ? left : 10));
        }
        return done == bytes.size();
    }

    // Reads until n bytes came or timeoutMs passed; what came.
    std::string Read(size_t n, int timeoutMs) {
        std::string out;
        const long long deadline = NowMs() + timeoutMs;
        while (out.size() < n && master_ >= 0) {
            char buf[512];
            const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            const ssize_t r = ::read(master_, buf, want);
            if (r > 0) {
                out.append(buf, static_cast<size_t>(r));
                continue;
            }
            // EIO: the slave side is not open at the moment; wait as for no data.
            const long long left = deadline - NowMs();
            if (left <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left < 10 ? left : 10)) > 0 && (p.revents & POLLHUP))
                ::usleep(2000);  // a closed slave reports POLLHUP at once; do not spin on it
        }
        return out;
    }

    // Everything that is waiting now.
    std::string ReadAvailable() { return Read(1u << 20, 0); }

    static long long NowMs() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

private:
    int master_ = -1;
    std::string slaveName_;
};

// A symbolic link in a temporary folder that names the device, pointing at the current pty.
class DeviceLink {
public:
    DeviceLink() {
        char tmpl[] = "/tmp/qv_serial_XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (!d) std::abort();
        dir_ = d;
        path_ = dir_ + "/ttyCARD0";
    }
    ~DeviceLink() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    const std::string& Path() const { return path_; }
    // Points the link at target, replacing the old one in one step.
    void PointTo(const std::string& target) {
        const std::string tmp = dir_ + "/next";
        ::unlink(tmp.c_str());
        if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) std::abort();
    }
    void Remove() { ::unlink(path_.c_str()); }

private:
    std::string dir_;
    std::string path_;
};
