// tchost's parts on their own, where a table of cases says more than a subprocess could.
#include "framework/programmable_backend.h"
#include "framework/replay_backend.h"
#include "fwformat/topology_map.h"
#include "tests/tchost/tchost_process.h"
#include "tools/tchost/capture/capture.h"
#include "tools/tchost/cli/values.h"
#include "tools/tchost/reports/junit_report.h"
#include "tools/tchost/session/console.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/plugin_session.h"
#include "tools/tchost/session/protocol.h"
#include "tools/tchost/session/state_file.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A complaint of nullopt means that the value is accepted. The label becomes part of the test's
// name, so it must be unique and made of letters, digits and underscores only.
struct ComplaintCase {
    const char* label;
    tchost::ParameterInfo parameter;
    std::string value;
    std::optional<std::string> complaint;
};

// GoogleTest finds this function through the namespace of ComplaintCase, so the two must stay
// together; without it a failure would print the raw bytes of the case.
void PrintTo(const ComplaintCase& c, std::ostream* os) {
    *os << c.label;
}

// Empty, but TEST_P needs a class of its own to tie the cases below to the test.
class ValueComplaintTest : public testing::TestWithParam<ComplaintCase> {};

TEST_P(ValueComplaintTest, SaysWhatTheParameterTakes) {
    const ComplaintCase& c = GetParam();
    EXPECT_EQ(tchost::ValueComplaint(c.parameter, c.parameter.name, c.value), c.complaint);
}

// Builds a parameter with the fixed name "level", which the expected complaints begin with. Bounds
// are text, as a component gives them, and an empty one sets no limit on that side.
tchost::ParameterInfo Parameter(const char* type, const char* min, const char* max) {
    tchost::ParameterInfo parameter;
    parameter.name = "level";
    parameter.type = type;
    parameter.min = min;
    parameter.max = max;
    return parameter;
}

// Bounds are inclusive: 10 fits 1 to 10, and -3 fits -3 to 3. "INT" counts as "int". A number of
// 20 digits does not fit 64 bits and is refused as no integer, not as out of range. With the
// bounds "low" and "5" only the 5 counts, so -100 passes. A string is never measured against its
// bounds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueComplaintTest,
    testing::Values(
        ComplaintCase{"IntegerInRange", Parameter("int", "1", "10"), "10", std::nullopt},
        ComplaintCase{"IntegerNegativeBound", Parameter("int", "-3", "3"), "-3", std::nullopt},
        ComplaintCase{"IntegerBelowMin", Parameter("int", "-3", "3"), "-4",
                      "level must be an integer from -3 to 3"},
        ComplaintCase{"IntegerPlusSign", Parameter("int", "", ""), "+4",
                      "level must be an integer"},
        ComplaintCase{"IntegerTooLarge", Parameter("int", "", ""), "99999999999999999999",
                      "level must be an integer"},
        ComplaintCase{"IntegerMinOnly", Parameter("int", "2", ""), "1",
                      "level must be an integer of at least 2"},
        ComplaintCase{"IntegerMaxOnly", Parameter("INT", "", "2"), "3",
                      "level must be an integer of at most 2"},
        // A bound that is no number of the kind bounds nothing.
        ComplaintCase{"IntegerBoundNotANumber", Parameter("int", "low", "5"), "-100", std::nullopt},
        ComplaintCase{"RealInRange", Parameter("float", "0.5", "2"), "1.25", std::nullopt},
        ComplaintCase{"RealOutOfRange", Parameter("double", "0.5", "2"), "2.5",
                      "level must be a number from 0.5 to 2"},
        ComplaintCase{"RealTrailingText", Parameter("float", "", ""), "1.5x",
                      "level must be a number"},
        ComplaintCase{"OtherTypeAnything", Parameter("string", "1", "2"), "anything",
                      std::nullopt}),
    [](const testing::TestParamInfo<ComplaintCase>& paramInfo) { return paramInfo.param.label; });

