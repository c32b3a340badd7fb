// The default-source families through their exports, each against the numbered call it stands
// for on source 0: results, texts and where the text pointers point; the command escapes of
// ZR_SendCommand; the ZR_Log files; the host name resolved for a network card; two threads with
// texts of their own; and, in fresh processes, the unload lines, the ZRM record stream of a
// replay and the addresses of a host whose name resolves only to loopback.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "blackbox/private_dev.h"
#include "blackbox/qv_loader.h"
#include "unit/serial_card_support.h"

extern char** environ;

namespace {

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The messages of a log file (from column 31 of each line).
std::vector<std::string> LogMessages(const std::string& file) {
    std::vector<std::string> messages;
    for (const std::string& line : LinesOf(ReadFile(file))) messages.push_back(line.size() > 30 ? line.substr(30) : "");
    return messages;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct ChildRun {
    int status = -1;  // exit status, -1 when it did not exit
    std::string output;
};

// Runs the helper program in a fresh process with the arguments; its standard output.
ChildRun RunChild(const std::vector<std::string>& args) {
    ChildRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv{const_cast<char*>(QV_CHILD_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, QV_CHILD_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    ::close(fds[0]);
    return run;
}

class DefaultSource : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
        QV(ZR_ClosePort)();
    }
    void TearDown() override {
        QV(ZR_ClosePort)();
        QV(ZR_Log)(-1);
        QV(ZR_DebugLogLimit)(0, 0);
    }
    // Opens source 0 on a connection string through ZR_OpenPort; its result.
    int32_t Open(const std::string& connection) {
        std::string text = connection;
        char* s = text.data();
        return QV(ZR_OpenPort)(&s);
    }
    // A small report-text recording.
    std::string TextRecording() { return dir_.Write("r_QV_ReportData.txt", "7015; 1\r\n7015; 2\r\n"); }
    // The log file of the default logger in the test's folder (ZR_Log).
    std::string StartLog() {
        EXPECT_EQ(QV(QV_SetOutputPath)(dir_.Path().c_str()), nullptr);
        QV(ZR_Log)(7);
        return dir_.Path() + "/ZR_DLL_LOG_7.txt";
    }
    TempDir dir_;
};

TEST_F(DefaultSource, QueriesAndSettingsAreTheNumberedCallsOnSourceZero) {
    struct Case {
        const char* name;
        std::function<int64_t()> defaultCall;
        std::function<int64_t()> numberedCall;
    };
    const std::vector<Case> cases = {
        {"QV_GetPendingCmdsCount", [] { return QV(QV_GetPendingCmdsCount)(); },
         [] { return QV(Multi_GetPendingCmdsCount)(0); }},
        {"QV_SetCommandLimit", [] { return QV(QV_SetCommandLimit)(3); }, [] { return QV(Multi_SetCommandLimit)(0, 3); }},
        {"QV_GetCFBufferAmount", [] { return QV(QV_GetCFBufferAmount)(); },
         [] { return QV(Multi_GetTransmitBufferAmount)(0); }},
        {"QV_GetUserID", [] { return QV(QV_GetUserID)(); }, [] { return QV(Multi_GetUserID)(0) & 0xFF; }},
        {"QV_IsFileDevice", [] { return QV(QV_IsFileDevice)(); }, [] { return QV(Multi_IsFileDevice)(0); }},
        {"ZR_DebugLogLimit", [] { return QV(ZR_DebugLogLimit)(1, 4096); },
         [] { return QV(Multi_DebugLogLimit)(0, 1, 4096); }},
        // Saving is started and stopped again by each side.
        {"Start/StopSaveReportData", [] { return QV(StartSaveReportData)() * 10 + QV(StopSaveReportData)(); },
         [] { return QV(Multi_StartSaveReportData)(0, nullptr) * 10 + (QV(Multi_StopSaveReportData)(0) == 1); }},
        {"Start/StopSaveBinaryData", [] { return QV(StartSaveBinaryData)() * 10 + QV(StopSaveBinaryData)(); },
         [] {
             return (QV(Multi_StartSaveBinaryData)(0, nullptr) == 1) * 10 + (QV(Multi_StopSaveBinaryData)(0) == 1);
         }},
        {"StopSaveReportData with nothing to stop", [] { return QV(StopSaveReportData)(); },
         [] { return QV(Multi_StopSaveReportData)(0) == 1; }},
    };
    ASSERT_EQ(QV(QV_SetOutputPath)(dir_.Path().c_str()), nullptr);
    // Without a connection, then on a text replay, then on a binary one (saves raw data).
    for (const std::string& connection : {std::string(), TextRecording(), std::string(QV_SAMPLE_RECORDING)}) {
        if (!connection.empty()) {
            ASSERT_EQ(Open(connection), 1) << connection;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + connection);
            const int64_t viaDefault = c.defaultCall();
            const int64_t viaNumbered = c.numberedCall();
            EXPECT_EQ(viaDefault, viaNumbered);
        }
    }
    EXPECT_EQ(QV(QV_IsFileDevice)(), 1);
    EXPECT_EQ(QV(QV_GetUserID)(), 255);

    // Tools data into the caller's buffer.
    GuardedBuffer tools, toolsNumbered;
    EXPECT_EQ(QV(Java_GetToolsData)(tools.bytes), QV(Multi_GetToolsData)(0, toolsNumbered.bytes));
    EXPECT_EQ(tools.Text(), toolsNumbered.Text());
    EXPECT_TRUE(tools.CanaryIntact());

    // The enumeration: the same names and mask three ways.
    GuardedBuffer names, lvNames;
    const int32_t mask = QV(Multi_EnumerateDevices)(names.bytes, 3);
    EXPECT_EQ(QV(LV_EnumerateDevices)(lvNames.bytes, 0x103), mask);  // only the low byte counts
    EXPECT_EQ(lvNames.Text(), names.Text());
    char* list = reinterpret_cast<char*>(1);
    EXPECT_EQ(QV(QV_EnumerateDevices)(&list, 3), mask);
    if (names.Text().empty())
        EXPECT_EQ(list, nullptr);
    else
        EXPECT_STREQ(list, names.Text().c_str());
    EXPECT_EQ(QV(QV_EnumerateDevices)(nullptr, 3), mask);
    const char* error = QV(QV_GetEnumerateDevicesErrorMsg)();
    EXPECT_EQ(error == nullptr, mask == 0);
}

TEST_F(DefaultSource, TextsPointIntoTheBuffersThePartsName) {
    // The version text is the constant itself: never the numbered family's result buffer.
    const char* version = QV(QV_GetDLLVersion)();
    EXPECT_STREQ(version, "20.0.0 23-09-06");
    EXPECT_EQ(QV(QV_GetDLLVersion)(), version);
    const char* resultBuffer = QV(Multi_GetDLLVersion)();
    EXPECT_NE(version, resultBuffer);

    // char* results: the numbered family's buffer, or NULL.
    EXPECT_EQ(QV(QV_SetOutputPath)(dir_.Path().c_str()), nullptr);
    const char* refused = QV(QV_SetOutputPath)("");
    EXPECT_EQ(refused, resultBuffer);
    EXPECT_STREQ(refused, "Invalid path: ");
    EXPECT_EQ(QV(QV_GetTcpServerError)(), nullptr);
    const char* debug = QV(QV_Debug)(1);
    EXPECT_TRUE(debug == nullptr || debug == resultBuffer);
    EXPECT_EQ(QV(QV_Debug)(0), nullptr);

    // An error of ZR_OpenPort, ZR_SendCommand and QV_OpenTcpLog: the text buffer.
    std::string bad = ":abc";
    char* s = bad.data();
    EXPECT_EQ(QV(ZR_OpenPort)(&s), 0);
    char* textBuffer = s;
    EXPECT_NE(textBuffer, bad.data());
    EXPECT_STREQ(textBuffer, "Invalid connection string: :abc");
    std::string command = "\x81";
    s = command.data();
    EXPECT_EQ(QV(ZR_SendCommand)(&s), 11);
    EXPECT_EQ(s, textBuffer);
    EXPECT_STREQ(s, "No connection, Command ignored: 81");
    std::string address = "10.0.0.1";
    s = address.data();
    EXPECT_EQ(QV(QV_OpenTcpLog)(&s, "PHASELOG"), 0);
    EXPECT_EQ(s, textBuffer);
    EXPECT_STREQ(s, "Invalid <IP>:<Port>=10.0.0.1");
    // A text a caller hands back from the buffer itself is read whole.
    std::string again = "\x81";
    s = again.data();
    EXPECT_EQ(QV(ZR_SendCommand)(&s), 11);
    EXPECT_EQ(QV(ZR_SendCommand)(&s), 11);
    EXPECT_STREQ(s, "No connection, Command ignored: 4E6F20636F6E6E656374696F6E2C20436F6D6D616E642069676E6F7265643A203831");

    // Success leaves the caller's pointer alone; reports come in the report buffer.
    std::string connection = TextRecording();
    s = connection.data();
    EXPECT_EQ(QV(ZR_OpenPort)(&s), 1);
    EXPECT_EQ(s, connection.data());
    char separator[] = ".";
    std::vector<std::string> lines;
    char* reportBuffer = nullptr;
    for (int i = 0; i < 10; ++i) {
        char* p = separator;
        const int32_t result = QV(ZR_GetReport)(&p);
        if (result != 1) {
            EXPECT_EQ(p, reportBuffer);  // the end of the replay, with its text
            EXPECT_NE(p, nullptr);
            break;
        }
        if (!p) continue;
        if (!reportBuffer) reportBuffer = p;
        EXPECT_EQ(p, reportBuffer);
        lines.push_back(p);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"7015; 1", "7015; 2"}));
    EXPECT_NE(reportBuffer, textBuffer);
    EXPECT_NE(reportBuffer, resultBuffer);
    // A remote log line comes in the report buffer too; without one, NULL.
    char* line = separator;
    const int32_t logResult = QV(QV_GetTcpLog)(&line);
    GuardedBuffer numbered;
    EXPECT_EQ(logResult, QV(Multi_GetTcpLog)(0, numbered.bytes));
    if (numbered.Text().empty())
        EXPECT_EQ(line, nullptr);
    else
        EXPECT_EQ(line, reportBuffer);
    // NULL pointers read as empty texts and outputs not written.
    EXPECT_EQ(QV(ZR_GetReport)(nullptr), QV(Multi_GetReport)(0, numbered.bytes));
    EXPECT_EQ(QV(ZR_OpenPort)(nullptr), 0);
    char* none = nullptr;
    EXPECT_EQ(QV(ZR_SendCommand)(&none), 11);
    EXPECT_STREQ(none, "Invalid command length = 0, valid: 1..127");
    EXPECT_EQ(QV(ZR_GetZRM)(nullptr), QV(ZR_GetZRM)(&none));
}

