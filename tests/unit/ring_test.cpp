#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "unit/test_thread.h"
#include "core/CircularBuffer.h"
#include "platform/Thread.h"

namespace {

constexpr int32_t kNoLogger = -1;  // names no logger: the ring's log lines go nowhere

std::unique_ptr<TCircularBuffer> MakeRing(TQV_Event* ev = nullptr) {
    return std::make_unique<TCircularBuffer>(kNoLogger, ev);
}

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 127);  // no frame end bytes
    return s;
}

const std::string kBD("\xBD", 1);
const std::string kBF("\xBF", 1);

std::string Drain(TCircularBuffer& r) { return r.ReadAnsiString(r.GetCount()); }

}  // namespace

TEST(CircularBuffer, FullRingRefusesOneMoreByteAndStaysUnchanged) {
    auto r = MakeRing();
    const std::string big = Pattern(CircularBufferSize, 7);
    ASSERT_TRUE(r->WriteAnsiStringAll(big));
    EXPECT_EQ(r->GetCount(), CircularBufferSize);
    EXPECT_EQ(r->GetFreeSpace(), 0u);
    EXPECT_FALSE(r->WriteAnsiStringAll("x"));
    EXPECT_FALSE(r->InsertAnsiString("x"));
    EXPECT_EQ(r->GetPendingInsertLength(), 0u);
    EXPECT_EQ(r->GetCount(), CircularBufferSize);
    EXPECT_EQ(Drain(*r), big);  // reads and skips take 32-bit counts: far more than 65535 at once
    EXPECT_EQ(r->GetCount(), 0u);
    EXPECT_EQ(r->GetMaxCount(), 0u);  // high-water mark goes back when the ring is empty
}

TEST(CircularBuffer, WriteAcrossTheEndReadsBackInOrder) {
    auto r = MakeRing();
    ASSERT_TRUE(r->WriteAnsiStringAll(Pattern(CircularBufferSize - 10, 1)));
    ASSERT_TRUE(r->Skip(CircularBufferSize - 20));
    const std::string cross = Pattern(100, 3);
    ASSERT_TRUE(r->WriteAnsiStringAll(cross));  // 10 bytes before the end, 90 after the wrap
    EXPECT_EQ(r->ReadAnsiString(10), Pattern(CircularBufferSize - 10, 1).substr(CircularBufferSize - 20, 10));
    uint8_t b = 0;
    ASSERT_TRUE(r->PeekChar(b));
    EXPECT_EQ(b, static_cast<uint8_t>(cross[0]));
    char arr[100];
    ASSERT_TRUE(r->PeekData(arr, 100));
    EXPECT_EQ(std::string(arr, 100), cross);
    EXPECT_EQ(r->ReadAnsiString(100), cross);
}

TEST(CircularBuffer, ArgumentsThatWriteOrTakeNothing) {
    auto r = MakeRing();
    EXPECT_FALSE(r->WriteAnsiString("abc", 1, 0));
    EXPECT_FALSE(r->WriteAnsiString("abc", 0, 2));
    EXPECT_FALSE(r->WriteAnsiString("abc", 2, 3));  // beyond the end of the text
    EXPECT_FALSE(r->WriteAnsiStringAll(""));
    EXPECT_TRUE(r->WriteAnsiString("abcdef", 2, 3));
    EXPECT_EQ(r->PeekAnsiString(0), "");
    EXPECT_EQ(r->PeekAnsiString(4), "");  // too few: nothing, and the bytes stay
    EXPECT_FALSE(r->Skip(4));
    EXPECT_EQ(r->GetCount(), 3u);
    EXPECT_EQ(r->ReadAnsiString(3), "bcd");
}

TEST(CircularBuffer, ClearedMarkHoldsBackNewDataUntilTaken) {
    auto r = MakeRing();
    // An empty ring: clearing it loses nothing, so no mark.
    r->Clear();
    EXPECT_FALSE(r->TakeBufferCleared());

    ASSERT_TRUE(r->WriteAnsiStringAll("old"));
    r->Clear();
    ASSERT_TRUE(r->WriteAnsiStringAll("new"));  // writes go on while the mark is set
    uint8_t b;
    EXPECT_FALSE(r->PeekChar(b));
    EXPECT_EQ(r->PeekAnsiString(3), "");
    EXPECT_EQ(r->ReadAnsiString(1), "");
    char arr[3];
    EXPECT_FALSE(r->PeekData(arr, 3));
    EXPECT_EQ(r->GetCount(), 3u);
    EXPECT_TRUE(r->TakeBufferCleared());
    EXPECT_FALSE(r->TakeBufferCleared());
    EXPECT_EQ(r->ReadAnsiString(3), "new");

    // Data ignored: the mark without removing data.
    ASSERT_TRUE(r->WriteAnsiStringAll("keep"));
    r->SetReceivedDataIgnored();
    EXPECT_EQ(r->PeekAnsiString(1), "");
    EXPECT_TRUE(r->TakeBufferCleared());
    EXPECT_EQ(r->ReadAnsiString(4), "keep");
}

