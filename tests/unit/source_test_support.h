// Helpers of the tests of sources: new sources of the table whose files go to the test program's
// output folder, and a source with a test device installed as an opening installs a card.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qv_library.h"
#include "sources/MultiSource.h"
#include "test_device.h"
#include "test_output.h"

inline TSourceItem* NewSource() {
    const int32_t id = CreateSource();
    Multi_SetOutputPath(id, testoutput::Dir().c_str());
    TSourceItem* s = GetSource(id);
    EXPECT_NE(s, nullptr);
    return s;
}

struct TInstalledDevice {
    TSourceItem* source;
    TTestDevice* device;
};

// A new source with an open test device of that kind.
inline TInstalledDevice InstallTestDevice(TQV_DeviceType kind) {
    TSourceItem* s = NewSource();
    auto dev = std::make_unique<TTestDevice>(s->LoggerID(), kind, s->ID());
    std::string error;
    EXPECT_TRUE(dev->OpenPort(error));
    TTestDevice* raw = dev.get();
    s->SetActualDevice(std::move(dev), true);
    return {s, raw};
}

// Closes the source's connection as the close export does: under the source's lock, which the
// close lets go of while the device's own close runs.
inline void CloseSource(TSourceItem* s) {
    TSourceAccess access(*s, TSourceAccess::kEndsWaits);
    s->CloseConnection();
}

// A fetch through the order table, as Multi_GetReport makes it: the result and the line.
inline int32_t FetchLine(TSourceItem* s, std::string& line) {
    char buf[kTextBufferSize];
    int64_t deviceMs = 0;
    const int32_t r = GetReportEx(s->ID(), buf, deviceMs);
    line = buf;
    return r;
}
