// Settings, connection-string splitting and files of a source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/LogUnit.h"
#include "dev_tree.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"

namespace fs = std::filesystem;

namespace {

// Makes a fresh folder from the mkdtemp template and removes it with everything inside at the end
// of the test.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv_source_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights are added back first so that a folder made read-only by a test can still be
        // emptied; errors go into ec and are ignored.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST(SplitConnectionString, Table) {
    // The "USERID= COM1" case is expected to leave an exception in the log.
    testoutput::ExpectExceptionLog();  // "USERID=" without digits
    struct Case {
        const char* text;
        TQV_Result result;
        uint8_t user;
        const char* name;
        const char* parameter;
        bool loop, wait, host;
    };
    // USERID keeps only some values: 3 and 03 give 3, while 7, 259 and an empty value give 255.
    // Surrounding blanks are cut, name and parameter split at the last colon (so
    // "C:\\data\\run.txt" gives "C"), the ZRA2:/ and HOST:/ prefixes are dropped, and the loop and
    // wait words are taken out in any case.
    const Case cases[] = {
        {"USERID=3 COM1", QV_No_Err, 3, "COM1", "", false, false, false},
        {"COM1 userid=3", QV_No_Err, 3, "COM1", "", false, false, false},
        {"USERID=7 COM1", QV_No_Err, 255, "COM1", "", false, false, false},
        {"USERID=259 COM1", QV_No_Err, 255, "COM1", "", false, false, false},
        {"USERID=03 COM1", QV_No_Err, 3, "COM1", "", false, false, false},
        {"USERID= COM1", QV_No_Err, 255, " COM1", "", false, false, false},
        {"  10.0.0.20:2000  ", QV_No_Err, 255, "10.0.0.20", "2000", false, false, false},
        {"10.0.0.20", QV_No_Err, 255, "10.0.0.20", "", false, false, false},
        {"ZRA2:/TCP:10.0.0.5:5000", QV_No_Err, 255, "TCP:10.0.0.5", "5000", false, false, false},
        {"ZRA2:/HOST:/cardname", QV_No_Err, 255, "cardname", "", false, false, true},
        {"HOST:/cardname:1024", QV_No_Err, 255, "cardname", "1024", false, false, true},
        {"ARCHIVE:10.0.0.5:5000 20230101_120000;20230101_130000", QV_No_Err, 255, "ARCHIVE:10.0.0.5",
         "5000 20230101_120000;20230101_130000", false, false, false},
        {"/data/run.bin loop_for_ever", QV_No_Err, 255, "/data/run.bin", "", true, false, false},
        {"/data/run.bin WAIT_INTERVAL LOOP_FOR_EVER", QV_No_Err, 255, "/data/run.bin", "", true, true, false},
        {"/dev/ttyUSB0:abc", QV_No_Err, 255, "/dev/ttyUSB0", "abc", false, false, false},
        {":abc", QV_Err_BadFormat, 255, "", "", false, false, false},
        {"C:\\data\\run.txt", QV_No_Err, 255, "C", "\\data\\run.txt", false, false, false},
        {"DemoData", QV_No_Err, 255, "DemoData", "", false, false, false},
    };
    TSourceItem* s = NewSource();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to 0, so each expected 255 shows that the call itself wrote the value.
        uint8_t user = 0;
        std::string name, parameter;
        EXPECT_EQ(s->SplitConnectionString(c.text, user, name, parameter), c.result);
        EXPECT_EQ(user, c.user);
        // On an error only the user value is compared; name and parameter are not.
        if (c.result == QV_No_Err) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(parameter, c.parameter);
        }
        // The flags are checked after every case, so a call must clear a flag that an earlier case
        // set, e.g. the host flag from the HOST:/ case.
        EXPECT_EQ(s->LoopForEver(), c.loop);
        EXPECT_EQ(s->WaitInterval(), c.wait);
        EXPECT_EQ(s->HostPrefix(), c.host);
    }
}

