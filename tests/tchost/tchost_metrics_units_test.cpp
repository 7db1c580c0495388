// check's metrics on their own: the text exposition the writer makes of plain data (escapes,
// families, repeated series), the figures it reads from outcomes, and, where promtool is
// installed, what Prometheus's own checker says of a text with every escape in it.
#include "tests/tchost/tchost_process.h"
#include "tools/tchost/reports/metrics.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using tchost::BusMetric;
using tchost::CheckMetrics;
using tchost::TestMetric;

// The label ends up in the name of the generated test, so it has to be unique and made of letters,
// digits or underscores. value holds the raw bytes and escaped the bytes expected in the text.
struct EscapeCase {
    const char* label;
    std::string value;
    std::string escaped;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. Without
// it a failure would show the struct's raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.label;
}

class LabelEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(LabelEscapeTest, WritesWhatTheFormatReadsBack) {
    EXPECT_EQ(tchost::EscapedLabelValue(GetParam().value), GetParam().escaped);
}

// U+FFFD, the replacement character, as UTF-8.
const std::string replacement = "\xEF\xBF\xBD";

// Malformed UTF-8 is replaced byte by byte, not once per broken sequence: E6 97 lacks its third
// byte and gives two replacements, F4 90 80 80 lies above U+10FFFF and gives four. The StrayByte
// literals are split because "\xFFb" would be read as one longer hexadecimal escape.
INSTANTIATE_TEST_SUITE_P(
    Values, LabelEscapeTest,
    testing::Values(
        EscapeCase{"Plain", "0000:05:04.0", "0000:05:04.0"},
        EscapeCase{"Backslash", "a\\b", "a\\\\b"},
        EscapeCase{"DoubleQuote", "say \"hi\"", "say \\\"hi\\\""},
        EscapeCase{"LineFeed", "one\ntwo", "one\\ntwo"},
        EscapeCase{"TabAndCarriageReturnStay", "a\tb\rc", "a\tb\rc"},
        EscapeCase{"Utf8Stays", "Ger\xC3\xA4t \xE6\x97\xA5", "Ger\xC3\xA4t \xE6\x97\xA5"},
        EscapeCase{"StrayByte",
                   "a\xFF"
                   "b",
                   "a" + replacement + "b"},
        EscapeCase{"CutSequence", "a\xE6\x97", "a" + replacement + replacement},
        EscapeCase{"Overlong", "\xC0\xAF", replacement + replacement},
        EscapeCase{"Surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        EscapeCase{"BeyondUnicode", "\xF4\x90\x80\x80",
                   replacement + replacement + replacement + replacement}),
    [](const testing::TestParamInfo<EscapeCase>& param) { return param.param.label; });

// The fixture of the text and file tests. It is built afresh on each call and holds a fixed
// timestamp, so two calls give equal data and a test may change its copy. Tests rely on positions
// here: the promtool test alters tests[1].
CheckMetrics Sample() {
    CheckMetrics metrics;
    metrics.tests = {
        {"fwDevice0", "PortCountTest", "0000:05:04.0", "424fc0002de51021", true},
        {"odd \"device\"\\\n", "AdapterTest", "", "", false},
        // The same series again: only the first is written.
        {"fwDevice0", "PortCountTest", "0000:05:04.0", "424fc0002de51021", false},
    };
    // The two buses differ in what is known: read has all its measures, while unreadable leaves
    // nodes, ports and resets unset and has only its two diagnosis counts.
    BusMetric read;
    read.adapter = "0000:05:04.0";
    read.nodes = 2;
    read.ports = 6;
    read.errors = 2;
    read.warnings = 1;
    read.resets = 3;
    read.resetSeconds = 30;
    BusMetric unreadable;
    unreadable.adapter = "0001:05:04.0";
    unreadable.errors = 1;
    unreadable.warnings = 0;
    metrics.buses = {read, unreadable};
    // A number of this size with a fraction shows whether the writer keeps all digits; six
    // significant digits would lose the seconds.
    metrics.timestamp = 1798988846.339;
    metrics.duration = 12.5;
    metrics.exitStatus = 1;
    return metrics;
}

