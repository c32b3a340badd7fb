// Replay device: kinds by file name, refusal of what is no regular file, chunked copying into
// the receive ring, report-text lines and their pieces, the end of the file and endless loops,
// pacing on the manual clock (with and without blocking reads), restarting and peeking.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "local_devices/QV_FileDevices.h"
#include "log_test_support.h"
#include "platform/Sleep.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;

// A sleep that takes no real time: it moves the manual clock on by what was asked.
class ClockSleeper final : public platform::Sleeper {
public:
    // The clock is held by reference and must outlive the sleeper; in each test both live in the
    // same scope, the clock as a fixture member.
    explicit ClockSleeper(platform::ManualClock& clock) : clock_(clock) {}
    // Each sleep is recorded before the clock moves on, so a test can compare the exact waits
    // asked for, and the moved clock lets the read that slept find its deadline passed.
    void Sleep(uint64_t ms) override {
        slept.push_back(ms);
        clock_.Advance(ms);
    }
    // The waits in the order they were asked; an empty list shows that no read slept.
    std::vector<uint64_t> slept;

private:
    platform::ManualClock& clock_;
};

// Bytes 0..250 repeated: a chunk boundary never falls on a repeat of the pattern.
std::string Pattern(size_t n) {
    // Example: byte 250 is 250, byte 251 is 0 again, byte 300 is 49.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

class FileDeviceTest : public logtest::LoggedTest {
protected:
    // The clock is declared before the scope that installs it, so it exists first; every replay
    // here starts at tick 1000, which is why the logs show LastTick=1000 and a 300 ms wait ends at
    // tick 1300.
    FileDeviceTest() : clock_(1000), scoped_(&clock_) {}

    // Written in binary mode so that CR LF reaches the file as given; if the file cannot be
    // created the failure is recorded but the path is still returned, so the test goes on and
    // reports what follows.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.File(name);
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }
    // Only constructs: the constructor already takes the kind from the name and refuses what is no
    // regular file by throwing, and looping and blocking are set before any open.
    std::unique_ptr<TQV_FileDeviceItem> Make(const std::string& path, bool loop = false, bool blocking = false) {
        auto dev = std::make_unique<TQV_FileDeviceItem>(log_, 7, nullptr, true, path);
        dev->FLoopForEver = loop;
        dev->SetBlockingIO(blocking);
        return dev;
    }
    // The device is returned even when the open failed, so the expectations after it still report.
    std::unique_ptr<TQV_FileDeviceItem> Open(const std::string& path, bool loop = false, bool blocking = false) {
        auto dev = Make(path, loop, blocking);
        std::string error;
        EXPECT_TRUE(dev->OpenPort(error)) << error;
        EXPECT_EQ(error, "");
        return dev;
    }

    // Everything a binary replay hands out, read in pieces of up to 255 bytes, until it closed.
    static std::string ReadAll(TQV_FileDeviceItem& dev) {
        // Reads of at most 255 bytes, since the count is a uint8_t.
        std::string all;
        // The guard bounds a replay that never ends, such as a looping one.
        for (int guard = 0; guard < 100000; ++guard) {
            const uint32_t amount = static_cast<uint32_t>(dev.GetBufferAmount());
            // A binary read is all or nothing, so the request is never larger than what the ring
            // holds: with 5 bytes left it asks for 5, not 255; with an empty ring it asks for 255
            // so the read can refill from the file.
            const std::string got = dev.DeviceRead(static_cast<uint8_t>(amount == 0 ? 255 : std::min(255u, amount)));
            all += got;
            // Stops only at a read that brought nothing while the port is closed and the ring
            // empty, that is after the end of the file with every byte taken.
            if (got.empty() && !dev.FPortIsOpened.load() && dev.GetBufferAmount() == 0) break;
        }
        return all;
    }

    platform::ManualClock clock_;
    platform::ScopedClock scoped_;
};