TEST(SettingsComplaintTest, OptionsAreCheckedOnlyAgainstParametersTheTestLists) {
    tchost::TestInfo test;
    test.name = "QuickTest";
    tchost::RunSettings settings;
    settings.retries = "9";
    settings.loop = "7";
    // Without a retries parameter the component decides.
    EXPECT_EQ(tchost::SettingsComplaint(test, settings), std::nullopt);

    // The test now lists loop, so the 7 set above is checked against 0 to 5.
    tchost::ParameterInfo loop = Parameter("int", "0", "5");
    loop.name = "loop";
    test.parameters.push_back(loop);
    // The complaint names the option as the user typed it, "--loop". The retries value of 9 still
    // passes, because the test lists no such parameter.
    EXPECT_EQ(tchost::SettingsComplaint(test, settings), "--loop must be an integer from 0 to 5");

    // Cleared so that the loop complaint cannot hide the next one.
    settings.loop.reset();
    // A name given with --set must be one the test lists, unlike --retries, which is left to the
    // component when it is not listed.
    settings.parameters = {{"steps", "2"}};
    EXPECT_EQ(tchost::SettingsComplaint(test, settings),
              "test QuickTest has no parameter 'steps'; its parameters are: loop");
}

// What the component did to the state file, found from the file itself when no event-log line
// of Uninitialize says it was not saved.
TEST(StateFileGuardTest, SaveIsSeenInTheFileItself) {
    tchosttest::TemporaryDirectory scratch;
    const std::string path = scratch.File("state");
    const std::string mark = std::string("ORVSTATE") + std::string("\x01\0\0\0", 4);
    tchosttest::WriteFile(path, mark);
    tchost::StateFileGuard guard(path);

    guard.BeforeSave();
    EXPECT_EQ(guard.SaveFailure({}),
              "the state was not saved to " + path + ": the component did not write it");

    // Replaced by a new file, as the component saves.
    tchosttest::WriteFile(path + ".new", mark + "more");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(guard.SaveFailure({}), std::nullopt);

    // An event-log line that says the save failed wins over the file (an in-place copy that
    // failed half-way changed it).
    EXPECT_EQ(guard.SaveFailure({"Cannot rename file: busy"}),
              "the state was not saved to " + path + ": Cannot rename file: busy");
    EXPECT_EQ(guard.SaveFailure({""}),
              "the state was not saved to " + path + ": the component gave no reason");
}

TEST(StateFileGuardTest, SetAsideFileIsFoundByWhatItIs) {
    tchosttest::TemporaryDirectory scratch;
    const std::string path = scratch.File("state");
    tchosttest::WriteFile(path, std::string("ORVSTATE") + "broken");
    tchost::StateFileGuard guard(path);
    EXPECT_EQ(guard.SetAsideReport(), std::nullopt);

    // A later name than the first, as a second damaged file gets; found by its inode.
    tchosttest::WriteFile(path + ".damaged", "an older damaged state");
    ASSERT_EQ(std::rename(path.c_str(), (path + ".damaged.1").c_str()), 0);
    EXPECT_EQ(guard.SetAsideReport(), "the state file " + path +
                                          " could not be read and was set aside as " + path +
                                          ".damaged.1; the component starts afresh (--debug "
                                          "shows why it could not be read)");
    std::remove((path + ".damaged.1").c_str());
    EXPECT_EQ(guard.SetAsideReport(), "the state file " + path +
                                          " could not be read and is gone; the component starts "
                                          "afresh");
}

TEST(StateFileGuardTest, NewFileNeedsOnlyItsDirectory) {
    tchosttest::TemporaryDirectory scratch;
    // The file itself may be missing, as on a first run; only the directory has to exist.
    EXPECT_NO_THROW(tchost::StateFileGuard(scratch.File("new")));
    // Nothing has made a directory called "new", so a file inside it could not be written, and the
    // guard refuses at once.
    EXPECT_THROW(tchost::StateFileGuard(scratch.File("new/state")), tchost::HostError);
}

