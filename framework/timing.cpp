/*
 * Reads the monotonic clock, formats durations and local time, and sleeps. Waits pass through one
 * process-wide function pointer: when set, it replaces the real sleep. The pointer is atomic, so
 * it can be exchanged while other threads are starting waits.
 */
#include "framework/timing.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

const std::uint64_t TickTimer::ms_ticksPerSecond = 1000000000ULL;

std::uint64_t TickTimer::GetCurrentTimeInTicks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // One tick is a nanosecond: whole seconds are scaled up and the nanosecond part added.
    return static_cast<std::uint64_t>(now.tv_sec) * ms_ticksPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::string GetElapsedTimeString(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    // Whole milliseconds, rounded; durations beyond any real run are clamped, not overflowed.
    const double maximumMs = 1e15;
    double totalMs = std::floor(seconds * 1000.0 + 0.5);
    if (totalMs > maximumMs)
        totalMs = maximumMs;
    // For example, 3661.5 seconds become 3661500 ms and print as "1:01:01.500".
    auto ms = static_cast<unsigned long long>(totalMs);
    unsigned long long hours = ms / 3600000ULL;
    unsigned minutes = static_cast<unsigned>(ms / 60000ULL % 60);
    unsigned secs = static_cast<unsigned>(ms / 1000ULL % 60);
    unsigned millis = static_cast<unsigned>(ms % 1000ULL);
    char text[64];
    std::snprintf(text, sizeof text, "%llu:%02u:%02u.%03u", hours, minutes, secs, millis);
    return text;
}

std::string GetClockTime() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

namespace {

void RealSleep(short milliseconds) {
    timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal can cut nanosleep short; it then stores the unslept time in remaining, so the loop
    // waits only for the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::atomic<SleepFunction> sleepFunction{nullptr};

} // namespace

void SetSleepFunction(SleepFunction function) {
    sleepFunction.store(function);
}

void SleepMS(short milliseconds) {
    if (milliseconds < 0)
        milliseconds = 0;
    // Loaded once, so the pointer tested is the one called even if it is replaced meanwhile.
    SleepFunction function = sleepFunction.load();
    if (function) {
        function(milliseconds);
        return;
    }
    RealSleep(milliseconds);
}