TEST_F(DefaultSource, CommandBytesOfZRSendCommand) {
    struct Case {
        std::string text;
        int32_t result;
        std::string error;
    };
    const std::string longText(200, '\x81');
    const Case cases[] = {
        {"\x01\x81", 11, "No connection, Command ignored: 80"},
        {"\x01\x01", 11, "No connection, Command ignored: 00"},
        {"\x81\x01", 11, "No connection, Command ignored: 81FF"},
        {"\x01\x02\x05\x01\x01", 11, "No connection, Command ignored: 010500"},
        {"\x01\xBE", 11, "No connection, Command ignored: BD"},
        {"\xBD", 11, "No connection, Command ignored: BD"},  // no serial card: one byte
        {"", 11, "Invalid command length = 0, valid: 1..127"},
        {longText, 11, "Invalid command length = 200, valid: 1..127"},
        {std::string(600, '\x01'), 11, "Invalid command length = 300, valid: 1..127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::string text = c.text;
        char* s = text.data();
        EXPECT_EQ(QV(ZR_SendCommand)(&s), c.result);
        EXPECT_STREQ(s, c.error.c_str());
        EXPECT_EQ(text, c.text);  // the caller's text is never written
    }
    // On a replay the bytes pass to the command rules, which name them.
    ASSERT_EQ(Open(TextRecording()), 1);
    std::string text = "\x01\x05";
    char* s = text.data();
    EXPECT_EQ(QV(ZR_SendCommand)(&s), 11);
    EXPECT_STREQ(s, "Ignore unknown command: 04");
    text = "\x81";
    s = text.data();
    EXPECT_EQ(QV(ZR_SendCommand)(&s), 1);
    EXPECT_EQ(s, text.data());
}

TEST_F(DefaultSource, LVAndJavaCommandsTakeTheirLengthsAsEachSays) {
    struct Case {
        const char* what;
        std::function<int32_t(char*)> send;
        std::string bytes;
        int32_t result;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"LV_SendCommand ends at the NUL", [](char* b) { return QV(LV_SendCommand)(b); }, std::string("\x81\x00\x02", 3),
         11, "No connection, Command ignored: 81"},
        {"LV_SendCommand of an empty text", [](char* b) { return QV(LV_SendCommand)(b); }, "", 11,
         "Invalid command length = 0, valid: 1..127"},
        {"Java_SendCommand with zero bytes", [](char* b) { return QV(Java_SendCommand)(b, 3); },
         std::string("\x81\x00\x02", 3), 11, "No connection, Command ignored: 810002"},
        {"Java_SendCommand of length 0", [](char* b) { return QV(Java_SendCommand)(b, 0); }, "\x81", 11,
         "Invalid command length = 0, valid: 1..127"},
        {"Java_SendCommand of length 255", [](char* b) { return QV(Java_SendCommand)(b, 255); }, "\x81", 11,
         "Invalid command length = 255, valid: 1..127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBuffer buf(c.bytes);
        std::memcpy(buf.bytes, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.send(buf.bytes), c.result);
        EXPECT_EQ(buf.Text(), c.text);
        EXPECT_TRUE(buf.CanaryIntact());
    }
    EXPECT_EQ(QV(LV_SendCommand)(nullptr), 11);

    // Opening through the caller's buffer, as Multi_OpenConnection(Ex) does.
    GuardedBuffer bad(":x");
    EXPECT_EQ(QV(LV_OpenPort)(bad.bytes), 0);
    EXPECT_EQ(bad.Text(), "Invalid connection string: :x");
    GuardedBuffer badJava(":y");
    EXPECT_EQ(QV(Java_OpenPort)(badJava.bytes, 0, 1), 0);
    EXPECT_EQ(badJava.Text(), "Invalid connection string: :y");
    GuardedBuffer good(TextRecording());
    EXPECT_EQ(QV(Java_OpenPort)(good.bytes, 0, 0), 1);
    EXPECT_EQ(QV(Multi_IsFileDevice)(0), 1);
    GuardedBuffer goodLV(TextRecording());
    EXPECT_EQ(QV(LV_OpenPort)(goodLV.bytes), 1);
}

// Every report of the sample recording through one default call, and through the numbered family
// on a source of its own with the same separator and WLT mode.
TEST_F(DefaultSource, ReportCallsTakeTheSeparatorAndTheirWLTMode) {
    struct Case {
        const char* what;
        int32_t wlt;
        std::function<int32_t(char separator, std::string& line)> fetch;
    };
    auto viaPointer = [](int32_t (*call)(char**)) {
        return [call](char separator, std::string& line) {
            char text[] = {separator, 'x', '\0'};
            char* p = text;
            const int32_t r = call(&p);
            line = p ? p : "";
            return r;
        };
    };
    const std::vector<Case> cases = {
        {"ZR_GetReport", 1, viaPointer(QV(ZR_GetReport))},
        {"LE_ReadMonPha", 2, viaPointer(QV(LE_ReadMonPha))},
        {"LV_GetReport", 1,
         [](char separator, std::string& line) {
             GuardedBuffer buf(std::string(1, separator));
             const int32_t r = QV(LV_GetReport)(buf.bytes);
             EXPECT_TRUE(buf.CanaryIntact());
             line = buf.Text();
             return r;
         }},
    };
    for (const Case& c : cases) {
        for (const char separator : {',', '.'}) {
            SCOPED_TRACE(std::string(c.what) + " " + separator);
            ASSERT_EQ(Open(QV_SAMPLE_RECORDING), 1);
            int32_t result = -1;
            const int32_t id = OpenNew(QV_SAMPLE_RECORDING, result);
            ASSERT_EQ(result, 1);
            QV(Multi_SetDecimalSeparator)(id, separator);
            QV(Multi_SetWLT)(id, c.wlt);
            int values = 0;
            for (int i = 0; i < 100000; ++i) {
                std::string line;
                // After the first call an empty text keeps the separator as it is.
                const int32_t r = c.fetch(i == 0 ? separator : '\0', line);
                GuardedBuffer expected;
                EXPECT_EQ(r, QV(Multi_GetReport)(id, expected.bytes));
                ASSERT_EQ(line, expected.Text());
                if (line.find(std::string(1, separator)) != std::string::npos) ++values;
                if (r != 1) break;
            }
            EXPECT_GT(values, 0);
            QV(Multi_CloseConnection)(id);
        }
    }
}

TEST_F(DefaultSource, ZRLogFilesAreNamedByTheFirstHexDigit) {
    const std::string folder = dir_.Path() + "/logs";
    ASSERT_EQ(QV(QV_SetOutputPath)(folder.c_str()), nullptr);
    struct Case {
        int32_t n;
        const char* digit;
    };
    for (const Case& c : {Case{10, "A"}, Case{26, "1"}, Case{-2, "F"}, Case{3, "3"}, Case{0, "0"}}) {
        SCOPED_TRACE(c.n);
        QV(ZR_Log)(c.n);
        const char* name = QV(Multi_DebugGetFilename)(0);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), folder + "/ZR_DLL_LOG_" + c.digit + ".txt");
        struct stat st {};
        EXPECT_EQ(::stat(name, &st), 0);
    }
    QV(ZR_Log)(-1);
    EXPECT_EQ(QV(Multi_DebugGetFilename)(0), nullptr);
    // Only QV_SetOutputPath moves the ZR_Log folder, also when it refuses the new path.
    const std::string other = dir_.Path() + "/other";
    EXPECT_EQ(QV(Multi_SetOutputPath)(0, other.c_str()), nullptr);
    QV(ZR_Log)(5);
    EXPECT_STREQ(QV(Multi_DebugGetFilename)(0), (folder + "/ZR_DLL_LOG_5.txt").c_str());
    EXPECT_NE(QV(QV_SetOutputPath)(""), nullptr);
    QV(ZR_Log)(6);
    EXPECT_STREQ(QV(Multi_DebugGetFilename)(0), (other + "/ZR_DLL_LOG_6.txt").c_str());
}

