// The numbered family through its exports: each export family with a table of
// (arguments, result, text), canaries behind every output buffer.
#include <sys/stat.h>

#include <cctype>

#include "blackbox/qv_loader.h"

namespace {

class Exports : public ::testing::Test {
protected:
    // The ASSERT in SetUp stops the test before its body runs, so no test below calls into a
    // library that failed to load; the loader's error text is shown with the failure.
    void SetUp() override { ASSERT_TRUE(Lib().Loaded()) << Lib().Error(); }
    // Each call opens one more source and adds 1000 to its id; the tests expect the result to be
    // unknown to the library, so it gets the not-found answer (10, or "Source-ID <n> not found").
    int32_t BadId() { return NewSource() + 1000; }
    // A source replaying a small text recording.
    int32_t Replaying(const TempDir& dir) {
        // Two CRLF-terminated lines, which SendCommandLengthsIdsAndRefusals later expects to fetch
        // back unchanged as "7015; 1" and "7015; 2".
        const std::string file = dir.Write("r_QV_ReportData.txt", "7015; 1\r\n7015; 2\r\n");
        int32_t result = -1;
        const int32_t id = OpenNew(file, result);
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function
        // returning void; a failed open still hands back the id so the caller goes on and reports
        // its own failures.
        EXPECT_EQ(result, 1);
        return id;
    }
};

TEST_F(Exports, SendCommandLengthsIdsAndRefusals) {
    TempDir dir;
    const int32_t none = NewSource();
    const int32_t replay = Replaying(dir);
    const int32_t bad = BadId();
    struct Case {
        int32_t id;
        std::string command;
        int32_t length;
        int32_t result;
        std::string text;  // empty: buffer untouched
    };
    // The order of checks shows in the table: a length outside 1..127 gets 11 even for the unknown
    // id, so the length is judged before the id is looked up; only a valid length with a bad id
    // reaches 10.
    const Case cases[] = {
        {bad, "\x81", 0, 11, "Invalid command length = 0, valid: 1..127"},
        {none, "\x81", 128, 11, "Invalid command length = 128, valid: 1..127"},
        {none, "\x81", -3, 11, "Invalid command length = -3, valid: 1..127"},
        {bad, "\x81", 1, 10, "Source-ID " + std::to_string(bad) + " not found"},
        {none, "\x81", 1, 11, "No connection, Command ignored: 81"},
        {replay, "\x81", 1, 1, ""},
        {replay, std::string("\x81\x00", 2), 2, 11, "Ignore invalid command: 8100"},
        {replay, "\x04", 1, 11, "Ignore unknown command: 04"},
        {replay, std::string("\x85\x10", 2), 2, 1, ""},
    };
    for (const Case& c : cases) {
        // Cases with an empty text trace nothing extra; the command bytes and id still tell them
        // apart through the failing values.
        SCOPED_TRACE(c.text);
        GuardedBuffer buf;
        std::memcpy(buf.bytes, c.command.data(), c.command.size());
        // The NUL after the command makes the buffer hold a terminated string; the snapshot below
        // is taken after it, so "untouched" means no byte of the whole kBuf area changed.
        buf.bytes[c.command.size()] = '\0';
        const std::string before(buf.bytes, kBuf);
        // The length goes in separately from the command's size, so the cases with 0, 128 and -3
        // test the length check and not the bytes.
        EXPECT_EQ(QV(Multi_SendCommand)(c.id, buf.bytes, c.length), c.result);
        if (c.text.empty())
            EXPECT_EQ(std::string(buf.bytes, kBuf), before);
        else
            EXPECT_EQ(buf.Text(), c.text);
        // Checked for every case, including the refusals whose text is longest, so no answer
        // writes past kBuf.
        EXPECT_TRUE(buf.CanaryIntact());
    }
    // A replay takes every command at once and drops it: nothing waits.
    EXPECT_EQ(QV(Multi_GetPendingCmdsCount)(replay), 0);
    // An unknown id gives 0 pending commands, not the error code 10 that the setters return.
    EXPECT_EQ(QV(Multi_GetPendingCmdsCount)(bad), 0);
    EXPECT_EQ(QV(Multi_SetCommandLimit)(replay, 1), 1);
    EXPECT_EQ(QV(Multi_SetCommandLimit)(bad, 1), 10);
    GuardedBuffer more(std::string("\x81"));
    // Even with the limit at 1 and earlier commands accepted, one more is accepted, as none of
    // them is kept waiting.
    EXPECT_EQ(QV(Multi_SendCommand)(replay, more.bytes, 1), 1);
    // The commands sent above leave the replayed data alone: both recorded lines still come back
    // in order.
    EXPECT_EQ(FetchUntilEnd(replay).lines, (std::vector<std::string>{"7015; 1", "7015; 2"}));
}

TEST_F(Exports, RemoteLoginOutsideANetworkCardIsIgnored) {
    TempDir dir;
    const int32_t replay = Replaying(dir);
    GuardedBuffer buf;
    // On a replay the login is accepted (1) although nothing is sent anywhere.
    EXPECT_EQ(QV(Multi_RemoteLogin)(replay, 1234, buf.bytes), 1);
    const int32_t none = NewSource();
    GuardedBuffer refused;
    EXPECT_EQ(QV(Multi_RemoteLogin)(none, 1234, refused.bytes), 11);
    // rfind with position 0 is a starts-with test: the text must begin with the ignored command in
    // hex.
    EXPECT_EQ(refused.Text().rfind("No connection, Command ignored: 8512", 0), 0u) << refused.Text();
    // The number passed to the login must not appear anywhere in the refusal text.
    EXPECT_EQ(refused.Text().find("1234"), std::string::npos);
    EXPECT_TRUE(refused.CanaryIntact());
    GuardedBuffer bad;
    EXPECT_EQ(QV(Multi_RemoteLogin)(-1, 1, bad.bytes), 10);
    EXPECT_EQ(bad.Text(), "Source-ID -1 not found");
}

TEST_F(Exports, SettingsAnswerOneAndTenForABadId) {
    const int32_t id = NewSource();
    const int32_t bad = BadId();
    EXPECT_EQ(QV(Multi_SetDecimalSeparator)(id, ','), 1);
    // The separator setter accepts any character, 'x' included; only the id is checked, as with
    // WLT 9 below.
    EXPECT_EQ(QV(Multi_SetDecimalSeparator)(id, 'x'), 1);
    EXPECT_EQ(QV(Multi_SetDecimalSeparator)(bad, ','), 10);
    EXPECT_EQ(QV(Multi_SetWLT)(id, 2), 1);
    EXPECT_EQ(QV(Multi_SetWLT)(id, 9), 1);
    EXPECT_EQ(QV(Multi_SetWLT)(bad, 1), 10);
    EXPECT_EQ(QV(Multi_SetSend7016)(id, 2), 1);
    EXPECT_EQ(QV(Multi_SetSend7016)(bad, 1), 10);

    // A fresh source starts with the factor 1000.
    EXPECT_EQ(QV(Multi_GetCalibFactorFloatToInt)(id), 1000);
    // A factor of 0 or below gets 0 even for the unknown id, so the value is checked before the
    // id; a positive factor with the bad id reaches the id check and gets 10.
    EXPECT_EQ(QV(Multi_SetCalibFactorFloatToInt)(bad, 0), 0);
    EXPECT_EQ(QV(Multi_SetCalibFactorFloatToInt)(id, -1), 0);
    EXPECT_EQ(QV(Multi_SetCalibFactorFloatToInt)(bad, 5), 10);
    EXPECT_EQ(QV(Multi_SetCalibFactorFloatToInt)(id, 250), 1);
    EXPECT_EQ(QV(Multi_GetCalibFactorFloatToInt)(id), 250);
    EXPECT_EQ(QV(Multi_GetCalibFactorFloatToInt)(bad), 0);
}

TEST_F(Exports, DeviceQueriesGiveNeutralValues) {
    TempDir dir;
    const int32_t none = NewSource();
    const int32_t bad = BadId();
    // An unconnected source and an unknown id give the same neutral values, so callers cannot tell
    // them apart by these queries.
    for (int32_t id : {none, bad}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(QV(Multi_GetBufferAmount)(id), 0);
        EXPECT_EQ(QV(Multi_GetTransmitBufferAmount)(id), 0);
        EXPECT_EQ(QV(Multi_GetUserID)(id), 255);
        EXPECT_EQ(QV(Multi_IsFileDevice)(id), 0);
        EXPECT_EQ(QV(Multi_IsSerialDevice)(id), 0);
        EXPECT_EQ(QV(Multi_GetHardFeature)(id), 0);
        EXPECT_EQ(QV(Multi_HasFRam)(id), 0);
        EXPECT_EQ(QV(Multi_GetFirmwareVersion)(id), -1);
        EXPECT_EQ(QV(Multi_GetSerialNumber)(id), -1);
        EXPECT_EQ(QV(Multi_GetDeviceStartState)(id), 0);
        EXPECT_EQ(QV(Multi_GetActualDevice)(id), nullptr);
    }
    const int32_t replay = Replaying(dir);
    EXPECT_EQ(QV(Multi_IsFileDevice)(replay), 1);
    // A replay reports data held in its buffer and a positive serial number, while the user ID
    // stays 255 as for no device.
    EXPECT_GT(QV(Multi_GetBufferAmount)(replay), 0);
    EXPECT_GT(QV(Multi_GetSerialNumber)(replay), 0);
    EXPECT_EQ(QV(Multi_GetUserID)(replay), 255);
    EXPECT_EQ(QV(Multi_GetFirmwareVersion)(replay), 0);  // no version answer read yet
}

TEST_F(Exports, ToolsData) {
    TempDir dir;
    GuardedBuffer buf;
    // The same buffer is reused: each call overwrites the text of the previous one.
    EXPECT_EQ(QV(Multi_GetToolsData)(NewSource(), buf.bytes), 7);
    EXPECT_EQ(buf.Text(), "No connection");
    EXPECT_EQ(QV(Multi_GetToolsData)(-2, buf.bytes), 10);
    EXPECT_EQ(buf.Text(), "Source-ID -2 not found");
    GuardedBuffer empty;
    // A replay answers 1 with an empty string, only the first byte being written as NUL.
    EXPECT_EQ(QV(Multi_GetToolsData)(Replaying(dir), empty.bytes), 1);
    EXPECT_EQ(empty.bytes[0], '\0');
    EXPECT_TRUE(empty.CanaryIntact());
}

TEST_F(Exports, OutputPathAndDebugLog) {
    TempDir dir;
    const int32_t id = NewSource();
    const int32_t bad = BadId();
    // Both path calls return the not-found text as their result for an unknown id, rather than
    // writing it into a buffer.
    EXPECT_STREQ(QV(Multi_SetOutputPath)(bad, "/tmp"), ("Source-ID " + std::to_string(bad) + " not found").c_str());
    EXPECT_STREQ(QV(Multi_GetOutputPath)(bad), ("Source-ID " + std::to_string(bad) + " not found").c_str());
    // Success is a null pointer; the getter then returns the path exactly as set, trailing slash
    // included.
    EXPECT_EQ(QV(Multi_SetOutputPath)(id, (dir.Path() + "/out/").c_str()), nullptr);
    EXPECT_EQ(std::string(QV(Multi_GetOutputPath)(id)), dir.Path() + "/out/");
    EXPECT_STREQ(QV(Multi_SetOutputPath)(id, ""), "Invalid path: ");
    // A plain file named "plain" makes "plain/sub" a path that cannot become a directory.
    std::ofstream(dir.Path() + "/plain") << "x";
    const char* refused = QV(Multi_SetOutputPath)(id, (dir.Path() + "/plain/sub").c_str());
    ASSERT_NE(refused, nullptr);
    // The refusal quotes the path with a slash appended, so the library adds a trailing '/' before
    // trying it.
    EXPECT_EQ(std::string(refused).rfind("Invalid path(" + dir.Path() + "/plain/sub/): ", 0), 0u) << refused;
    // A refused path leaves the previous output path in place.
    EXPECT_EQ(std::string(QV(Multi_GetOutputPath)(id)), dir.Path() + "/out/");

    EXPECT_EQ(QV(Multi_DebugGetFilename)(id), nullptr);
    EXPECT_EQ(QV(Multi_Debug)(id, 1, "bb"), nullptr);
    // The log file is placed in the output path and named from the given text: "bb" gives
    // "QV_DLL_LOG_bb.txt".
    EXPECT_EQ(std::string(QV(Multi_DebugGetFilename)(id)), dir.Path() + "/out/QV_DLL_LOG_bb.txt");
    EXPECT_EQ(QV(Multi_DebugFlags)(id, 1, 0), 1);
    EXPECT_EQ(QV(Multi_DebugDeleteNoError)(id, 1), 1);
    EXPECT_EQ(QV(Multi_DebugLogLimit)(id, 2, 0), 1);
    EXPECT_EQ(QV(Multi_DebugFlags)(bad, 1, 0), 10);
    EXPECT_EQ(QV(Multi_DebugDeleteNoError)(bad, 1), 10);
    EXPECT_EQ(QV(Multi_DebugLogLimit)(bad, 2, 0), 10);
    QV(Multi_DebugDefault)("a default line");
    // Called with text and with null only to show neither call fails; the function gives no result
    // to check.
    QV(Multi_DebugDefault)(nullptr);
    // Level 0 closes the log, after which the file name reads null again.
    EXPECT_EQ(QV(Multi_Debug)(id, 0, nullptr), nullptr);
    EXPECT_EQ(QV(Multi_DebugGetFilename)(id), nullptr);
    // Read only after the log was closed, so the "Log file closed" line is in the file.
    const std::string log = ReadFile(dir.Path() + "/out/QV_DLL_LOG_bb.txt");
    EXPECT_NE(log.find("SetDebugLog QV-DLL Version: 20.0.0 23-09-06, ReportLog=False, LowLevelLog=False"),
              std::string::npos);
    EXPECT_NE(log.find("Multi_DebugFlags(" + std::to_string(id) + "): ReportLog=True, LowLevelLog=False"),
              std::string::npos);
    EXPECT_NE(log.find("Multi_DebugDeleteNoError(" + std::to_string(id) + "): Value=True"), std::string::npos);
    EXPECT_NE(log.find("Log file closed, "), std::string::npos);

    // A name under a folder that does not exist makes the log fail to open, and the call returns
    // the error text instead of null.
    const char* error = QV(Multi_Debug)(id, 1, "no/such/folder/x");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error).rfind("Logfile not created: ", 0), 0u);
    EXPECT_STREQ(QV(Multi_Debug)(bad, 1, "x"), ("Source-ID " + std::to_string(bad) + " not found").c_str());
}

