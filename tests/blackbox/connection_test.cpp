// Opening, replaying and closing connections through the exports.
#include <chrono>

#include "blackbox/qv_loader.h"

namespace {

using Connections = LibraryTest;

// Each string is opened on a source of its own and must give result 0; its answer is compared
// exactly, or, where the case text is empty, only checked for its kind.
TEST_F(Connections, RefusedConnectionStringsGiveZeroAndTheirText) {
    ExpectExceptionLog();  // a folder and a malformed user id
    struct Case {
        std::string connection;
        std::string text;
    };
    const std::string missing = dir.Path() + "/missing.bin";
    // An empty text means the answer is not fixed here: the missing file's answer must be the
    // local lookup's text for that connection, and the folder's only has to be non-empty.
    const Case cases[] = {
        {":abc", "Invalid connection string: :abc"},
        {missing, ""},  // the local lookup's answer
        {"TCP:10.0.0.20:70000", "Invalid TCP-Server address: TCP:10.0.0.20:70000"},
        {"TCP:10.0.0:5000", "Invalid TCP-Server address: TCP:10.0.0:5000"},
        {"ARCHIVE:10.0.0.5:5000", "TCP-Archive StartTime missing: ARCHIVE:10.0.0.5:5000"},
        {"ARCHIVE:10.0.0.5:5000 20231306_070503", "Invalid TCP-Archive StartTime: ARCHIVE:10.0.0.5:5000 20231306_070503"},
        {"ARCHIVE:10.0.0.5:5000 20230101_120000;x", "Invalid TCP-Archive EndTime: ARCHIVE:10.0.0.5:5000 20230101_120000;x"},
        {dir.Path(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        // Starting at -1 means a call that never writes the result fails the check for 0.
        int32_t result = -1;
        std::string error;
        OpenNew(c.connection, result, &error);
        EXPECT_EQ(result, 0);
        // The folder is tested before the empty-text branch because its case text is empty too;
        // without this order it would be held to the missing file's wording.
        if (c.connection == dir.Path()) {
            // A folder is no replay file: refused at once.
            EXPECT_FALSE(error.empty());
        } else if (c.text.empty()) {
            EXPECT_TRUE(IsNoDeviceText(error, c.connection)) << error;
        } else {
            EXPECT_EQ(error, c.text);
        }
    }
}

// Each of these kinds opens a source but leaves it without a device. The id is kept so the device
// query can show that nothing was attached.
TEST_F(Connections, KindsNotAvailableYetAreRefusedPlainly) {
    for (const std::string c : {"10.0.0.20", "10.0.0.20:2000", "HOST:/cardname"}) {
        SCOPED_TRACE(c);
        int32_t result = -1;
        std::string error;
        const int32_t id = OpenNew(c, result, &error);
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(QV(Multi_GetActualDevice)(id), nullptr);
    }
}

TEST_F(Connections, ARemoteDataServerThatDoesNotListenIsRefusedAtOnce) {
    // ClosedLoopbackPort gives a loopback port with no listener, so the connect fails at once with
    // ECONNREFUSED (111 on Linux) instead of waiting for a timeout.
    const std::string port = std::to_string(ClosedLoopbackPort());
    // The lowercase "tcp:" prefix is taken as the same kind. The ARCHIVE string has valid start
    // and end times, so its refusal comes from the connect and not from parsing.
    for (const std::string& c : {"TCP:127.0.0.1:" + port, "tcp:127.0.0.1:" + port,
                                "ARCHIVE:127.0.0.1:" + port + " 20230101_120000;20230101_130000"}) {
        SCOPED_TRACE(c);
        int32_t result = -1;
        std::string error;
        const int32_t id = OpenNew(c, result, &error);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, "TcpReceiver.SocketError(111): Connection refused");
        EXPECT_EQ(QV(Multi_GetActualDevice)(id), nullptr);
    }
}

TEST_F(Connections, AFifoIsRefusedWithoutBlocking) {
    ExpectExceptionLog();  // the file that is no regular file
    const std::string fifo = dir.Path() + "/pipe";
    // Opening a FIFO for reading blocks until a writer appears. Here no writer ever comes, so the
    // test only returns if the open refuses the FIFO without waiting on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int32_t result = -1;
    std::string error;
    OpenNew(fifo, result, &error);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(error.empty());
}

// An unknown id answers 10 and writes its text into the caller's buffer. The canary check shows
// that the text stayed inside the buffer.
TEST_F(Connections, BadIdsAnswerTen) {
    GuardedBuffer buf("x.bin");
    EXPECT_EQ(QV(Multi_OpenConnection)(-1, buf.bytes, 0), 10);
    EXPECT_EQ(buf.Text(), "Source-ID -1 not found");
    EXPECT_TRUE(buf.CanaryIntact());
    GuardedBuffer tool("x.bin");
    // 1 << 30 is an id far above any source these tests create.
    EXPECT_EQ(QV(Multi_OpenConnectionTool)(1 << 30, tool.bytes, 1), 10);
    EXPECT_EQ(tool.Text(), "Source-ID " + std::to_string(1 << 30) + " not found");
    // Close and device query on an unknown id are only expected not to fail, and to give null.
    QV(Multi_CloseConnection)(-5);  // nothing happens
    EXPECT_EQ(QV(Multi_GetActualDevice)(-5), nullptr);
}

// A text recording is replayed one line per fetch, without its CRLF. The end of the file answers 7
// with its EOF text.
TEST_F(Connections, TextRecordingReplaysLineByLineThenEndOfFile) {
    const std::string file = dir.Write("run_QV_ReportData.txt", "0001; 1.5\r\n7015; 12\r\n0001; 2.5\r\n");
    int32_t result = -1;
    const int32_t id = OpenNew(file, result);
    ASSERT_EQ(result, 1);
    EXPECT_NE(QV(Multi_GetActualDevice)(id), nullptr);
    EXPECT_EQ(QV(Multi_IsFileDevice)(id), 1);
    EXPECT_EQ(QV(Multi_IsSerialDevice)(id), 0);
    const Replay r = FetchUntilEnd(id);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"0001; 1.5", "7015; 12", "0001; 2.5"}));
    EXPECT_EQ(r.lastResult, 7);
    EXPECT_EQ(r.lastText, "File " + file + " EOF reached");
    // The replay closed itself: later fetches are empty successes.
    GuardedBuffer buf;
    EXPECT_EQ(QV(Multi_GetReport)(id, buf.bytes), 1);
    EXPECT_EQ(buf.Text(), "");
    EXPECT_EQ(QV(Multi_IsFileDevice)(id), 1);  // the source keeps its device until it is closed
    QV(Multi_CloseConnection)(id);
    EXPECT_EQ(QV(Multi_IsFileDevice)(id), 0);
    EXPECT_EQ(QV(Multi_GetActualDevice)(id), nullptr);
}

