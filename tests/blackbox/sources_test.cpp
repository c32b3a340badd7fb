/*
 * Checks source ids and report fetches through two exports looked up by name in the loaded
 * library. SetUp resolves CreateMultiSource and Multi_GetReport before each test and fails it if
 * either is missing. The tests call these pointers directly to check that ids are handed out one
 * after another. They also check that unknown ids answer 10 with their text, that sources without
 * a device answer 1 with an empty text, and that concurrent fetches give no failure.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/qv_loader.h"

namespace {

using CreateFn = int32_t();
using GetReportFn = int32_t(int32_t, char*);

class SourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
        create = Lib().Get<CreateFn>("CreateMultiSource");
        getReport = Lib().Get<GetReportFn>("Multi_GetReport");
        ASSERT_NE(create, nullptr);
        ASSERT_NE(getReport, nullptr);
    }
    CreateFn* create = nullptr;
    GetReportFn* getReport = nullptr;
};

TEST_F(SourcesTest, IdsGrowByOneAfterTheDefaultSource) {
    const int32_t first = create();
    EXPECT_GE(first, 1);  // source 0 exists from loading
    EXPECT_EQ(create(), first + 1);
    EXPECT_EQ(create(), first + 2);
}

TEST_F(SourcesTest, UnknownIdsAnswerTenWithTheirText) {
    // One past the newest id is still unknown here, since nothing creates a source between this
    // line and the fetch.
    const int32_t next = create() + 1;
    struct Case {
        int32_t id;
        std::string text;
    };
    const Case cases[] = {{-1, "Source-ID -1 not found"},
                          {next, "Source-ID " + std::to_string(next) + " not found"},
                          {1000000, "Source-ID 1000000 not found"}};
    for (const Case& c : cases) {
        GuardedBuffer buf;
        EXPECT_EQ(getReport(c.id, buf.bytes), 10);
        EXPECT_EQ(std::string(buf.bytes), c.text);
        EXPECT_TRUE(buf.CanaryIntact());
    }
}

TEST_F(SourcesTest, SourceWithoutDeviceAnswersOneAndAnEmptyText) {
    const int32_t id = create();
    for (int32_t source : {0, id}) {
        GuardedBuffer buf;
        EXPECT_EQ(getReport(source, buf.bytes), 1);
        EXPECT_EQ(buf.bytes[0], '\0');
        EXPECT_TRUE(buf.CanaryIntact());
    }
}

TEST_F(SourcesTest, ManyThreadsFetchingAtOnceNeverFail) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(create());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Eight threads share four ids, thread t using ids[t % 4], so each source is fetched by two
    // threads at once: 1600 fetches in all, each counted as a failure unless it gives 1 and an
    // empty text.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            char buf[kBuf];
            for (int i = 0; i < 200; ++i) {
                const int32_t r = getReport(ids[static_cast<size_t>(t) % ids.size()], buf);
                if (r != 1 || buf[0] != '\0') ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
