// Replays that once answered wrongly or never ended: every fetch ends, every replay reports its
// end, and the user id is the one the card gave.
#include <chrono>

#include "blackbox/qv_loader.h"

namespace {

using ReplayEnds = LibraryTest;

TEST_F(ReplayEnds, ALoopingRecordingWithoutSeparatorNeverHoldsAFetch) {
    // A damaged frame and no separator anywhere: the search for the next frame must not refill
    // the ring from the looping file for ever.
    struct Case {
        const char* name;
        std::string bytes;
        bool blocking;
    } cases[] = {
        {"one byte, blocking", std::string(1, '\x04'), true},
        {"one byte", std::string(1, '\x04'), false},
        {"frame head only", Bytes({0x00, 0x20, 0x70}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.Write("noseparator.bin", c.bytes);
        const int32_t id = NewSource();
        GuardedBuffer open(file + " LOOP_FOR_EVER");
        ASSERT_EQ(QV(Multi_OpenConnection)(id, open.bytes, c.blocking ? 1 : 0), 1) << open.Text();
        for (int i = 0; i < 20; ++i) {
            GuardedBuffer buf;
            const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
            EXPECT_TRUE(r == 1 || r == 0) << r << " " << buf.Text();
        }
        QV(Multi_CloseConnection)(id);
    }
}

TEST_F(ReplayEnds, ARawDataRecordingEndsAtItsFirstFetch) {
    const std::string file = dir.Write("20240101_120000_run_QV_RawData.bin", EscapedFrame(Bytes({0x70, 0x15, 0, 0, 0, 1})));
    int32_t result = -1;
    const int32_t id = OpenNew(file, result);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(QV(Multi_IsFileDevice)(id), 1);
    const Replay r = FetchUntilEnd(id, 10);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.lastResult, 7);
    EXPECT_EQ(r.lastText, "Raw data recordings carry no report framing: " + file);
    GuardedBuffer after;
    EXPECT_EQ(QV(Multi_GetReport)(id, after.bytes), 1);
    EXPECT_EQ(after.Text(), "");
}

TEST_F(ReplayEnds, UserIdIsTheOneTheCardAssigned) {
    std::string version = Bytes({0x70, 0x01}) + "VERSION ZRA: 72 User2 CF 01.02.2023";
    const std::string file = dir.Write("user.bin", EscapedFrame(version) + EscapedFrame(Bytes({0x70, 0x15, 0, 0, 0, 1})));
    int32_t result = -1;
    const int32_t id = OpenNew("USERID=3 " + file, result);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(QV(Multi_GetUserID)(id), 255);  // nothing assigned yet
    FetchUntilEnd(id, 10);
    EXPECT_EQ(QV(Multi_GetUserID)(id), 2);
}

}  // namespace