// Empty fetches are skipped and 200 tries bound the loop. Seven lines from a two-line file show
// the replay going back to its start three times.
TEST_F(Connections, LoopForEverStartsAgainAtTheEnd) {
    const std::string file = dir.Write("loop_QV_ReportData.txt", "7015; 1\r\n7015; 2\r\n");
    int32_t result = -1;
    const int32_t id = OpenNew(file + " LOOP_FOR_EVER", result);
    ASSERT_EQ(result, 1);
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && lines.size() < 7; ++i) {
        GuardedBuffer buf;
        ASSERT_EQ(QV(Multi_GetReport)(id, buf.bytes), 1);
        if (!buf.Text().empty()) lines.push_back(buf.Text());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"7015; 1", "7015; 2", "7015; 1", "7015; 2", "7015; 1", "7015; 2",
                                               "7015; 1"}));
    QV(Multi_CloseConnection)(id);
}

TEST_F(Connections, BinaryRecordingOfEscapedFramesIsDecoded) {
    std::string bytes;
    // The four bytes after 70 15 are a big-endian counter: 00 00 00 0C is 12, and 00 00 01 00 (the
    // fourth frame) is 256.
    bytes += EscapedFrame(Bytes({0x70, 0x15, 0x00, 0x00, 0x00, 0x0C}));  // seconds counter 12
    bytes += EscapedFrame(Bytes({0x70, 0x03}));                          // block done
    bytes += EscapedFrame(Bytes({0x70, 0xBD, 0xBF, 0xBC}));              // unknown code, escaped bytes
    bytes += EscapedFrame(Bytes({0x70, 0x15, 0x00, 0x00, 0x01, 0x00}));  // 256
    const std::string file = dir.Write("frames.bin", bytes);
    int32_t result = -1;
    const int32_t id = OpenNew(file, result);
    ASSERT_EQ(result, 1);
    const Replay r = FetchUntilEnd(id);
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[0], "7015; 12");
    EXPECT_EQ(r.lines[1], "7003; Block done");
    // Only the code prefix of the unknown frame is fixed; the rest of its text is left open.
    EXPECT_EQ(r.lines[2].substr(0, 4), "70BD");
    EXPECT_EQ(r.lines[3], "7015; 256");
    EXPECT_EQ(r.lastResult, 7);
    QV(Multi_CloseConnection)(id);
}

