// tchost's command line as getopt_long scans it: the forms a user types, the library it loads
// without being told, and each usage error with the help it points to.
#include "tools/tchost/cli/options.h"
#include "tools/tchost/session/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tchost::Command;
using tchost::Options;

// Two tables of argument lists are fed to tchost::ParseCommandLine inside the test process, so no
// library is loaded and no child is started. Rows of the first table must parse, and each judges
// the resulting Options with a function of its own; rows of the second must throw a UsageError
// with an exact message and leave a help hint. The tests at the end cover help texts, the
// environment variable and line wrapping.
struct Accepted {
    const char* label;
    std::vector<std::string> arguments;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Each looks
    // only at the options its row is about.
    bool (*holds)(const Options& options);
};

// Has to stay in the namespace of Accepted, where googletest looks for it; failures then show the
// label instead of raw bytes.
void PrintTo(const Accepted& c, std::ostream* os) {
    *os << c.label;
}

class CommandLineAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(CommandLineAccepts, WhatTheUserMeant) {
    const Accepted& c = GetParam();
    // A refusal is thrown as an exception, which nothing catches here, so a row that is wrongly
    // refused fails too.
    tchost::ParsedCommandLine parsed = tchost::ParseCommandLine(c.arguments);
    EXPECT_TRUE(c.holds(parsed.options)) << parsed.options.library;
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The size is compared first, because the subtraction would wrap around for a text shorter
    // than the end.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CommandLineAccepts,
    testing::Values(
        Accepted{"NoLibraryLoadsTheComponentBesideTchost",
                 {"check"},
                 [](const Options& o) {
                     // Only the end is compared, as the folder depends on where the program lies.
                     // TCHOST_LIBRARY must not be set, since it replaces this default.
                     return o.command == Command::Check && EndsWith(o.library, "/libtcfirewire.so");
                 }},
        Accepted{"PositionalLibraryStillWorks",
                 {"lib/x.so", "run", "fwDevice0", "AdapterTest"},
                 [](const Options& o) {
                     // The first argument is no command name and is therefore taken as the
                     // library; the words behind the command then fill device and test in order.
                     return o.library == "lib/x.so" && o.device == "fwDevice0" &&
                            o.test == "AdapterTest";
                 }},
        Accepted{"LibraryOption",
                 {"identify", "--library", "x.so"},
                 [](const Options& o) { return o.library == "x.so"; }},
        Accepted{"ShortOptionsCombine",
                 {"-qj", "check", "-m", "DIR"},
                 [](const Options& o) { return o.quiet && o.json && o.machineDir == "DIR"; }},
        Accepted{"AbbreviatedLongOptionAndEquals",
                 {"check", "--mach=DIR", "--retr", "2"},
                 [](const Options& o) { return o.machineDir == "DIR" && o.retries == "2"; }},
        Accepted{"DoubleDashEndsOptions",
                 {"run", "--", "-odd-device", "AdapterTest"},
                 [](const Options& o) { return o.device == "-odd-device"; }},
        Accepted{
            "VersionAlone",
            {"-V"},
            [](const Options& o) { return o.command == Command::Version && o.programVersion; }},
        Accepted{"VersionOfAPositionalLibrary",
                 {"lib/x.so", "--version"},
                 [](const Options& o) {
                     // The option stands in for a command here, so a library without a command is
                     // accepted, while the same library alone is an error in the second table.
                     return o.command == Command::Version && o.programVersion &&
                            o.library == "lib/x.so";
                 }},
        Accepted{"CaptureWithItsOwnOptions",
                 {"capture", "out", "--anonymize", "-m", "src"},
                 [](const Options& o) {
                     // The library stays empty, as capture is given none: its positional argument
                     // is the output directory, and -m names the source.
                     return o.command == Command::Capture && o.directory == "out" && o.anonymize &&
                            o.machineDir == "src" && o.library.empty();
                 }},
        Accepted{"CaptureAfterALibrary",
                 {"lib.so", "capture", "out"},
                 [](const Options& o) { return o.command == Command::Capture; }},
        Accepted{"SettingsInOrder",
                 {"run", "d", "t", "--set", "a=1", "--set=b=2"},
                 [](const Options& o) {
                     // In --set=b=2 the first equals sign belongs to the option and the second
                     // splits the setting into b and 2. The index 1 shows that the order given is
                     // kept.
                     return o.settings.size() == 2 && o.settings[1].first == "b" &&
                            o.settings[1].second == "2";
                 }}),
    [](const testing::TestParamInfo<Accepted>& paramInfo) { return paramInfo.param.label; });

struct Refused {
    const char* label;
    std::vector<std::string> arguments;
    // Compared in full, so a change to the wording in the parser has to be made here too.
    std::string message;
    std::string hint;
};

void PrintTo(const Refused& c, std::ostream* os) {
    *os << c.label;
}