TEST_F(DefaultSource, DebugFlagsAndTheDataServer) {
    const std::string log = StartLog();
    QV(ZR_DebugFlags)(1, 0);
    QV(ZR_Debug)(0);  // closes source 0's log file, which is the default logger's
    EXPECT_EQ(QV(Multi_DebugGetFilename)(0), nullptr);
    const auto messages = LogMessages(log);
    EXPECT_TRUE(Contains(messages, "ZR_DebugFlags: ReportLog=True, LowLevelLog=False"));
    EXPECT_TRUE(Contains(messages, "Multi_DebugFlags(0): ReportLog=True, LowLevelLog=False"));

    // Unlike Multi_StopTcpServer, 1 is a failed stop.
    EXPECT_EQ(QV(QV_StopTcpServer)(), 0);
    EXPECT_EQ(QV(Multi_StopTcpServer)(0), 1);
    const std::string serverLog = StartLog();
    uint16_t port = 0;
    EXPECT_EQ(QV(QV_StartTcpServer)(&port), 1);
    EXPECT_NE(port, 0);
    EXPECT_EQ(QV(QV_GetTcpServerError)(), nullptr);
    QV(QV_TcpReportLog)("a log line", 0);
    EXPECT_EQ(QV(QV_StopTcpServer)(), 0);
    EXPECT_EQ(QV(QV_StopTcpServer)(), 0);
    EXPECT_EQ(QV(QV_StartTcpServer)(nullptr), 1);
    EXPECT_EQ(QV(QV_StopTcpServer)(), 0);
    EXPECT_TRUE(Contains(LogMessages(serverLog), "QV_StartTcpServer: aPort=0"));
    QV(QV_CloseTcpLog)();
}

