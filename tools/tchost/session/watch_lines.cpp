#include "tools/tchost/session/watch_lines.h"

#include "tools/tchost/reports/json_report.h"
#include "tools/tchost/session/messages.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace tchost {

std::optional<WatchedReset> ParseResetLine(const std::string& line) {
    double seconds = 0;
    unsigned long generation = 0;
    unsigned long nodes = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "Reset at %lf s: generation %lu, %lu nodes%n", &seconds,
                    &generation, &nodes, &used) != 3 ||
        static_cast<std::size_t>(used) != line.size() || seconds < 0)
        return std::nullopt;
    WatchedReset reset;
    reset.seconds = seconds;
    reset.generation = generation;
    reset.nodes = nodes;
    return reset;
}

std::string ResetLine(const WatchedReset& reset) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", reset.seconds);
    return Say("Reset at {1} s: generation {2}, {3} nodes",
               {seconds, std::to_string(reset.generation), std::to_string(reset.nodes)});
}

std::string ResetJsonLine(const WatchedReset& reset) {
    Json line;
    line["event"] = "busReset";
    line["seconds"] = std::round(reset.seconds * 1000) / 1000; // to the millisecond
    line["generation"] = reset.generation;
    line["nodes"] = reset.nodes;
    return line.dump();
}

} // namespace tchost