TEST(MetricsTextTest, EachFamilyHasItsHelpAndTypeAndEachSeriesOneLine) {
    const std::string text = tchost::MetricsText(Sample());
    for (const char* name :
         {"tcfirewire_test_passed", "tcfirewire_bus_nodes", "tcfirewire_bus_ports",
          "tcfirewire_bus_diagnosis_errors", "tcfirewire_bus_diagnosis_warnings",
          "tcfirewire_bus_resets", "tcfirewire_bus_resets_window_seconds",
          "tcfirewire_check_timestamp_seconds", "tcfirewire_check_duration_seconds",
          "tcfirewire_check_exit_status"}) {
        SCOPED_TRACE(name);
        // The space after the name keeps one family from matching another that begins with it:
        // "tcfirewire_bus_resets " is not found in the line of
        // tcfirewire_bus_resets_window_seconds.
        EXPECT_EQ(tchosttest::Count(text, std::string("# HELP ") + name + " "), 1u);
        EXPECT_EQ(tchosttest::Count(text, std::string("# TYPE ") + name + " gauge\n"), 1u);
    }
    const std::string expected[] = {
        "tcfirewire_test_passed{device=\"fwDevice0\",test=\"PortCountTest\","
        "adapter=\"0000:05:04.0\",guid=\"424fc0002de51021\"} 1\n",
        "tcfirewire_test_passed{device=\"odd \\\"device\\\"\\\\\\n\",test=\"AdapterTest\","
        "adapter=\"\",guid=\"\"} 0\n",
        "tcfirewire_bus_nodes{adapter=\"0000:05:04.0\"} 2\n",
        "tcfirewire_bus_ports{adapter=\"0000:05:04.0\"} 6\n",
        "tcfirewire_bus_diagnosis_errors{adapter=\"0001:05:04.0\"} 1\n",
        "tcfirewire_bus_resets{adapter=\"0000:05:04.0\"} 3\n",
        "tcfirewire_bus_resets_window_seconds{adapter=\"0000:05:04.0\"} 30.000\n",
        "tcfirewire_check_timestamp_seconds 1798988846.339\n",
        "tcfirewire_check_duration_seconds 12.500\n",
        "tcfirewire_check_exit_status 1\n",
    };
    // The first PortCountTest line must end in 1. The repeat in Sample has passed set to false, so
    // a writer that kept the later one would fail here.
    for (const std::string& line : expected)
        EXPECT_EQ(tchosttest::Count(text, line), 1u) << line << "\n" << text;
    // The repeated series and the measures the unreadable bus lacks are not there.
    EXPECT_EQ(tchosttest::Count(text, "PortCountTest"), 1u) << text;
    // Two lines, the errors and the warnings. The warnings are 0 and still written: a zero is a
    // measure, an unset value is no line at all.
    EXPECT_EQ(tchosttest::Count(text, "adapter=\"0001:05:04.0\""), 2u) << text;
    // The text format wants a line feed after the last line too.
    EXPECT_EQ(text.back(), '\n');
}

// With no tests and no buses those families vanish completely, HELP and TYPE lines included, since
// the searches look for the bare names. The exit status is still written, and the leading line
// feed in its search ties the match to the start of a line.
TEST(MetricsTextTest, FamiliesWithoutSamplesAreLeftOut) {
    CheckMetrics nothing;
    nothing.exitStatus = 3;
    const std::string text = tchost::MetricsText(nothing);
    EXPECT_EQ(text.find("tcfirewire_test_passed"), std::string::npos) << text;
    EXPECT_EQ(text.find("tcfirewire_bus_"), std::string::npos) << text;
    EXPECT_NE(text.find("\ntcfirewire_check_exit_status 3\n"), std::string::npos) << text;
}

// Prometheus's own parser and linter on a text with every escape, where promtool is installed.
TEST(MetricsTextTest, PromtoolAcceptsEveryEscape) {
    // The shell's own lookup decides: a status other than 0 means that promtool is not on the
    // PATH, and the test is skipped instead of failed.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    tchosttest::TemporaryDirectory directory;
    CheckMetrics metrics = Sample();
    // Neither byte can occur in valid UTF-8. This entry's device already has the quotes, the
    // backslash and the line feed, so a single series now needs every kind of escape.
    metrics.tests[1].guid = "\xFF\xFE";
    const std::string file = directory.File("metrics.prom");
    // An empty optional means success. The check stops here on failure, as promtool would have no
    // file to read.
    ASSERT_EQ(tchost::WriteMetrics(file, metrics), std::nullopt);
    const std::string report = directory.File("promtool.txt");
    // promtool reads the metrics from standard input. Both of its output streams go to the report,
    // which is printed if the status is not 0.
    const int status =
        std::system(("promtool check metrics <'" + file + "' >'" + report + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << tchosttest::ReadFile(report);
    // Any remark fails the test, even one that comes with a status of 0.
    EXPECT_EQ(tchosttest::ReadFile(report), "");
}

// Writing over an existing file must replace all of its content, and the directory must then list
// that one name, which shows that no temporary file stays behind.
TEST(MetricsTextTest, WrittenWholeBesideItsPlaceOrNotAtAll) {
    tchosttest::TemporaryDirectory directory;
    const std::string file = directory.File("tcfirewire.prom");
    tchosttest::WriteFile(file, "old\n");
    ASSERT_EQ(tchost::WriteMetrics(file, Sample()), std::nullopt);
    EXPECT_EQ(tchosttest::ReadFile(file), tchost::MetricsText(Sample()));
    EXPECT_EQ(directory.Entries(), std::vector<std::string>{"tcfirewire.prom"});
    // A directory in the way is not replaced, and nothing is left beside it.
    const std::string inTheWay = directory.File("taken.prom");
    // A directory at the target path makes the write fail. WriteMetrics has to report that through
    // its optional, and the listing afterwards must hold just the directory and the file from the
    // first half.
    ASSERT_EQ(::mkdir(inTheWay.c_str(), 0755), 0);
    EXPECT_NE(tchost::WriteMetrics(inTheWay, Sample()), std::nullopt);
    EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"taken.prom", "tcfirewire.prom"}));
}

