/*
 * Lays out catalog, identification, test, diagnosis and check results as vectors of text lines,
 * without line ends. Lists go into a Table whose cells are passed to FormatTable as they are, and
 * single values go through AddField, which aligns them under each other. The public functions
 * share the small helpers at the top and keep no state between calls. Empty lists of devices,
 * findings or rows get a wording of their own instead of a table with no rows.
 */
#include "tools/tchost/report.h"

#include "tools/tchost/console.h"

#include <map>

namespace tchost {
namespace {

// The separator depends on whether text has been gathered yet, not on the position, so empty parts
// at the front leave no separator behind: "" and "a" give "a".
std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (const std::string& part : parts) {
        joined += (joined.empty() ? "" : separator) + part;
    }
    return joined;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// Limits stay text and are not compared: 1 and 63 give "1..63", a lone minimum ">= 1", a lone
// maximum "<= 63", and neither gives a dash.
std::string Range(const ParameterInfo& parameter) {
    if (!parameter.min.empty() && !parameter.max.empty()) {
        return parameter.min + ".." + parameter.max;
    }
    if (!parameter.min.empty()) {
        return ">= " + parameter.min;
    }
    if (!parameter.max.empty()) {
        return "<= " + parameter.max;
    }
    return "-";
}

// A labelled field; text of several lines continues under the first, aligned.
void AddField(std::vector<std::string>& lines, const std::string& indent, const std::string& label,
              const std::string& value) {
    std::string head = indent + label + ":";
    // Values start ten columns after the indent. "Findings:" has nine characters and leaves one
    // blank; a label of more than eight letters would lose that blank, and a still longer one
    // would be cut.
    head.resize(indent.size() + 10, ' ');
    std::string rest = value;
    bool first = true;
    // The body runs at least once, so an empty value still gets its label line.
    do {
        std::size_t newline = rest.find('\n');
        std::string line = rest.substr(0, newline);
        // Lines that end in "\r\n" would otherwise keep the carriage return.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back((first ? head : std::string(head.size(), ' ')) + Clean(line));
        first = false;
        // A final newline ends the loop without an extra line: "a\nb\n" gives two lines. Blank
        // lines in the middle are kept.
        rest = newline == std::string::npos ? "" : rest.substr(newline + 1);
    } while (!rest.empty());
}

void AddTestBlock(std::vector<std::string>& lines, const TestInfo& test) {
    lines.push_back("  " + Clean(test.name) +
                    (test.caption.empty() ? "" : " - " + Clean(test.caption)));
    if (!test.description.empty()) {
        lines.push_back("    " + Clean(test.description));
    }
    lines.push_back("    Flags: " + Clean(test.flags.empty() ? "none" : Join(test.flags, ", ")));
    if (!test.unavailable.empty()) {
        lines.push_back("    Unavailable: " + Clean(test.unavailable));
    }
    if (!test.disableUITime.empty()) {
        lines.push_back("    Disables the user interface for: " + Clean(test.disableUITime));
    }
    // The parameters must stay the last section of the block, because a test without them returns
    // here.
    if (test.parameters.empty()) {
        lines.emplace_back("    Parameters: none");
        return;
    }
    lines.emplace_back("    Parameters:");
    Table table{{"NAME", "TYPE", "RANGE", "DEFAULT", "MEANING"}, {}};
    for (const ParameterInfo& parameter : test.parameters) {
        // Caption "Ports" and description "least number" become "Ports: least number"; with only
        // one of them, no colon is added.
        std::string meaning = parameter.caption;
        if (!parameter.description.empty()) {
            meaning += (meaning.empty() ? "" : ": ") + parameter.description;
        }
        table.rows.push_back({parameter.name, OrDash(parameter.type), Range(parameter),
                              OrDash(parameter.defaultValue), meaning});
    }
    for (const std::string& line : FormatTable(table, "      ")) {
        lines.push_back(line);
    }
}

// Adds nothing when no record has errors, so callers need no test of their own.
void AddRecordErrors(std::vector<std::string>& lines, const std::vector<DeviceInfo>& devices) {
    for (const DeviceInfo& device : devices) {
        for (const std::string& error : device.errors) {
            lines.push_back("  ! " + Clean(device.name) + ": " + Clean(error));
        }
    }
}

} // namespace

std::vector<std::string> CatalogReport(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> lines;
    if (devices.empty()) {
        lines.emplace_back("The catalog lists no device types.");
        return lines;
    }
    lines.emplace_back("Device types:");
    Table table{{"NAME", "CLASS", "CAPTION", "DESCRIPTION", "CATEGORY"}, {}};
    for (const DeviceInfo& device : devices) {
        table.rows.push_back(
            {device.name, device.className, device.caption, device.description, device.category});
    }
    for (const std::string& line : FormatTable(table, "  ")) {
        lines.push_back(line);
    }
    // Comes before the test blocks, so that the errors stand right below the table of the devices
    // they name.
    AddRecordErrors(lines, devices);
    for (const DeviceInfo& device : devices) {
        lines.emplace_back("");
        lines.push_back("Tests of " + Clean(device.name) + ":");
        if (device.tests.empty()) {
            lines.emplace_back("  none");
        }
        for (const TestInfo& test : device.tests) {
            AddTestBlock(lines, test);
        }
    }
    return lines;
}

std::vector<std::string> IdentificationReport(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> lines;
    if (devices.empty()) {
        lines.emplace_back("No devices found.");
        return lines;
    }
    lines.emplace_back("Devices found:");
    Table table{{"NAME", "CAPTION", "DESCRIPTION", "TESTS"}, {}};
    for (const DeviceInfo& device : devices) {
        // The test names share one cell, as in "a, b", and a device without tests shows a dash.
        std::vector<std::string> tests;
        for (const TestInfo& test : device.tests) {
            tests.push_back(test.name);
        }
        table.rows.push_back(
            {device.name, device.caption, device.description, OrDash(Join(tests, ", "))});
    }
    for (const std::string& line : FormatTable(table, "  ")) {
        lines.push_back(line);
    }
    for (const DeviceInfo& device : devices) {
        for (const auto& [caption, value] : device.properties) {
            lines.push_back("  " + Clean(device.name) + " " + Clean(caption) + ": " + Clean(value));
        }
    }
    AddRecordErrors(lines, devices);
    return lines;
}

// Without errors the result is empty, which leaves the ERROR cell of CheckSummary blank.
std::string JoinedErrors(const TestOutcome& outcome) {
    return Join(outcome.errors, "; ");
}

// Each error gets a field of its own here, so one of several lines stays aligned, unlike in
// JoinedErrors.
std::vector<std::string> TestOutcomeReport(const TestOutcome& outcome, const std::string& indent) {
    std::vector<std::string> lines;
    AddField(lines, indent, "State", OrDash(outcome.state));
    AddField(lines, indent, "Time", OrDash(outcome.time));
    AddField(lines, indent, "Output", outcome.output.empty() ? "(none)" : outcome.output);
    for (const std::string& error : outcome.errors) {
        AddField(lines, indent, "Error", error);
    }
    return lines;
}

std::vector<std::string> DiagnosisReport(const DiagnosisOutcome& outcome) {
    std::vector<std::string> lines;
    std::string title = "Diagnosis of " + Clean(outcome.device);
    if (!outcome.caption.empty()) {
        title += " (" + Clean(outcome.caption) + ")";
    }
    lines.push_back(title + ":");
    AddField(lines, "  ", "State", OrDash(outcome.state));
    AddField(lines, "  ", "Time", OrDash(outcome.time));
    // With no findings the label takes a plain value in the same column as State and Time;
    // otherwise it heads a table.
    if (outcome.findings.empty()) {
        AddField(lines, "  ", "Findings", "none");
        return lines;
    }
    lines.emplace_back("  Findings:");
    Table table{{"KIND", "TEXT"}, {}};
    for (const Finding& finding : outcome.findings) {
        table.rows.push_back({finding.kind, finding.text});
    }
    for (const std::string& line : FormatTable(table, "    ")) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> CheckSummary(const std::vector<CheckRow>& rows) {
    std::vector<std::string> lines;
    lines.emplace_back("Summary:");
    if (rows.empty()) {
        lines.emplace_back("  No devices found: nothing to check.");
        return lines;
    }
    Table table{{"DEVICE", "TEST", "STATE", "TIME", "ERROR"}, {}};
    std::map<std::string, int> counts;
    // The map sorts its keys, so this list keeps the states in the order they first appear.
    std::vector<std::string> order;
    for (const CheckRow& row : rows) {
        // An empty state becomes a dash before counting, so the tally names it just as the table
        // does.
        std::string state = OrDash(row.outcome.state);
        table.rows.push_back(
            {row.device, row.test, state, OrDash(row.outcome.time), JoinedErrors(row.outcome)});
        // A new key starts at 0 and the increment returns the old count, so a state enters order
        // once, at its first row.
        if (counts[state]++ == 0) {
            order.push_back(state);
        }
    }
    for (const std::string& line : FormatTable(table, "  ")) {
        lines.push_back(line);
    }
    std::vector<std::string> tally;
    tally.reserve(order.size());
    for (const std::string& state : order) {
        tally.push_back(std::to_string(counts[state]) + " " + state);
    }
    // Rows with the states passed, failed, passed end in "3 tests: 2 passed, 1 failed."; a single
    // row gives "1 test: ".
    lines.push_back(std::to_string(rows.size()) + (rows.size() == 1 ? " test: " : " tests: ") +
                    Join(tally, ", ") + ".");
    return lines;
}

} // namespace tchost