// Widths as the screen shows them, with the character type main sets up.
// Whatever bytes a component returns, the report stays well-formed XML: bytes that are no
// UTF-8 (a lone continuation byte, a cut sequence, an overlong form, a surrogate) and
// controls XML forbids are mended, valid characters kept.
TEST(JUnitReportTest, AnyBytesGiveWellFormedXml) {
    tchost::TestOutcome outcome;
    outcome.state = "failed";
    outcome.errors = {std::string("bad \x80 cut \xE2\x82 overlong \xC0\xAF surrogate "
                                  "\xED\xA0\x80 bell \x07 kept \xC3\xA4\xE2\x94\x80")};
    outcome.errorKeys = {"Key \xFF"};
    outcome.output = "Nodes = 1\x1B[2J\n";
    tchost::JUnitSuite suite{
        "component \xFE", "machine\x01/dir", {}, "2027-01-03T10:00:00", "host"};
    suite.rows.push_back({"device\x80", "Test", outcome, false, {}, {}, {}});
    const std::string text = tchost::JUnitReport(suite);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(text.c_str())) << text;
    const pugi::xml_node testcase =
        document.child("testsuites").child("testsuite").child("testcase");
    EXPECT_STREQ(testcase.attribute("classname").value(), "dir.device\xEF\xBF\xBD");
    EXPECT_STREQ(testcase.child("failure").attribute("message").value(),
                 "Key \xEF\xBF\xBD: Nodes = 1 [2J");
    const std::string body = testcase.child("failure").text().get();
    EXPECT_NE(body.find("bad \xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD overlong"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("bell   kept \xC3\xA4\xE2\x94\x80"), std::string::npos) << body;
    EXPECT_EQ(body.find("\xED\xA0\x80"), std::string::npos) << body;
}

// Widths as the screen shows them, with the character type main sets up.
TEST(DisplayWidthTest, CountsColumnsNotCharactersOrBytes) {
    // Has to come before any measuring, since the width of characters beyond ASCII depends on the
    // character type set here.
    tchost::SetUpLanguage();
    struct Case {
        const char* text;
        std::size_t columns;
    };
    // The first accented word has 7 characters in 9 bytes, and the wide pair has 2 characters in 6
    // bytes but takes 4 columns. The stray byte is written as two literals because \x takes in
    // every hex digit that follows, and b is one.
    const Case cases[] = {
        {"abc", 3},
        {"\u00FCn\u00EFcode", 7}, // two bytes, one column each
        {"\u6642\u9593", 4},      // wide
        {"e\u0301", 1},           // a combining accent takes none
        {"a\xFF"
         "b",
         3}, // a byte that starts no character shows as one
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tchost::DisplayWidth(c.text), c.columns);
    }
    // The first column is 2 wide, from "ab" and from the one wide character, and 2 spaces follow
    // it. "A" therefore gets 3 spaces and the wide character 2; padding by bytes or characters
    // would push the second column out of line.
    tchost::Table table{{"A", "B"}, {{"\u6642", "x"}, {"ab", "y"}}};
    EXPECT_EQ(tchost::FormatTable(table, ""),
              (std::vector<std::string>{"A   B", "\u6642  x", "ab  y"}));
}

// --- capture of today's kernel: a map per card, read again after a bus reset ---------------

std::vector<std::uint8_t> MapBytes(std::uint32_t generation, std::uint32_t selfId) {
    const std::uint32_t quadlets[] = {0x00030000, generation, 0x00010001, selfId};
    std::vector<std::uint8_t> bytes(sizeof quadlets);
    for (std::size_t i = 0; i < 4; ++i)
        host_to_be32(quadlets[i], bytes.data() + 4 * i);
    return bytes;
}

