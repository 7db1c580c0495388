// The lines of `tchost watch`: a bus reset as the component's event-log line tells it, read
// back into its figures whatever the component's language, and written for a person or as a
// JSON line.
#pragma once

#include <optional>
#include <string>

namespace tchost {

struct WatchedReset {
    double seconds = 0; // since the watch began
    unsigned long generation = 0;
    unsigned long nodes = 0;
};

// The generation and node count of a reset's event-log description ("generation 7, 2 nodes",
// in any language): its two whole numbers, in that order; none when it holds other than two.
std::optional<WatchedReset> ParseResetDescription(const std::string& description);

// "Reset at 1.234 s: generation 7, 2 nodes", in the user's language.
std::string ResetLine(const WatchedReset& reset);
// {"event":"busReset","seconds":1.234,"generation":7,"nodes":2}
std::string ResetJsonLine(const WatchedReset& reset);

} // namespace tchost
