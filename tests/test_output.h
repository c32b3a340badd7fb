// Where the library writes its files while a test program runs: the debug logs, data files and
// exception logs of the sources go to a temporary folder of the program's own instead of the
// folder of the program in the build tree. After every test an exception log found there fails
// the test, unless the test provoked one on purpose (ExpectExceptionLog); it is removed either way,
// and the folder when the program ends (RunAllTests).
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testoutput {

struct TFolder {
    std::string path;
    pid_t maker = 0;
};

inline const TFolder& Folder() {
    static const TFolder folder = [] {
        char pattern[] = "/tmp/qv_test_output_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return TFolder{made ? made : "", ::getpid()};
    }();
    return folder;
}

// The folder, made at its first use ("" when it cannot be made).
inline const std::string& Dir() { return Folder().path; }

inline std::atomic<bool>& ExceptionLogExpected() {
    static std::atomic<bool> expected{false};
    return expected;
}

// The running test makes the library log an exception on purpose.
inline void ExpectExceptionLog() { ExceptionLogExpected().store(true); }

// Fails the running test for every exception log in the folder unless it expected them, and
// removes them.
inline void CheckExceptionLogs() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Dir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ExceptionLog_", 0) != 0) continue;
        if (!ExceptionLogExpected().load()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            ADD_FAILURE() << "the library wrote an exception log the test did not expect: " << name << "\n"
                          << text.str();
        }
        std::filesystem::remove(entry.path(), ec);
    }
    ExceptionLogExpected().store(false);
}

// Removes the folder with what is left in it, when this process made it (a forked child that
// inherited it leaves it to its parent).
inline void RemoveDir() {
    std::error_code ec;
    if (!Dir().empty() && Folder().maker == ::getpid()) std::filesystem::remove_all(Dir(), ec);
}

class ExceptionLogCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { CheckExceptionLogs(); }
};

// The test program's main: checks after every test, removes the folder at the end.
inline int RunAllTests() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ExceptionLogCheck);
    const int result = RUN_ALL_TESTS();
    RemoveDir();
    return result;
}

}  // namespace testoutput
