// tchost run as a subprocess against a small prompting component of the suite's own and,
// when the sample machine exists, against the FireWire component.
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

using namespace tchosttest;

namespace {

// --- Prompts --------------------------------------------------------------------------------

TEST(TchostPrompts, AnswerOptionsAnswerThePromptsInOrder) {
    // One row per set of answers. The two prompts are "Does the LED blink?" and "Is the sound
    // clear?", asked in that order.
    struct Case {
        std::vector<std::string> answers;
        int exitStatus;
        std::string received; // the reply values the plug-in saw, in order
        std::string shown;    // a line tchost prints about the answers
    };
    // Options are numbered from 1 for the user, while the component receives values from 0, so
    // answers 1 and 2 arrive as "0,1". An option can also be given by its text in either case: NO
    // picks "No" (value 1) and clear picks "Clear" (value 0). The test passes when both replies
    // are 0, so the other rows expect status 1.
    const Case cases[] = {
        {{"1", "1"}, 0, "answers: 0,0", "Answer: 1 (Yes, it blinks), from --answer"},
        {{"1", "2"}, 1, "answers: 0,1", "Answer: 2 (Noisy), from --answer"},
        {{"NO", "clear"}, 1, "answers: 1,0", "Answer: 2 (No), from --answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        std::vector<std::string> arguments = {promptingPlugin, "run", "promptDevice0",
                                              "PromptTest"};
        for (const std::string& answer : c.answers) {
            // Each value gets an --answer of its own, and the order of these pairs decides which
            // prompt takes which value.
            arguments.insert(arguments.end(), {"--answer", answer});
        }
        Finished run = RunTchost(arguments);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
        EXPECT_NE(run.out.find(c.received), std::string::npos) << run.out;
        // The prompts and what answered them are messages, beside the answer.
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Does the LED blink?"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("    2) No"), std::string::npos) << run.err;
        // Errors and the note about unused answers start with "tchost:", so this shows that the
        // answers fitted the prompts exactly.
        EXPECT_EQ(run.err.find("tchost:"), std::string::npos) << run.err;
        // The question must stay off standard output, which holds the result that a script or a
        // pipe reads.
        EXPECT_EQ(run.out.find("Does the LED blink?"), std::string::npos) << run.out;
    }
}

