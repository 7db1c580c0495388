// tchost on the FireWire component's bus: the identification's columns that tell nodes apart,
// and topology, which shows the bus diagnosis's tree and draws it with Graphviz.
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace tchosttest;

namespace {

const std::string consistentMachine =
    std::string(TC_SOURCE_DIR) + "/samples/machines/consistent-bus";

TEST(TchostBus, IdentifyShowsWhatTellsTheNodesApart) {
    Finished run = RunTchost({firewirePlugin, "identify", "--machine", sampleMachine, "--quiet"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    for (const char* line :
         {"  NAME       VENDOR           GUID              ADAPTER       LOCAL  TESTS\n",
          "  fwDevice0  Linux OHCI-1394  424fc0002de51021  0000:05:04.0  yes    AdapterTest",
          "  fwDevice1  Maxtor           0010b90101409990  0000:05:04.0  no     AdapterTest",
          "  fwDevice1 Node: 1\n", "  fwDevice1 Speed: S800\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
}

TEST(TchostBus, TopologyShowsTheTreeAndDrawsOneNodePerPhyId) {
    const std::string svg = scratch::Path("consistent-bus.svg");
    Finished run = RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine",
                              consistentMachine, "--picture", svg, "--quiet"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    // The S400 local node reaches the S800 disk at S400: marked, and warned of.
    EXPECT_NE(run.out.find("FireWire bus of 2 nodes, root phy 1\n"
                           "phy 1  fwDevice1  Maxtor  S800  (root)  (path S400)\n"
                           "    port 2 -> phy 0  fwDevice0  Linux OHCI-1394  S400  (local), on "
                           "its port 0, at S400\n"
                           "warning: Path slower than the node: phy 1 (fwDevice1) is S800, but "
                           "its path from the local node phy 0 (fwDevice0) runs at S400: the "
                           "slowest phy on it is phy 0 (fwDevice0)\n"
                           "Bus of fwDevice0: passed\n"),
              std::string::npos)
        << run.out;
    const std::string drawing = ReadFile(svg);
    EXPECT_EQ(drawing.rfind("<?xml", 0), 0u) << drawing.substr(0, 200);
    EXPECT_EQ(Count(drawing, "class=\"node\""), 2u) << drawing;
    EXPECT_EQ(Count(drawing, "<title>phy0</title>"), 1u);
    EXPECT_EQ(Count(drawing, "<title>phy1</title>"), 1u);
    EXPECT_EQ(Count(drawing, "class=\"edge\""), 1u);
    // The files went to a directory of tchost's own, and it is gone.
    for (const auto& entry : std::filesystem::directory_iterator(scratch::RunDirectory())) {
        EXPECT_NE(entry.path().filename().string().rfind("tchost-bus.", 0), 0u) << entry.path();
    }

    const std::string png = scratch::Path("consistent-bus.png");
    Finished drawn = RunTchost({firewirePlugin, "topology", "fwDevice1", "--machine",
                                consistentMachine, "--picture", png, "--quiet"});
    EXPECT_EQ(drawn.exitStatus, 0) << drawn.err;
    EXPECT_EQ(ReadFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(TchostBus, TopologyOfTheSamplesBusSaysWhatIsWrong) {
    const std::string directory = scratch::Path("bus-files");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    Finished run =
        RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine", sampleMachine, "--quiet"},
                  {"ZENTRIXWRITEDIR=" + directory});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("error: Bus does not have one root: 2 nodes have no parent port: phy "
                           "0, phy 1\n"
                           "error: Ports do not pair up: "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("warning: Gap counts differ: gap count 5 on phy 1; 63 on phy 0\n"
                           "Bus of fwDevice0: failed\n"),
              std::string::npos)
        << run.out;
    // A write directory the user names keeps the files.
    EXPECT_NE(ReadFile(directory + "/fwDevice0-bus.dot").find("digraph"), std::string::npos);
    EXPECT_NE(ReadFile(directory + "/fwDevice0-bus.txt").find("FireWire bus of 2 nodes"),
              std::string::npos);
}

TEST(TchostBus, TopologyWithJsonWritesTheDocumentAlone) {
    Finished run = RunTchost(
        {firewirePlugin, "topology", "fwDevice0", "--machine", consistentMachine, "--json"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("{", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("FireWire bus of"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"diagnosis\""), std::string::npos) << run.out;
}

TEST(TchostBus, PictureMustBeSvgOrPng) {
    Finished run = RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine",
                              consistentMachine, "--picture", scratch::Path("bus.gif")});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("--picture needs a file ending in .svg or .png"), std::string::npos)
        << run.err;
    Finished misplaced = RunTchost({firewirePlugin, "identify", "--picture", "bus.svg"});
    EXPECT_EQ(misplaced.exitStatus, 2) << misplaced.err;
}

} // namespace