TEST_F(FileDeviceTest, KindComesFromTheFileNameAndEachDeviceTakesTheNextSerialNumber) {
    struct Case {
        const char* name;
        TQV_DeviceType kind;
    } cases[] = {
        {"20240506_x_QV_ReportData.txt", QV_TxtFile},
        {"x_QV_RawData.bin", QV_RawFile},
        {"QV_ReportData.txt_QV_RawData.bin", QV_TxtFile},  // the text kind is tested first
        {"qv_reportdata.txt", QV_BinFile},                 // the test is case-sensitive
        {"card.bin", QV_BinFile},
    };
    // Zero means no device yet, so the first serial number is not compared with anything.
    uint32_t previous = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, "x\r\n");
        auto dev = Make(path);
        EXPECT_EQ(dev->FDeviceType, c.kind);
        EXPECT_EQ(dev->ToString(), "QV_File: Filename=" + path);
        EXPECT_TRUE(dev->FWriteDirect);
        EXPECT_FALSE(dev->FPortIsOpened.load());
        EXPECT_TRUE(dev->DeviceWrite(std::string("\x02\x05", 2)));  // accepted and dropped
        // A replay has no raw data of its own to save, so saving is refused.
        EXPECT_FALSE(dev->SaveBinaryData(dir_.File("raw_save.bin")));
        const uint32_t serial = dev->FSerialNumberValue.load();
        if (previous != 0) {
            EXPECT_EQ(serial, previous + 1);
        }
        previous = serial;
        // The log writes the serial number as eight upper-case hex digits.
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", serial);
        EXPECT_TRUE(Logged("TQV_FileDeviceItem.Create filename=" + path));
        EXPECT_TRUE(Logged(std::string("TQV_FileDeviceItem.Create SerialNumberValue=") + hex));
    }
}