TEST(CircularBuffer, EventIsSetByWritesAndResetWhenAPeekFindsTooLittle) {
    TQV_Event ev;
    auto r = MakeRing(&ev);
    ASSERT_TRUE(r->WriteAnsiStringAll("ab"));
    EXPECT_EQ(r->PeekAnsiString(3), "");  // too few: the event is reset
    EXPECT_EQ(ev.WaitFor(0), 1);
    ASSERT_TRUE(r->WriteAnsiStringAll("c"));
    EXPECT_EQ(r->PeekAnsiString(3), "abc");  // enough: the event stays set
    EXPECT_EQ(ev.WaitFor(0), 0);
    ASSERT_TRUE(r->WriteAnsiStringAll("d"));
    r->Clear();
    EXPECT_EQ(ev.WaitFor(0), 1);

    r->SetResetEventWhenEmpty(false);
    EXPECT_TRUE(r->TakeBufferCleared());
    ASSERT_TRUE(r->WriteAnsiStringAll("x"));
    EXPECT_EQ(r->PeekAnsiString(5), "");
    EXPECT_EQ(ev.WaitFor(0), 0);  // left set

    const double before = r->GetLastWrite();
    EXPECT_GT(before, 0.0);
}

// A reader's look at the ring in one step keeps the rules of the single operations: a peek that
// finds too little resets the event, the cleared mark holds every peek back; a look at the front
// byte alone leaves the event as it is.
TEST(CircularBuffer, ViewPeeksAndTakesUnderTheRulesOfTheSingleOperations) {
    TQV_Event ev;
    auto r = MakeRing(&ev);
    ASSERT_TRUE(r->WriteAnsiStringAll("abcde"));
    std::string got;
    uint8_t b = 0;
    EXPECT_TRUE(r->View([&](TRingView& v) {
        return v.Peek(got, 2) && got == "ab" && v.Peek(got, 4) && got == "abcd" && v.Skip(4) && v.Front(b) &&
               b == 'e' && v.Peeks() == 2;
    }));
    EXPECT_EQ(ev.WaitFor(0), 0);  // the event stays set
    ASSERT_TRUE(r->WriteAnsiStringAll("f"));
    EXPECT_TRUE(r->View([&](TRingView& v) { return v.Skip(2) && !v.Front(b); }));
    EXPECT_EQ(ev.WaitFor(0), 0);  // an empty ring seen at the front only: the event stays set
    ASSERT_TRUE(r->WriteAnsiStringAll("gh"));
    EXPECT_TRUE(r->View([&](TRingView& v) { return v.PeekChar(b) && b == 'g' && !v.Peek(got, 3) && v.Peeks() == 1; }));
    EXPECT_EQ(ev.WaitFor(0), 1);  // the short peek reset it
    EXPECT_TRUE(got.empty());

    r->Clear();
    ASSERT_TRUE(r->WriteAnsiStringAll("new"));
    EXPECT_TRUE(r->View([&](TRingView& v) {
        return !v.Front(b) && !v.PeekChar(b) && !v.Peek(got, 1) && !v.Skip(1) && v.Peeks() == 0;
    }));
    EXPECT_TRUE(r->TakeBufferCleared());
    EXPECT_TRUE(r->View([&](TRingView& v) { return v.Peek(got, 3) && got == "new" && v.Skip(3); }));
    EXPECT_EQ(r->GetCount(), 0u);
}

