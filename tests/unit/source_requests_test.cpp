// A source lets go of its lock while a request waits for the device's peer: every write to a
// network card (a command, the login, calibration values, the FHR table, an FHR slice) and the
// application data of a remote data server's device. A card of another kind is written under
// the lock, as it always was.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/QV_CommonTypes.h"
#include "sources/MultiSource.h"
#include "unit/source_test_support.h"

namespace {

// Notes, for each write and each application data, whether another thread could take the
// source's lock meanwhile.
class TLockProbeDevice final : public TTestDevice {
public:
    TLockProbeDevice(TSourceItem* s, TQV_DeviceType kind) : TTestDevice(s->LoggerID(), kind, s->ID()), source_(s) {}
    bool DeviceWrite(const std::string& data) override {
        Probe();
        return TTestDevice::DeviceWrite(data);
    }
    TQV_Result SendAppData(std::string& text) override {
        Probe();
        text = "OK";
        return QV_No_Err;
    }
    std::atomic<int> whileFree{0};
    std::atomic<int> whileHeld{0};

private:
    void Probe() {
        const bool free = std::async(std::launch::async, [this] {
                              if (!source_->SourceLock().try_lock()) return false;
                              source_->SourceLock().unlock();
                              return true;
                          }).get();
        ++(free ? whileFree : whileHeld);
    }
    TSourceItem* source_;
};

TEST(SourceRequests, WritesThatWaitForThePeerLetTheSourceGo) {
    TFHRSettings table;
    InitFHRSettings(table);
    const std::string fhr = FHRSettingsToText(table);
    const struct {
        const char* name;
        TQV_DeviceType kind;
        std::function<bool(TSourceItem*)> request;
        bool lockFree;
    } cases[] = {
        {"a command", QV_Remote,
         [](TSourceItem* s) {
             std::string cmd("\x05");
             return s->SendCommand(cmd) == QV_No_Err;
         },
         true},
        {"the login", QV_Remote,
         [](TSourceItem* s) {
             std::string error;
             return s->RemoteLogin(4711, error) == QV_No_Err;
         },
         true},
        {"calibration values", QV_Remote, [](TSourceItem* s) { return s->WriteCalibrationData("1.5;2,5"); }, true},
        {"the FHR table", QV_Remote, [&fhr](TSourceItem* s) { return s->WriteFHRData(fhr); }, true},
        {"an FHR slice", QV_Remote, [](TSourceItem* s) { return s->ReadFHRData(); }, true},
        {"application data", QV_TCP_Device,
         [](TSourceItem* s) {
             std::string text = "hello";
             return s->TcpAppData(text) == QV_No_Err && text == "OK";
         },
         true},
        {"a command to a USB card", QV_CDC,
         [](TSourceItem* s) {
             std::string cmd("\x05");
             return s->SendCommand(cmd) == QV_No_Err;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSourceItem* s = NewSource();
        auto made = std::make_unique<TLockProbeDevice>(s, c.kind);
        TLockProbeDevice* dev = made.get();
        std::string error;
        ASSERT_TRUE(made->OpenPort(error));
        TSourceAccess access(*s);
        s->SetActualDevice(std::move(made), true);
        EXPECT_TRUE(c.request(s));
        EXPECT_GT(dev->whileFree.load() + dev->whileHeld.load(), 0) << "the request reached the device";
        if (c.lockFree)
            EXPECT_EQ(dev->whileHeld.load(), 0);
        else
            EXPECT_EQ(dev->whileFree.load(), 0);
        s->CloseConnection();
    }
}

}  // namespace