TEST_F(Exports, DataFilesNamesAndResults) {
    TempDir dir;
    const int32_t none = NewSource();
    EXPECT_EQ(QV(Multi_SetOutputPath)(none, dir.Path().c_str()), nullptr);
    // Binary data needs a connection: an unconnected source gets 7, an unknown id 10.
    EXPECT_EQ(QV(Multi_StartSaveBinaryData)(none, "raw"), 7);
    EXPECT_EQ(QV(Multi_StopSaveBinaryData)(none), 7);
    EXPECT_EQ(QV(Multi_StartSaveBinaryData)(-1, "raw"), 10);
    EXPECT_EQ(QV(Multi_StopSaveBinaryData)(-1), 10);
    // Stopping with no report file open answers 0; the stop after the two starts answers 1, and a
    // second stop 0 again.
    EXPECT_EQ(QV(Multi_StopSaveReportData)(none), 0);
    EXPECT_EQ(QV(Multi_StartSaveReportData)(none, "rep"), 1);
    // A null name is accepted and gives a file whose name part is empty, counted by the second
    // pattern below.
    EXPECT_EQ(QV(Multi_StartSaveReportData)(none, nullptr), 1);
    EXPECT_EQ(QV(Multi_StopSaveReportData)(none), 1);
    EXPECT_EQ(QV(Multi_StopSaveReportData)(none), 0);
    EXPECT_EQ(QV(Multi_StartSaveReportData)(-1, "rep"), 10);
    EXPECT_EQ(QV(Multi_StopSaveReportData)(-1), 10);
    // <YYYYMMDD>_<hhnnss>_<name>_QV_ReportData.txt
    auto stamped = [](const std::string& n, const std::string& tail) {
        // Positions 0-7 and 9-14 must be digits and 8 and 15 underscores, with the tail from 16
        // on; the names "DDDDDDDD_DDDDDD_rep_QV_ReportData.txt" and
        // "DDDDDDDD_DDDDDD__QV_ReportData.txt" differ in length, so no file matches both patterns.
        if (n.size() != 16 + tail.size() || n[8] != '_' || n[15] != '_' || n.compare(16, tail.size(), tail) != 0)
            return false;
        for (size_t i = 0; i < 15; ++i)
            if (i != 8 && !std::isdigit(static_cast<unsigned char>(n[i]))) return false;
        return true;
    };
    int matched = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        const std::string n = e.path().filename().string();
        matched += stamped(n, "rep_QV_ReportData.txt") || stamped(n, "_QV_ReportData.txt");
    }
    // Two files, one per start, show that the second start did not reuse the first file.
    EXPECT_EQ(matched, 2);

    // A report file that cannot be created: the start answers 0.
    const std::string ro = dir.Path() + "/ro";
    std::filesystem::create_directory(ro);
    EXPECT_EQ(QV(Multi_SetOutputPath)(none, ro.c_str()), nullptr);
    // The path was accepted while the directory existed; removing it afterwards makes the report
    // file impossible to create.
    std::filesystem::remove_all(ro);
    EXPECT_EQ(QV(Multi_StartSaveReportData)(none, "gone"), 0);
}