class CommandLineRefuses : public testing::TestWithParam<Refused> {};

TEST_P(CommandLineRefuses, WithTheReasonAndTheCommandsHelp) {
    const Refused& c = GetParam();
    std::string hint;
    try {
        // The hint is handed out through a pointer because the call ends in an exception and
        // returns nothing. The next line is reached only if the arguments were accepted.
        tchost::ParseCommandLine(c.arguments, &hint);
        ADD_FAILURE() << "accepted";
    } catch (const tchost::UsageError& error) {
        // One side is a std::string, so the texts are compared and not the pointers.
        EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_EQ(hint, c.hint);
}

// The hint names the command's own help once a command is recognised, and the general help
// otherwise. An abbreviation must fit one option only: --re fits --retries and --record, whereas
// --retr in the first table is already unique.
INSTANTIATE_TEST_SUITE_P(
    Errors, CommandLineRefuses,
    testing::Values(
        Refused{"Contradiction",
                {"check", "-q", "--verbose"},
                "--quiet and --verbose cannot be used together",
                "tchost check --help"},
        Refused{"UnknownShort", {"check", "-z"}, "unknown option '-z'", "tchost check --help"},
        Refused{"UnknownLong", {"--frobnicate"}, "unknown option '--frobnicate'", "tchost --help"},
        Refused{"Ambiguous",
                {"run", "d", "t", "--re", "1"},
                "ambiguous option '--re': --retries, --record",
                "tchost run --help"},
        Refused{"FlagWithValue",
                {"check", "--verbose=1"},
                "--verbose takes no value",
                "tchost check --help"},
        Refused{"MissingValue",
                {"check", "--machine"},
                "--machine needs a value (DIR)",
                "tchost check --help"},
        Refused{
            "MissingShortValue", {"check", "-m"}, "-m needs a value (DIR)", "tchost check --help"},
        Refused{"NotForThisCommand",
                {"capture", "out", "--json"},
                "--json does not apply to 'capture'",
                "tchost capture --help"},
        Refused{"TwoLibraries",
                {"a.so", "check", "--library", "b.so"},
                "two libraries given: a.so and --library b.so",
                "tchost check --help"},
        Refused{"LibraryWithoutCommand",
                {"lib/x.so"},
                "missing COMMAND after the library lib/x.so",
                "tchost --help"},
        Refused{"UnknownCommand", {"launch"}, "unknown command 'launch'", "tchost --help"},
        Refused{"ExtraArgument",
                {"check", "--", "-x"},
                "unexpected argument '-x' for 'check'",
                "tchost check --help"},
        Refused{"HelpOfNoCommand",
                {"help", "launch"},
                "unknown command 'launch'",
                "tchost help --help"}),
    [](const testing::TestParamInfo<Refused>& paramInfo) { return paramInfo.param.label; });

TEST(CommandLineHelp, HelpCommandAndHelpOptionShowTheSameText) {
    EXPECT_EQ(tchost::ParseCommandLine({"help", "run"}).helpText,
              tchost::ParseCommandLine({"run", "--help"}).helpText);
    // Without a topic, help gives the same text as GeneralHelp.
    EXPECT_EQ(tchost::ParseCommandLine({"help"}).helpText, tchost::GeneralHelp());
}

TEST(CommandLineHelp, LibraryVariableNamesTheDefault) {
    ASSERT_EQ(::setenv("TCHOST_LIBRARY", "/opt/other.so", 1), 0);
    // The result is kept and the variable removed before the check, so the setting does not reach
    // later tests in this process, which may rely on the default.
    const std::string library = tchost::ParseCommandLine({"catalog"}).options.library;
    ::unsetenv("TCHOST_LIBRARY");
    EXPECT_EQ(library, "/opt/other.so");
}

TEST(CommandLineHelp, WrapsAtWordsAndKeepsTheColumn) {
    tchost::SetUpLanguage(); // the character type main sets up, for widths on screen
    // The text starts at column 4, so aaa bbb ends at 11 and fits in 12, while ccc would reach 15
    // and moves down. Only the following lines are indented, as the first is already at its
    // column.
    EXPECT_EQ(tchost::Wrap("aaa bbb ccc", 4, 12), "aaa bbb\n    ccc");
    // A line break in the text is kept even when there is room, and the new line gets the indent.
    EXPECT_EQ(tchost::Wrap("one\ntwo", 2, 80), "one\n  two");
    // A word longer than the line stands alone rather than being split.
    EXPECT_EQ(tchost::Wrap("a verylongword b", 0, 6), "a\nverylongword\nb");
    // Width counts characters on screen, not bytes.
    EXPECT_EQ(tchost::Wrap("\u00e4\u00e4\u00e4 \u00f6\u00f6", 0, 6),
              "\u00e4\u00e4\u00e4 \u00f6\u00f6");
}

} // namespace
