// The source's ring of lines received from a remote log stream, and the checks of the address a
// log stream is opened for.
#include <gtest/gtest.h>

#include <string>

#include "log_test_support.h"
#include "remote_test_support.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"

namespace {

// The ring's capacity is exactly kTcpLogLines: sending one line more drops that newest line. The
// loss is reported once, with the first read only, and the lines still come out first in, first
// out after the write position has wrapped past the last slot.
TEST(SourceTcpLog, TheRingKeepsTenThousandLinesInOrderAndReportsAnOverflowOnce) {
    TSourceItem* s = NewSource();
    // Held for the whole test, as CloseSource holds a TSourceAccess around the close, so the ring
    // is read and written under the source's lock.
    TSourceAccess g(*s);
    const size_t n = TSourceItem::kTcpLogLines;
    for (size_t i = 0; i <= n; ++i) s->TcpLogReceived("line " + std::to_string(i));  // the last is dropped
    std::string line;
    // The overflow is returned together with the oldest line. The following read gives QV_No_Err,
    // so the flag is cleared once it has been handed out.
    EXPECT_EQ(s->GetTcpLog(line), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(line, "line 0");
    EXPECT_EQ(s->GetTcpLog(line), QV_No_Err);
    EXPECT_EQ(line, "line 1");
    // Written on past the end of the slots (the ring is full again), then read: first in, first out.
    for (size_t i = n + 1; i < n + 3; ++i) s->TcpLogReceived("line " + std::to_string(i));
    for (size_t i = 2; i < n; ++i) {
        ASSERT_EQ(s->GetTcpLog(line), QV_No_Err);
        ASSERT_EQ(line, "line " + std::to_string(i));
    }
    for (size_t i = n + 1; i < n + 3; ++i) {
        ASSERT_EQ(s->GetTcpLog(line), QV_No_Err);
        EXPECT_EQ(line, "line " + std::to_string(i));
    }
    // An empty string is stored in a slot like any text and returned with QV_No_Err. It is not
    // dropped and not taken as an end marker.
    s->TcpLogReceived("");  // an error signal is kept like any line
    // The line is preset to "x" so the check below proves that GetTcpLog overwrote it with the
    // stored empty text.
    line = "x";
    EXPECT_EQ(s->GetTcpLog(line), QV_No_Err);
    EXPECT_EQ(line, "");
    // With the ring empty and no receiver open, the read also gives QV_No_Err and an empty line.
    // The caller cannot tell this from a stored empty line by the result alone.
    EXPECT_EQ(s->GetTcpLog(line), QV_No_Err) << "empty, and no receiver";
    EXPECT_EQ(line, "");
}

// A line is kept up to kTcpLogLineBytes, and a longer one is cut to that size with the longer flag
// set. The ring is also limited by kTcpLogBytes, which long lines reach before the slot count.
// Bytes come back as lines are taken out.
TEST(SourceTcpLog, ALineKeepsWhatCanBeHandedOutAndTheRingIsBoundedInBytes) {
    TSourceItem* s = NewSource();
    TSourceAccess g(*s);
    const size_t keep = TSourceItem::kTcpLogLineBytes;
    const struct {
        size_t size;
        bool longer;
    } lines[] = {{0, false}, {keep, false}, {keep + 1, true}, {900 * 1024, true}};
    for (const auto& c : lines) {
        SCOPED_TRACE(c.size);
        std::string sent(c.size, 'a');
        // A repeating a to z pattern makes a cut at the wrong offset change the compared text,
        // which a run of one letter would not.
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
        s->TcpLogReceived(sent);
        std::string line;
        // The flag starts at the opposite of the expected value, so the check proves that
        // GetTcpLog wrote it.
        bool longer = !c.longer;
        EXPECT_EQ(s->GetTcpLog(line, &longer), QV_No_Err);
        // substr(0, keep) returns the whole string when it is shorter than keep, so one check
        // covers both cut and uncut lines.
        EXPECT_EQ(line, sent.substr(0, keep));
        EXPECT_EQ(longer, c.longer);
    }

    // Long lines fill the ring's bytes before its slots: what does not fit is dropped, once.
    const size_t fit = TSourceItem::kTcpLogBytes / keep;
    // The byte bound must be reached before the slot count. Otherwise this part would measure
    // slots again.
    ASSERT_LT(fit, TSourceItem::kTcpLogLines);
    const std::string longLine(900 * 1024, 'x');
    // kTcpLogLines long lines are sent, more than fit can hold. Every line after the first fit is
    // dropped.
    for (size_t i = 0; i < TSourceItem::kTcpLogLines; ++i) s->TcpLogReceived(longLine);
    std::string line;
    bool longer = false;
    EXPECT_EQ(s->GetTcpLog(line, &longer), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(line.size(), keep);
    EXPECT_TRUE(longer);
    // Counting starts at 1 for the line already read together with the overflow.
    size_t taken = 1;
    for (;;) {
        ASSERT_EQ(s->GetTcpLog(line, &longer), QV_No_Err);
        // Every stored line here is keep bytes long, so an empty line can only mean that the ring
        // is empty.
        if (line.empty()) break;
        ++taken;
    }
    EXPECT_EQ(taken, fit) << "lines kept of " << TSourceItem::kTcpLogLines;
    // Taken lines gave their bytes back: as many fit again, and no more.
    for (size_t i = 0; i <= fit; ++i) s->TcpLogReceived(longLine);
    EXPECT_EQ(s->GetTcpLog(line), QV_Err_ReceiveBufferOverflow);
    for (size_t i = 1; i < fit; ++i) ASSERT_EQ(s->GetTcpLog(line), QV_No_Err);
    EXPECT_EQ(line.size(), keep);
    // The extra line was dropped, so the ring is now empty.
    EXPECT_EQ(s->GetTcpLog(line), QV_No_Err);
    EXPECT_EQ(line, "");
}

// Each rejected address and each failed connect returns its error code and writes the error text
// into the address argument. It leaves no receiver, so later reads see an empty ring without
// error. Newlines in the log type or the time format are refused before any request reaches the
// server.
TEST(SourceTcpLog, AddressChecksAndAFailedOpenLeaveNoReceiver) {
    logtest::TempDir dir;
    TSourceItem* s = NewSource();
    // The errors of OpenTcpLog go to this file and are looked up after the loop.
    ASSERT_TRUE(LogOpen(s->LoggerID(), dir.File("source.log")));
    TSourceAccess g(*s);
    // The connect to this local port is expected to fail, which gives QV_Err_ConnectFailed instead
    // of a format error.
    const std::string closed = "127.0.0.1:" + std::to_string(tcptest::ClosedPort());
    struct Case {
        std::string address;
        TQV_Result result;
        std::string text;
    };
    const Case cases[] = {
        {"1.2.3:80", QV_Err_BadFormat, "Invalid <IP>:<Port>=1.2.3:80"},
        {"1.2.3.4", QV_Err_BadFormat, "Invalid <IP>:<Port>=1.2.3.4"},
        {"1.2.3.999:80", QV_Err_BadFormat, "Invalid IP address=1.2.3.999:80"},
        {"1.2.3.4:99999", QV_Err_BadFormat, "Invalid port number=1.2.3.4:99999"},
        {closed, QV_Err_ConnectFailed, "TcpReceiver.SocketError(111): Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The argument is in and out: the address goes in, and the error text comes back in the
        // same string.
        std::string text = c.address;
        // The fourth argument is a time format. It is empty here because the third is false.
        EXPECT_EQ(s->OpenTcpLog(text, "PHASELOG", false, ""), c.result);
        EXPECT_EQ(text, c.text);
        std::string line = "x";
        // The read is made after every failed open to show that no receiver was left behind.
        EXPECT_EQ(s->GetTcpLog(line), QV_No_Err) << "no receiver stays";
        EXPECT_EQ(line, "");
    }
    // The log type and the pattern travel in the one line of the request.
    remotetest::FakeRemote fake([](const std::string&) { return std::string("OK"); });
    const std::string served = "127.0.0.1:" + std::to_string(fake.Port());
    std::string text = served;
    // A newline in the log type would add a second command to the one request line. It is refused,
    // and the text names the log type.
    EXPECT_EQ(s->OpenTcpLog(text, "PHASELOG\nDISCONN 127.0.0.1:1", false, ""), QV_Err_BadFormat);
    EXPECT_EQ(text, "Invalid LogType PHASELOG\nDISCONN 127.0.0.1:1");
    text = served;
    // With the third argument true, the time format is checked the same way, and a newline in it
    // is refused.
    EXPECT_EQ(s->OpenTcpLog(text, "PHASELOG", true, "hh\nDISCONN 127.0.0.1:1"), QV_Err_BadFormat);
    EXPECT_EQ(text, "Invalid time format string=hh\nDISCONN 127.0.0.1:1");
    // Both refusals happened before any connection: the fake saw no request at all.
    EXPECT_EQ(fake.Count(), 0u);
    LogOpen(s->LoggerID(), "");
    const std::string log = logtest::ReadFile(dir.File("source.log"));
    // Each error is logged with the TSourceItem.OpenTcpLog prefix in front of the text that was
    // returned to the caller.
    EXPECT_NE(log.find("ERROR: TSourceItem.OpenTcpLog: Invalid <IP>:<Port>=1.2.3:80"), std::string::npos);
    EXPECT_NE(log.find("ERROR: TSourceItem.OpenTcpLog: TcpReceiver.SocketError(111): Connection refused"),
              std::string::npos);
}

// After the data connection is lost, the reader first gets an empty line with QV_No_Err. Then it
// gets the receiver's error code with its text as the line, once, and after that only plain empty
// reads. Closing the log then sends nothing more to the server.
TEST(SourceTcpLog, TheReceiversErrorIsTheLineOnceTheRingIsEmpty) {
    logtest::TempDir dir;
    remotetest::FakeRemote fake([](const std::string&) { return std::string("OK"); });
    TSourceItem* s = NewSource();
    ASSERT_TRUE(LogOpen(s->LoggerID(), dir.File("source.log")));
    TSourceAccess g(*s);
    // The remote server accepts the subscription; its data connection then comes and goes.
    std::string text = "127.0.0.1:" + std::to_string(fake.Port());
    // The time format is used only because the third argument is true. It travels in the request
    // as UTC-Time.
    ASSERT_EQ(s->OpenTcpLog(text, "FREQLOG", true, "hh:nn"), QV_No_Err) << text;
    EXPECT_EQ(fake.Request(0).substr(0, 18), "CONNECT 127.0.0.1:");
    // The search for a space starts after "CONNECT ", so it finds the space after the
    // address:port. The port part varies, so only the rest of the request is compared.
    EXPECT_EQ(fake.Request(0).substr(fake.Request(0).find(' ', 8)), " MODE=FREQLOG UTC-Time=hh:nn");
    platform::TcpClient data;
    // This plays the remote side: it opens the data connection back to the address that the
    // request named.
    ASSERT_TRUE(remotetest::ConnectBack(data, fake.Request(0)));
    ASSERT_TRUE(data.WriteLine("12:00 first").Ok());
    std::string line;
    // Lines arrive asynchronously, so the test polls up to 5000 times with a 1 ms sleep, a few
    // seconds at most.
    for (int i = 0; i < 5000 && line.empty(); ++i) {
        s->GetTcpLog(line);
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(line, "12:00 first");
    // Closing the data connection is what the receiver sees as the server closing.
    data.Close();
    // The loss comes as an empty line, then as the receiver's error with its text, once.
    TQV_Result r = QV_No_Err;
    // The loop waits for the first result other than QV_No_Err. The empty line that comes first
    // passes through it as QV_No_Err.
    for (int i = 0; i < 5000 && r == QV_No_Err; ++i) {
        r = s->GetTcpLog(line);
        if (r == QV_No_Err) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(r, QV_Err_ServerDown);
    EXPECT_EQ(line, "TCP-Server has closed");
    // The error is handed out once. The next read is an ordinary empty one.
    EXPECT_EQ(s->GetTcpLog(line), QV_No_Err);
    EXPECT_EQ(line, "");
    s->CloseTcpLog();
    // The only request stays the CONNECT: CloseTcpLog after the loss sends no second one.
    EXPECT_EQ(fake.Count(), 1u) << "the subscription ended with the data connection: no DISCONN";
    LogOpen(s->LoggerID(), "");
    EXPECT_NE(logtest::ReadFile(dir.File("source.log"))
                  .find("ERROR: TSourceItem.GetTcpLog: TcpReceiver meldet Fehler(QV_Err_ServerDown): TCP-Server has closed"),
              std::string::npos);
}

}  // namespace