// ReadResetCount takes the count and the window from a line such as "Resets = 2, Seconds = 2.5,
// MaxResets = 1", and gives nothing when there is no such line or its figures are unusable.
TEST(ResetCountTest, ComesFromTheLastFiguresLine) {
    struct Case {
        const char* output;
        std::optional<unsigned> resets;
        double seconds;
    };
    // Reset lines may come first and the final line feed may be missing. A negative count, a
    // window of nan, a line without Seconds and a line with text before "Resets" are all refused.
    // A count of 0 is a result, unlike no count; where none is expected, the seconds in the table
    // are not compared.
    const Case cases[] = {
        {"Resets = 0, Seconds = 10, MaxResets = 0\n", 0, 10},
        {"Reset at 0.500 s: generation 7, 2 nodes\nReset at 1.250 s: generation 8, 3 nodes\n"
         "Resets = 2, Seconds = 2.5, MaxResets = 1\n",
         2, 2.5},
        {"Resets = 4, Seconds = 30, MaxResets = 0", 4, 30},
        {"Nodes = 2, Ports = 6, MinPorts = 2\n", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"Resets = -1, Seconds = 10, MaxResets = 0\n", std::nullopt, 0},
        {"Resets = 1, Seconds = nan, MaxResets = 0\n", std::nullopt, 0},
        {"Resets = 1, MaxResets = 0\n", std::nullopt, 0},
        {"Old Resets = 1, Seconds = 1, MaxResets = 0\n", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::optional<tchost::ResetCount> count = tchost::ReadResetCount(c.output);
        // Both sides must agree on whether there is a count before either is dereferenced. A
        // mismatch ends the test, so later cases do not run.
        ASSERT_EQ(count.has_value(), c.resets.has_value());
        if (count) {
            EXPECT_EQ(count->resets, *c.resets);
            // Exact comparison works because 10, 2.5 and 30 have exact binary representations.
            EXPECT_EQ(count->seconds, c.seconds);
        }
    }
}

// The adapter property is what ties a device to its bus: devices built with the same adapter count
// as one bus in the metrics. An empty guid still makes a property, with an empty value.
tchost::DeviceInfo Device(const std::string& name, const std::string& adapter,
                          const std::string& guid) {
    tchost::DeviceInfo device;
    device.name = name;
    device.diagnosable = true;
    device.namedProperties = {{"adapter", "Adapter", adapter}, {"guid", "GUID", guid}};
    return device;
}

// Device and test name are set both on the row and in its outcome, so the two agree whichever is
// read.
tchost::CheckRow Row(const std::string& device, const std::string& test, const char* state,
                     const std::string& output = "") {
    tchost::CheckRow row;
    row.device = device;
    row.test = test;
    row.outcome.device = device;
    row.outcome.test = test;
    row.outcome.state = state;
    row.outcome.output = output;
    return row;
}

// A diagnosis row as check makes it: the outcome's state, the findings beside it, and the bus as
// data with each node's present ports.
tchost::CheckRow Diagnosis(const std::string& device, const char* state,
                           std::vector<tchost::Finding> findings,
                           std::vector<std::size_t> portsOfNodes = {}) {
    tchost::CheckRow row = Row(device, tchost::diagnosisRowName, state);
    row.diagnosis = true;
    row.findings = std::move(findings);
    // Without ports the tree stays unset, which stands for a bus that could not be read, as
    // opposed to a tree with no nodes.
    if (!portsOfNodes.empty()) {
        row.tree.emplace();
        for (std::size_t ports : portsOfNodes) {
            tchost::BusNodeInfo node;
            // The size before the push numbers the nodes from 0: {3, 3} gives phy "0" and "1" with
            // three ports each.
            node.phyId = std::to_string(row.tree->nodes.size());
            node.ports.resize(ports);
            row.tree->nodes.push_back(node);
        }
    }
    return row;
}

// Two buses: the first diagnosis and the first stability count of a bus stand for it.
TEST(MetricsOfCheckTest, TakesEachBusFromItsFirstDiagnosisAndStabilityCount) {
    // Three devices but two buses: fwDevice0 and fwDevice1 share an adapter, and fwDevice2 has its
    // own adapter and no GUID.
    const std::vector<tchost::DeviceInfo> devices = {
        Device("fwDevice0", "0000:05:04.0", "424fc0002de51021"),
        Device("fwDevice1", "0000:05:04.0", "0010b90101409990"),
        Device("fwDevice2", "0000:06:00.0", ""),
    };
    // Eight rows: five tests, then three diagnoses. fwDevice1 repeats the stability count and the
    // diagnosis of fwDevice0's bus with different figures, so taking the wrong row, or adding
    // both, changes the result.
    const std::vector<tchost::CheckRow> rows = {
        Row("fwDevice0", "PortCountTest", "passed"),
        Row("fwDevice0", "BusStabilityTest", "failed", "Resets = 5, Seconds = 30, MaxResets = 0\n"),
        Row("fwDevice1", "BusStabilityTest", "passed", "Resets = 0, Seconds = 30, MaxResets = 0\n"),
        Row("fwDevice2", "BusStabilityTest", "failed", ""),
        Row("fwDevice2", "PortCountTest", "not run"),
        Diagnosis("fwDevice0", "failed",
                  {{"error", "Bus does not have one root", ""},
                   {"warning", "Gap counts differ", ""},
                   {"info", "phy 0: link on", ""},
                   {"info", "phy 1: link on", ""},
                   {"file", "/tmp/x/fwDevice0-bus.txt", ""}},
                  {3, 3}),
        // A second diagnosis of the same bus does not count twice.
        Diagnosis("fwDevice1", "passed", {}, {1}),
        Diagnosis("fwDevice2", "failed", {{"error", "FireWire request failed", ""}}),
    };
    const tchost::CheckMetrics metrics = tchost::MetricsOfCheck(devices, rows);

    // The diagnosis rows are the buses', not tests.
    ASSERT_EQ(metrics.tests.size(), 5u);
    EXPECT_TRUE(metrics.tests[0].passed);
    EXPECT_EQ(metrics.tests[0].adapter, "0000:05:04.0");
    EXPECT_EQ(metrics.tests[0].guid, "424fc0002de51021");
    EXPECT_FALSE(metrics.tests[1].passed);
    // This row's state is "not run", which counts as not passed just as "failed" does.
    EXPECT_FALSE(metrics.tests[4].passed);
    EXPECT_EQ(metrics.tests[4].guid, "");

    ASSERT_EQ(metrics.buses.size(), 2u);
    const BusMetric& first = metrics.buses[0];
    EXPECT_EQ(first.adapter, "0000:05:04.0");
    // Two nodes and 3 + 3 = 6 ports from the first diagnosis. Adding fwDevice1's diagnosis would
    // give 3 and 7.
    EXPECT_EQ(first.nodes, 2u);
    EXPECT_EQ(first.ports, 6u);
    // Of the five findings just the one "error" and the one "warning" are counted; "info" and
    // "file" findings are not.
    EXPECT_EQ(first.errors, 1u);
    EXPECT_EQ(first.warnings, 1u);
    // From fwDevice0's row; the 0 resets in fwDevice1's row are passed over.
    EXPECT_EQ(first.resets, 5u);
    EXPECT_EQ(first.resetSeconds, 30.0);
    const BusMetric& second = metrics.buses[1];
    EXPECT_EQ(second.adapter, "0000:06:00.0");
    // No tree means no node or port figures, yet the diagnosis still supplies its error count. The
    // empty output of the stability test leaves the resets unset as well.
    EXPECT_EQ(second.nodes, std::nullopt);
    EXPECT_EQ(second.ports, std::nullopt);
    EXPECT_EQ(second.errors, 1u);
    EXPECT_EQ(second.resets, std::nullopt);
}

} // namespace