TEST(CaptureMaps, HoldsEachCardsMapAndReadsItAgainAfterABusReset) {
    scratch::ScratchDirectory scratchDirectory;
    const std::string entries = scratchDirectory.File("sysfs/bus/firewire/devices");
    const char* const local[] = {"1\n", "0\n", "1\n"};
    for (int n = 0; n < 3; ++n) {
        const std::string entry = entries + "/fw" + std::to_string(n);
        std::filesystem::create_directories(entry);
        tchosttest::WriteFile(entry + "/is_local", local[n]);
        tchosttest::WriteFile(entry + "/pci-address", n < 2 ? "0000:05:04.0\n" : "0000:06:00.0\n");
    }
    ProgrammableBackend backend;
    backend.SetPathPrefix("/sys/", scratchDirectory.File("sysfs/"));
    const std::uint64_t map = CSR_REGISTER_BASE + CSR_TOPOLOGY_MAP;
    const std::vector<std::uint8_t> first = MapBytes(7, 0x807fc482);
    const std::vector<std::uint8_t> second = MapBytes(3, 0x817fc482);
    backend.SetFirewireBlock("/dev/fw0", map, first);
    backend.SetFirewireBlock("/dev/fw2", map, second);
    backend.SetFirewireBusState("/dev/fw0", {7, 0xFFC0, 0xFFC0});
    backend.SetFirewireBusState("/dev/fw1", {7, 0xFFC1, 0xFFC0});
    backend.SetFirewireBusState("/dev/fw2", {3, 0xFFC0, 0xFFC0});
    int reads = 0;
    backend.onFirewireRead = [&reads](const std::string& devicePath, std::uint64_t, std::size_t) {
        if (devicePath == "/dev/fw0" && ++reads == 2)
            throw FirewireBusReset(devicePath + ": bus reset during the request");
    };

    tchost::CaptureOptions options;
    options.directory = scratchDirectory.File("capture");
    const tchost::CaptureSummary summary = tchost::CaptureMachine(backend, options);
    EXPECT_EQ(summary.nodeEntries, 3u);
    EXPECT_EQ(reads, 4) << "the attempt under the reset is made again";
    const std::string capture = options.directory;
    const auto bytes = [](const std::string& path) {
        const std::string text = tchosttest::ReadFile(path);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    EXPECT_EQ(bytes(capture + "/dev/fw0/topology-map.bin"), first);
    EXPECT_EQ(bytes(capture + "/dev/fw2/topology-map.bin"), second);
    EXPECT_FALSE(tchosttest::Exists(capture + "/dev/fw1/topology-map.bin"));

    // The replay answers each card's local node with its own map.
    ReplayBackend replay(capture);
    EXPECT_EQ(replay.FirewireReadBlock("/dev/fw0", map, first.size()), first);
    EXPECT_EQ(replay.FirewireReadBlock("/dev/fw2", map, second.size()), second);
}

// A test time is read only in the form the component writes: anything else (a sign, "nan",
// "inf", an exponent, blanks) is no time, so no report carries NaN or a wrapped 1.5e13 s.
TEST(TestTimeSeconds, TakesOnlyTheComponentsForm) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0:00:00.000", 0.0},       {"1:02:03.500", 3723.5},
        {"12:59:59", 46799.0},      {"0:00:nan", std::nullopt},
        {"-1:00:00", std::nullopt}, {"0:00:inf", std::nullopt},
        {"0:00:1e1", std::nullopt}, {" 0:00:00", std::nullopt},
        {"0:00:00 ", std::nullopt}, {"0:60:00", std::nullopt},
        {"0:00:60", std::nullopt},  {"0:0:00", std::nullopt},
        {"0:00:00.", std::nullopt}, {"0:00:-0", std::nullopt},
        {"", std::nullopt},         {"4294967296:00:00", std::nullopt},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(tchost::TestTimeSeconds(text), seconds) << text;
}

