// Report orders and the copy rules, driven through the fetch with a report hook in place of a device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "log_test_support.h"
#include "platform/Event.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"

namespace {

// Thirty-two guard bytes follow the text area. A write past kTextBufferSize changes at least one
// of them, and CanaryIntact then reports it.
constexpr size_t kCanary = 32;

// GetReportEx gets only the bare char pointer to bytes. Any overrun therefore lands in the guard
// bytes instead of foreign memory, where the test can see it.
struct GuardedBuffer {
    char bytes[kTextBufferSize + kCanary];
    GuardedBuffer() { std::memset(bytes, 0x5A, sizeof bytes); }
    // Only the tail from kTextBufferSize onward is checked; the text area itself may hold
    // anything, including the 0x5A fill where nothing was written.
    bool CanaryIntact() const {
        for (size_t i = kTextBufferSize; i < sizeof bytes; ++i)
            if (bytes[i] != 0x5A) return false;
        return true;
    }
};

// The source's logger writes into a file of a temporary folder while the object lives.
class SourceLog {
public:
    // path_ is built from dir_, which works only because dir_ is declared before path_ and members
    // are initialised in declaration order.
    explicit SourceLog(TSourceItem* source) : id_(source->LoggerID()), path_(dir_.File("source.log")) {
        EXPECT_TRUE(LogOpen(id_, path_));
    }
    // The destructor body runs before the members are destroyed, so this LogOpen call happens
    // while the temporary folder and its file still exist.
    ~SourceLog() { LogOpen(id_, ""); }
    // The whole file is read again on each call. The message must be followed directly by CR LF,
    // so a message that is only the start of a longer line does not match.
    bool Has(const std::string& message) const {
        return logtest::ReadFile(path_).find(message + "\r\n") != std::string::npos;
    }

private:
    logtest::TempDir dir_;
    int32_t id_;
    std::string path_;
};

// Each case fixes the hook's text length and result, and expects a return code and a copied
// length. Lengths 1022 and 1023 come back whole with 1, and 1024 or 4000 are cut to 1023 with 6.
// An end-of-file result gives 7 even when cut, and an overflow result gives 8 with its short text
// whole.
TEST(ReportOrders, CopyRulesCutAtTheBufferSizeAndReportSix) {
    TSourceItem* source = NewSource();
    struct Case {
        size_t length;
        TQV_Result result;
        int32_t expected;
        size_t copied;
    };
    const Case cases[] = {
        {0, QV_No_Err, 1, 0},           {1022, QV_No_Err, 1, 1022},     {1023, QV_No_Err, 1, 1023},
        {1024, QV_No_Err, 6, 1023},     {4000, QV_No_Err, 6, 1023},     {4000, QV_Err_EndOfFile, 7, 1023},
        {5, QV_Err_ReceiveBufferOverflow, 8, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string line(c.length, 'x');
        // A repeating a to z pattern lets memcmp catch a shifted or mixed-up copy, not only a
        // wrong length.
        for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
        // The hook captures line and c by reference. It is replaced on every pass and reset at the
        // end, so it never outlives them.
        source->SetReportHookForTest([&](std::string& text, int64_t& ms) {
            text = line;
            ms = 42;
            return c.result;
        });
        // A fresh buffer per case, so text or guard damage from one case cannot hide in the next.
        GuardedBuffer buf;
        int64_t deviceMs = 0;
        EXPECT_EQ(GetReportEx(source->ID(), buf.bytes, deviceMs), c.expected);
        EXPECT_EQ(std::strlen(buf.bytes), c.copied);
        EXPECT_EQ(std::memcmp(buf.bytes, line.data(), c.copied), 0);
        // The hook's 42 ms reaches the caller for every result code in the table, failures
        // included.
        EXPECT_EQ(deviceMs, 42);
        EXPECT_TRUE(buf.CanaryIntact());
    }
    // A text that carries its own NUL is not given a second one.
    source->SetReportHookForTest([](std::string& text, int64_t&) {
        // The text is four bytes, the last a NUL: strlen stops at three and the guard bytes stay
        // intact.
        text = std::string("abc\0", 4);
        return QV_No_Err;
    });
    GuardedBuffer buf;
    int64_t ms = 0;
    EXPECT_EQ(GetReportEx(source->ID(), buf.bytes, ms), 1);
    EXPECT_STREQ(buf.bytes, "abc");
    source->SetReportHookForTest(nullptr);
}

// Blocks report production of a source until released.
struct BlockedFetch {
    // entered is set once production has begun; release lets it finish. The 10000 ms bound on each
    // wait keeps a forgotten release from hanging the run for good.
    platform::ManualEvent entered, release;
    std::thread thread;
    int32_t result = -1;
    char buf[kTextBufferSize];

    // When the constructor returns, the fetch on thread is already inside the hook, so its order
    // stays taken until release is set.
    explicit BlockedFetch(TSourceItem* source) {
        source->SetReportHookForTest([this](std::string& text, int64_t&) {
            entered.Set();
            release.Wait(10000);
            text = "done";
            return QV_No_Err;
        });
        // result and buf are written on the fetch thread and may be read only after join.
        thread = std::thread([this, source] {
            int64_t ms = 0;
            result = GetReportEx(source->ID(), buf, ms);
        });
        EXPECT_TRUE(entered.Wait(10000));
    }
    // release is set before the join; otherwise the join would wait for the hook's own time-out.
    // joinable skips a thread the test has already joined.
    ~BlockedFetch() {
        release.Set();
        if (thread.joinable()) thread.join();
    }
};

// While one fetch of a source is blocked in production, a second fetch of that source returns 1 at
// once with an empty text and writes the log line.
TEST(ReportOrders, SecondFetchOfABusySourceIsRefusedWithOneAndNoText) {
    TSourceItem* source = NewSource();
    {
        SourceLog log(source);
        BlockedFetch blocked(source);
        GuardedBuffer buf;
        int64_t ms = 0;
        EXPECT_EQ(GetReportEx(source->ID(), buf.bytes, ms), 1);
        EXPECT_EQ(buf.bytes[0], '\0');
        EXPECT_TRUE(log.Has("ERROR: GetReportEx is running yet"));
        // Other sources are served meanwhile.
        TSourceItem* other = NewSource();
        EXPECT_EQ(GetReportEx(other->ID(), buf.bytes, ms), 1);
        // The test releases and joins itself so it can read result and buf; the destructor's join
        // is then skipped.
        blocked.release.Set();
        blocked.thread.join();
        EXPECT_EQ(blocked.result, 1);
        EXPECT_STREQ(blocked.buf, "done");
    }
    // The hook captures the BlockedFetch that is already destroyed, so it is cleared only after
    // the scope that joined its thread.
    source->SetReportHookForTest(nullptr);
}

TEST(ReportOrders, AFullOrderTableRefusesTheNextFetch) {
    std::vector<TSourceItem*> sources;
    for (int i = 0; i < CmaxOrder + 1; ++i) sources.push_back(NewSource());
    std::vector<std::unique_ptr<BlockedFetch>> blocked;
    // Each constructor waits until its fetch is inside production, so after the loop all CmaxOrder
    // orders are held at once.
    for (int i = 0; i < CmaxOrder; ++i) blocked.push_back(std::make_unique<BlockedFetch>(sources[i]));
    EXPECT_EQ(ReportOrderCount(), CmaxOrder);

    TSourceItem* last = sources.back();
    SourceLog log(last);
    std::atomic<bool> called{false};
    // The same hook is kept for the second fetch further down, where it does run; called tells the
    // refused call from the served one.
    last->SetReportHookForTest([&](std::string& text, int64_t&) {
        called = true;
        text = "should not run";
        return QV_No_Err;
    });
    GuardedBuffer buf;
    int64_t ms = 0;
    EXPECT_EQ(GetReportEx(last->ID(), buf.bytes, ms), 1);
    EXPECT_EQ(buf.bytes[0], '\0');
    EXPECT_FALSE(called.load());
    EXPECT_TRUE(log.Has("ERROR: GetReportEx OrderCount = CmaxOrder 100"));

    // clear destroys each BlockedFetch, which releases it and joins its thread.
    for (auto& b : blocked) b->release.Set();
    blocked.clear();
    // Collected orders are freed by the next fetch, which then runs.
    EXPECT_EQ(GetReportEx(last->ID(), buf.bytes, ms), 1);
    EXPECT_STREQ(buf.bytes, "should not run");
    EXPECT_TRUE(called.load());
    for (TSourceItem* s : sources) s->SetReportHookForTest(nullptr);
}

TEST(ReportOrders, AnExceptionInProductionEndsTheFetchAsAFailure) {
    TSourceItem* source = NewSource();
    SourceLog log(source);
    // The return type is given explicitly because the body only throws and has nothing to deduce
    // it from.
    source->SetReportHookForTest([](std::string&, int64_t&) -> TQV_Result { throw std::runtime_error("boom"); });
    GuardedBuffer buf;
    int64_t ms = 0;
    EXPECT_EQ(GetReportEx(source->ID(), buf.bytes, ms), 0);
    EXPECT_EQ(buf.bytes[0], '\0');
    // The only order in the table: slot 1, one order counted.
    EXPECT_TRUE(log.Has("ERROR: Multi_GetReportEx Exception bei GetReport: i=1, count=1"));
    EXPECT_TRUE(log.Has("EXCEP: runtime_error boom"));
    // The failed order is collected: the source fetches again normally.
    source->SetReportHookForTest(nullptr);
    EXPECT_EQ(GetReportEx(source->ID(), buf.bytes, ms), 1);
}

// -1 and SourceCount() both lie outside the valid ids and give 10 with the id in the text.
// ReturnText gives nullptr for an empty string and cuts 3000 characters to 1023.
TEST(ReportOrders, UnknownIdsAndReturnText) {
    GuardedBuffer buf;
    int64_t ms = 0;
    EXPECT_EQ(GetReportEx(-1, buf.bytes, ms), 10);
    EXPECT_STREQ(buf.bytes, "Source-ID -1 not found");
    const int32_t count = SourceCount();
    EXPECT_EQ(GetReportEx(count, buf.bytes, ms), 10);
    EXPECT_EQ(std::string(buf.bytes), "Source-ID " + std::to_string(count) + " not found");
    EXPECT_EQ(ReturnText(""), nullptr);
    EXPECT_STREQ(ReturnText("abc"), "abc");
    EXPECT_EQ(std::strlen(ReturnText(std::string(3000, 'y'))), 1023u);
}

}  // namespace