// With nothing to answer from, a prompt used to take its first option ("yes, it blinks") and the
// test passed. Now the prompt gets no answer, the test is cancelled and reported as not
// answered, unless --default-answers asks for the first option.
TEST(TchostPrompts, WithoutAnAnswerThePromptIsNotAnsweredUnlessDefaultsAreAsked) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        int exitStatus;
        std::string received;
        std::vector<std::string> shown;
    };
    // The message names both ways out, --answer and --default-answers. It is kept in one place
    // because two rows of the table expect it.
    const std::string notAnswered =
        "  Not answered: no terminal to answer on and no --answer left; the test is cancelled "
        "(give --answer, or --default-answers to take the first option)\n";
    // An unanswered prompt hands the component an empty reply: "answers: ," is two empty replies
    // around the comma, and "answers: 1," is No followed by an empty one. The second prompt is
    // still reached after the first has cancelled the test, so each leaves its own error. In the
    // last row --answer 2 is used up first and the default fills the second place, giving "1,0",
    // and the test fails on the No.
    const Case cases[] = {
        {"no answers",
         {},
         1,
         "answers: ,",
         {notAnswered, "  State:    not answered\n",
          "  Error:    the prompt 'Does the LED blink?' was not answered: no terminal to answer "
          "on and no --answer left\n",
          "  Error:    the prompt 'Is the sound clear?' was not answered"}},
        {"one answer for two prompts",
         {"--answer", "2"},
         1,
         "answers: 1,",
         {"Answer: 2 (No), from --answer", notAnswered, "  State:    not answered\n"}},
        {"default answers",
         {"--default-answers"},
         0,
         "answers: 0,0",
         {"  no terminal to answer on and no --answer left; --default-answers: choosing option 1 "
          "(Yes, it blinks)\n",
          "choosing option 1 (Clear)", "  State:    passed\n"}},
        {"one answer, then defaults",
         {"--answer", "2", "--default-answers"},
         1,
         "answers: 1,0",
         {"  State:    failed\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments = {promptingPlugin, "run", "promptDevice0",
                                              "PromptTest"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Finished run = RunTchost(arguments);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
        // The newline after the replies matters: "answers: 1," is also the beginning of "answers:
        // 1,0", so without it an unexpected default answer to the second prompt would go
        // unnoticed.
        EXPECT_NE(run.out.find("Output:   " + c.received + "\n"), std::string::npos) << run.out;
        for (const std::string& line : c.shown) {
            // Some expected lines are messages on standard error and others belong to the result
            // on standard output, so both streams are searched together.
            EXPECT_NE((run.out + run.err).find(line), std::string::npos) << line << "\n"
                                                                         << run.out << run.err;
        }
    }
}

TEST(TchostPrompts, AnAnswerThatNamesNoOptionIsAUsageError) {
    // 7 lies outside the two options of the first prompt. The valid 2 behind it must not be moved
    // up to take its place.
    Finished run = RunTchost(
        {promptingPlugin, "run", "promptDevice0", "PromptTest", "--answer", "7", "--answer", "2"});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    const std::string refusal = "tchost: --answer 7 names no option of the prompt 'Does the LED "
                                "blink?'; its options are: 1 (Yes, it blinks), 2 (No)\n";
    // The sizes are unsigned, so subtracting from a shorter output would wrap to a huge position
    // and substr would throw. The assertion stops the test first and prints what was written.
    ASSERT_GE(run.err.size(), refusal.size()) << run.err;
    // Comparing the end of the stream, not just searching it, shows that the refusal is the last
    // thing tchost says there.
    EXPECT_EQ(run.err.substr(run.err.size() - refusal.size()), refusal) << run.err;
    // Nothing is chosen for the test, and nothing more is asked or shown.
    EXPECT_EQ(run.err.find("Answer:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("\n  Is the sound clear?\n"), std::string::npos) << run.err;
    // An unusable answer ends the command with status 2 and no result, because the mistake lies in
    // the command line and not in the device.
    EXPECT_EQ(run.out.find("Result of"), std::string::npos) << run.out;

    Finished check = RunTchost({promptingPlugin, "check", "--answer", "maybe"});
    EXPECT_EQ(check.exitStatus, 2) << check.out << check.err;
    EXPECT_NE(check.err.find("tchost: --answer maybe names no option"), std::string::npos)
        << check.err;
    // QuickTest comes after PromptTest in a check, so its absence shows that the bad answer
    // stopped the whole check and not just the test that asked.
    EXPECT_EQ(check.out.find("QuickTest"), std::string::npos) << check.out;
}

TEST(TchostPrompts, AnswersLeftOverAreReported) {
    // Four values for two prompts: 1 and 1 are taken, 2 and yes remain and are named in that
    // order.
    Finished run = RunTchost({promptingPlugin, "run", "promptDevice0", "PromptTest", "--answer",
                              "1", "--answer", "1", "--answer", "2", "--answer", "yes"});
    // Leftover answers are a note and leave the status of the test as it is.
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    const std::string unused = "tchost: 2 --answer values were not used: 2, yes\n";
    ASSERT_GE(run.err.size(), unused.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - unused.size()), unused) << run.err;
}

TEST(TchostPrompts, CheckReportsTheUnansweredTestAndRunsTheOthers) {
    // TCHOST_PLUGIN_FAST keeps the check to the two tests of promptDevice0; without it the slow
    // device's two tests are run as well.
    Finished run = RunTchost({promptingPlugin, "check", "--quiet"}, {"TCHOST_PLUGIN_FAST=1"});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    // find gives npos when there is no summary, and substr would throw on that. Capping the
    // position at the size yields an empty string, so the checks below fail with a readable
    // message. Cutting off what comes earlier keeps a per-test result from being taken for a
    // summary row.
    std::string summary = run.out.substr(std::min(run.out.find("Summary:"), run.out.size()));
    EXPECT_NE(summary.find("promptDevice0  PromptTest  not answered"), std::string::npos)
        << summary;
    // Columns are padded to the longest entry plus two spaces. PromptTest has 10 characters and
    // QuickTest 9, hence three spaces here.
    EXPECT_NE(summary.find("promptDevice0  QuickTest   passed"), std::string::npos) << summary;
    EXPECT_NE(summary.find("2 tests: 1 not answered, 1 passed."), std::string::npos) << summary;
}

// --- Ctrl-C ---------------------------------------------------------------------------------

TEST(TchostInterrupt, FirstCtrlCCancelsTheRunningTest) {
    // Tchost leaves the process running so that the test can act on it midway; Finish then waits
    // for the end and collects status and output.
    Tchost host({promptingPlugin, "run", "slowDevice0", "SlowTest"});
    // The signal has to wait for this line: sent earlier, it could reach tchost before there is a
    // running test to cancel.
    ASSERT_TRUE(host.WaitFor("slowDevice0 SlowTest: running"));
    host.Signal(SIGINT);
    Finished run = host.Finish();
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Ctrl-C: cancelling SlowTest on slowDevice0"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("State:    canceled"), std::string::npos) << run.out;
    // A cancelled test is an outcome and not an error of tchost, so no line with the "tchost:"
    // prefix may appear.
    EXPECT_EQ(run.err.find("tchost:"), std::string::npos) << run.err;
}

TEST(TchostInterrupt, CtrlCDuringCheckCancelsAndSkipsTheRest) {
    // --default-answers lets PromptTest pass without a terminal, so the check gets as far as the
    // slow device.
    Tchost host({promptingPlugin, "check", "--quiet", "--default-answers"});
    // By now both tests of promptDevice0 are over, SlowTest is running and StubbornTest has not
    // begun, which gives the three different outcomes in the summary.
    ASSERT_TRUE(host.WaitFor("slowDevice0 SlowTest: running"));
    host.Signal(SIGINT);
    Finished run = host.Finish();
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    std::string summary = run.out.substr(std::min(run.out.find("Summary:"), run.out.size()));
    // StubbornTest, with 12 characters, sets the column width here: QuickTest is padded by 3 and
    // followed by the 2 separating spaces, five in all.
    EXPECT_NE(summary.find("promptDevice0  QuickTest     passed"), std::string::npos) << summary;
    EXPECT_NE(summary.find("slowDevice0    SlowTest      canceled"), std::string::npos) << summary;
    EXPECT_NE(summary.find("slowDevice0    StubbornTest  not run"), std::string::npos) << summary;
    // 2 passed + 1 canceled + 1 not run = 4: a test skipped after Ctrl-C still counts in the
    // total.
    EXPECT_NE(summary.find("4 tests: 2 passed, 1 canceled, 1 not run."), std::string::npos)
        << summary;
}

TEST(TchostInterrupt, SecondCtrlCEndsTchostAfterUninitialize) {
    // The stubborn test ignores the cancel; the second Ctrl-C waits for it, then uninitialises.
    Tchost host({promptingPlugin, "run", "slowDevice0", "StubbornTest"},
                WithEnvironment({"TCHOST_PLUGIN_TRACE=1"}));
    ASSERT_TRUE(host.WaitFor("slowDevice0 StubbornTest: running"));
    host.Signal(SIGINT);
    // Waiting for the first Ctrl-C to be reported keeps the two apart. Ordinary signals do not
    // queue, so a second SIGINT sent while the first is pending would be merged with it.
    ASSERT_TRUE(host.WaitFor("Ctrl-C: cancelling"));
    host.Signal(SIGINT);
    // SIGINT is signal 2, and a shell reports death by a signal as 128 plus its number, here 130.
    // The wait status itself carries the signal, which is what the next check reads.
    Finished run = host.Finish();
    // Ended by the signal, which the shell reports as status 130.
    EXPECT_EQ(run.signal, SIGINT) << run.out << run.err;
    // The test passes a second later, while tchost ends: no result may follow the last word.
    const std::string ending = "Ctrl-C again: ending tchost\n";
    ASSERT_NE(run.err.find(ending), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Result of"), std::string::npos) << run.out;
    // The line comes from the component, which traces its calls when TCHOST_PLUGIN_TRACE is set.
    // It shows that tchost still shut the component down before ending by the signal.
    EXPECT_NE(run.err.find("prompting plugin: Uninitialize (null)"), std::string::npos) << run.err;
}

// --- Raw answers ----------------------------------------------------------------------------

TEST(TchostXml, XmlPrintsThePluginsAnswerUnchanged) {
    // Each command is paired with the request that the component answers for it.
    const std::pair<const char*, const char*> commands[] = {
        {"catalog", "<catalog/>"}, {"identify", "<id/>"}, {"version", "<getDiagVersion/>"}};
    for (const auto& [command, xml] : commands) {
        SCOPED_TRACE(command);
        std::string expected = PluginAnswer(xml);
        // An empty expected answer would be matched by output of a single newline, so the
        // comparison below would prove nothing.
        ASSERT_FALSE(expected.empty());
        Finished run = RunTchost({promptingPlugin, command, "--xml"});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        // tchost adds exactly one newline and changes nothing else: no indenting, no captions and
        // no messages on standard output.
        EXPECT_EQ(run.out, expected + "\n");
    }
}

// --- Usage and load errors ------------------------------------------------------------------

TEST(TchostUsage, ErrorsPrintOneLineAndExitWithStatusTwo) {
    // message is a part of the expected line, so text that depends on the system can be left out.
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // A path in the build directory with no file behind it. The reason after the colon in the
    // message comes from the loader, so the first row stops at the colon.
    const std::string missing = std::string(TC_BINARY_DIR) + "/no-such-library.so";
    // The rows go from the library to its entry point, then to unknown devices, tests and
    // parameters, and then to the command line itself. Where a name is unknown, the message lists
    // the valid ones, and these lists are part of what is checked.
    const Case cases[] = {
        {{missing, "catalog"}, "tchost: cannot load " + missing + ": "},
        {{NOT_A_PLUGIN_PATH, "catalog"},
         "is not a test component: it has no entry point "
         "'Initialize'"},
        {{promptingPlugin, "run", "noDevice0", "PromptTest"},
         "tchost: unknown device 'noDevice0'; the devices are: promptDevice0, slowDevice0"},
        {{promptingPlugin, "run", "promptDevice0", "NoTest"},
         "tchost: device promptDevice0 has no test 'NoTest'; its tests are: PromptTest, "
         "QuickTest"},
        {{promptingPlugin, "diagnose", "noDevice0"}, "tchost: unknown device 'noDevice0'"},
        {{promptingPlugin, "run", "promptDevice0", "QuickTest", "--set", "stepz=2"},
         "tchost: test QuickTest has no parameter 'stepz'; its parameters are: steps"},
        {{promptingPlugin, "catalog", "--frobnicate"}, "tchost: unknown option '--frobnicate'"},
        {{promptingPlugin, "catalog", "--retries", "2"},
         "tchost: --retries does not apply to 'catalog'"},
        {{promptingPlugin, "run", "promptDevice0", "QuickTest", "--retries", "two"},
         "tchost: --retries needs a number, not 'two'"},
        {{promptingPlugin, "run", "promptDevice0"}, "tchost: 'run' needs TEST"},
        {{promptingPlugin, "launch"}, "tchost: unknown command 'launch'"},
        {{promptingPlugin}, "tchost: missing COMMAND"},
        {{promptingPlugin, "check", "--machine", "/nonexistent/machine"},
         "tchost: no captured machine at '/nonexistent/machine'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Finished run = RunTchost(c.arguments);
        EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // One line means that no usage text or second error follows, which keeps the message easy
        // to pick out of a log.
        EXPECT_EQ(LineCount(run.err), 1u) << run.err;
        // Needed beside the search above, because the row for a library without an entry point
        // matches from the middle of the line and says nothing about how it begins.
        EXPECT_EQ(run.err.rfind("tchost: ", 0), 0u) << run.err;
    }
}

// Without a library named, tchost loads the component built beside it, and --version names it.
TEST(TchostUsage, VersionShowsTchostsAndTheComponentsOwn) {
    Finished version = RunTchost({"--version"});
    EXPECT_EQ(version.exitStatus, 0) << version.err;
    EXPECT_EQ(version.out.rfind("tchost ", 0), 0u) << version.out;
    // The newline in front puts the component on the second line, below tchost's own version.
    EXPECT_NE(version.out.find("\nlibtcfirewire.so "), std::string::npos) << version.out;
    // The slash shows that the component's path is printed as an absolute one, so a reader can
    // tell which copy was loaded.
    EXPECT_NE(version.out.find(" from /"), std::string::npos) << version.out;
    EXPECT_EQ(LineCount(version.out), 2u) << version.out;
}

TEST(TchostUsage, HelpExplainsEveryCommandAndItsOptions) {
    Finished general = RunTchost({"--help"});
    EXPECT_EQ(general.exitStatus, 0);
    for (const char* command : {"version", "catalog", "identify", "run DEVICE TEST",
                                "diagnose DEVICE", "check", "topology DEVICE"}) {
        EXPECT_NE(general.out.find(command), std::string::npos) << command;
    }
    // Help for a command is given without a LIBRARY, and the two usage forms below show that
    // naming one is optional.
    Finished run = RunTchost({"run", "--help"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(run.out.find("Usage: tchost run DEVICE TEST [OPTIONS]\n"
                           "  or:  tchost LIBRARY run DEVICE TEST [OPTIONS]\n"),
              std::string::npos)
        << run.out;
    for (const char* option :
         {"--retries N", "--loop N", "--record N", "--set NAME=VALUE", "--answer VALUE", "--xml",
          "--quiet", "--machine DIR", "--state FILE", "--debug"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    Finished catalog = RunTchost({promptingPlugin, "catalog", "--help"});
    EXPECT_EQ(catalog.exitStatus, 0);
    // The help of a command lists just the options that apply to it: catalog runs no test, so it
    // has no prompts to answer.
    EXPECT_EQ(catalog.out.find("--answer"), std::string::npos) << catalog.out;
}

// --- Output ---------------------------------------------------------------------------------

TEST(TchostOutput, PlainOutputHasNoControlCharacters) {
    // The quick test's event line and output carry tabs, CR LF and the C1 control CSI.
    Finished run = RunTchost({promptingPlugin, "run", "promptDevice0", "QuickTest"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_FALSE(HasControlCharacters(run.out)) << run.out;
    EXPECT_FALSE(HasControlCharacters(run.err)) << run.err;
    // Control characters in the event text become spaces and the printable rest stays. The "2J"
    // left over is the harmless tail of a clear-screen sequence that has lost its introducer.
    EXPECT_NE(run.err.find("  * Quick Test: starts  now 2J"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  promptDevice0 QuickTest: running - Step 1\n"), std::string::npos);
    // One line per state change, not one per progress event.
    EXPECT_EQ(run.err.find("Step 2"), std::string::npos) << run.err;
    // The test writes "line", tab, "two", carriage return, U+009B and "2J". The three control
    // characters each become one space, which gives "line two  2J" with two spaces before the 2.
    // The second line is indented to stand under the first.
    EXPECT_NE(run.out.find("Output:   line one\n            line two  2J\n"), std::string::npos)
        << run.out;

    // check writes its output along another path than run, through rows and a summary, so the same
    // rule is tried on it as well.
    Finished check = RunTchost({promptingPlugin, "check", "--default-answers", "--no-diagnosis"},
                               {"TCHOST_PLUGIN_FAST=1"});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    EXPECT_FALSE(HasControlCharacters(check.out)) << check.out;
    EXPECT_NE(check.out.find("2 tests: 2 passed."), std::string::npos) << check.out;
}

TEST(TchostOutput, QuietHidesEventLinesOnly) {
    Finished run = RunTchost({promptingPlugin, "run", "promptDevice0", "QuickTest", "--quiet"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err.find("  * "), std::string::npos) << run.err;
    // --quiet drops the lines marked with "  * " and keeps the state lines, so a log still shows
    // which test was running.
    EXPECT_NE(run.err.find("QuickTest: running"), std::string::npos) << run.err;
}

TEST(TchostOutput, TablesShowParametersAndDiagnosisFindings) {
    Finished catalog = RunTchost({promptingPlugin, "catalog"});
    EXPECT_EQ(catalog.exitStatus, 0) << catalog.err;
    // The ampersand appears as a plain character: the table shows decoded text and not the escaped
    // form that XML requires.
    EXPECT_NE(catalog.out.find("  promptDevice  promptingDevice  Prompting device & friends"),
              std::string::npos)
        << catalog.out;
    EXPECT_NE(catalog.out.find("    Flags: interactive, quick\n"), std::string::npos)
        << catalog.out;
    // The bounds are joined as 1..10 and followed by the default, 4. These are the values that the
    // JSON catalog gives as min, max and default.
    EXPECT_NE(catalog.out.find("      steps  int   1..10  4        Steps: Number of steps"),
              std::string::npos)
        << catalog.out;
    // No angle bracket may be left over, which would mean that raw XML from the component had
    // reached the table.
    EXPECT_EQ(catalog.out.find('<'), std::string::npos) << catalog.out;

    Finished failing = RunTchost({promptingPlugin, "diagnose", "promptDevice0"});
    EXPECT_EQ(failing.exitStatus, 1) << failing.err; // the diagnosis reports no state
    for (const char* line : {"    action   Reseat the cable [reseat]", "    warning  Cable loose",
                             "    info     Firmware 1.2", "    file     /tmp/report.txt"}) {
        // The finding's key is added in brackets where it differs from the text, as with [reseat].
        // "Cable loose" is its own key and is printed once.
        EXPECT_NE(failing.out.find(line), std::string::npos) << line << "\n" << failing.out;
    }
    // Grouped by kind: the warning comes before the action the diagnosis gave first.
    EXPECT_LT(failing.out.find("    warning  "), failing.out.find("    action   ")) << failing.out;
    Finished passing = RunTchost({promptingPlugin, "diagnose", "slowDevice0"});
    EXPECT_EQ(passing.exitStatus, 0) << passing.err;
    // An empty list of findings is stated in words, so a clean diagnosis cannot be mistaken for
    // output that was cut off.
    EXPECT_NE(passing.out.find("  Findings: none"), std::string::npos) << passing.out;
}

// --- Terminal -------------------------------------------------------------------------------

TEST(TchostTerminal, ProgressBarIsRedrawnInPlaceAndClearedBeforeTheResult) {
    // On a terminal both streams of tchost arrive in out, which is why the checks in this section
    // search out for messages too. steps=4 makes each step worth 25%.
    Tchost host({promptingPlugin, "run", "promptDevice0", "QuickTest", "--set", "steps=4"},
                OnTerminal());
    Finished run = host.Finish();
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    // Carriage return moves to the start of the line and ESC [ K erases from there to its end, so
    // a shorter bar leaves nothing of a longer one behind.
    const std::string redraw = "\r\033[K";
    // The bar has 24 cells. While step 2 runs, 1 of 4 steps is done: 25%, or 6 cells filled. While
    // step 4 runs, 3 are done: 75%, or 18 cells.
    EXPECT_NE(run.out.find(redraw + "  Quick Test [######------------------]  25%  Step 2"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(redraw + "  Quick Test [##################------]  75%  Step 4"),
              std::string::npos)
        << run.out;
    // The bar is wiped before the result is written, so it never stays on the screen.
    std::string afterBar = run.out.substr(run.out.rfind(redraw) + redraw.size());
    // The result follows the last erase directly. Had a bar been drawn after that erase, the text
    // here would start with the bar.
    EXPECT_EQ(afterBar.rfind("Result of QuickTest on promptDevice0:", 0), 0u) << afterBar;
    // Plain state lines are only for output that is not a terminal.
    EXPECT_EQ(run.out.find("QuickTest: running"), std::string::npos) << run.out;
}

TEST(TchostTerminal, PromptIsAnsweredFromTheTerminal) {
    Tchost host({promptingPlugin, "run", "promptDevice0", "PromptTest"}, OnTerminal());
    ASSERT_TRUE(host.WaitFor("Answer [1-2]: "));
    // 9 is outside 1 to 2. A typing mistake at the terminal is asked about again, whereas a wrong
    // --answer ends tchost with status 2.
    host.Type("9\n");
    ASSERT_TRUE(host.WaitFor("Please type a number from 1 to 2."));
    // The 2 asks for the second appearance. The first one is still in the collected output and
    // would satisfy the wait at once, so the next input would be typed before tchost had asked
    // again.
    ASSERT_TRUE(host.WaitFor("Answer [1-2]: ", 2));
    host.Type("2\n");
    ASSERT_TRUE(host.WaitFor("Is the sound clear?"));
    // Third appearance: the first question was shown with two input lines because of the 9, and
    // this one belongs to the second question.
    ASSERT_TRUE(host.WaitFor("Answer [1-2]: ", 3));
    // The option's text works at the terminal just as it does with --answer, and its case does not
    // matter.
    host.Type("clear\n");
    Finished run = host.Finish();
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    EXPECT_NE(run.out.find("answers: 1,0"), std::string::npos) << run.out;
}

TEST(TchostTerminal, EndOfInputAtThePromptIsNoAnswer) {
    Tchost host({promptingPlugin, "run", "promptDevice0", "PromptTest"}, OnTerminal());
    ASSERT_TRUE(host.WaitFor("Answer [1-2]: "));
    // Typed on an empty line, Ctrl-D makes the pending read return nothing, which programs take as
    // the end of the input.
    host.Type("\x04"); // Ctrl-D: the terminal ends the input
    ASSERT_TRUE(host.WaitFor("Answer [1-2]: ", 2));
    // On a terminal the end of input applies to one read and the next one waits again, so the
    // second prompt needs a Ctrl-D of its own.
    host.Type("\x04");
    Finished run = host.Finish();
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    // The reason differs from the one given without a terminal: here somebody could have answered
    // but typed nothing.
    EXPECT_NE(run.out.find("Not answered: no answer typed; the test is cancelled"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("State:    not answered"), std::string::npos) << run.out;
}

TEST(TchostTerminal, CtrlCWhileAPromptWaitsCancelsAndAnswersTheFirstOption) {
    Tchost host({promptingPlugin, "run", "promptDevice0", "PromptTest"}, OnTerminal());
    ASSERT_TRUE(host.WaitFor("Answer [1-2]: "));
    // The character is typed and no signal is sent directly, so the path from the terminal through
    // SIGINT to the waiting prompt is covered as well.
    host.Type("\x03"); // the terminal turns it into SIGINT for tchost
    Finished run = host.Finish();
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    EXPECT_NE(run.out.find("Ctrl-C: cancelling PromptTest on promptDevice0"), std::string::npos)
        << run.out;
    // After Ctrl-C the waiting prompt and the one after it are given the first option so that the
    // test can come to its end. The same replies would normally make it pass, but the cancel
    // decides the state, as checked below.
    EXPECT_NE(run.out.find("interrupted: choosing option 1 (Yes, it blinks)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("interrupted: choosing option 1 (Clear)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("State:    canceled"), std::string::npos) << run.out;
}

// --- The FireWire component on the sample machine ----------------------------------------------

// check judges the bus as well as the tests. The old kernel's list shows no configuration ROM,
// so on its sample the ROM tests fail with the reason, and the sample's bus cannot be; the
// consistent one holds together. The diagnosis runs once for the two devices of one bus.
TEST(TchostFirewire, CheckJudgesTheTestsAndTheBusOfTheSampleMachines) {
    // The sample machine may be absent from a checkout. GTEST_SKIP leaves the test here, so it
    // counts as skipped and not as failed.
    if (!Exists(sampleMachine)) {
        GTEST_SKIP() << "no sample machine at " << sampleMachine;
    }
    Finished run = RunTchost({firewirePlugin, "check", "--machine", sampleMachine});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    // Two devices with five tests each make 10. The adapter and port count tests pass on both,
    // which gives 4; the three that need the ROM, bus events or a reachable node fail on both,
    // which gives 6. The bus diagnosis is counted on a line of its own.
    for (const char* line :
         {"fwDevice0  PortCountTest         passed", "fwDevice1  AdapterTest           passed",
          "fwDevice0  ConfigRomTest         failed", "fwDevice1  ConfigRomTest         failed",
          "Configuration ROM not available: the node was found in the kernel's device list",
          "fwDevice1  BusStabilityTest      failed", "Bus events not available: no entry of",
          "fwDevice1  NodeReachabilityTest  failed",
          "Node not reachable through the kernel: the node has no entry in sysfs",
          "fwDevice0  diagnosis             failed  ",
          "  Bus does not have one root: 2 nodes have no parent port",
          "10 tests: 4 passed, 6 failed.\n1 bus diagnosis: 1 failed.\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    EXPECT_FALSE(HasControlCharacters(run.out)) << run.out;

    Finished consistent =
        RunTchost({firewirePlugin, "check", "--machine",
                   std::string(TC_SOURCE_DIR) + "/samples/machines/consistent-bus-sysfs"});
    // Status 0 needs the diagnosis to pass as well as the tests.
    EXPECT_EQ(consistent.exitStatus, 0) << consistent.out << consistent.err;
    EXPECT_NE(consistent.out.find("10 tests: 10 passed.\n1 bus diagnosis: 1 passed."),
              std::string::npos)
        << consistent.out;

    // The sample of today's kernel recorded no bus in motion: its tests of it fail, and say so.
    Finished testsOnly = RunTchost(
        {firewirePlugin, "check", "--machine", sampleMachine + "-sysfs", "--no-diagnosis"});
    EXPECT_EQ(testsOnly.exitStatus, 1) << testsOnly.out << testsOnly.err;
    // With --no-diagnosis both the row and the count line are gone, so the word must not turn up
    // anywhere in the output.
    EXPECT_EQ(testsOnly.out.find("diagnosis"), std::string::npos) << testsOnly.out;
}

// Today's sample shows each node's configuration ROM and character device: five tests a
// device. The ROM tests pass; the capture watched no bus and recorded no reads, so the tests
// of the bus in motion say so rather than pass.
TEST(TchostFirewire, CheckRunsFiveTestsPerDeviceOnTodaysSample) {
    const std::string sysfsSample = sampleMachine + "-sysfs";
    if (!Exists(sysfsSample)) {
        GTEST_SKIP() << "no sample machine at " << sysfsSample;
    }
    Finished run = RunTchost({TC_PLUGIN_PATH, "check", "--machine", sysfsSample, "--no-diagnosis"});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    // The announcement is a message and goes to standard error: 2 devices times 5 tests.
    EXPECT_NE(run.err.find("Checking 2 devices with 10 tests"), std::string::npos) << run.err;
    // The adapter, port count and ROM tests pass on both devices, 3 x 2 = 6. Bus stability and
    // node reachability fail on both, 2 x 2 = 4, each with the reason that the capture lacks the
    // data.
    for (const char* line :
         {"fwDevice0  ConfigRomTest         passed", "fwDevice1  ConfigRomTest         passed",
          "fwDevice1  PortCountTest         passed",
          "Bus events not available: the capture holds no bus events",
          "Node not reachable through the kernel: the capture holds no answers to reads",
          "10 tests: 6 passed, 4 failed."})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// A watch of a captured bus shows its resets at their recorded offsets, as text and as JSON
// lines, and ends when its seconds are up.
TEST(TchostFirewire, WatchShowsEachRecordedReset) {
    const std::string sysfsSample = sampleMachine + "-sysfs";
    if (!Exists(sysfsSample)) {
        GTEST_SKIP() << "no sample machine at " << sysfsSample;
    }
    TemporaryDirectory scratch;
    // The recording below is written into a copy, so the shared sample stays unchanged for the
    // other tests.
    const std::string machine = scratch.CopyMachine(sysfsSample, "watched");
    // The first column is the offset in microseconds: 100000 is shown as 0.1 s and 400000 as 0.4
    // s. The second is the bus generation. The low six bits of a FireWire node id number the node
    // from 0, so a last id of 0xffc1 means 2 nodes and 0xffc2 means 3.
    WriteFile(machine + "/dev/fw0/bus-resets.txt",
              "# /dev/fw0: watched for 2000 ms\n100000 7 0xffc0 0xffc0 0xffc1\n"
              "400000 8 0xffc0 0xffc0 0xffc2\n");
    // One second is enough to cover both resets, at 0.1 s and 0.4 s, and short enough for a test.
    Finished text =
        RunTchost({TC_PLUGIN_PATH, "watch", "fwDevice0", "--seconds", "1", "--machine", machine});
    EXPECT_EQ(text.exitStatus, 0) << text.out << text.err;
    // The expected text is split around the time, so digits after the first decimal place do not
    // matter.
    for (const char* line :
         {"Watching the bus of fwDevice0 for 1 s", "Reset at 0.1", ": generation 7, 2 nodes\n",
          "Reset at 0.4", ": generation 8, 3 nodes\n", "2 bus resets"})
        EXPECT_NE((text.out + text.err).find(line), std::string::npos) << line << "\n"
                                                                       << text.out << text.err;

    Finished json = RunTchost(
        {TC_PLUGIN_PATH, "watch", "fwDevice0", "--seconds", "1", "--json", "--machine", machine});
    EXPECT_EQ(json.exitStatus, 0) << json.out << json.err;
    // Here --json writes one compact object per reset, beginning with the first byte of the
    // output, so a reader can follow the watch line by line.
    EXPECT_EQ(json.out.rfind("{\"event\":\"busReset\",\"seconds\":0.1", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"generation\":8,\"nodes\":3}\n"), std::string::npos) << json.out;
    // The closing document follows the event lines and is formatted with a space after the colon.
    // The output as a whole is therefore not one JSON document, and a reader has to take the lines
    // first.
    EXPECT_NE(json.out.find("\"command\": \"watch\""), std::string::npos) << json.out;

    // run shows the resets as the test meets them, among its messages.
    Finished run =
        RunTchost({TC_PLUGIN_PATH, "run", "fwDevice0", "BusStabilityTest", "--set", "seconds=1",
                   "--set", "maxresets=1", "--retries", "0", "--machine", machine});
    // Two recorded resets against maxresets=1 exceed the limit by one, so the test fails.
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    // The two messages are searched as one string, which checks that they come in the recorded
    // order with nothing in between.
    EXPECT_NE(
        run.err.find("* Bus reset: generation 7, 2 nodes\n  * Bus reset: generation 8, 3 nodes"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Too many bus resets: 2 resets in 1 s; at most 1 allowed"),
              std::string::npos)
        << run.out;

    Finished usage =
        RunTchost({TC_PLUGIN_PATH, "watch", "fwDevice0", "--seconds", "0", "--machine", machine});
    // A watch of 0 seconds is refused as a usage error instead of ending at once with no resets,
    // which could be read as a quiet bus.
    EXPECT_EQ(usage.exitStatus, 2) << usage.out << usage.err;
}

TEST(TchostFirewire, TooFewPortsFailsWithNotEnoughPorts) {
    if (!Exists(sampleMachine)) {
        GTEST_SKIP() << "no sample machine at " << sampleMachine;
    }
    // The same test passes on this machine with its default limit, so it is minports=10 that makes
    // it fail, which shows that --set reaches the component.
    Finished run = RunTchost({firewirePlugin, "run", "fwDevice0", "PortCountTest", "--set",
                              "minports=10", "--machine", sampleMachine});
    // Status 1 and not 2: the parameter was accepted, and it is the test itself that failed.
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("State:    failed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Not Enough Ports"), std::string::npos) << run.out;
}

} // namespace
