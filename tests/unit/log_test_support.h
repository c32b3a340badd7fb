// Helpers of the log-service tests: a temporary folder, a manual clock at a known time and
// readers that cut log files into lines and columns; and the fixture of tests whose logger writes
// into a file of their own folder.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/LogUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Thread.h"

namespace logtest {

// A folder under /tmp that is removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qv_log_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Cuts a text at every separator; a text ending in the separator gives no empty last entry.
inline std::vector<std::string> Split(const std::string& text, const std::string& sep = "\r\n") {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(sep, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + sep.size();
    }
    return parts;
}

inline std::string TimeColumn(const std::string& line) { return line.substr(0, 12); }
inline std::string ThreadColumn(const std::string& line) { return line.substr(13, 16); }
inline std::string Message(const std::string& line) { return line.size() > 30 ? line.substr(30) : std::string(); }

inline std::string HexThreadId(uint64_t id) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(id));
    return buf;
}

// The prefix of a line that prints time and thread, and of one that prints neither.
inline std::string Prefix(const std::string& time) {
    return time + " " + HexThreadId(platform::CurrentThreadId()) + " ";
}
inline std::string Blank() { return std::string(30, ' '); }

// Every test starts at 2024-05-06 07:08:09.123 on a clock that moves only when told.
class LogTest : public ::testing::Test {
protected:
    LogTest() : clock_(1000, platform::EncodeDateTime(2024, 5, 6, 7, 8, 9, 123)), scoped_(&clock_) {}
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        id_ = CreateLogger();
        ASSERT_GE(id_, 0);
    }
    void TearDown() override { LogOpen(id_, ""); }

    static constexpr const char* kStartTime = "07:08:09.123";
    static constexpr const char* kNowText = "2024-05-06 07:08:09";

    platform::ManualClock clock_;
    platform::ScopedClock scoped_;
    TempDir dir_;
    int32_t id_ = -1;
};

// A fixture with a logger (log_) whose file lies in the fixture's temporary folder (dir_); the
// log is printed when the test failed.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        log_ = CreateLogger();
        ASSERT_GE(log_, 0);
        ASSERT_TRUE(LogOpen(log_, LogPath()));
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", Log().c_str());
        LogOpen(log_, "");
    }

    std::string LogPath() const { return dir_.File("test.log"); }
    std::string Log() const { return ReadFile(LogPath()); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
    size_t CountLogged(const std::string& text) const {
        const std::string log = Log();
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }

    TempDir dir_;
    int32_t log_ = -1;
};

}  // namespace logtest
