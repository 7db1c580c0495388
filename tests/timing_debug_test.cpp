/*
 * Tests for elapsed-time text, the tick clock, the replaceable sleep and the switchable debug
 * output. Sleep and debug output both go through process-wide hooks, so tests install a recording
 * function, make the calls and compare what was recorded. Those hooks must be put back afterwards,
 * because later tests share them; the debug fixture does this in its teardown. The recorder for
 * debug lines has its own lock, which lets several threads write at once.
 */
#include "framework/debug.h"
#include "framework/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TimingTest, ElapsedTimeText) {
    // Values are rounded to milliseconds before they are split into fields, so 59.9996 s becomes
    // 60000 ms and carries over to 0:01:00.000. Hours are not padded, and negative, NaN and
    // infinite inputs all give zero.
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0.0, "0:00:00.000"},          {1.5, "0:00:01.500"},
        {59.9996, "0:01:00.000"},      {3661.007, "1:01:01.007"},
        {36000.0, "10:00:00.000"},     {-3.0, "0:00:00.000"},
        {std::nan(""), "0:00:00.000"}, {std::numeric_limits<double>::infinity(), "0:00:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetElapsedTimeString(c.seconds), c.expected) << c.seconds;
    // Absurd durations are clamped instead of overflowing.
    EXPECT_FALSE(GetElapsedTimeString(1e300).empty());
}

TEST(TimingTest, TicksAreMonotonicNanoseconds) {
    EXPECT_EQ(TickTimer::ms_ticksPerSecond, 1000000000u);
    const std::uint64_t first = TickTimer::GetCurrentTimeInTicks();
    const std::uint64_t second = TickTimer::GetCurrentTimeInTicks();
    // Equality is allowed because two readings may fall on the same tick.
    EXPECT_LE(first, second);
    EXPECT_TRUE(std::regex_match(GetClockTime(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << GetClockTime();
}

// Global because the sleep hook is a bare function pointer with no context argument.
std::vector<short> sleeps;
void RecordSleep(short milliseconds) {
    sleeps.push_back(milliseconds);
}

TEST(TimingTest, SleepGoesThroughTheHook) {
    sleeps.clear();
    SetSleepFunction(&RecordSleep);
    SleepMS(250);
    SleepMS(-5);
    SleepMS(0);
    SetSleepFunction(nullptr);
    // The hook sees -5 as 0, so negative times are raised to zero before it is called.
    EXPECT_EQ(sleeps, (std::vector<short>{250, 0, 0}));

    // The real sleep is back: a short one takes at least its time.
    const std::uint64_t start = TickTimer::GetCurrentTimeInTicks();
    SleepMS(2);
    // 2 ms are 2,000,000 ticks of one nanosecond each.
    EXPECT_GE(TickTimer::GetCurrentTimeInTicks() - start, 2000000u);
    EXPECT_EQ(sleeps.size(), 3u);
}

struct Collected {
    std::mutex mutex;
    std::vector<std::string> lines;
};

void CollectLine(const char* text, void* context) {
    auto* collected = static_cast<Collected*>(context);
    std::lock_guard<std::mutex> lock(collected->mutex);
    collected->lines.emplace_back(text);
}

class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override { SetDebugSink(&CollectLine, &collected); }
    // The sink holds a pointer to this fixture's member, so it must be removed before the fixture
    // is destroyed.
    void TearDown() override {
        SetDebugSink(nullptr, nullptr);
        EnableDebugOutput(false);
    }
    Collected collected;
};

TEST_F(DebugOutputTest, NothingIsWrittenUntilEnabled) {
    EXPECT_FALSE(IsDebugOutputEnabled());
    dbgprintf("hidden %d\n", 1);
    EnableDebugOutput(true);
    EXPECT_TRUE(IsDebugOutputEnabled());
    dbgprintf("shown %d\n", 2);
    EnableDebugOutput(false);
    dbgprintf("hidden %d\n", 3);
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"shown 2\n"}));
}

TEST_F(DebugOutputTest, EachCallArrivesWholeFromManyThreads) {
    EnableDebugOutput(true);
    const int threads = 8;
    const int perThread = 200;
    const std::string padding(5000, '.'); // longer than any fixed buffer
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &padding] {
            for (int i = 0; i < perThread; ++i)
                dbgprintf("thread %d line %d %s end\n", t, i, padding.c_str());
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // Every line arrives exactly once and unbroken.
    std::multiset<std::string> expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i)
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            padding + " end\n");
    }
    EXPECT_TRUE(std::multiset<std::string>(collected.lines.begin(), collected.lines.end()) ==
                expected);
}

void NestingSink(const char* text, void* context) {
    // Stores the line first and releases the collector's lock on return, so the nested call below
    // does not hold it.
    CollectLine(text, context);
    dbgprintf("from inside the sink\n"); // would wait for itself if it were not dropped
}

TEST_F(DebugOutputTest, SinkThatWritesDebugOutputDoesNotDeadlock) {
    SetDebugSink(&NestingSink, &collected);
    EnableDebugOutput(true);
    dbgprintf("outer\n");
    dbgprintf("second\n");
    // Only output written from inside the sink is dropped. The second line still arrives, so the
    // guard is lifted once the outer call ends.
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"outer\n", "second\n"}));
}

TEST_F(DebugOutputTest, WithoutSinkLinesGoToStandardError) {
    // Removes the sink installed by the fixture; enabled output then falls back to standard error.
    SetDebugSink(nullptr, nullptr);
    EnableDebugOutput(true);
    ::testing::internal::CaptureStderr();
    dbgprintf("to stderr %s\n", "ok");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr ok\n");
}

} // namespace