TEST_F(Exports, ReportFileHoldsTheLinesTheApplicationFetched) {
    TempDir dir;
    std::string bytes;
    for (int i = 1; i <= 20; ++i)
        bytes += EscapedFrame(Bytes({0x70, 0x15, 0x00, 0x00, i >> 8, i & 0xFF}));
    const std::string file = dir.Write("frames.bin", bytes);
    int32_t result = -1;
    const int32_t id = OpenNew(file, result);
    ASSERT_EQ(result, 1);
    ASSERT_EQ(QV(Multi_SetOutputPath)(id, dir.Path().c_str()), nullptr);
    ASSERT_EQ(QV(Multi_StartSaveReportData)(id, "cmp"), 1);
    EXPECT_EQ(QV(Multi_StartSaveBinaryData)(id, "cmp"), 7);  // a replay saves no raw data
    const Replay r = FetchUntilEnd(id);
    // Stopped before the directory is read so the file is complete.
    ASSERT_EQ(QV(Multi_StopSaveReportData)(id), 1);
    ASSERT_EQ(r.lines.size(), 20u);
    std::string saved;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().filename().string().find("_cmp_QV_ReportData.txt") != std::string::npos)
            saved = ReadFile(e.path().string());
    std::string expected;
    // The saved file holds exactly the fetched lines, each ended with CRLF.
    for (const std::string& line : r.lines) expected += line + "\r\n";
    EXPECT_EQ(saved, expected);
}

