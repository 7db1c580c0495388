// tchost's parts on their own, where a table of cases says more than a subprocess could.
#include "tests/tchost/tchost_process.h"
#include "tools/tchost/cli/values.h"
#include "tools/tchost/reports/junit_report.h"
#include "tools/tchost/session/console.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/plugin_session.h"
#include "tools/tchost/session/state_file.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct ComplaintCase {
    const char* label;
    tchost::ParameterInfo parameter;
    std::string value;
    std::optional<std::string> complaint;
};

void PrintTo(const ComplaintCase& c, std::ostream* os) {
    *os << c.label;
}

class ValueComplaintTest : public testing::TestWithParam<ComplaintCase> {};

TEST_P(ValueComplaintTest, SaysWhatTheParameterTakes) {
    const ComplaintCase& c = GetParam();
    EXPECT_EQ(tchost::ValueComplaint(c.parameter, c.parameter.name, c.value), c.complaint);
}

tchost::ParameterInfo Parameter(const char* type, const char* min, const char* max) {
    tchost::ParameterInfo parameter;
    parameter.name = "level";
    parameter.type = type;
    parameter.min = min;
    parameter.max = max;
    return parameter;
}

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

    tchost::ParameterInfo loop = Parameter("int", "0", "5");
    loop.name = "loop";
    test.parameters.push_back(loop);
    EXPECT_EQ(tchost::SettingsComplaint(test, settings), "--loop must be an integer from 0 to 5");

    settings.loop.reset();
    settings.parameters = {{"steps", "2"}};
    EXPECT_EQ(tchost::SettingsComplaint(test, settings),
              "test QuickTest has no parameter 'steps'; its parameters are: loop");
}

// What the component did to the state file, found from the file itself when its debug lines
// say nothing.
TEST(StateFileGuardTest, SaveIsSeenInTheFileItself) {
    tchosttest::TemporaryDirectory scratch;
    const std::string path = scratch.File("state");
    const std::string mark = std::string("ORVSTATE") + std::string("\x01\0\0\0", 4);
    tchosttest::WriteFile(path, mark);
    tchost::StateFileGuard guard(path);

    guard.BeforeSave();
    EXPECT_EQ(guard.SaveFailure(""),
              "the state was not saved to " + path + ": the component did not write it");

    // Replaced by a new file, as the component saves.
    tchosttest::WriteFile(path + ".new", mark + "more");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(guard.SaveFailure(""), std::nullopt);

    // A debug line that says the save failed wins over the file.
    EXPECT_EQ(guard.SaveFailure("Component state not saved: Cannot rename file: busy\n"),
              "the state was not saved to " + path + ": Cannot rename file: busy");
    EXPECT_EQ(guard.SaveFailure("Component state not saved\n"),
              "the state was not saved to " + path + ": the component gave no reason");
}

TEST(StateFileGuardTest, SetAsideFileIsFoundByWhatItIs) {
    tchosttest::TemporaryDirectory scratch;
    const std::string path = scratch.File("state");
    tchosttest::WriteFile(path, std::string("ORVSTATE") + "broken");
    tchost::StateFileGuard guard(path);
    EXPECT_EQ(guard.SetAsideReport(""), std::nullopt);

    // A later name than the first, as a second damaged file gets; found by its inode.
    tchosttest::WriteFile(path + ".damaged", "an older damaged state");
    ASSERT_EQ(std::rename(path.c_str(), (path + ".damaged.1").c_str()), 0);
    EXPECT_EQ(guard.SetAsideReport(""), "the state file " + path +
                                            " could not be read and was set aside as " + path +
                                            ".damaged.1; the component starts afresh");
    std::remove((path + ".damaged.1").c_str());
    EXPECT_EQ(guard.SetAsideReport(""), "the state file " + path +
                                            " could not be read and is gone; the component starts "
                                            "afresh");
}

TEST(StateFileGuardTest, NewFileNeedsOnlyItsDirectory) {
    tchosttest::TemporaryDirectory scratch;
    EXPECT_NO_THROW(tchost::StateFileGuard(scratch.File("new")));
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
    suite.rows.push_back({"device\x80", "Test", outcome, false, {}, {}});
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

TEST(DisplayWidthTest, CountsColumnsNotCharactersOrBytes) {
    tchost::SetUpLanguage();
    struct Case {
        const char* text;
        std::size_t columns;
    };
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
    tchost::Table table{{"A", "B"}, {{"\u6642", "x"}, {"ab", "y"}}};
    EXPECT_EQ(tchost::FormatTable(table, ""),
              (std::vector<std::string>{"A   B", "\u6642  x", "ab  y"}));
}

} // namespace