TEST_F(DefaultSource, AHostNameReachesTheNetworkCardAsItsAddress) {
    const std::string log = StartLog();  // source 0's lines go to the default logger
    EXPECT_EQ(Open("HOST:/localhost:1"), 0);
    EXPECT_EQ(QV(Multi_GetActualDevice)(0), nullptr);
    std::string unknown = "HOST:/no-such-host.invalid";
    char* s = unknown.data();
    EXPECT_EQ(QV(ZR_OpenPort)(&s), 0);
    EXPECT_STREQ(s, "hostname not found no-such-host.invalid");
    const auto messages = LogMessages(log);
    EXPECT_TRUE(Contains(messages, "TSourceItem[0].OpenConnection hostname localhost -> 127.0.0.1"));
    EXPECT_TRUE(Contains(messages, "ERROR: TSourceItem[0].OpenConnection hostname not found no-such-host.invalid"));
}

TEST_F(DefaultSource, TwoThreadsSendAndOpenTheirOwnTexts) {
    const std::string log = StartLog();
    constexpr int kCalls = 150;
    std::atomic<int> wrongPointer{0}, wrongResult{0};
    auto worker = [&](char tag) {
        for (int i = 0; i < kCalls; ++i) {
            std::string connection = std::string(":") + tag + std::to_string(i);
            char* s = connection.data();
            if (QV(ZR_OpenPort)(&s) != 0) ++wrongResult;
            if (s == connection.data()) ++wrongPointer;
            std::string command = {static_cast<char>(tag == 'a' ? 0xA0 : 0xB0), static_cast<char>(0x10 + i % 100)};
            s = command.data();
            if (QV(ZR_SendCommand)(&s) != 11) ++wrongResult;
            if (s == command.data()) ++wrongPointer;
        }
    };
    std::thread a(worker, 'a'), b(worker, 'b');
    a.join();
    b.join();
    EXPECT_EQ(wrongResult, 0);
    EXPECT_EQ(wrongPointer, 0);
    QV(ZR_Log)(-1);
    // Each call reached source 0 with its own text: every connection string and every command
    // appears in the log as often as it was sent.
    std::multiset<std::string> seen;
    for (const std::string& m : LogMessages(log)) {
        if (m.rfind("ERROR: SplitConnectionString", 0) == 0 || m.rfind("ERROR: TSourceItem[0].SendCommand", 0) == 0)
            seen.insert(m);
    }
    for (char tag : {'a', 'b'}) {
        for (int i = 0; i < kCalls; ++i) {
            const std::string open =
                std::string("ERROR: SplitConnectionString: Invalid connection string: :") + tag + std::to_string(i);
            EXPECT_EQ(seen.count(open), 1u) << open;
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X%02X", tag == 'a' ? 0xA0 : 0xB0, 0x10 + i % 100);
            const std::string sent = std::string("ERROR: TSourceItem[0].SendCommand No connection, Command ignored: ") + hex;
            EXPECT_EQ(seen.count(sent), i % 100 + 100 < kCalls ? 2u : 1u) << sent;
        }
    }
    size_t sends = 0;
    for (const std::string& m : seen) sends += m.rfind("ERROR: TSourceItem[0].SendCommand", 0) == 0;
    EXPECT_EQ(sends, 2u * kCalls);
}