// Insertion of a whole frame between received frames. Frames end in $BD or $BF.
TEST(CircularBuffer, InsertPutsTheRecordBehindTheLastCompleteFrame) {
    struct Case {
        const char* name;
        std::string before;  // ring content at insertion
        std::string after;   // written after the insertion
        std::string expect;  // what the reader then gets
    };
    const std::string X = "X" + kBF;
    const std::string A = "A1" + kBF;
    const Case cases[] = {
        {"empty ring", "", "", X},
        {"last byte ends a frame", A, "b" + kBD, A + X + "b" + kBD},
        {"frame still arriving after a complete one", A + "p1", "p2" + kBD, A + X + "p1p2" + kBD},
        {"only a partial frame: held back until its end", "p1", "p2" + kBD + "q", "p1p2" + kBD + X + "q"},
        {"partial frame, then more without an end", "p1", "p2", "p1p2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = MakeRing();
        if (!c.before.empty()) {
            ASSERT_TRUE(r->WriteAnsiStringAll(c.before));
        }
        ASSERT_TRUE(r->InsertAnsiString(X));
        if (!c.after.empty()) {
            ASSERT_TRUE(r->WriteAnsiStringAll(c.after));
        }
        EXPECT_EQ(Drain(*r), c.expect);
    }
}

// The frame still arriving lies across the end of the storage.
TEST(CircularBuffer, InsertAcrossTheWrapPoint) {
    const std::string X = "X" + kBF;
    {
        auto r = MakeRing();
        ASSERT_TRUE(r->WriteAnsiStringAll(Pattern(CircularBufferSize - 5, 2) + kBF));
        ASSERT_TRUE(r->Skip(CircularBufferSize - 10));  // 6 bytes left, the last a frame end
        const std::string kept = r->PeekAnsiString(6);
        ASSERT_TRUE(r->WriteAnsiStringAll("p1p2p3"));  // 4 bytes before the end, 2 after
        ASSERT_TRUE(r->InsertAnsiString(X));
        ASSERT_TRUE(r->WriteAnsiStringAll("p4" + kBD));
        EXPECT_EQ(Drain(*r), kept + X + "p1p2p3p4" + kBD);
    }
    {
        auto r = MakeRing();
        ASSERT_TRUE(r->WriteAnsiStringAll(Pattern(CircularBufferSize - 4, 2)));
        ASSERT_TRUE(r->Skip(CircularBufferSize - 6));
        const std::string kept = r->PeekAnsiString(2);
        ASSERT_TRUE(r->WriteAnsiStringAll("abcd"));  // no frame end anywhere, content wraps
        ASSERT_TRUE(r->InsertAnsiString(X));
        EXPECT_EQ(r->GetPendingInsertLength(), 2u);
        ASSERT_TRUE(r->WriteAnsiStringAll("e" + kBD + "q"));
        EXPECT_EQ(Drain(*r), kept + "abcde" + kBD + X + "q");
    }
}

TEST(CircularBuffer, HeldBackRecordSurvivesClearAndGoesFirstIntoTheEmptyRing) {
    const std::string X = "X" + kBF;
    auto r = MakeRing();
    ASSERT_TRUE(r->WriteAnsiStringAll("p1"));
    ASSERT_TRUE(r->InsertAnsiString(X));
    EXPECT_EQ(r->GetPendingInsertLength(), 2u);
    r->Clear();
    EXPECT_TRUE(r->TakeBufferCleared());
    EXPECT_EQ(r->GetPendingInsertLength(), 2u);
    ASSERT_TRUE(r->WriteAnsiStringAll("n" + kBD));
    EXPECT_EQ(Drain(*r), X + "n" + kBD);

    // Held back, then the partial frame is skipped by a reader: a later insertion into the
    // empty ring keeps the order of the two records.
    const std::string Y = "Y" + kBD;
    ASSERT_TRUE(r->WriteAnsiStringAll("p"));
    ASSERT_TRUE(r->InsertAnsiString(X));
    ASSERT_TRUE(r->Skip(1));
    ASSERT_TRUE(r->InsertAnsiString(Y));
    EXPECT_EQ(Drain(*r), X + Y);
}

TEST(CircularBuffer, HeldBackRecordThatDoesNotFitStaysPending) {
    const std::string X = "X" + kBF;
    auto r = MakeRing();
    ASSERT_TRUE(r->WriteAnsiStringAll(Pattern(CircularBufferSize - 10, 5)));
    ASSERT_TRUE(r->InsertAnsiString(X));  // no end byte in the pattern: held back
    // 9 bytes would fit alone, but not together with the held-back record.
    EXPECT_FALSE(r->WriteAnsiStringAll("abcdefgh" + kBD));
    EXPECT_EQ(r->GetCount(), CircularBufferSize - 10);
    EXPECT_EQ(r->GetPendingInsertLength(), 2u);
    ASSERT_TRUE(r->Skip(100));
    ASSERT_TRUE(r->WriteAnsiStringAll("abcdefgh" + kBD + "z"));
    const std::string all = Drain(*r);
    EXPECT_EQ(all.substr(all.size() - 12), "abcdefgh" + kBD + X + "z");
}

TEST(CircularBuffer, NoEOLStreamsAlwaysAppend) {
    auto r = MakeRing();
    r->SetNoEOL();
    ASSERT_TRUE(r->WriteAnsiStringAll("partial"));
    ASSERT_TRUE(r->InsertAnsiString("X"));
    EXPECT_EQ(Drain(*r), "partialX");
}

// Random operations against a plain model of the ring (seeded, so a failure repeats).
TEST(CircularBuffer, RandomOperationsMatchASimpleModel) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto r = MakeRing();
        std::deque<char> model;
        bool cleared = false;
        uint32_t maxCount = 0;
        auto size = [&](uint32_t hi) { return std::uniform_int_distribution<uint32_t>(0, hi)(rng); };
        for (int step = 0; step < 3000; ++step) {
            const int op = static_cast<int>(size(10));
            // Mostly small sizes, sometimes large ones so the ring fills and wraps.
            const uint32_t n = size(9) == 0 ? size(CircularBufferSize / 3) : size(4000);
            switch (op) {
                case 0:
                case 1:
                case 2: {
                    const std::string s = Pattern(n, step);
                    const bool fits = model.size() + n <= CircularBufferSize && n > 0;
                    ASSERT_EQ(r->WriteAnsiStringAll(s), fits);
                    if (fits) {
                        model.insert(model.end(), s.begin(), s.end());
                        maxCount = std::max<uint32_t>(maxCount, static_cast<uint32_t>(model.size()));
                    }
                    break;
                }
                case 3: {
                    const std::string got = r->PeekAnsiString(n);
                    const bool gives = n > 0 && !cleared && model.size() >= n;
                    ASSERT_EQ(got, gives ? std::string(model.begin(), model.begin() + n) : std::string());
                    break;
                }
                case 4:
                case 5: {
                    const std::string got = r->ReadAnsiString(n);
                    const bool gives = n > 0 && !cleared && model.size() >= n;
                    ASSERT_EQ(got, gives ? std::string(model.begin(), model.begin() + n) : std::string());
                    if (gives) model.erase(model.begin(), model.begin() + n);
                    break;
                }
                case 6: {
                    // Bytes written after a clearing are never skipped before the mark is taken.
                    const bool ok = model.size() >= n && !(cleared && n > 0);
                    ASSERT_EQ(r->Skip(n), ok);
                    if (ok) model.erase(model.begin(), model.begin() + n);
                    break;
                }
                case 7:
                    if (size(3) == 0) {
                        r->Clear();
                        if (!model.empty()) cleared = true;
                        model.clear();
                        maxCount = 0;
                    } else {
                        ASSERT_EQ(r->TakeBufferCleared(), cleared);
                        cleared = false;
                    }
                    break;
                case 8: {
                    std::string buf(n, '\0');
                    const bool gives = n > 0 && !cleared && model.size() >= n;
                    ASSERT_EQ(r->ReadData(buf.data(), n), gives);
                    if (gives) {
                        ASSERT_EQ(buf, std::string(model.begin(), model.begin() + n));
                        model.erase(model.begin(), model.begin() + n);
                    }
                    break;
                }
                case 9: {
                    // A reader's step: a peek, the byte behind it, and the peeked bytes taken.
                    const bool gives = n > 0 && !cleared && model.size() >= n;
                    std::string got;
                    uint8_t next = 0;
                    bool nextThere = false, taken = false;
                    const int32_t peeks = r->View([&](TRingView& v) {
                        if (v.Peek(got, n)) {
                            taken = v.Skip(n);
                            nextThere = v.Front(next);
                        }
                        return v.Peeks();
                    });
                    ASSERT_EQ(peeks, gives ? 1 : 0);
                    ASSERT_EQ(taken, gives);
                    ASSERT_EQ(got, gives ? std::string(model.begin(), model.begin() + n) : std::string());
                    if (gives) model.erase(model.begin(), model.begin() + n);
                    ASSERT_EQ(nextThere, gives && !model.empty());
                    if (nextThere) {
                        ASSERT_EQ(static_cast<char>(next), model.front());
                    }
                    break;
                }
                default: {
                    uint8_t b = 0;
                    const bool gives = !cleared && !model.empty();
                    ASSERT_EQ(r->PeekChar(b), gives);
                    if (gives) {
                        ASSERT_EQ(static_cast<char>(b), model.front());
                    }
                }
            }
            if (model.empty()) maxCount = 0;
            uint32_t count = 0, max = 0;
            r->GetCounts(count, max);
            ASSERT_EQ(count, model.size());
            ASSERT_EQ(max, maxCount);
            ASSERT_EQ(r->GetFreeSpace(), CircularBufferSize - model.size());
        }
    }
}

