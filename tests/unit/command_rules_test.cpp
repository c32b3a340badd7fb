/*
 * Drives CheckCommandRules through one table. Each row gives a command's bytes, the device's
 * feature bits, its firmware version and its connection kind, and then either no reason, meaning
 * the command is accepted, or the exact text the call must write into reason. Rows are grouped by
 * command family, and each is traced with its inputs so a failure names the row.
 */
#include <gtest/gtest.h>

#include "sources/QV_CommandRules.h"

namespace {

// Feature masks for the feature-bound rows: bits 0 and 13 together, and bit 2 alone.
constexpr uint32_t kBits0And13 = (1u << 0) | (1u << 13);
constexpr uint32_t kBit2 = 1u << 2;

struct Case {
    std::string command;
    uint32_t features;
    int32_t firmware;
    TQV_DeviceType kind;
    const char* reason;  // nullptr: accepted
};

// Builds a byte string from ints so rows can list raw command bytes, zero included.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

TEST(CommandRules, Table) {
    // Traced from the rows: 0x08 needs bits 0 and 13; 0x10 passes with three more bytes under bit
    // 2, with one byte under bits 0 and 13, and with three bytes from file sources without any
    // features. Firmware 0 passes the FRAM-write check that 61 fails, and a serial connection
    // refuses the extended 0x85 0x10.
    const Case cases[] = {
        // plain commands of one byte, bit 7 ignored
        {B({0x81}), 0, 0, QV_CDC, nullptr},
        {B({0x81, 0x00}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x20}), 0, 0, QV_CDC, nullptr},
        {B({0xDF}), 0, 0, QV_CDC, nullptr},  // 0x5F = 95
        // user selection
        {B({0x03, 0x02}), 0, 0, QV_CDC, nullptr},
        {B({0x03, 0x05}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x03}), 0, 0, QV_CDC, "Ignore invalid command"},
        // feature-bound commands
        {B({0x08}), 0, 0, QV_CDC, "Ignore unknown command"},
        {B({0x08}), kBits0And13, 0, QV_CDC, nullptr},
        {B({0x08, 0x01}), kBits0And13, 0, QV_CDC, "Ignore invalid command"},
        {B({0x10}), kBit2, 0, QV_CDC, "Ignore invalid command"},
        {B({0x10, 1, 2, 3}), kBit2, 0, QV_CDC, nullptr},
        {B({0x10}), kBits0And13, 0, QV_CDC, nullptr},
        {B({0x10}), 0x10, 0, QV_CDC, "Ignore unknown command"},
        {B({0x10, 1, 2, 3}), 0, 0, QV_BinFile, nullptr},
        {B({0x10, 1, 2, 3}), 0, 0, QV_TxtFile, nullptr},
        {B({0x11}), kBit2, 0, QV_CDC, nullptr},
        {B({0x11}), 0, 0, QV_CDC, "Ignore unknown command"},
        {B({0x3F, 12}), 0, 0, QV_CDC, nullptr},
        {B({0x3F, 24}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x04}), kBits0And13 | kBit2, 0, QV_CDC, "Ignore unknown command"},
        {B({0x7F}), 0, 0, QV_CDC, "Ignore unknown command"},
        // extended commands
        {B({0x85, 0x10}), 0, 0, QV_CDC, nullptr},
        {B({0x85, 0x10, 0}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x85}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x99}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x10}), 0, 0, QV_Serial, "Serial connection: Command not supported"},
        {B({0x85, 0x23, 0x00, 0x07, 0xE0, 0x00, 0x01}), 0, 61, QV_CDC, "Command not supported, Firmware < 62"},
        {B({0x85, 0x23, 0x00, 0x07, 0xE0, 0x00, 0x01}), 0, 0, QV_CDC, nullptr},
        {B({0x85, 0x23, 0x00, 0x07, 0xE0, 0x00, 0x01}), 0, 62, QV_CDC, nullptr},
        {B({0x85, 0x23, 0x00, 0x00, 0x08, 0x00, 0x01}), 0, 62, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 129}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 76}), 0, 0, QV_CDC, nullptr},
        {B({0x85, 0x40, 0x20, 0x01, 0x00, 0x00, 76}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x20, 0x30, 0x07, 0xFF, 0xFF, 1}), 0, 0, QV_CDC, nullptr},
        {B({0x85, 0x20, 0x30, 0x08, 0x00, 0x00, 1}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x42, 0x01}), 0, 44, QV_CDC, "Command not supported, Firmware < 45"},
        {B({0x85, 0x42, 0x02}), 0, 45, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x43, 0, 0, 7, 0xFF, 0x80}), 0, 62, QV_CDC, nullptr},
        {B({0x85, 0x43, 0, 0, 8, 0x00, 0x80}), 0, 62, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x48, 10, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 0, QV_CDC, nullptr},
        {B({0x85, 0x49, 11}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x73, 0x30, 0, 0, 0}), 0, 0, QV_CDC, nullptr},
        {B({0x85, 0x73, 0x20, 0, 0, 0}), 0, 0, QV_CDC, "Ignore invalid command"},
        {B({0x85, 0x12, 1, 2, 3, 4, 5, 6, 7, 8}), 0, 0, QV_Remote, nullptr},
        {B({0x85, 0x44, 0}), 0, 72, QV_HID, "Command not supported, Firmware < 73"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << testing::PrintToString(c.command) << " features "
                                        << c.features << " firmware " << c.firmware);
        std::string reason;
        // reason is compared only on refused rows. On acceptance it is printed to explain an
        // unexpected refusal.
        const bool ok = CheckCommandRules(c.command, c.features, c.firmware, c.kind, reason);
        if (c.reason) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(reason, c.reason);
        } else {
            EXPECT_TRUE(ok) << reason;
        }
    }
}

}  // namespace