TEST(SourceSettings, SeparatorWltAndCalibFactor) {
    TSourceItem* s = NewSource();
    EXPECT_EQ(s->GetDecimalSeparator(), '.');
    // The thousand separator follows the decimal one: ',' gives '.', and '.' gives ','.
    s->SetDecimalSeparator(',');
    EXPECT_EQ(s->FormatSettings().DecimalSeparator, ',');
    EXPECT_EQ(s->FormatSettings().ThousandSeparator, '.');
    // A character other than '.' or ',' is ignored and the separator stays ','.
    s->SetDecimalSeparator('x');
    EXPECT_EQ(s->GetDecimalSeparator(), ',');
    s->SetDecimalSeparator('.');
    EXPECT_EQ(s->FormatSettings().ThousandSeparator, ',');

    for (int m : {1, 2, 0}) {
        s->SetWLTMode(m);
        EXPECT_EQ(s->WLTMode(), m);
    }
    // Modes 0, 1 and 2 are taken; 3 and -1 are ignored, so 2 stays.
    s->SetWLTMode(2);
    s->SetWLTMode(3);
    s->SetWLTMode(-1);
    EXPECT_EQ(s->WLTMode(), 2);

    EXPECT_EQ(s->CalibFactorFloatToInt(), 1000);
    // Zero and negative factors are ignored and the default of 1000 stays.
    s->SetCalibFactorFloatToInt(0);
    s->SetCalibFactorFloatToInt(-5);
    EXPECT_EQ(s->CalibFactorFloatToInt(), 1000);
    s->SetCalibFactorFloatToInt(250);
    EXPECT_EQ(s->CalibFactorFloatToInt(), 250);
}

TEST(SourceFiles, OutputPathIsNormalisedCreatedAndProbedSafely) {
    TempDir dir;
    TSourceItem* s = NewSource();
    std::string error;
    // A missing slash, a slash or a backslash at the end all end up as exactly one '/'.
    for (const std::string& p : {dir.Path() + "/out", dir.Path() + "/out/", dir.Path() + "/out\\"}) {
        s->SetOutputPath(error, p);
        EXPECT_EQ(error, "");
        EXPECT_EQ(s->GetOutputPath(), dir.Path() + "/out/");
    }
    // Folders that are missing at any depth are made.
    s->SetOutputPath(error, dir.Path() + "/a/b/c");
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/a/b/c"));

    // A file of the user's named like the probe is neither emptied nor removed.
    const std::string mine = dir.Path() + "/a/b/c/test.txt";
    std::ofstream(mine) << "keep me";
    // Setting the path again checks that the folder can be written to; the user's test.txt keeps
    // its text and stays the folder's only entry.
    s->SetOutputPath(error, dir.Path() + "/a/b/c");
    EXPECT_EQ(error, "");
    std::ifstream in(mine);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() + "/a/b/c"), fs::directory_iterator{}), 1);

    // An empty path is refused and the folder set before stays.
    s->SetOutputPath(error, "");
    EXPECT_EQ(error, "Invalid path: ");
    EXPECT_EQ(s->GetOutputPath(), dir.Path() + "/a/b/c/");

    if (geteuid() != 0) {  // root writes anywhere
        const std::string ro = dir.Path() + "/ro";
        fs::create_directory(ro);
        // A folder without write rights gives an error starting with "Invalid path(" and the
        // normalised path, and the old path stays.
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        s->SetOutputPath(error, ro);
        EXPECT_EQ(error.rfind("Invalid path(" + ro + "/): ", 0), 0u) << error;
        EXPECT_EQ(s->GetOutputPath(), dir.Path() + "/a/b/c/");
    }
    // A regular file in the way of a folder cannot be made a folder.
    std::ofstream(dir.Path() + "/file") << "x";
    // A path that runs through a regular file fails the same way.
    s->SetOutputPath(error, dir.Path() + "/file/sub");
    EXPECT_EQ(error.rfind("Invalid path(" + dir.Path() + "/file/sub/): ", 0), 0u) << error;
}