TEST_F(FileDeviceTest, WhatIsNoReadableRegularFileIsRefusedAtOnce) {
    const std::string fifo = dir_.File("pipe_QV_ReportData.txt");
    // A FIFO with the text kind's name: refused for its type, not its name.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir_.File("folder.bin");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir_.File("missing.bin"), "No such file or directory"},
        {fifo, "Not a regular file"},  // opening it would wait for a writer
        {folder, "Is a directory"},
        {"/dev/null", "Not a regular file"},
        {"", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string expected = "Cannot open file \"" + c.path + "\". " + c.reason;
        // The refusal comes from the constructor itself, so a returning Make is the failure.
        try {
            Make(c.path);
            ADD_FAILURE() << "no exception";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // Each refusal is also logged with the same text.
        EXPECT_TRUE(Logged("ERROR: FileDeviceItem: " + expected));
    }
}

TEST_F(FileDeviceTest, TextFileGivesOneLinePerReadThenTheEndOfTheFile) {
    const std::string path = Write("a_QV_ReportData.txt", "A\r\nB\r\n");
    auto dev = Open(path);
    EXPECT_TRUE(Logged("### Open FileDevice " + path + " ###"));
    // The whole six-byte file is read into the buffer at open.
    EXPECT_TRUE(Logged("FileDevice.ReadFileIntoBuffer: 6 Bytes aus Datei lesen"));
    EXPECT_TRUE(Logged("### Opened FileDevice " + path + " ###"));
    // For text the count is ignored: each read hands out one line without its CR LF.
    EXPECT_EQ(dev->DeviceRead(0), "A");
    EXPECT_EQ(dev->DeviceRead(0), "B");
    EXPECT_EQ(dev->GetLastErrorCode(), QV_No_Err);

    // The third read finds the end: it returns nothing, records the end of the file and closes the
    // port.
    EXPECT_EQ(dev->DeviceRead(0), "");
    EXPECT_EQ(dev->GetLastErrorCode(), QV_Err_EndOfFile);
    EXPECT_EQ(dev->GetLastErrorText(), "File " + path + " EOF reached");
    EXPECT_FALSE(dev->FPortIsOpened.load());
    EXPECT_FALSE(dev->IsStreamOpen());
    EXPECT_TRUE(Logged("FileDeviceItem.SetEOF File " + path + " EOF reached, Bytes left=0"));
    EXPECT_TRUE(Logged("ERROR: FileDeviceItem.ReadRawLine failed: EOF"));
    EXPECT_TRUE(Logged("### Close FileDevice " + path + " ###"));

    // The stream is gone: the replay does not open again, and says why.
    std::string error;
    EXPECT_FALSE(dev->OpenPort(error));
    EXPECT_EQ(error, "File " + path + " already closed");
    EXPECT_EQ(dev->GetLastErrorCode(), QV_Err_EndOfFile);
    dev->ClosePort();
    EXPECT_TRUE(Logged("FileDevice.ClosePort already closed"));
}

TEST_F(FileDeviceTest, OpeningAnOpenReplayAgainLosesNoText) {
    auto dev = Open(Write("again_QV_ReportData.txt", "A\r\nB\r\nC\r\n"));
    EXPECT_EQ(dev->DeviceRead(0), "A");  // B and C wait in the line buffer
    std::string error;
    // Opening an open text replay succeeds and does not read the file again.
    EXPECT_TRUE(dev->OpenPort(error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(dev->DeviceRead(0), "B");
    EXPECT_EQ(dev->DeviceRead(0), "C");
    EXPECT_EQ(dev->GetLastErrorCode(), QV_No_Err);
}

TEST_F(FileDeviceTest, LoopForEverStartsTheFileAgainWithoutEnd) {
    auto text = Open(Write("loop_QV_ReportData.txt", "A\r\nB\r\n"), true);
    auto binary = Open(Write("loop.bin", "0123456789"), true, true);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(text->DeviceRead(0), "A");
        EXPECT_EQ(text->DeviceRead(0), "B");
        // A blocking read refills the empty ring from the file's beginning within one call.
        EXPECT_EQ(binary->DeviceRead(10), "0123456789");
    }
    // After five rounds neither replay has met an end: no error, still open.
    for (auto* dev : {text.get(), binary.get()}) {
        EXPECT_EQ(dev->GetLastErrorCode(), QV_No_Err);
        EXPECT_TRUE(dev->FPortIsOpened.load());
    }
}

TEST_F(FileDeviceTest, BinaryFilesAreCopiedInChunksWithinTheRingsFreeSpace) {
    struct Case {
        const char* name;
        size_t size;
        // First case: 20557 bytes fit the ring, so one fill copies the whole file in chunks.
        // Second case: the ring is filled at open, and the last 5000 bytes follow only once
        // reading has freed space.
        std::vector<uint32_t> fills;  // counts of the "Bytes aus Datei lesen" lines, in order
    } cases[] = {
        {"longer than two chunks", 2 * TQV_FileDeviceItem::kChunkSize + 77, {20557}},
        {"longer than the ring", CircularBufferSize + 5000, {CircularBufferSize, 5000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = Pattern(c.size);
        const std::string path = Write(std::string("chunks_") + std::to_string(c.size) + ".bin", bytes);
        auto dev = Open(path);
        EXPECT_EQ(dev->FDeviceType, QV_BinFile);
        // At open the ring holds the file, or as much of it as fits.
        EXPECT_EQ(static_cast<size_t>(dev->GetBufferAmount()), std::min<size_t>(c.size, CircularBufferSize));
        const std::string all = ReadAll(*dev);
        const std::string log = Log();
        size_t at = 0;
        for (uint32_t fill : c.fills) {
            // Searching on from the previous match checks that the fills came in this order.
            at = log.find("FileDevice.ReadFileIntoBuffer: " + std::to_string(fill) + " Bytes aus Datei lesen", at);
            EXPECT_NE(at, std::string::npos) << fill;
        }
        EXPECT_EQ(all.size(), bytes.size());
        EXPECT_TRUE(all == bytes);
        EXPECT_EQ(dev->GetLastErrorCode(), QV_Err_EndOfFile);
        EXPECT_EQ(dev->GetLastErrorText(), "File " + path + " EOF reached");
        // No short read from the file and no failed ring write were logged.
        EXPECT_FALSE(Logged("FileDevice.ReadFileIntoBuffer.Read: soll="));
        EXPECT_FALSE(Logged("Write failed"));
    }
}

TEST_F(FileDeviceTest, BinaryEndOfFileLeavesTheLastBytesInTheRing) {
    const std::string path = Write("short.bin", "12345");
    auto dev = Open(path);
    EXPECT_EQ(dev->DeviceRead(10), "");  // all or nothing: the five bytes stay
    EXPECT_EQ(dev->GetLastErrorCode(), QV_Err_EndOfFile);
    EXPECT_FALSE(dev->FPortIsOpened.load());
    // The end is logged with the five bytes that could not be handed out.
    EXPECT_TRUE(Logged("FileDeviceItem.SetEOF File " + path + " EOF reached, Bytes left=5"));
    EXPECT_TRUE(Logged("FileDevice.ReadFileIntoBuffer: EOF"));
    // After the close those bytes can still be peeked and read by a request of exactly their
    // count.
    EXPECT_EQ(dev->PeekData(5), "12345");
    EXPECT_EQ(dev->DeviceRead(5), "12345");
}

TEST_F(FileDeviceTest, TextWithoutLineEndComesInPiecesOfAtMost700Bytes) {
    const std::string x1500(1500, 'x');
    const std::string y699(699, 'y');
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"a 1500-character line at the end of the file",
         x1500,
         {std::string(700, 'x'), std::string(700, 'x'), std::string(100, 'x')}},
        {"a long line after a short one",
         "A\r\n" + x1500,
         {"A", std::string(700, 'x'), std::string(700, 'x'), std::string(100, 'x')}},
        {"CR LF across two raw pieces", y699 + "\r\nB\r\n", {y699, "B"}},
        {"a last line without CR LF", "A\r\nB", {"A", "B"}},
        {"an empty line", "A\r\n\r\nB\r\n", {"A", "", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("pieces_QV_ReportData.txt", c.content);
        auto dev = Open(path);
        // After the expected lines, one more read finds the end of the file and closes the port.
        for (const std::string& line : c.lines) EXPECT_EQ(dev->DeviceRead(0), line);
        EXPECT_EQ(dev->DeviceRead(0), "");
        EXPECT_EQ(dev->GetLastErrorCode(), QV_Err_EndOfFile);
        EXPECT_FALSE(dev->FPortIsOpened.load());
    }
}

TEST_F(FileDeviceTest, EmptyFileOpensOnlyWhenItLoops) {
    const std::string path = Write("empty.bin", "");
    auto dev = Make(path);
    std::string error;
    // An empty file is at its end at once, so a plain replay fails to open.
    EXPECT_FALSE(dev->OpenPort(error));
    EXPECT_EQ(error, "File " + path + " EOF reached");
    EXPECT_EQ(dev->GetLastErrorCode(), QV_Err_EndOfFile);
    EXPECT_TRUE(Logged("ERROR: ### Failed Open FileDevice " + path + " ###"));
    EXPECT_FALSE(dev->IsStreamOpen());

    // A looping replay of the same file opens; a read gives nothing and the device does not count
    // as closed.
    auto looping = Open(path, true);
    EXPECT_TRUE(looping->FPortIsOpened.load());
    EXPECT_EQ(looping->DeviceRead(1), "");
    EXPECT_FALSE(looping->CheckDeviceClosed());
}

TEST_F(FileDeviceTest, WaitWithoutBlockingReadsDeliversNothingUntilItHasPassed) {
    auto text = Open(Write("wait_QV_ReportData.txt", "A\r\nB\r\nC\r\n"));
    auto binary = Open(Write("wait.bin", "0123456789"));
    // Both waits start at tick 1000 and end at tick 1500.
    text->SetWaitMs(500);
    binary->SetWaitMs(500);
    EXPECT_TRUE(Logged("FileDevice.SetWaitMs 500, LastTick=1000"));

    EXPECT_EQ(text->DeviceRead(0), "");
    EXPECT_TRUE(Logged("FileDevice.DeviceRead remaining wait [ms] 500"));
    // At tick 1499 one millisecond remains and every read or peek still gives nothing.
    clock_.Advance(499);
    EXPECT_EQ(text->RemainingWait(), 1u);
    EXPECT_EQ(text->DeviceRead(0), "");
    uint8_t b = 0;
    EXPECT_FALSE(binary->PeekChar(b));
    EXPECT_EQ(binary->PeekData(2), "");
    EXPECT_EQ(binary->DeviceRead(2), "");
    // The refused peeks and read left the ten bytes in the ring.
    EXPECT_EQ(binary->GetBufferAmount(), 10);  // nothing was taken

    // At tick 1500 the wait has passed and the reads deliver.
    clock_.Advance(1);
    EXPECT_EQ(text->DeviceRead(0), "A");
    EXPECT_EQ(text->DeviceRead(0), "B");  // the wait applies once per SetWaitMs
    EXPECT_TRUE(binary->PeekChar(b));
    EXPECT_EQ(b, '0');
    EXPECT_EQ(binary->DeviceRead(2), "01");

    // A new wait starts at tick 1500 and ends at 1600, which the next step reaches exactly.
    text->SetWaitMs(100);
    clock_.Advance(100);
    EXPECT_EQ(text->DeviceRead(0), "C");
    for (auto* dev : {text.get(), binary.get()}) EXPECT_EQ(dev->GetLastErrorCode(), QV_No_Err);
}

TEST_F(FileDeviceTest, WaitWithBlockingReadsSleepsTheRestThenReads) {
    ClockSleeper sleeper(clock_);
    platform::ScopedSleeper scopedSleeper(&sleeper);
    auto text = Open(Write("block_QV_ReportData.txt", "A\r\nB\r\n"), false, true);
    auto binary = Open(Write("block.bin", "0123456789"), false, true);

    // Deadline 1300; at tick 1100 the blocking read sleeps the remaining 200 ms, which moves the
    // clock to 1300, then reads.
    text->SetWaitMs(300);
    clock_.Advance(100);
    EXPECT_EQ(text->DeviceRead(0), "A");
    EXPECT_TRUE(Logged("FileDevice.DeviceRead BlockingIO wait [ms] 200"));
    EXPECT_EQ(text->DeviceRead(0), "B");  // no second sleep

    // No time passes between the two peeks, so each sleeps its full wait: 50, then 40.
    binary->SetWaitMs(50);
    uint8_t b = 0;
    EXPECT_TRUE(binary->PeekChar(b));
    EXPECT_TRUE(Logged("FileDevice.PeekChar BlockingIO wait [ms] 50"));
    binary->SetWaitMs(40);
    EXPECT_EQ(binary->PeekData(3), "012");
    EXPECT_TRUE(Logged("FileDevice.PeekData BlockingIO wait [ms] 40"));
    EXPECT_EQ(sleeper.slept, (std::vector<uint64_t>{200, 50, 40}));
}

TEST_F(FileDeviceTest, AFetchsPacedReadNotesTheDeadlineInsteadOfSleeping) {
    // Under its source's lock a fetch never sleeps: the read notes the deadline, the fetch waits
    // for it without the lock and reads again; on its last try the read gives up at once.
    ClockSleeper sleeper(clock_);
    platform::ScopedSleeper scopedSleeper(&sleeper);
    auto text = Open(Write("defer_QV_ReportData.txt", "A\r\nB\r\n"), false, true);
    text->SetWaitMs(300);
    clock_.Advance(100);
    // Defer: a read under the source's lock notes the deadline instead of sleeping.
    text->SetWaitMode(TQV_WaitMode::Defer);
    EXPECT_EQ(text->DeviceRead(0), "");
    EXPECT_TRUE(Logged("FileDevice.DeviceRead BlockingIO wait [ms] 200"));
    TQV_DeferredWait wait;
    ASSERT_TRUE(text->TakeDeferredWait(wait));
    EXPECT_EQ(wait.kind, TQV_DeferredWait::Kind::Deadline);
    // 1000 when the wait was set, plus 300.
    EXPECT_EQ(wait.untilTick, 1300u);
    EXPECT_FALSE(text->TakeDeferredWait(wait));  // taken once

    // NoWait: the read gives up at once and notes no deadline.
    text->SetWaitMode(TQV_WaitMode::NoWait);
    EXPECT_EQ(text->DeviceRead(0), "");
    EXPECT_FALSE(text->TakeDeferredWait(wait));
    EXPECT_TRUE(sleeper.slept.empty());

    clock_.Advance(200);  // the deadline has come: the read goes on, without a wait
    text->SetWaitMode(TQV_WaitMode::Defer);
    EXPECT_EQ(text->DeviceRead(0), "A");
    EXPECT_FALSE(text->TakeDeferredWait(wait));
    EXPECT_TRUE(sleeper.slept.empty());
}

TEST_F(FileDeviceTest, ResetDeviceStartsAgainAtTheFilesBeginning) {
    const std::string bytes = Pattern(3000);
    auto dev = Open(Write("reset.bin", bytes));
    // A hundred bytes are taken before the reset.
    EXPECT_EQ(dev->DeviceRead(100), bytes.substr(0, 100));
    dev->ResetDevice();
    EXPECT_TRUE(Logged("TQV_FileDeviceItem.ResetDevice"));
    EXPECT_TRUE(dev->FPortIsOpened.load());
    EXPECT_EQ(dev->GetBufferAmount(), 3000);  // the rest of the first pass is not in front
    EXPECT_TRUE(ReadAll(*dev) == bytes);

    // A replay that ended has no stream left: nothing to reset.
    dev->ResetDevice();
    // The ended replay stays closed after the second reset.
    EXPECT_FALSE(dev->FPortIsOpened.load());
}

TEST_F(FileDeviceTest, TextPeeksShowTheBytesThatComeNextAndConfirmRemovesThem) {
    const std::string path = Write("peek_QV_ReportData.txt", "AB\r\nCD\r\nEF\r\n");
    auto dev = Open(path);
    uint8_t b = 0;
    // Peeks leave the bytes in place; a confirm removes exactly the number given.
    EXPECT_TRUE(dev->PeekChar(b));
    EXPECT_EQ(b, 'A');
    EXPECT_EQ(dev->PeekData(4), "AB\r\n");
    EXPECT_TRUE(dev->ConfirmPeekedData(4));
    EXPECT_EQ(dev->DeviceRead(0), "CD");
    EXPECT_EQ(dev->PeekData(4), "EF\r\n");  // from the line buffer
    // Confirming two removes "EF" and leaves its CR LF.
    EXPECT_TRUE(dev->ConfirmPeekedData(2));
    EXPECT_EQ(dev->GetLastErrorCode(), QV_No_Err);

    // Two bytes are left, and the file has no more.
    EXPECT_EQ(dev->PeekData(5), "");
    EXPECT_TRUE(Logged("ERROR: FileDevice.PeekData: len=5, amount=2"));
    EXPECT_TRUE(Logged("FileDevice.PeekData: File " + path + " EOF reached"));
    EXPECT_FALSE(dev->ConfirmPeekedData(5));
    EXPECT_TRUE(Logged("ERROR: FileDevice.ConfirmPeekedData: len=5, amount=2"));
    // The two remaining bytes can still be peeked.
    EXPECT_EQ(dev->PeekData(2), "\r\n");
    EXPECT_EQ(dev->DeviceRead(0), "");  // the empty rest of the line "EF", then the end
    EXPECT_EQ(dev->GetLastErrorCode(), QV_Err_EndOfFile);
}

}  // namespace
