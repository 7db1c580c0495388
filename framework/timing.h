// Time: a monotonic tick counter, elapsed-time texts, the clock time and sleeping.
#pragma once

#include "framework/api.h"

#include <cstdint>
#include <string>

class ORV_API TickTimer {
public:
    static std::uint64_t GetCurrentTimeInTicks();
    static const std::uint64_t ms_ticksPerSecond;
};

// "H:MM:SS.mmm" for a duration in seconds; negative or non-finite durations give "0:00:00.000".
ORV_API std::string GetElapsedTimeString(double seconds);
// The local clock time as "YYYY-MM-DD HH:MM:SS".
ORV_API std::string GetClockTime();
ORV_API void SleepMS(short milliseconds);

// Replaces the sleep of SleepMS (null restores the real one); lets tests run waits without time.
using SleepFunction = void (*)(short milliseconds);
ORV_API void SetSleepFunction(SleepFunction function);