// Source 0 on a serial card: the bytes $BC..$BF of a command leave as $BC and the byte + 4, which
// the card's command rules then name.
void SerialCardEscapes() {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    PtyPeer peer;
    ASSERT_EQ(::symlink(peer.SlaveName().c_str(), "/dev/ttyUSB0"), 0);
    ASSERT_EQ(::symlink("../../ttyUSB0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"), 0);
    QV(Multi_EnumerateDevices)(nullptr, 1);  // the port is new to the library
    std::string connection = "/dev/ttyUSB0:115200";
    char* s = connection.data();
    ASSERT_EQ(QV(ZR_OpenPort)(&s), 1) << s;
    EXPECT_EQ(QV(Multi_IsSerialDevice)(0), 1);
    struct Case {
        std::string text;
        std::string error;
    };
    for (const Case& c : {Case{"\xBD", "Ignore unknown command: BCC1"}, Case{"\xBC\xBF", "Ignore unknown command: BCC0BCC3"},
                          Case{"\x01\xBE", "Ignore unknown command: BD"}}) {
        std::string text = c.text;
        s = text.data();
        EXPECT_EQ(QV(ZR_SendCommand)(&s), 11);
        EXPECT_STREQ(s, c.error.c_str());
    }
    QV(ZR_ClosePort)();
}