TEST_F(Connections, LargeRecordingsAndLongLines) {
    // Over 1 MiB of frames: every one arrives, in order, across the refills of the ring.
    std::string bytes;
    // Each frame carries its index in four bytes, so any lost, repeated or reordered frame changes
    // the sampled lines or the count.
    const int frames = 120000;
    for (int i = 0; i < frames; ++i)
        bytes += EscapedFrame(Bytes({0x70, 0x15, (i >> 24) & 0xFF, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF}));
    ASSERT_GT(bytes.size(), 1u << 20);
    int32_t result = -1;
    const int32_t id = OpenNew(dir.Write("big.bin", bytes), result);
    ASSERT_EQ(result, 1);
    const Replay r = FetchUntilEnd(id, 10000000);
    ASSERT_EQ(r.lines.size(), static_cast<size_t>(frames));
    // Sampling every 997th line checks order across the file without comparing all 120000 lines.
    for (int i = 0; i < frames; i += 997) EXPECT_EQ(r.lines[static_cast<size_t>(i)], "7015; " + std::to_string(i));
    EXPECT_EQ(r.lines.back(), "7015; " + std::to_string(frames - 1));
    EXPECT_EQ(r.lastResult, 7);

    // A 1500-character line without a line end comes in pieces of at most 700 characters.
    std::string line(1500, 'x');
    // Repeating digits make the pieces join back to the line only in their right order. The 1500
    // characters need at least three pieces of up to 700, so four lines or more come in all.
    for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('0' + i % 10);
    const int32_t text = OpenNew(dir.Write("long_QV_ReportData.txt", "7015; 1\r\n" + line), result);
    ASSERT_EQ(result, 1);
    const Replay t = FetchUntilEnd(text);
    ASSERT_GE(t.lines.size(), 4u);
    EXPECT_EQ(t.lines[0], "7015; 1");
    std::string joined;
    for (size_t i = 1; i < t.lines.size(); ++i) {
        EXPECT_LE(t.lines[i].size(), 700u);
        joined += t.lines[i];
    }
    EXPECT_EQ(joined, line);
}

TEST_F(Connections, WaitIntervalPacesAReplayByTheGateTime) {
    // Frequency measurements with a gate of 200 ms (gate code 7).
    std::string bytes;
    // Five measurements with gate code 7 (200 ms), as given by the file's own note.
    for (int i = 0; i < 5; ++i) bytes += EscapedFrame(Bytes({0x27, 0x00, 0xD0, 0, 0, 0, 0, 0, 1}));
    const std::string file = dir.Write("paced.bin", bytes);
    int32_t result = -1;
    const int32_t id = OpenNew(file + " WAIT_INTERVAL", result);
    ASSERT_EQ(result, 1);
    const auto start = std::chrono::steady_clock::now();
    const Replay r = FetchUntilEnd(id, 10000000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.lines.size(), 5u);
    // Four waits of 200 ms between five measurements; no upper bound: a busy machine may take
    // as long as it likes.
    EXPECT_GE(elapsed, std::chrono::milliseconds(750));

    // Without the option the same recording is not paced: far below the four waits.
    const int32_t fast = OpenNew(file, result);
    const auto fastStart = std::chrono::steady_clock::now();
    EXPECT_EQ(FetchUntilEnd(fast).lines.size(), 5u);
    // The same 750 ms bound, now as an upper limit, separates an unpaced replay from a paced one.
    EXPECT_LT(std::chrono::steady_clock::now() - fastStart, std::chrono::milliseconds(750));
}

TEST_F(Connections, ARecordingCutAfterItsLastFrameStillReportsItsEnd) {
    // The last frame lacks its separator: the end of the file is met while that frame is read.
    std::string bytes = EscapedFrame(Bytes({0x70, 0x15, 0x00, 0x00, 0x00, 0x07}));
    bytes += EscapedFrame(Bytes({0x70, 0x15, 0x00, 0x00, 0x00, 0x08}));
    // Dropping the last byte cuts the final frame's separator. The end of the file is then met
    // inside that frame, which must still be delivered before the end is reported.
    bytes.pop_back();
    const std::string file = dir.Write("cut.bin", bytes);
    int32_t result = -1;
    const int32_t id = OpenNew(file, result);
    ASSERT_EQ(result, 1);
    const Replay r = FetchUntilEnd(id, 1000);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"7015; 7", "7015; 8"}));
    EXPECT_EQ(r.lastResult, 7);
    EXPECT_EQ(r.lastText, "File " + file + " EOF reached");
    GuardedBuffer after;
    // As with the text replay, a source that has reached its end answers later fetches with empty
    // successes.
    EXPECT_EQ(QV(Multi_GetReport)(id, after.bytes), 1);
    EXPECT_EQ(after.Text(), "");
}

TEST_F(Connections, ReopeningASourceReplacesItsDevice) {
    const std::string a = dir.Write("a_QV_ReportData.txt", "7015; 1\r\n");
    const std::string b = dir.Write("b_QV_ReportData.txt", "7015; 2\r\n");
    int32_t result = -1;
    const int32_t id = OpenNew(a, result);
    ASSERT_EQ(result, 1);
    GuardedBuffer buf(b);
    // Opening again on the same id replaces the first file: only b's line is fetched.
    ASSERT_EQ(QV(Multi_OpenConnectionEx)(id, buf.bytes, 0, 0), 1);
    EXPECT_EQ(FetchUntilEnd(id).lines, std::vector<std::string>{"7015; 2"});
    // A refused open leaves the source without a device.
    GuardedBuffer bad(dir.Path() + "/nothing.txt");
    // A refused reopen drops the previous device instead of keeping it.
    EXPECT_EQ(QV(Multi_OpenConnection)(id, bad.bytes, 0), 0);
    EXPECT_EQ(QV(Multi_GetActualDevice)(id), nullptr);
}

}  // namespace
