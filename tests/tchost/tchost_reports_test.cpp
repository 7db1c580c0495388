// What tchost shows a person: the measured output under each result, one line per outcome,
// diagnoses only of devices that have one, and tables aligned by what the screen shows.
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tchosttest;

namespace {

TEST(TchostReadable, CheckShowsEachTestsOutputUnderItsResult) {
    Finished run =
        RunTchost({promptingPlugin, "check", "--quiet", "--default-answers", "--no-diagnosis"},
                  {"TCHOST_PLUGIN_FAST=1"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("  -> passed in 0:00:00.010\n     answers: 0,0\n[2/2]"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("  -> passed in 0:00:00.010\n     line one\n     line two  2J\n"),
              std::string::npos)
        << run.err;
}

// In a pipe a passed test used to say so three times: its final state, the component's
// "Test passed" line and the result. The result says it once.
TEST(TchostReadable, AResultIsSaidOnceUnlessVerbose) {
    struct Case {
        std::vector<std::string> extra;
        std::size_t passedLines;
    };
    for (const Case& c : {Case{{}, 1}, Case{{"--verbose"}, 3}}) {
        SCOPED_TRACE(c.passedLines);
        std::vector<std::string> arguments = {firewirePlugin,  "run",       "fwDevice0",
                                              "PortCountTest", "--machine", sampleMachine};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        Finished run = RunTchost(arguments);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_EQ(Count(run.out + run.err, "passed"), c.passedLines) << run.out << run.err;
        EXPECT_NE(run.out.find("  State:    passed\n"), std::string::npos) << run.out;
        // What comes before the end still shows, beside the answer.
        EXPECT_NE(run.err.find("  * Test Started: Firewire Device 1 - Port Count Test\n"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("  fwDevice0 PortCountTest: running\n"), std::string::npos)
            << run.err;
    }
}

TEST(TchostReadable, DiagnosisOfADeviceWithoutOneIsRefused) {
    Finished run =
        RunTchost({promptingPlugin, "diagnose", "plainDevice0"}, {"TCHOST_PLUGIN_PLAIN=1"});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "tchost: device plainDevice0 offers no diagnosis\n");
    EXPECT_EQ(run.out.find("Diagnosis of"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("passed"), std::string::npos) << run.out;
    // A FireWire device has its bus diagnosis: on the sample it runs and fails, as the bus is
    // not one.
    Finished firewire =
        RunTchost({firewirePlugin, "diagnose", "fwDevice0", "--machine", sampleMachine});
    EXPECT_EQ(firewire.exitStatus, 1) << firewire.out << firewire.err;
    EXPECT_NE(firewire.out.find("Bus does not have one root"), std::string::npos) << firewire.out;
}

// Japanese characters take two columns each: counted as one, the columns after them slipped.
TEST(TchostReadable, TablesAlignByTheColumnsTextTakesOnScreen) {
    Finished run = RunTchost({promptingPlugin, "identify", "--quiet"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    // "Takes its time (" 16 columns, six characters of two, ")" one: 29.
    const std::string shortDescription = "Asks questions" + std::string(29 - 14, ' ');
    EXPECT_NE(run.out.find("  promptDevice0  Prompting device  " + shortDescription +
                           "  PromptTest, QuickTest\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  slowDevice0    Slow device       Takes its time "
                           "(\u6642\u9593\u304C\u304B\u304B\u308B)  SlowTest, StubbornTest\n"),
              std::string::npos)
        << run.out;
}

} // namespace
