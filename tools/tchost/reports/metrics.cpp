/*
 * Reduces the rows of a check to figures per test and per bus, and prints them in the Prometheus
 * text format. MetricsOfCheck gathers the figures, Families arranges them as named families of
 * labelled samples, and MetricsText prints those. Optional members carry "not measured" all the
 * way through, so a bus without a figure has no sample instead of a false 0. MetricsOfCheck leaves
 * timestamp, duration and exitStatus alone, so its caller has to set them before the text is made.
 */
#include "tools/tchost/reports/metrics.h"

#include "runtime/files.h"
#include "tools/tchost/reports/states.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <utility>

namespace tchost {
namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

struct Sample {
    // May be empty, in which case the series is the bare family name without braces.
    Labels labels;
    std::string value;
};

struct Family {
    // Name and help are borrowed pointers; the families built here point at string literals, which
    // outlive them.
    const char* name;
    const char* help;
    std::vector<Sample> samples;
};

std::string Seconds(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The length of the UTF-8 sequence at text[at], or 0 where none starts there: overlong forms,
// surrogates and code points beyond U+10FFFF are no sequences.
std::size_t SequenceLength(const std::string& text, std::size_t at) {
    // char may be signed, and then bytes from 0x80 up would be negative and fail the range checks
    // below.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms, and F5 upwards only code points beyond U+10FFFF,
    // so the lead ranges leave them out.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte settles the remaining cases. After E0 anything below A0 is overlong, and
        // after ED anything above 9F is a surrogate. F0 and F4 are narrowed likewise, against
        // overlong forms and against values beyond U+10FFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test runs first, so the second byte is read only when the whole sequence fits.
    // Later bytes take the full range 80 to BF.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    }
    return length;
}

// HELP text escapes backslash and line feed only.
std::string EscapedHelp(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Gives, for example, tcfirewire_bus_nodes{adapter="a"}. MetricsText also uses this text to
// recognise duplicates, so label order and escaping must be the same for equal labels.
std::string SeriesText(const char* name, const Labels& labels) {
    std::string text = name;
    if (labels.empty())
        return text;
    text += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        text += std::string(i == 0 ? "" : ",") + labels[i].first + "=\"" +
                EscapedLabelValue(labels[i].second) + "\"";
    }
    return text + '}';
}

Labels BusLabels(const BusMetric& bus) {
    return {{"adapter", bus.adapter}};
}

// Families come out in a fixed order, and one without samples is still in the list; MetricsText
// leaves it out.
std::vector<Family> Families(const CheckMetrics& metrics) {
    std::vector<Family> families;
    Family passed{"tcfirewire_test_passed",
                  "Whether the test of the device passed in the last check (1) or not (0).",
                  {}};
    for (const TestMetric& test : metrics.tests) {
        passed.samples.push_back({{{"device", test.device},
                                   {"test", test.test},
                                   {"adapter", test.adapter},
                                   {"guid", test.guid}},
                                  test.passed ? "1" : "0"});
    }
    families.push_back(std::move(passed));

    // One family per measure of a bus; a bus without the measure has no sample in it.
    struct BusMeasure {
        const char* name;
        const char* help;
        std::function<std::optional<std::string>(const BusMetric&)> value;
    };
    // Turns a pointer to a BusMetric member into a function that reads it as text. A member set to
    // 0 gives "0" and so a sample, while an unset one gives nothing: a diagnosis without errors
    // can be told from no diagnosis.
    const auto count = [](std::optional<unsigned> BusMetric::*measure) {
        return [measure](const BusMetric& bus) {
            const std::optional<unsigned>& value = bus.*measure;
            return value ? std::optional(std::to_string(*value)) : std::nullopt;
        };
    };
    const BusMeasure measures[] = {
        {"tcfirewire_bus_nodes", "Nodes on the bus, as its diagnosis read them.",
         count(&BusMetric::nodes)},
        {"tcfirewire_bus_ports", "Ports of the bus's nodes, connected or not.",
         count(&BusMetric::ports)},
        {"tcfirewire_bus_diagnosis_errors", "Errors the bus diagnosis found.",
         count(&BusMetric::errors)},
        {"tcfirewire_bus_diagnosis_warnings", "Warnings the bus diagnosis found.",
         count(&BusMetric::warnings)},
        {"tcfirewire_bus_resets", "Bus resets the stability test counted over its window.",
         count(&BusMetric::resets)},
        {"tcfirewire_bus_resets_window_seconds",
         "Seconds over which the stability test counted the bus resets.",
         [](const BusMetric& bus) {
             return bus.resetSeconds ? std::optional(Seconds(*bus.resetSeconds)) : std::nullopt;
         }},
    };
    for (const BusMeasure& measure : measures) {
        Family family{measure.name, measure.help, {}};
        for (const BusMetric& bus : metrics.buses) {
            if (std::optional<std::string> value = measure.value(bus))
                family.samples.push_back({BusLabels(bus), *value});
        }
        families.push_back(std::move(family));
    }

    // The inner empty braces are the label list: these figures describe the check as a whole and
    // have one sample each.
    families.push_back({"tcfirewire_check_timestamp_seconds",
                        "When the last check ended, in seconds since the Unix epoch.",
                        {{{}, Seconds(metrics.timestamp)}}});
    families.push_back({"tcfirewire_check_duration_seconds",
                        "How long the last check took, in seconds.",
                        {{{}, Seconds(metrics.duration)}}});
    families.push_back({"tcfirewire_check_exit_status",
                        "The exit status of the last check: 0 passed, 1 a test or diagnosis did "
                        "not pass, 2 a usage or output error, 3 nothing was tested.",
                        {{{}, std::to_string(metrics.exitStatus)}}});
    return families;
}

} // namespace

std::string EscapedLabelValue(const std::string& value) {
    std::string escaped;
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t length = SequenceLength(value, at);
        // Each byte that starts no sequence becomes one U+FFFD and the scan moves on by a single
        // byte, so valid text after it is kept.
        if (length == 0) {
            escaped += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        // In UTF-8 the bytes of a longer sequence are all 0x80 or above, so these comparisons can
        // match only one-byte characters, and a longer sequence is copied whole.
        const char c = value[at];
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped.append(value, at, length);
        at += length;
    }
    return escaped;
}

std::string MetricsText(const CheckMetrics& metrics) {
    std::string text;
    for (const Family& family : Families(metrics)) {
        // A family without samples is left out together with its HELP and TYPE lines.
        if (family.samples.empty())
            continue;
        text += std::string("# HELP ") + family.name + " " + EscapedHelp(family.help) + "\n";
        text += std::string("# TYPE ") + family.name + " gauge\n";
        // The format allows a series once, so when two rows give equal labels the first value
        // stands. One set per family is enough because the family name is part of the series text.
        std::set<std::string> written;
        for (const Sample& sample : family.samples) {
            const std::string series = SeriesText(family.name, sample.labels);
            if (written.insert(series).second)
                text += series + " " + sample.value + "\n";
        }
    }
    return text;
}

std::optional<std::string> WriteMetrics(const std::string& path, const CheckMetrics& metrics) {
    std::string why;
    if (ReplaceUserFile(path, MetricsText(metrics), why))
        return std::nullopt;
    return why;
}

// Scans line by line and overwrites count at each match, so the last valid line decides. "Resets =
// 3, Seconds = 10.5" gives 3 and 10.5; output without such a line gives nothing.
std::optional<ResetCount> ReadResetCount(const std::string& output) {
    const std::string start = "Resets = ";
    std::optional<ResetCount> count;
    for (std::size_t line = 0; line < output.size();) {
        std::size_t end = output.find('\n', line);
        end = end == std::string::npos ? output.size() : end;
        // The pattern must start the line and be followed by a digit within it. Without the digit
        // check %u would accept a sign and turn "-1" into a huge count.
        if (output.compare(line, start.size(), start) == 0 && line + start.size() < end &&
            std::isdigit(static_cast<unsigned char>(output[line + start.size()]))) {
            unsigned resets = 0;
            double seconds = 0;
            const std::string text = output.substr(line, end - line);
            // A result of 2 means that both numbers were read. %lf also accepts "inf" and "nan",
            // hence the check for a finite value; text after the seconds is ignored.
            if (std::sscanf(text.c_str(), "Resets = %u, Seconds = %lf", &resets, &seconds) == 2 &&
                std::isfinite(seconds) && seconds >= 0)
                count = ResetCount{resets, seconds};
        }
        line = end + 1;
    }
    return count;
}

namespace {

// A missing property and an empty one look the same to the caller: both give "".
std::string PropertyOf(const DeviceInfo& device, const char* name) {
    for (const PropertyInfo& property : device.namedProperties) {
        if (property.name == name)
            return property.value;
    }
    return "";
}

// The pointer leads into the caller's vector and holds only as long as that vector is not changed.
const DeviceInfo* DeviceNamed(const std::vector<DeviceInfo>& devices, const std::string& name) {
    for (const DeviceInfo& device : devices) {
        if (device.name == name)
            return &device;
    }
    return nullptr;
}

// An unknown device and one without an adapter both give "", and BusOf then files them under one
// common bus with an empty adapter.
std::string AdapterOf(const std::vector<DeviceInfo>& devices, const std::string& name) {
    const DeviceInfo* device = DeviceNamed(devices, name);
    return device == nullptr ? "" : PropertyOf(*device, "adapter");
}

// Finds the adapter's entry or appends one. The reference points into the vector, so a later call
// that appends may invalidate it; callers finish with one bus before asking for the next.
BusMetric& BusOf(std::vector<BusMetric>& buses, const std::string& adapter) {
    for (BusMetric& bus : buses) {
        if (bus.adapter == adapter)
            return bus;
    }
    buses.push_back({});
    buses.back().adapter = adapter;
    return buses.back();
}

} // namespace

// Works in three passes: test rows give the pass or fail figures, diagnosis rows the errors,
// warnings and size of a bus, and stability test rows its resets. The last two meet in BusOf, so
// either can create the entry for a bus and the other completes it.
CheckMetrics MetricsOfCheck(const std::vector<DeviceInfo>& devices,
                            const std::vector<CheckRow>& rows) {
    CheckMetrics metrics;
    for (const CheckRow& row : rows) {
        if (row.diagnosis)
            continue;
        const DeviceInfo* device = DeviceNamed(devices, row.device);
        metrics.tests.push_back(
            {row.device, row.test, device == nullptr ? "" : PropertyOf(*device, "adapter"),
             device == nullptr ? "" : PropertyOf(*device, "guid"), row.outcome.Passed()});
    }
    for (const CheckRow& row : rows) {
        // A diagnosis that did not run (after a Ctrl-C) found nothing to count.
        if (!row.diagnosis || row.outcome.state == notRunState)
            continue;
        BusMetric& bus = BusOf(metrics.buses, AdapterOf(devices, row.device));
        // errors doubles as the mark of a bus already diagnosed. It is set even when the count is
        // 0, so a diagnosis without findings also keeps later ones out.
        if (bus.errors)
            continue; // the bus's first diagnosis stands
        unsigned errors = 0;
        unsigned warnings = 0;
        for (const Finding& finding : row.findings) {
            errors += finding.kind == "error" ? 1 : 0;
            warnings += finding.kind == "warning" ? 1 : 0;
        }
        bus.errors = errors;
        bus.warnings = warnings;
        // The tree lists each node's present ports, connected or not.
        if (row.tree && !row.tree->nodes.empty()) {
            // Without a tree, nodes and ports stay unset and give no samples, though the error and
            // warning counts above are kept.
            unsigned ports = 0;
            for (const BusNodeInfo& node : row.tree->nodes)
                ports += static_cast<unsigned>(node.ports.size());
            bus.nodes = static_cast<unsigned>(row.tree->nodes.size());
            bus.ports = ports;
        }
    }
    for (const CheckRow& row : rows) {
        if (row.diagnosis || row.test != "BusStabilityTest")
            continue;
        const std::optional<ResetCount> count = ReadResetCount(row.outcome.output);
        if (!count)
            continue;
        BusMetric& bus = BusOf(metrics.buses, AdapterOf(devices, row.device));
        // The first row with a readable count stands for the bus. Resets and seconds are set
        // together, so the count is never paired with another run's window.
        if (!bus.resets) {
            bus.resets = count->resets;
            bus.resetSeconds = count->seconds;
        }
    }
    return metrics;
}

} // namespace tchost