TEST(SourceFiles, ReportFileNamesAppendAndStop) {
    TempDir dir;
    // The clock is fixed, so the date and time part of the report file name is known.
    platform::ManualClock clock(1000, platform::EncodeDateTime(2023, 9, 6, 7, 5, 3, 250));
    platform::ScopedClock use(&clock);
    TSourceItem* s = NewSource();
    std::string error;
    s->SetOutputPath(error, dir.Path());
    ASSERT_EQ(error, "");

    // Stopping before any start returns false.
    EXPECT_FALSE(s->StopSaveReportData());
    ASSERT_TRUE(s->StartSaveReportData("run"));
    s->SaveReportLine("0001; 1");
    // An empty line is still written as a bare CRLF.
    s->SaveReportLine("");
    // The same second and the same name give the same file, which is appended to and not emptied.
    ASSERT_TRUE(s->StartSaveReportData("run"));  // same second, same name: appended
    s->SaveReportLine("0001; 2");
    EXPECT_TRUE(s->StopSaveReportData());
    EXPECT_FALSE(s->StopSaveReportData());
    // Once stopped, lines are dropped.
    s->SaveReportLine("not saved");

    std::ifstream in(dir.Path() + "/20230906_070503_run_QV_ReportData.txt", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "0001; 1\r\n\r\n0001; 2\r\n");

    // An empty name leaves two underscores in a row in the file name.
    ASSERT_TRUE(s->StartSaveReportData(""));
    EXPECT_TRUE(s->StopSaveReportData());
    EXPECT_TRUE(fs::exists(dir.Path() + "/20230906_070503__QV_ReportData.txt"));
}

TEST(SourceFiles, AReportFileNamedAsAFifoNeverBlocksTheCaller) {
    TempDir dir;
    platform::ManualClock clock(1000, platform::EncodeDateTime(2023, 9, 6, 7, 5, 3, 250));
    platform::ScopedClock use(&clock);
    TSourceItem* s = NewSource();
    std::string error;
    s->SetOutputPath(error, dir.Path());
    ASSERT_EQ(error, "");
    const std::string fifo = dir.Path() + "/20230906_070503_pipe_QV_ReportData.txt";
    // The FIFO takes the exact name the source builds for "pipe".
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody reads the FIFO: opening it for writing would wait for a reader for ever.
    EXPECT_FALSE(s->StartSaveReportData("pipe"));
    // A failed start leaves saving off.
    EXPECT_FALSE(s->IsSavingReportData());

    // With a reader that never reads, saving goes on until the pipe is full, then stops; the
    // fetch that writes the line never waits.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(s->StartSaveReportData("pipe"));
    const std::string line(4000, 'x');
    // At most 100 lines of 4000 bytes, i.e. 400000 bytes; the loop ends early once the source
    // stops saving.
    for (int i = 0; i < 100 && s->IsSavingReportData(); ++i) s->SaveReportLine(line);
    EXPECT_FALSE(s->IsSavingReportData());
    ::close(reader);
}

TEST(SourceFiles, DebugLogOpensInTheOutputFolder) {
    TempDir dir;
    TSourceItem* s = NewSource();
    std::string error;
    s->SetOutputPath(error, dir.Path());
    // The log is named QV_DLL_LOG_ plus the given name plus .txt, inside the output folder.
    s->SetDebugLog(error, true, "dbg");
    EXPECT_EQ(error, "");
    EXPECT_EQ(s->GetDebugFileName(), dir.Path() + "/QV_DLL_LOG_dbg.txt");
    // Turning the log off clears the file name.
    s->SetDebugLog(error, false, "dbg");
    EXPECT_EQ(s->GetDebugFileName(), "");
    std::ifstream in(dir.Path() + "/QV_DLL_LOG_dbg.txt", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first line names the source and SetDebugLog and shows both log switches as False.
    EXPECT_NE(content.find(s->Name() + ".SetDebugLog QV-DLL Version: 20.0.0 23-09-06, ReportLog=False, LowLevelLog=False"),
              std::string::npos);

    // A name with folders that do not exist makes the log file fail, and the error begins with
    // "Logfile not created: ".
    s->SetDebugLog(error, true, "no/such/folder/x");
    EXPECT_EQ(error.rfind("Logfile not created: ", 0), 0u) << error;
}

}  // namespace

