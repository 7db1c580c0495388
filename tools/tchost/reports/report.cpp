/*
 * Turns device lists, test outcomes and check rows into vectors of text lines and leaves the
 * printing to the caller. The public functions each build a fresh vector, and the helpers that
 * take `lines` append to it, so the order of the calls is the order on the screen. Lists with
 * several columns are first gathered as rows of a Table and then laid out by FormatTable, with the
 * indent of the block they stand in. Fixed wording goes through Tr, Say and SayN, while names,
 * captions and output come from the data. Nothing is kept between calls, so the reports can be
 * made in any order.
 */
#include "tools/tchost/reports/report.h"

#include "tools/tchost/reports/identity.h"
#include "tools/tchost/reports/states.h"
#include "tools/tchost/session/console.h"
#include "tools/tchost/session/messages.h"

#include <map>
#include <utility>

namespace tchost {
namespace {

// The separator goes in only once `joined` holds text, so there is none at either end of {"a",
// "b"}, and empty parts at the front add nothing: {"", "b"} gives "b". An empty list gives empty
// text, which callers test for or replace themselves.
std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (const std::string& part : parts) {
        joined += (joined.empty() ? "" : separator) + part;
    }
    return joined;
}

// Stands in for a missing value, so that a table cell or a field is visibly empty rather than
// blank.
std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// The bounds are texts and are shown as they came, neither parsed nor compared. With min "1" and
// max "8" the cell reads "1..8"; with only one of them ">= 1" or "<= 8"; with neither, a dash.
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
    std::string head = indent + Say("{1}:", {label});
    std::size_t shown = DisplayWidth(head);
    // Values start ten columns after the indent. With an indent of two, "State:" ends at column 8
    // and gets 4 spaces, "Findings:" ends at 11 and gets 1. A longer label, as a translation may
    // be, still gets one space, which also keeps the unsigned subtraction from wrapping. The label
    // is measured by DisplayWidth because its bytes need not match its columns.
    head += std::string(shown < indent.size() + 10 ? indent.size() + 10 - shown : 1, ' ');
    std::string rest = value;
    bool first = true;
    // The body runs before the test, so an empty value still yields its label line. A line end at
    // the very end of the value leaves `rest` empty and adds no further line, while an empty line
    // in the middle is kept.
    do {
        std::size_t newline = rest.find('\n');
        std::string line = rest.substr(0, newline);
        // Text with CRLF line ends leaves a carriage return before each split; it is taken off
        // here, before Clean sees the line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back((first ? head : std::string(DisplayWidth(head), ' ')) + Clean(line));
        first = false;
        rest = newline == std::string::npos ? "" : rest.substr(newline + 1);
    } while (!rest.empty());
}

