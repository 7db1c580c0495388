// check's run as Prometheus text exposition, for the node exporter's textfile collector: one
// gauge family per measure, each with its HELP and TYPE lines, label values escaped as the
// format asks, no series twice. The file is replaced whole, so a scrape never reads half of it.
#pragma once

#include "tools/tchost/reports/report.h"
#include "tools/tchost/session/protocol.h"

#include <optional>
#include <string>
#include <vector>

namespace tchost {

// One test of one device: passed or not.
struct TestMetric {
    std::string device;
    std::string test;
    std::string adapter; // the device's adapter's PCI address; empty where it is not known
    std::string guid;    // empty where it is not known
    bool passed = false;
};

// One bus, known by its adapter: what its diagnosis found, and what the stability test counted
// where it ran.
struct BusMetric {
    std::string adapter;
    std::optional<unsigned> nodes; // nothing where the diagnosis could not read the bus
    std::optional<unsigned> ports;
    std::optional<unsigned> errors; // nothing where no diagnosis of the bus ran
    std::optional<unsigned> warnings;
    std::optional<unsigned> resets;
    std::optional<double> resetSeconds; // the window the resets were counted over
};

struct CheckMetrics {
    std::vector<TestMetric> tests;
    std::vector<BusMetric> buses;
    double timestamp = 0; // when the check ended, in seconds since the Unix epoch
    double duration = 0;  // how long it took, in seconds
    int exitStatus = 0;
};

// The metrics as exposition text. A family without a sample is left out, and a series that
// repeats an earlier one's labels is dropped.
std::string MetricsText(const CheckMetrics& metrics);

// A label value as the text format writes it between its quotes: backslash, double quote and
// line feed escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string EscapedLabelValue(const std::string& value);

// Makes the metrics the content of path, put in place whole: written beside it under a hidden
// name that does not end in ".prom", synced and renamed over it, so that a collector reading
// the directory sees the old file or the new one. A stream (/dev/stdout) is written as it is.
// Why not, when it cannot.
std::optional<std::string> WriteMetrics(const std::string& path, const CheckMetrics& metrics);

// The stability test's count from its output, whose last figures line reads
// "Resets = R, Seconds = S, MaxResets = M"; nothing where no line says so.
struct ResetCount {
    unsigned resets = 0;
    double seconds = 0;
};
std::optional<ResetCount> ReadResetCount(const std::string& output);

// What a check found, as metrics: a test per test row, with its device's adapter and GUID; a
// bus per adapter that a diagnosis row or a stability test looked at, from the first diagnosis
// row (its findings, and its tree for the nodes and ports) and the first stability count of a
// device on it. The time and the exit status are left to
// the caller.
CheckMetrics MetricsOfCheck(const std::vector<DeviceInfo>& devices,
                            const std::vector<CheckRow>& rows);

} // namespace tchost
