// The source's data server: start and stop through the source, and the archive items the fetch
// hands over (the tenths-timestamp rule and the filter of report kinds).
#include <gtest/gtest.h>

#include <fstream>

#include "core/QV_Utils.h"
#include "log_test_support.h"
#include "network/QV_TcpServer.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"

namespace {

// The vector sits behind a shared pointer because the server makes its stores through the factory,
// and the test must still see every item after the source is closed.
struct Items {
    std::vector<std::string> added;
};

// Stands in for the archive store: it records each item handed to it and throws for one chosen
// item, so the test can check what the fetch archives and how it goes on after a failing store.
class RecordingStore final : public TQV_ArchiveStore {
public:
    explicit RecordingStore(std::shared_ptr<Items> items) : items_(std::move(items)) {}
    void SetActive(bool) override {}
    void AddData(const std::string& item) override {
        // An item is a length byte followed by the report, so this matches the report that starts
        // 0x79 0x00 and raises the logged failure.
        if (item.size() > 1 && item[1] == '\x79' && item[2] == '\x00') throw std::runtime_error("disk full");
        items_->added.push_back(item);
    }
    bool HasHourFile(double) override { return false; }
    bool ReadHourRecords(double, const TStoreRecordHandler&) override { return false; }

private:
    std::shared_ptr<Items> items_;
};

// Builds a byte string from ints, each cut to one char, e.g. {0x70, 0x16} gives two bytes.
std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

TEST(SourceServer, StartStopAndPortWrittenBack) {
    TSourceItem* s = NewSource();
    // A false return means nothing failed, so it is also expected from a stop that worked.
    EXPECT_FALSE(s->StopTcpServer()) << "no server: nothing failed";
    EXPECT_EQ(s->GetTcpServerError(), "");
    // Without a server there is nothing to attach the callback to, so the source answers
    // QV_Err_ServerDown.
    EXPECT_EQ(s->SetTcpAppDataCallback(nullptr, nullptr), QV_Err_ServerDown);
    // The server exists before it starts, so the bind address can be set to loopback first.
    std::shared_ptr<TQV_TcpServer> server = s->PrepareTcpServer();
    server->SetBindAddress("127.0.0.1");
    uint16_t port = 0;
    ASSERT_TRUE(s->StartTcpServer(port));
    EXPECT_NE(port, 0);
    uint16_t again = 0;
    // A second start writes back the port of the running server instead of binding again.
    ASSERT_TRUE(s->StartTcpServer(again));
    EXPECT_EQ(again, port);
    EXPECT_EQ(s->TcpServer(), server) << "a second start reuses the server";
    EXPECT_EQ(s->SetTcpAppDataCallback(nullptr, nullptr), QV_No_Err);
    EXPECT_FALSE(s->StopTcpServer());
    EXPECT_FALSE(server->Active());
}

TEST(SourceServer, ArchiveItemsOfFetchedReports) {
    logtest::TempDir dir;
    std::string bytes;
    // 0x04CE is 1230 tenths, which is a whole 123 seconds; 0x04CF is 1231, which has a tenth left
    // over.
    const std::string reports[] = {
        B({0x70, 0x16, 0, 0, 0x04, 0xCE}),  // tenths 1230: archived as seconds 123
        B({0x70, 0x16, 0, 0, 0x04, 0xCF}),  // tenths 1231: left out
        B({0x70, 0x22}),                    // a status report: left out
        B({0x7F, 0x23}),                    // the library's own status: archived
        B({0x81, 0x00, 0, 0, 0, 5}),        // a measurement with lost data: archived
        B({0x79, 0x00, 1, 2}),              // the store throws: logged, the fetch goes on
        B({0x70, 0x15, 0, 0, 0, 9}),        // seconds: archived
        B({0x01, 0x00}) + std::string(254, '\x01'),  // longer than 255 bytes: left out
    };
    // All reports are framed and joined into one file, which the file device replays as if read
    // from a card.
    for (const std::string& r : reports) bytes += FrameUsbReport(r);
    const std::string path = dir.File("archive.bin");
    std::ofstream(path, std::ios::binary) << bytes;

    TSourceItem* s = NewSource();
    ASSERT_TRUE(LogOpen(s->LoggerID(), dir.File("source.log")));
    auto items = std::make_shared<Items>();
    std::shared_ptr<TQV_TcpServer> server = s->PrepareTcpServer();
    server->SetBindAddress("127.0.0.1");
    server->SetArchiveStoreFactory(
        [items](int32_t, const std::string&) { return std::make_unique<RecordingStore>(items); });
    uint16_t port = 0;
    ASSERT_TRUE(s->StartTcpServer(port));
    s->EnableArchive(true);
    // Opening the file path through the source makes the fetch read the framed reports back.
    ASSERT_EQ(s->OpenConnection(255, path, "", false, false), QV_No_Err) << s->ErrorText();
    // At most 40 fetches, so a device that never runs out cannot hang the test.
    for (int i = 0; i < 40 && s->HasDevice(); ++i) {
        std::string line;
        int64_t ms = 0;
        s->GetReport(line, ms);
    }
    // Each item is the report's length and then its bytes; the 1230 tenths come back as report
    // 0x15 with 123 seconds, and the item after the throwing one is still there.
    const std::vector<std::string> expected = {B({6, 0x70, 0x15, 0, 0, 0, 123}), B({2, 0x7F, 0x23}),
                                               B({6, 0x81, 0x00, 0, 0, 0, 5}), B({6, 0x70, 0x15, 0, 0, 0, 9})};
    EXPECT_EQ(items->added, expected);
    CloseSource(s);
    s->StopTcpServer();
    LogOpen(s->LoggerID(), "");
    const std::string log = logtest::ReadFile(dir.File("source.log"));
    EXPECT_NE(log.find("StoreArchiveData failed"), std::string::npos);
    // The last report is 2 + 254 = 256 bytes, which one length byte cannot hold.
    EXPECT_NE(log.find("report of 256 bytes is longer than 255 bytes, not archived"), std::string::npos);
}

}  // namespace