// Appends one test's block: name, flags and parameters are always stated, with "none" where there
// are none, while description, unavailability and the user interface note appear only when set.
void AddTestBlock(std::vector<std::string>& lines, const TestInfo& test) {
    lines.push_back("  " + Clean(test.name) +
                    (test.caption.empty() ? "" : " - " + Clean(test.caption)));
    if (!test.description.empty()) {
        lines.push_back("    " + Clean(test.description));
    }
    lines.push_back(
        "    " +
        Say("Flags: {1}", {Clean(test.flags.empty() ? Tr("none") : Join(test.flags, ", "))}));
    if (!test.unavailable.empty()) {
        lines.push_back("    " + Say("Unavailable: {1}", {Clean(test.unavailable)}));
    }
    if (!test.disableUITime.empty()) {
        lines.push_back("    " +
                        Say("Disables the user interface for: {1}", {Clean(test.disableUITime)}));
    }
    if (test.parameters.empty()) {
        lines.push_back("    " + Tr("Parameters: none"));
        return;
    }
    lines.push_back("    " + Tr("Parameters:"));
    Table table{{Tr("NAME"), Tr("TYPE"), Tr("RANGE"), Tr("DEFAULT"), Tr("MEANING")}, {}};
    for (const ParameterInfo& parameter : test.parameters) {
        // Caption and description share one cell: "Loops" and "How often to repeat" become "Loops:
        // How often to repeat", and either one alone stands without the colon.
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

// The kind of a diagnosis finding as a person reads it.
std::string FindingKindText(const std::string& kind) {
    struct Known {
        const char* kind;
        const char* shown;
    };
    // The table is static and built once, so it holds the untranslated words, only marked by N_;
    // Tr translates at each lookup. A kind added here needs both its key and its marked text.
    static const Known known[] = {{"action", N_("action")},
                                  {"error", N_("error")},
                                  {"warning", N_("warning")},
                                  {"info", N_("info")},
                                  {"file", N_("file")}};
    for (const Known& entry : known) {
        if (kind == entry.kind) {
            return Tr(entry.shown);
        }
    }
    // A kind the table does not know is shown as it came rather than dropped, so its finding still
    // has a label.
    return kind;
}

// Problems with single device records, listed under the device table by both the catalog and the
// identification report; devices without errors add nothing.
void AddRecordErrors(std::vector<std::string>& lines, const std::vector<DeviceInfo>& devices) {
    for (const DeviceInfo& device : devices) {
        for (const std::string& error : device.errors) {
            lines.push_back("  ! " + Clean(device.name) + ": " + Clean(error));
        }
    }
}

} // namespace

std::vector<std::string> VersionReport(const std::string& component, const std::string& version) {
    // The component pair fills the place of the table's headers and the version pair is its only
    // row, so FormatTable lines up both values in one pass.
    Table table{{Say("{1}:", {Tr("Component")}), component},
                {{Say("{1}:", {Tr("Version")}), version}}};
    return FormatTable(table, "", 1);
}

std::vector<std::string> CatalogReport(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> lines;
    if (devices.empty()) {
        lines.push_back(Tr("The catalog lists no device types."));
        return lines;
    }
    lines.push_back(Tr("Device types:"));
    Table table{{Tr("NAME"), Tr("CLASS"), Tr("CAPTION"), Tr("DESCRIPTION"), Tr("CATEGORY")}, {}};
    for (const DeviceInfo& device : devices) {
        table.rows.push_back(
            {device.name, device.className, device.caption, device.description, device.category});
    }
    for (const std::string& line : FormatTable(table, "  ")) {
        lines.push_back(line);
    }
    AddRecordErrors(lines, devices);
    // The table gives one line per device; the tests follow in a block for each device, set off by
    // an empty line, in the same order as the table.
    for (const DeviceInfo& device : devices) {
        lines.emplace_back("");
        lines.push_back(Say("Tests of {1}:", {Clean(device.name)}));
        if (device.tests.empty()) {
            lines.push_back("  " + Tr("none"));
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
        lines.push_back(Tr("No devices found."));
        return lines;
    }
    lines.push_back(IdentificationHeader(devices));
    // Properties that tell the devices apart are columns; they stand for the caption and the
    // description, which a kind of device gives every one of its devices alike.
    const std::vector<IdentityColumn> columns = IdentityColumns(devices);
    // These headers hold only where IdentityColumns finds nothing to tell the devices apart;
    // otherwise they are replaced below. The rows must follow the same choice, cell for cell.
    Table table{{Tr("NAME"), Tr("CAPTION"), Tr("DESCRIPTION"), Tr("TESTS")}, {}};
    if (!columns.empty()) {
        table.headers = {Tr("NAME")};
        for (const IdentityColumn& column : columns) {
            table.headers.push_back(Tr(column.header));
        }
        table.headers.push_back(Tr("TESTS"));
    }
    table.rows.reserve(devices.size());
    for (const DeviceInfo& device : devices) {
        std::string tests;
        for (const TestInfo& test : device.tests) {
            if (!tests.empty()) {
                tests += ", ";
            }
            tests += test.name;
        }
        std::vector<std::string> row;
        // Four cells without identity columns, else the name, one cell per column and the tests:
        // three columns make five cells, matching the headers built above.
        row.reserve(columns.empty() ? 4 : columns.size() + 2);
        row.push_back(device.name);
        if (columns.empty()) {
            row.push_back(device.caption);
            row.push_back(device.description);
        }
        for (const IdentityColumn& column : columns) {
            row.push_back(IdentityCell(device, column));
        }
        row.push_back(tests.empty() ? "-" : std::move(tests));
        table.rows.push_back(std::move(row));
    }
    for (const std::string& line : FormatTable(table, "  ")) {
        lines.push_back(line);
    }
    for (const DeviceInfo& device : devices) {
        for (const PropertyInfo& property : device.namedProperties) {
            // A property that already has a column, or that counts as a header property, is not
            // listed again; the rest get a line each under the table.
            if (IsIdentityProperty(columns, property.name) || IsHeaderProperty(property.name)) {
                continue;
            }
            const std::string& caption =
                property.caption.empty() ? property.name : property.caption;
            std::string line;
            // The 5 counts the two leading spaces, the space after the name and the colon with its
            // space. It is only a size hint: the string grows if cleaning lengthens a text.
            line.reserve(device.name.size() + caption.size() + property.value.size() + 5);
            line += "  ";
            AppendClean(line, device.name);
            line += ' ';
            AppendClean(line, caption);
            line += ": ";
            AppendClean(line, property.value);
            lines.push_back(std::move(line));
        }
    }
    AddRecordErrors(lines, devices);
    return lines;
}

// Unlike AddField, empty output gives no line at all. "a\r\nb\n" gives "a" and "b": after the last
// line end `start` equals the size and the loop stops, while an empty line between others is kept.
std::vector<std::string> OutputLines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t newline = output.find('\n', start);
        std::string line = output.substr(start, newline == std::string::npos ? std::string::npos
                                                                             : newline - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = newline == std::string::npos ? output.size() : newline + 1;
    }
    return lines;
}

std::vector<std::string> CheckResultReport(const TestOutcome& outcome) {
    // An empty state is caught before ShownState and worded as "no state", since the arrow line
    // would otherwise point at nothing. The time is mentioned only when there is one.
    std::string state = outcome.state.empty() ? Tr("no state") : ShownState(outcome.state);
    std::vector<std::string> lines = {outcome.time.empty()
                                          ? Say("  -> {1}", {state})
                                          : Say("  -> {1} in {2}", {state, outcome.time})};
    for (const std::string& error : outcome.errors) {
        lines.push_back(Say("     error: {1}", {error}));
    }
    for (const std::string& line : OutputLines(outcome.output)) {
        lines.push_back("     " + line);
    }
    return lines;
}

std::string JoinedErrors(const TestOutcome& outcome) {
    return Join(outcome.errors, "; ");
}

std::vector<std::string> TestOutcomeReport(const TestOutcome& outcome, const std::string& indent) {
    std::vector<std::string> lines;
    // State, time and output are always present, with a dash or "(none)" for a missing value;
    // errors come last, each as a field of its own.
    AddField(lines, indent, Tr("State"), OrDash(ShownState(outcome.state)));
    AddField(lines, indent, Tr("Time"), OrDash(outcome.time));
    AddField(lines, indent, Tr("Output"), outcome.output.empty() ? Tr("(none)") : outcome.output);
    for (const std::string& error : outcome.errors) {
        AddField(lines, indent, Tr("Error"), error);
    }
    return lines;
}

std::vector<std::string> DiagnosisReport(const DiagnosisOutcome& outcome) {
    std::vector<std::string> lines;
    lines.push_back(outcome.caption.empty() ? Say("Diagnosis of {1}:", {Clean(outcome.device)})
                                            : Say("Diagnosis of {1} ({2}):",
                                                  {Clean(outcome.device), Clean(outcome.caption)}));
    AddField(lines, "  ", Tr("State"), OrDash(ShownState(outcome.state)));
    AddField(lines, "  ", Tr("Time"), OrDash(outcome.time));
    // Without findings the word "none" stands in the field itself and the report ends there, so no
    // table with headers alone is printed.
    if (outcome.findings.empty()) {
        AddField(lines, "  ", Tr("Findings"), Tr("none"));
        return lines;
    }
    lines.push_back("  " + Say("{1}:", {Tr("Findings")}));
    Table table{{Tr("KIND"), Tr("TEXT")}, {}};
    // The rows follow the order GroupedByKind gives, not the order in which the findings arrived.
    for (const Finding& finding : GroupedByKind(outcome.findings)) {
        table.rows.push_back({FindingKindText(finding.kind), finding.text});
    }
    for (const std::string& line : FormatTable(table, "    ")) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> CheckSummary(const std::vector<CheckRow>& rows) {
    std::vector<std::string> lines;
    lines.push_back(Tr("Summary:"));
    if (rows.empty()) {
        lines.push_back("  " + Tr("No devices found: nothing to check."));
        return lines;
    }
    Table table{{Tr("DEVICE"), Tr("TEST"), Tr("STATE"), Tr("TIME"), Tr("ERROR")}, {}};
    for (const CheckRow& row : rows) {
        // Tests and diagnoses share this table in the order of `rows`; they are told apart only in
        // the tallies below. All errors of a row go into one cell, joined by "; ".
        table.rows.push_back({row.device, row.test, OrDash(ShownState(row.outcome.state)),
                              OrDash(row.outcome.time), JoinedErrors(row.outcome)});
    }
    for (const std::string& line : FormatTable(table, "  ")) {
        lines.push_back(line);
    }
    // The tests, then the bus diagnoses, each with how many ended in each state.
    for (const bool diagnoses : {false, true}) {
        std::map<std::string, int> counts;
        // The map sorts by state text, so this list remembers the order in which states first
        // appeared, and the tally is written in that order.
        std::vector<std::string> order;
        std::size_t total = 0;
        for (const CheckRow& row : rows) {
            if (row.diagnosis != diagnoses) {
                continue;
            }
            ++total;
            std::string state = OrDash(ShownState(row.outcome.state));
            // Indexing creates a missing count as 0, so the old value is 0 exactly at a state's
            // first row. States shown as passed, failed, passed give counts of 2 and 1, `order`
            // holds passed then failed, and the line reads "3 tests: 2 passed, 1 failed."
            if (counts[state]++ == 0) {
                order.push_back(state);
            }
        }
        // A check without diagnosis rows gets no diagnosis line; the tests' line has no such
        // exception.
        if (total == 0 && diagnoses) {
            continue;
        }
        std::vector<std::string> tally;
        tally.reserve(order.size());
        for (const std::string& state : order) {
            tally.push_back(Say("{1} {2}", {std::to_string(counts[state]), state}));
        }
        // The total is passed twice: as a number, by which SayN picks the singular or plural form,
        // and as the text that fills {1}.
        lines.push_back(diagnoses ? SayN("{1} bus diagnosis: {2}.", "{1} bus diagnoses: {2}.",
                                         total, {std::to_string(total), Join(tally, ", ")})
                                  : SayN("{1} test: {2}.", "{1} tests: {2}.", total,
                                         {std::to_string(total), Join(tally, ", ")}));
    }
    return lines;
}

} // namespace tchost
