// tchost capture --watch, run as a subprocess on a captured machine whose bus resets were
// recorded: the capture records them again, at their offsets, beside the reads of every node.
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>

#include <string>

using namespace tchosttest;

namespace {

// One reset line planted in a copied machine's fw0 must come out twice, on the console and in the
// new capture's own file; values that --watch does not take must then end the run with status 2.
TEST(TchostCapture, WatchRecordsTheBusResetsOfTheLocalNode) {
    const std::string sysfsSample = sampleMachine + "-sysfs";
    if (!Exists(sysfsSample)) {
        GTEST_SKIP() << "no sample machine at " << sysfsSample;
    }
    TemporaryDirectory scratch;
    const std::string source = scratch.CopyMachine(sysfsSample, "source");
    // Goes into the scratch copy, so the shared sample stays as it was.
    WriteFile(source + "/dev/fw0/bus-resets.txt",
              "# /dev/fw0: watched for 2000 ms\n150000 7 0xffc0 0xffc0 0xffc1\n");
    const std::string target = scratch.Path() + "/capture";
    Finished run = RunTchost({"capture", target, "--machine", source, "--watch", "1"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Watching the bus through /dev/fw0 for 1 s"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("bus reset: 150000 7 0xffc0 0xffc0 0xffc1"), std::string::npos)
        << run.out;
    // Only what follows the first newline is compared, so the heading may differ from the planted
    // one. Without a newline, npos + 1 wraps to 0 and the whole text is compared, which fails with
    // the file shown instead of throwing.
    const std::string events = ReadFile(target + "/dev/fw0/bus-resets.txt");
    EXPECT_EQ(events.substr(events.find('\n') + 1), "150000 7 0xffc0 0xffc0 0xffc1\n") << events;
    EXPECT_FALSE(Exists(target + "/dev/fw1/bus-resets.txt")) << "only the card's local node";

    for (const char* seconds : {"0", "3601", "ten"}) {
        Finished usage = RunTchost(
            {"capture", scratch.Path() + "/refused", "--machine", source, "--watch", seconds});
        EXPECT_EQ(usage.exitStatus, 2) << seconds << ": " << usage.out << usage.err;
    }
}

} // namespace
