#include "tools/tchost/session/watch_lines.h"

#include "tools/tchost/reports/json_report.h"
#include "tools/tchost/session/messages.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tchost {

std::optional<WatchedReset> ParseResetDescription(const std::string& description) {
    std::vector<unsigned long> numbers;
    for (std::size_t at = 0; at < description.size();) {
        if (!std::isdigit(static_cast<unsigned char>(description[at]))) {
            ++at;
            continue;
        }
        std::size_t end = at;
        unsigned long value = 0;
        while (end < description.size() &&
               std::isdigit(static_cast<unsigned char>(description[end])) && end - at < 9) {
            value = value * 10 + static_cast<unsigned long>(description[end] - '0');
            ++end;
        }
        if (end < description.size() && std::isdigit(static_cast<unsigned char>(description[end])))
            return std::nullopt; // longer than any generation or node count
        numbers.push_back(value);
        at = end;
    }
    if (numbers.size() != 2)
        return std::nullopt;
    WatchedReset reset;
    reset.generation = numbers[0];
    reset.nodes = numbers[1];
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
