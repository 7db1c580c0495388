// The lines of `tchost watch`: a bus reset as the stability test reports it, read back into its
// figures, and written for a person or as a JSON line.
#pragma once

#include <optional>
#include <string>

namespace tchost {

struct WatchedReset {
    double seconds = 0; // since the watch began
    unsigned long generation = 0;
    unsigned long nodes = 0;
};

// The figures of the stability test's line for a reset, "Reset at 1.234 s: generation 7, 2
// nodes", as it gives it as its operation in progress; none for any other text.
std::optional<WatchedReset> ParseResetLine(const std::string& line);

// "Reset at 1.234 s: generation 7, 2 nodes", in the user's language.
std::string ResetLine(const WatchedReset& reset);
// {"event":"busReset","seconds":1.234,"generation":7,"nodes":2}
std::string ResetJsonLine(const WatchedReset& reset);

} // namespace tchost