TEST_F(Exports, ServicesWithoutTheirPeersFailPlainly) {
    const int32_t id = NewSource();
    uint16_t port = 0;
    EXPECT_EQ(QV(Multi_StartTcpServer)(-1, &port), 10);
    // Stopping a server that never started still answers 1; only the id is checked.
    EXPECT_EQ(QV(Multi_StopTcpServer)(id), 1);
    EXPECT_EQ(QV(Multi_StopTcpServer)(-1), 10);
    EXPECT_EQ(QV(Multi_GetTcpServerError)(id), nullptr);
    EXPECT_STREQ(QV(Multi_GetTcpServerError)(-1), "Source-ID -1 not found");
    EXPECT_EQ(QV(Multi_EnableArchive)(id, 1), 1);
    EXPECT_EQ(QV(Multi_EnableArchive)(-1, 1), 10);
    TempDir dir;
    GuardedBuffer archive(dir.Path() + "/archive");
    EXPECT_EQ(QV(Multi_SetupArchive)(id, archive.bytes), 1);
    GuardedBuffer archiveBad(dir.Path() + "/archive");
    EXPECT_EQ(QV(Multi_SetupArchive)(-1, archiveBad.bytes), 10);
    EXPECT_EQ(archiveBad.Text(), "Source-ID -1 not found");
    // Before the server runs, setting the callback answers 4; once it runs, the same call answers
    // 1.
    EXPECT_EQ(QV(Multi_SetTcpAppDataCallback)(id, nullptr, nullptr), 4);
    EXPECT_EQ(QV(Multi_SetTcpAppDataCallback)(-1, nullptr, nullptr), 10);
    // The data server runs.
    EXPECT_EQ(QV(Multi_StartTcpServer)(id, &port), 1);
    EXPECT_NE(port, 0);
    EXPECT_EQ(QV(Multi_SetTcpAppDataCallback)(id, nullptr, nullptr), 1);
    EXPECT_EQ(QV(Multi_StopTcpServer)(id), 1);
    // These calls return nothing; they run after the server stopped only to show they do not fail
    // there.
    QV(Multi_TcpReportLog)(id, "line", 0);
    QV(Multi_TcpSaveLogData)(id, "line", 0, 1, 2);
    QV(Multi_TcpClearLogData)(id, 0, 1, 2);

    struct LogCase {
        std::string address;
        int32_t result;
        std::string prefix;
    };
    const LogCase logs[] = {{"1.2.3:80", 0, "Invalid <IP>:<Port>=1.2.3:80"},
                            {"1.2.3.999:80", 0, "Invalid IP address=1.2.3.999:80"},
                            {"1.2.3.4:99999", 0, "Invalid port number=1.2.3.4:99999"},
                            {"127.0.0.1:" + std::to_string(ClosedLoopbackPort()), 0,
                             "TcpReceiver.SocketError(111): Connection refused"}};
    for (const LogCase& c : logs) {
        SCOPED_TRACE(c.address);
        // The buffer carries the address in and the error text out, so the text replaces the
        // address.
        GuardedBuffer buf(c.address);
        EXPECT_EQ(QV(Multi_OpenTcpLog)(id, buf.bytes, "PHASELOG"), c.result);
        if (!c.prefix.empty()) {
            EXPECT_EQ(buf.Text(), c.prefix);
        }
        EXPECT_TRUE(buf.CanaryIntact());
    }
    GuardedBuffer typeBad("1.2.3.4:80");
    // The log type is checked before the id: type 8 with id -1 gets the type error, not the
    // not-found text.
    EXPECT_EQ(QV(Multi_OpenTcpLogType)(-1, typeBad.bytes, 8, nullptr), 0);
    EXPECT_EQ(typeBad.Text(), "Invalid LogType 8");
    GuardedBuffer logBuf;
    EXPECT_EQ(QV(Multi_GetTcpLog)(id, logBuf.bytes), 1);
    EXPECT_EQ(logBuf.bytes[0], '\0');
    GuardedBuffer app("hello");
    // The same buffer carries the data in and the refusal text out.
    EXPECT_EQ(QV(Multi_TcpAppData)(id, app.bytes), 4);
    EXPECT_EQ(app.Text(), "No TCP-Server connection");
    QV(Multi_CloseTcpLog)(id);

    QV(Multi_ConfigSimulator)(1);
    // A known but unconnected source gets 0 here, while an unknown id gets 10.
    EXPECT_EQ(QV(Multi_ConfigSimulatorChannel)(id, 1, 1.5, 0.1), 0);
    EXPECT_EQ(QV(Multi_ConfigSimulatorChannel)(-1, 1, 1.5, 0.1), 10);
    QV_FHRSettings fhr{};
    QV(Multi_SimulatorFHR)(fhr);

    // What the machine has decides the names; the mask and the error text always agree.
    GuardedBuffer names;
    const int32_t mask = QV(Multi_EnumerateDevices)(names.bytes, 3);
    // With filter 3 only the two lowest bits may be set, whatever cards the machine has.
    EXPECT_EQ(mask & ~3, 0);
    EXPECT_TRUE(names.CanaryIntact());
    // The error message is null exactly when the mask is 0.
    EXPECT_EQ(QV(Multi_GetEnumerateDevicesErrorMsg)() == nullptr, mask == 0);
    // A null names buffer is accepted and gives the same mask.
    EXPECT_EQ(QV(Multi_EnumerateDevices)(nullptr, 3), mask);
    // The machine decides the host and its addresses; each text fits its 80 bytes.
    char host[80], ips[80], error[80];
    const int32_t found = QV(Multi_GetHostAndIPs)(host, ips, error);
    // Either answer is allowed, depending on the machine's network setup; each of the three texts
    // must fit its 80-byte array with the terminator.
    EXPECT_TRUE(found == 1 || found == 6) << found;
    EXPECT_GT(std::strlen(host), 0u);
    EXPECT_LT(std::strlen(host), 80u);
    EXPECT_LT(std::strlen(ips), 80u);
    EXPECT_LT(std::strlen(error), 80u);
    EXPECT_STREQ(QV(Multi_GetDLLVersion)(), "20.0.0 23-09-06");
}