TEST(DefaultSourceSerial, EscapedBytesOnASerialCard) { WITH_PRIVATE_DEV(SerialCardEscapes); }

// ---- fresh processes ----

TEST(DefaultSourceProcess, UnloadingStopsReportSavingFirst) {
    TempDir dir;
    const std::string replay = dir.Write("u_QV_ReportData.txt", "7015; 1\r\n");
    const ChildRun run = RunChild({"unload", dir.Path(), replay});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(LinesOf(run.output), (std::vector<std::string>{"ZR_OpenPort 1", "StartSaveReportData 1"}));
    const auto messages = LogMessages(dir.Path() + "/ZR_DLL_LOG_3.txt");
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < messages.size(); ++i)
            if (messages[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    const int first = at("QV_ZR50A_Routinen.Finalization 1: StopSaveReportData");
    const int stop = at("StopSaveReportData");
    const int list = at("TMultiList.Destroy, count=");
    const int last = at("LogUnit.finalization");
    ASSERT_GE(first, 0) << ReadFile(dir.Path() + "/ZR_DLL_LOG_3.txt");
    EXPECT_LT(first, stop);
    EXPECT_LT(stop, list);
    EXPECT_LT(list, last);  // the log service's own closing lines follow
    EXPECT_EQ(messages[static_cast<size_t>(list)], "TMultiList.Destroy, count=1");
}

// Records of the legacy stream: 24 or 48 bytes; the top bits of the last twelve (the newest last)
// end a record and give its gate.
std::string ZrmRecord(size_t count, uint16_t shift, uint8_t firstLow) {
    std::string r;
    for (size_t i = 0; i < count; ++i) {
        const size_t fromEnd = count - 1 - i;
        const bool top = (fromEnd < 12 && ((shift >> fromEnd) & 1)) || ((shift & 0x800) && fromEnd == 13);
        r += static_cast<char>((top ? 0x80 : 0) | (i % 6 == 0 ? firstLow : 0));
    }
    return r;
}

TEST(DefaultSourceProcess, ZRMRecordsOfAReplayFromTheProcessStart) {
    TempDir dir;
    // A record with gate code 6, one of 48 characters ending in P2, one of 23 characters (dropped),
    // one with pattern P4 (one group only).
    const std::string file = dir.Write("records.bin", ZrmRecord(24, 0x026, 1) + ZrmRecord(48, 0x02F, 2) +
                                                          ZrmRecord(23, 0x020, 9) + ZrmRecord(24, 0xBEF, 3));
    const ChildRun run = RunChild({"zrm", file});
    ASSERT_EQ(run.status, 0) << run.output;
    // Each group's first character (c1) is the record's marker: B = c1.
    const std::string one = ";          0,    1";
    const std::string two = ";          0,    2";
    const std::string three = ";          0,    3";
    const std::vector<std::string> lines = LinesOf(run.output);
    ASSERT_GE(lines.size(), 5u) << run.output;
    EXPECT_EQ(lines[0], "ZR_OpenPort 1");
    EXPECT_EQ(lines[1], "1 F100" + one + one + one + one);
    EXPECT_EQ(lines[2], "1 F020" + two + two + two + two + two + two + two + two);
    EXPECT_EQ(lines[3], "1 F020" + three);
    // Then the end of the recording: a read error once (its device holds the end of file), then
    // nothing to read.
    for (size_t i = 4; i < lines.size(); ++i) EXPECT_TRUE(lines[i] == "0 (null)" || lines[i] == "1 (null)") << lines[i];
    EXPECT_EQ(lines.back(), "1 (null)");
}

// A replay looping for ever over bytes that never end a legacy record: every ZR_GetZRM call returns
// "no record" after a bounded number of bytes, with or without blocking reads, and a close from
// another thread does not wait for the calls. A record that one call's bound cuts is finished by
// the next call: the partial record is kept.
TEST(DefaultSourceProcess, ZRMOnALoopingReplayReturnsAndLetsACloseThrough) {
    TempDir dir;
    const std::string endless = dir.Write("endless.bin", std::string(1000, '\x05'));
    // Far more bytes than one call takes before a record ends, a record of the wrong length that
    // clears them, then a good one that starts 10 bytes before the end of the second 4 KiB.
    const std::string late =
        dir.Write("late.bin", std::string(8182 - 23, '\0') + ZrmRecord(23, 0x020, 9) + ZrmRecord(24, 0x026, 1));
    const std::string one = ";          0,    1";
    const std::string record = "1 F100" + one + one + one + one;
    for (const char* mode : {"plain", "blocking"}) {
        SCOPED_TRACE(mode);
        ChildRun run = RunChild({"zrm-loop", endless, mode, "5"});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(LinesOf(run.output), (std::vector<std::string>{"open 1", "1 (null)", "1 (null)", "1 (null)",
                                                                 "1 (null)", "1 (null)", "close within 1 s: yes"}));

        run = RunChild({"zrm-loop", late, mode, "40"});
        ASSERT_EQ(run.status, 0) << run.output;
        const std::vector<std::string> lines = LinesOf(run.output);
        ASSERT_EQ(lines.size(), 42u) << run.output;
        int records = 0;
        for (size_t i = 1; i + 1 < lines.size(); ++i) {
            EXPECT_TRUE(lines[i] == "1 (null)" || lines[i] == record) << lines[i];
            if (lines[i] == record) ++records;
        }
        // 40 calls of at most a few KiB each pass the record more than 10 times, each time whole.
        EXPECT_GE(records, 5) << run.output;
        EXPECT_EQ(lines.back(), "close within 1 s: yes");
    }
}

TEST(DefaultSourceProcess, AddressesOfAHostWhoseNameIsLoopbackOnly) {
    TempDir dir;
    std::string script = "#!/bin/sh\n[ \"$1\" = address ] || exit 3\n";
    for (int i = 0; i < 12; ++i)
        script += "echo '    inet 192.168.100." + std::to_string(100 + i) + "/24 scope global eth" +
                  std::to_string(i) + "'\n";
    script += "echo '    inet 127.0.0.1/8 scope host lo'\necho '    inet6 ::1/128 scope host'\n";
    const std::string ip = dir.Write("ip", script);
    ASSERT_EQ(::chmod(ip.c_str(), 0755), 0);
    const ChildRun run = RunChild({"hosts", dir.Path()});
    if (run.status == 77) GTEST_SKIP() << "no UTS namespace here";
    ASSERT_EQ(run.status, 0) << run.output;
    std::string all;
    for (int i = 0; i < 12; ++i) all += (i ? "," : "") + std::string("192.168.100.") + std::to_string(100 + i);
    const std::string cut = all.substr(0, 79);
    EXPECT_EQ(LinesOf(run.output),
              (std::vector<std::string>{"QV_GetHostAndIPs 1", "host=localhost", "ips=" + cut, "error=",
                                        "Multi_GetHostAndIPs 6", "host=localhost", "ips=" + cut, "error="}));
}

}  // namespace