// A writer of numbered frames, a reader that checks their order and a thread that clears:
// the reader never gets a frame from after a clearing before it has taken the cleared mark.
// The reader wakes the clearer each time it has taken another kClearEvery frames, and the writer
// writes at least kFrames frames and goes on until a frame has followed a clearing: so clearings
// fall into a running stream however the threads are scheduled (on a loaded or one-CPU machine a
// clearer paced by its own yields may not run before the last frame). Bounded: a clearer that
// never runs fails the checks instead of hanging the test.
TEST(CircularBuffer, ReaderSeesTheClearedMarkBeforeNewData) {
    constexpr uint32_t kFrames = 100000;
    constexpr uint32_t kFrameLen = 8;
    constexpr uint32_t kClearEvery = 5000;
    constexpr auto kGiveUp = std::chrono::seconds(30);
    TQV_Event ev;
    auto r = MakeRing(&ev);
    std::atomic<bool> writerDone{false};
    std::atomic<bool> abortWriter{false};
    std::atomic<int> clears{0};
    std::atomic<uint32_t> frames{0};
    std::string failure;
    // The clearer's wake-up: another kClearEvery frames taken, or the end.
    std::mutex clearLock;
    std::condition_variable clearDue;
    bool stopClearing = false;  // guarded by clearLock
    const auto stopClearer = [&] {
        {
            std::lock_guard<std::mutex> g(clearLock);
            stopClearing = true;
        }
        clearDue.notify_one();
    };

    FnThread writer([&] {
        const auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
        bool afterAClearing = false;  // a frame went out after a clearing
        for (uint32_t seq = 1; !abortWriter.load();) {
            if (seq > kFrames && (afterAClearing || std::chrono::steady_clock::now() > giveUp)) break;
            const bool cleared = clears.load() > 0;
            char f[kFrameLen];
            const uint32_t inv = ~seq;
            std::memcpy(f, &seq, 4);
            std::memcpy(f + 4, &inv, 4);
            if (r->WriteAnsiStringAll(std::string(f, kFrameLen))) {
                ++seq;
                afterAClearing = afterAClearing || cleared;
            } else {
                sched_yield();
            }
        }
        writerDone = true;
    });
    FnThread clearer([&] {
        std::unique_lock<std::mutex> g(clearLock);
        for (uint32_t next = kClearEvery;; next = (frames.load() / kClearEvery + 1) * kClearEvery) {
            clearDue.wait(g, [&] { return stopClearing || frames.load() >= next; });
            if (stopClearing) return;
            g.unlock();
            r->Clear();
            ++clears;
            g.lock();
        }
    });

    uint32_t last = 0;
    bool markTaken = false;
    for (;;) {
        const std::string f = r->ReadAnsiString(kFrameLen);
        if (f.empty()) {
            if (r->TakeBufferCleared()) {
                markTaken = true;
                continue;
            }
            if (writerDone.load()) {
                stopClearer();
                clearer.WaitFor();
                if (r->GetCount() == 0 && !r->TakeBufferCleared()) break;
                markTaken = true;
                continue;
            }
            ev.WaitFor(1);
            continue;
        }
        uint32_t seq, inv;
        std::memcpy(&seq, f.data(), 4);
        std::memcpy(&inv, f.data() + 4, 4);
        if (inv != ~seq) {
            failure = "torn frame after " + std::to_string(last);
            break;
        }
        if (markTaken ? seq <= last : seq != last + 1) {
            failure = "frame " + std::to_string(seq) + " after " + std::to_string(last) +
                      (markTaken ? " (mark taken)" : " without a cleared mark");
            break;
        }
        last = seq;
        markTaken = false;
        if (++frames % kClearEvery == 0) {
            std::lock_guard<std::mutex> g(clearLock);
            clearDue.notify_one();
        }
    }
    abortWriter = true;
    stopClearer();
    writer.WaitFor();
    clearer.WaitFor();
    EXPECT_EQ(failure, "");
    EXPECT_GT(frames.load(), 0u);
    EXPECT_GT(clears.load(), 0);
}

TEST(CircularBuffer, AConfirmAfterAClearingKeepsTheNewBytes) {
    auto r = MakeRing();
    ASSERT_TRUE(r->WriteAnsiStringAll("frame-1"));
    ASSERT_EQ(r->PeekAnsiString(7), "frame-1");
    // A reader thread clears the ring and writes new bytes between the peek and the confirm.
    r->Clear();
    ASSERT_TRUE(r->WriteAnsiStringAll("frame-2"));
    EXPECT_FALSE(r->Skip(7));
    EXPECT_TRUE(r->TakeBufferCleared());
    EXPECT_EQ(r->ReadAnsiString(7), "frame-2");
}