TEST_F(Exports, CalibrationCommandsWithoutDevice) {
    const int32_t id = NewSource();
    // An unconnected source gets 10 for all three calls, the same answer as an unknown id.
    EXPECT_EQ(QV(Multi_SetWLTCalibrationData)(id, "1;2"), 10);
    EXPECT_EQ(QV(Multi_ReadFHRData)(id), 10);
    EXPECT_EQ(QV(Multi_SetFHRData)(id, "1;2;0"), 10);
    EXPECT_EQ(QV(Multi_ReadFHRData)(-1), 10);
    TempDir dir;
    const int32_t replay = Replaying(dir);
    EXPECT_EQ(QV(Multi_ReadFHRData)(replay), 12);  // firmware not above 66
    EXPECT_EQ(QV(Multi_SetFHRData)(replay, "1;2;0"), 12);
    EXPECT_EQ(QV(Multi_SetWLTCalibrationData)(replay, "1"), 12);
}

TEST_F(Exports, CalibrationCommandsOnACardWithNewFirmware) {
    TempDir dir;
    // The first recorded line is a version answer; reading it with GetReport sets the firmware
    // version to 70 before the commands below.
    const std::string file = dir.Write("fw_QV_ReportData.txt", "7001VERSION ZRA: 70U CF 2021-02-03\r\n7015; 1\r\n");
    int32_t result = -1;
    const int32_t id = OpenNew(file, result);
    ASSERT_EQ(result, 1);
    ASSERT_EQ(QV(Multi_SetOutputPath)(id, (dir.Path() + "/").c_str()), nullptr);
    // The log catches the command lines and errors that the cases below are checked against.
    ASSERT_EQ(QV(Multi_Debug)(id, 1, "cal"), nullptr);
    GuardedBuffer version;
    ASSERT_EQ(QV(Multi_GetReport)(id, version.bytes), 1);
    ASSERT_EQ(QV(Multi_GetFirmwareVersion)(id), 70);

    std::string fhr = "1.5;0.5;1";
    // The table has 24 entries joined by '/': the first "1.5;0.5;1", then 23 of "0;0;0".
    for (int i = 1; i < 24; ++i) fhr += "/0;0;0";
    struct Case {
        bool fhrTable;
        std::string text;
        int32_t result;
        std::string line;
    };
    const Case cases[] = {
        {false, "1.5;2,5", 1, "{85230007E000000005DC000009C4" + std::string(22 * 8, '0') + "}"},
        {false, "1;x;", 0, "ERROR: TQV_BaseDevice.SetCalibrationDataString not a float: x"},
        {false, "3000000", 0, "ERROR: TQV_BaseDevice.SetCalibrationDataString out of range: 3000000"},
        {true, fhr, 1, "{85230007E20004"},
        {true, "1;2", 0, "ERROR: TQV_BaseDevice.SetFHRDataString failed Format error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.fhrTable)
            EXPECT_EQ(QV(Multi_SetFHRData)(id, c.text.c_str()), c.result);
        else
            EXPECT_EQ(QV(Multi_SetWLTCalibrationData)(id, c.text.c_str()), c.result);
    }
    EXPECT_EQ(QV(Multi_SetWLTCalibrationData)(id, nullptr), 0);  // an empty text is one empty field
    // The slice request waits in the reader's queue of the replay, which drops commands.
    EXPECT_EQ(QV(Multi_ReadFHRData)(id), 1);
    // The second read answers 1 as well, but the log records it as a repeat with the count still
    // 0.
    EXPECT_EQ(QV(Multi_ReadFHRData)(id), 1);
    // The queued read requests do not add lines to the replay.
    EXPECT_EQ(FetchUntilEnd(id).lines, std::vector<std::string>{"7015; 1"});
    // Closed before reading so the file holds every line written.
    ASSERT_EQ(QV(Multi_Debug)(id, 0, nullptr), nullptr);
    const std::string log = ReadFile(dir.Path() + "/QV_DLL_LOG_cal.txt");
    for (const Case& c : cases) EXPECT_NE(log.find(c.line), std::string::npos) << c.line;
    EXPECT_NE(log.find("TQV_BaseDevice.SetCalibrationDataString: 1.5;2,5"), std::string::npos);
    EXPECT_NE(log.find("TQV_BaseDevice.SetFHRDataString " + fhr), std::string::npos);
    EXPECT_NE(log.find("TQV_BaseDevice.ReadFHRData: FHRReadCount=0"), std::string::npos);
    EXPECT_NE(log.find("ERROR: TQV_BaseDevice.ReadFHRData repeat FHRReadCount=0"), std::string::npos);
    QV(Multi_CloseConnection)(id);
}

// The answers of an FHR read as a card sends them: three slices give no line, the fourth the
// table; an answer that is no slice shows its bytes in groups of four.
TEST_F(Exports, FHRAnswersOfARecordingBecomeLines) {
    std::string bytes;
    std::string expected = "7902; ";
    for (int block = 0; block < 4; ++block) {
        std::string answer(128, '\0');
        // The first byte numbers the slice 1 to 4.
        answer[0] = static_cast<char>(block + 1);
        // Six items per slice, 17 bytes each from offset 1: an 8-byte double, a second 8-byte
        // double 0.5, then a flag byte; the last item ends at byte 102 of the 128.
        for (int k = 0; k < 6; ++k) {
            const int item = 6 * block + k;
            const double v1 = item + 1, v2 = 0.5;
            std::memcpy(&answer[1 + 17 * k], &v1, 8);
            std::memcpy(&answer[9 + 17 * k], &v2, 8);
            answer[17 + 17 * k] = static_cast<char>(item % 2);
            char text[64];
            // The items are numbered 0 to 23 across the slices, so v1 runs from 1 to 24; item 0
            // gives "1.000000000000;0.500000000000;0" with no leading '/'.
            std::snprintf(text, sizeof text, "%s%.12f;0.500000000000;%d", item ? "/" : "", v1, item % 2);
            expected += text;
        }
        bytes += EscapedFrame(Bytes({0x79, 0x02}) + answer);
    }
    bytes += EscapedFrame(Bytes({0x79, 0x02, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}));
    TempDir dir;
    int32_t result = -1;
    const int32_t id = OpenNew(dir.Write("fhr.bin", bytes), result);
    ASSERT_EQ(result, 1);
    const Replay r = FetchUntilEnd(id);
    // The four slices give one line together; the short answer after them gives its own line.
    EXPECT_EQ(r.lines, (std::vector<std::string>{expected, "7902; 00010203"}));
    EXPECT_EQ(r.lastResult, 7);
    QV(Multi_CloseConnection)(id);
}

}  // namespace
