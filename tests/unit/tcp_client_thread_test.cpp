// The writer thread of one subscriber on a real loopback connection whose reader the test
// controls: a live subscriber's writer gives up on a stalled reader after its send time-out and
// fails exactly the lines not sent; an archive subscriber's writer waits for its reader until
// the stop.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/LogUnit.h"
#include "log_test_support.h"
#include "network/QV_TcpDataClient.h"
#include "network/QV_TcpProtocol.h"
#include "tcp_test_support.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;
using platform::TcpClient;
using tcptest::kLoopback;
using tcptest::kWaitMs;
using tcptest::Listener;

// A writer whose subscriber stops reading: the write that times out may have sent part of a
// line. Every line before it arrived whole, and that line and every later one is logged as failed,
// once, in order (lines are sent many to a write, so this takes working out which line a failed
// write stopped in).
TEST(TcpClientThreadTest, AWriteThatStopsInsideABatchFailsExactlyTheLinesNotSent) {
    TempDir dir;
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir.File("writer.log")));
    Listener l;
    TcpClient ours, peer;
    ASSERT_TRUE(ours.Connect(kLoopback, l.Port(), kWaitMs).Ok());
    ASSERT_TRUE(l.Accept(peer));
    // Small buffers on both sides, so that a few hundred kilobytes stall the writer.
    const int small = 16 * 1024;
    ::setsockopt(ours.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(ours.SetSendTimeout(200).Ok());
    constexpr int kLines = 400;
    auto line = [](int i) {
        return "line " + std::to_string(i) + " " + std::string(2000, static_cast<char>('a' + i % 26));
    };
    {
        TClientThread writer(log, &ours, "peer");
        for (int i = 0; i < kLines; ++i) writer.Send(TLineRef::Make(line(i), 0));
        for (int i = 0; i < kWaitMs && writer.LastError() != QV_WriteError; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(writer.LastError(), QV_WriteError);
        writer.Stop();
        writer.Join();
    }
    ours.Shutdown();
    std::string received, chunk;
    while (peer.ReadSome(chunk, 1 << 20, kWaitMs).Ok()) {
        received += chunk;
        chunk.clear();
    }
    int whole = 0;
    size_t at = 0;
    for (size_t lf; (lf = received.find("\r\n", at)) != std::string::npos; at = lf + 2) {
        ASSERT_EQ(received.substr(at, lf - at), line(whole)) << "line " << whole;
        ++whole;
    }
    EXPECT_LT(whole, kLines);
    EXPECT_EQ(line(whole).compare(0, received.size() - at, received, at, std::string::npos), 0)
        << "what came after the last whole line is the start of the next";
    LogOpen(log, "");
    const std::string text = ReadFile(dir.File("writer.log"));
    int failed = 0;
    size_t pos = 0;
    for (size_t f; (f = text.find(").WriteLn failed", pos)) != std::string::npos; pos = f + 1) {
        const size_t c = text.find(", content=", f);
        ASSERT_NE(c, std::string::npos);
        EXPECT_EQ(text.compare(c + 10, line(whole + failed).size(), line(whole + failed)), 0)
            << "failed line " << failed;
        ++failed;
    }
    EXPECT_EQ(whole + failed, kLines);
}

// The writer of an archive subscriber waits for a reader that takes nothing, far longer than a
// send time-out (which it does not use); the reader then gets every block whole, or a stop ends
// the wait and the writer with it.
TEST(TcpClientThreadTest, AFlowControlledWriterWaitsForItsReaderUntilTheStop) {
    for (const bool readerResumes : {true, false}) {
        SCOPED_TRACE(readerResumes ? "the reader resumes" : "the writer is stopped");
        TempDir dir;
        const int32_t log = CreateLogger();
        ASSERT_TRUE(LogOpen(log, dir.File("writer.log")));
        Listener l;
        TcpClient ours, peer;
        ASSERT_TRUE(ours.Connect(kLoopback, l.Port(), kWaitMs).Ok());
        ASSERT_TRUE(l.Accept(peer));
        const int small = 16 * 1024, receive = 64 * 1024;
        ::setsockopt(ours.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
        ASSERT_TRUE(ours.SetSendTimeout(100).Ok());
        constexpr int kBlocks = 100;
        std::string expected;
        {
            TClientThread writer(log, &ours, "peer", false, std::string(), true);
            for (int i = 0; i < kBlocks; ++i) {
                TStoreDataRecord r;
                r.StartTime = r.EndTime = i;
                r.Data = std::string(10000, static_cast<char>('a' + i % 26));
                expected += ArchiveBlockHeader(r) + r.Data;
                bool cancelled = false;
                ASSERT_EQ(writer.Send(r, nullptr, cancelled), QV_No_Err);
            }
            // The reader takes nothing for many times the send time-out.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_EQ(writer.LastError(), QV_No_Err);
            EXPECT_FALSE(writer.Finished());
            if (readerResumes) {
                std::string received;
                while (received.size() < expected.size() &&
                       peer.ReadSome(received, expected.size() - received.size(), kWaitMs).Ok()) {
                }
                EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
                EXPECT_EQ(writer.LastError(), QV_No_Err);
            } else {
                writer.Stop();
                EXPECT_TRUE(writer.WaitEnd(kWaitMs)) << "the stop ends the wait for the reader";
            }
            writer.Stop();
            writer.Join();
        }
        LogOpen(log, "");
        const std::string text = ReadFile(dir.File("writer.log"));
        EXPECT_EQ(text.find("failed"), std::string::npos) << text;
        EXPECT_EQ(text.find("stopped while waiting for the subscriber") != std::string::npos, !readerResumes);
    }
}

}  // namespace