// A list answer is read a record at a time where it is a bare root of elements, and whole
// otherwise; a table's reading (Summary) copies each record with its tests by name alone. All
// readings give the same records, tests, errors and refusals.
TEST(ReadDeviceListTest, RecordAtATimeReadsAsTheWholeAnswer) {
    struct Case {
        const char* answer;
        std::vector<std::string> devices; // the records' names
        std::vector<std::string> tests;   // the tests' names, record after record
        std::size_t errors;               // the error elements, the root's too
        bool refused;                     // not XML
    };
    const Case cases[] = {
        {"<idResult><device name=\"a\"/>\n <device name=\"b\"><test name=\"t\"/></device>"
         "<error errorCode=\"3\">lost</error></idResult>\n",
         {"a", "b"},
         {"t"},
         1,
         false},
        // A comment or a declaration makes the answer read whole.
        {"<idResult><!-- c --><device name=\"a\"/><device name=\"b\"/></idResult>",
         {"a", "b"},
         {},
         0,
         false},
        {"<?xml version=\"1.0\"?><idResult><device name=\"a\"/></idResult>", {"a"}, {}, 0, false},
        // Markup inside quoted values does not end a record.
        {"<idResult><device name=\"x/>y\" caption='</device>'/><device name=\"&lt;z&gt;\"/>"
         "</idResult>",
         {"x/>y", "<z>"},
         {},
         0,
         false},
        // Only the root's own elements are records, and a record's own tests are its tests.
        {"<idResult><device name=\"a\"><device name=\"inner\"><test name=\"n\"/></device>"
         "<test name = 'a&amp;b' caption=\"c\"><parameter name=\"p\"/></test><test/></device>"
         "</idResult>",
         {"a"},
         {"a&b", ""},
         0,
         false},
        {"<idResult/>", {}, {}, 0, false},
        {"<error errorCode=\"5\">gone</error>", {}, {}, 1, false},
        {"<idResult><device name=\"a\"></test></device></idResult>", {}, {}, 0, true},
        {"<idResult><device name=\"a\"><test></idResult>", {}, {}, 0, true},
        {"<idResult><device name=\"a\"/></other>", {}, {}, 0, true},
        {"not xml", {}, {}, 0, true},
    };
    for (const tchost::Detail detail : {tchost::Detail::Full, tchost::Detail::Summary}) {
        for (const Case& c : cases) {
            std::string text = c.answer;
            try {
                const tchost::DeviceListAnswer list =
                    tchost::ReadDeviceList(text.data(), text.size(), "identification", detail);
                EXPECT_FALSE(c.refused) << c.answer;
                std::vector<std::string> names;
                std::vector<std::string> tests;
                for (const tchost::DeviceInfo& device : list.devices) {
                    names.push_back(device.name);
                    for (const tchost::TestInfo& test : device.tests)
                        tests.push_back(test.name);
                }
                EXPECT_EQ(names, c.devices) << c.answer;
                EXPECT_EQ(tests, c.tests) << c.answer;
                EXPECT_EQ(list.errorCodes.size(), c.errors) << c.answer;
            } catch (const tchost::HostError&) {
                EXPECT_TRUE(c.refused) << c.answer;
            }
        }
    }
}

// A machine's kernel files that are no regular file, lead out of sysfs or are longer than
// their kind holds are never copied, and the capture's README says so.
TEST(CaptureMaps, ListsWhatItRefusedAndCopiesNoneOfIt) {
    scratch::ScratchDirectory scratchDirectory;
    const std::string entry = scratchDirectory.File("sysfs/bus/firewire/devices/fw0");
    std::filesystem::create_directories(entry);
    tchosttest::WriteFile(entry + "/vendor_name", std::string(5000, 'v'));
    ASSERT_EQ(mkfifo((entry + "/guid").c_str(), 0600), 0);
    const std::string outside = scratchDirectory.File("shadow");
    tchosttest::WriteFile(outside, "secret\n");
    std::filesystem::create_symlink(outside, entry + "/is_local");
    ProgrammableBackend backend;
    backend.SetPathPrefix("/sys/", scratchDirectory.File("sysfs/"));

    tchost::CaptureOptions options;
    options.directory = scratchDirectory.File("capture");
    const tchost::CaptureSummary summary = tchost::CaptureMachine(backend, options);
    EXPECT_EQ(summary.nodeEntries, 1u);
    const std::string copy = options.directory + "/sysfs/bus/firewire/devices/fw0";
    for (const char* attribute : {"vendor_name", "guid", "is_local"})
        EXPECT_FALSE(tchosttest::Exists(copy + "/" + attribute)) << attribute;
    const std::string readme = tchosttest::ReadFile(options.directory + "/README");
    for (const char* line :
         {"fw0/vendor_name: more than the 4096 bytes", "fw0/guid: Hardware read failed",
          "not a regular file", "fw0/is_local: it does not resolve inside sysfs"})
        EXPECT_NE(readme.find(line), std::string::npos) << line << "\n" << readme;
    EXPECT_EQ(readme.find("secret"), std::string::npos);
}

} // namespace