namespace {

// Reads a whole file as bytes; a file that is missing gives an empty string.
std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one past each hit, so hits may overlap, e.g. "aa" is found twice in
    // "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(SourceOpen, FailedOpeningsEndLikeSuccessfulOnesExceptMalformedNames) {
    DevTree noPorts;  // no serial port, and the libusb fake has no card
    TempDir dir;
    TSourceItem* s = NewSource();
    std::string error;
    s->SetOutputPath(error, dir.Path());
    s->SetDebugLog(error, true, "open");
    ASSERT_EQ(error, "");
    const std::string log = dir.Path() + "/QV_DLL_LOG_open.txt";
    const std::string end = s->Name() + ".OpenConnection END";
    struct Case {
        std::string name, parameter;
        TQV_Result result;
        std::string text;  // empty: any non-empty text
        bool ends;         // the opening reached a device kind: decode state reset, END logged
    };
    // The two file cases reach a device kind and log END; the TCP port 70000 does not fit 16 bits,
    // and ARCHIVE lacks a start time, so both stop while the name is read.
    const Case cases[] = {
        {dir.Path() + "/missing.bin", "", QV_DeviceNotFound, "No Quorvel Devices found", true},
        // A folder makes the file device throw: logged, and the caller keeps the lookup's text.
        {dir.Path(), "", QV_DeviceNotFound, "No Quorvel Devices found", true},
        {"TCP:10.0.0.20", "70000", QV_Err_BadFormat, "Invalid TCP-Server address: ", false},
        {"ARCHIVE:10.0.0.5", "5000", QV_Err_BadFormat, "TCP-Archive StartTime missing: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A header value is set before each opening so the test can tell whether the opening reset
        // it.
        s->DecodeState().FLastDataHeader = 0x0001;
        // END lines are counted before each case, so only the line this opening adds is compared.
        const size_t endsBefore = Count(ReadAll(log), end);
        EXPECT_EQ(s->OpenConnection(255, c.name, c.parameter, false, false), c.result);
        if (c.text.empty())
            EXPECT_FALSE(s->ErrorText().empty());
        else
            EXPECT_EQ(s->ErrorText(), c.text);
        EXPECT_FALSE(s->HasDevice());
        EXPECT_EQ(Count(ReadAll(log), end), endsBefore + (c.ends ? 1 : 0));
        EXPECT_EQ(s->DecodeState().FLastDataHeader, c.ends ? kNoHeader : 0x0001u);
    }
    // The folder case throws inside the file device, and that is logged under this text.
    EXPECT_NE(ReadAll(log).find(s->Name() + ".OpenConnection as file failed"), std::string::npos);
    s->SetDebugLog(error, false, "");
}

TEST(SourceFiles, AnOutputFolderThatCannotBeMadeIsLoggedAsAnException) {
    TempDir dir;
    TSourceItem* s = NewSource();
    std::string error;
    s->SetOutputPath(error, dir.Path());
    s->SetDebugLog(error, true, "path");
    ASSERT_EQ(error, "");
    // A regular file stands where a folder must be made, so making the folders throws.
    std::ofstream(dir.Path() + "/file") << "x";
    const std::string bad = dir.Path() + "/file/sub/";
    s->SetOutputPath(error, bad);
    EXPECT_EQ(error.rfind("Invalid path(" + bad + "): ", 0), 0u) << error;
    const std::string content = ReadAll(dir.Path() + "/QV_DLL_LOG_path.txt");
    // The failure is logged as an ERROR line naming the path, plus an EXCEP line with the
    // exception's class.
    EXPECT_NE(content.find("ERROR: " + s->Name() + ".SetOutputPath(" + bad + ") failed\r\n"), std::string::npos)
        << content;
    EXPECT_NE(content.find("EXCEP: EInOutError "), std::string::npos) << content;
    s->SetDebugLog(error, false, "");
}

}  // namespace
