// tchost on the FireWire component's bus: the identification's columns that tell nodes apart,
// and topology, which shows the bus diagnosis's tree and draws it with Graphviz.
#include "tests/tchost/full_disk.h"
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace tchosttest;

namespace {

// The topology tests expect exit status 0 from this capture and 1 from sampleMachine, so the two
// together cover a bus that passes its diagnosis and one that fails it.
const std::string consistentMachine =
    std::string(TC_SOURCE_DIR) + "/samples/machines/consistent-bus";

// The spacing inside each expected string is part of the check, since it fixes the column widths.
// The device rows stop after AdapterTest without a newline, so further tests may follow in the
// last column.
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

// A picture is written beside its file and renamed over it: a full disk keeps the old one, and
// a link to a stream that fails (/dev/full) stays a link.
TEST(TchostBus, APictureThatCannotBeWrittenKeepsWhatWasThere) {
    scratch::ScratchDirectory scratchDirectory;
    const std::string disk = scratchDirectory.File("disk");
    std::filesystem::create_directory(disk);
    const std::string old = "<svg>the picture of yesterday</svg>\n";
    Finished run;
    std::string kept;
    {
        // The block bounds the life of the full disk: its destructor unmounts the tmpfs, and the
        // files on it go too, or restores the old size limit. Whatever is checked afterwards must
        // therefore be copied out to run and kept before the block ends.
        FullDisk full(disk, 4096);
        if (!full.Full())
            GTEST_SKIP() << "neither a tmpfs nor a file size limit can be had here";
        // Written only after the mount, because a file put there earlier would be hidden beneath
        // the tmpfs. Its 36 bytes fit in either case: with 4 KiB pages they take the tmpfs's
        // single page and leave none for a new picture, while the size limit counts per file and
        // stops the new picture at 4096 bytes.
        WriteFile(disk + "/bus.svg", old);
        run = RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine", consistentMachine,
                         "--picture", disk + "/bus.svg", "--quiet"});
        kept = ReadFile(disk + "/bus.svg");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(disk))
            names.push_back(entry.path().filename().string());
        // The directory is listed while the disk is still full, so a partly written file beside
        // the picture would show up as a second name.
        EXPECT_EQ(names, std::vector<std::string>{"bus.svg"}) << "nothing is left beside it";
    }
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    // Only the general words are asked for here, because the reason differs with the method:
    // ENOSPC from a full tmpfs, EFBIG from the size limit.
    EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
    EXPECT_EQ(kept, old);

    const std::string link = scratchDirectory.File("full.svg");
    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so this case needs no mount
    // and can expect the exact error text below. A rename onto the link would replace the link
    // itself with a regular file and succeed, which the is_symlink check would catch, as it does
    // not follow the link.
    std::filesystem::create_symlink("/dev/full", link);
    Finished refused = RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine",
                                  consistentMachine, "--picture", link, "--quiet"});
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_NE(refused.err.find("No space left on device"), std::string::npos) << refused.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "a failure removes nothing";
}

TEST(TchostBus, TopologyShowsTheTreeAndDrawsOneNodePerPhyId) {
    const std::string svg = scratch::Path("consistent-bus.svg");
    Finished run = RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine",
                              consistentMachine, "--picture", svg, "--quiet"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    // The tree and the verdict are matched as one string, so a finding printed between them fails
    // the test. The edge reads from parent to child: port 2 of phy 1 leads to port 0 of phy 0.
    EXPECT_NE(run.out.find("FireWire bus of 2 nodes, root phy 1\n"
                           "phy 1  fwDevice1  Maxtor  S800  (root)\n"
                           "└─ port 2 -> phy 0  fwDevice0  Linux OHCI-1394  S400  (local), on "
                           "its port 0\n"
                           "Bus of fwDevice0: passed\n"),
              std::string::npos)
        << run.out;
    const std::string drawing = ReadFile(svg);
    // rfind with position 0 can match only at the very start, so this tests a prefix without
    // searching the whole drawing.
    EXPECT_EQ(drawing.rfind("<?xml", 0), 0u) << drawing.substr(0, 200);
    // The two nodes and the legend; one connection, labelled with its ports and speed.
    EXPECT_EQ(Count(drawing, "class=\"node\""), 3u) << drawing;
    EXPECT_EQ(Count(drawing, "<title>phy0</title>"), 1u);
    EXPECT_EQ(Count(drawing, "<title>phy1</title>"), 1u);
    EXPECT_EQ(Count(drawing, "class=\"edge\""), 1u);
    EXPECT_NE(drawing.find(">port 2 to port 0</text>"), std::string::npos) << drawing;
    EXPECT_NE(drawing.find(">Bus of fwDevice0, adapter 0000:05:04.0: 2 nodes, diagnosis "
                           "passed</text>"),
              std::string::npos)
        << drawing;
    // Graphviz escapes the hyphen in SVG titles as &#45;, so the search uses that form to show
    // that a passing bus has no fault notes.
    EXPECT_EQ(drawing.find("fault&#45;"), std::string::npos) << drawing;
    // The files went to a directory of tchost's own, and it is gone.
    for (const auto& entry : std::filesystem::directory_iterator(scratch::RunDirectory())) {
        EXPECT_NE(entry.path().filename().string().rfind("tchost-bus.", 0), 0u) << entry.path();
    }

    const std::string png = scratch::Path("consistent-bus.png");
    Finished drawn = RunTchost({firewirePlugin, "topology", "fwDevice1", "--machine",
                                consistentMachine, "--picture", png, "--quiet"});
    EXPECT_EQ(drawn.exitStatus, 0) << drawn.err;
    // Compares the eight signature bytes that open every PNG. A shorter file yields a shorter
    // string and fails the comparison instead of throwing.
    EXPECT_EQ(ReadFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The group of the SVG element with that id, or an empty node.
pugi::xml_node SvgGroup(const pugi::xml_document& svg, const std::string& id) {
    // Searches the whole tree depth first and returns the first match. A group without an id reads
    // as an empty string, so it cannot match the ids asked for here.
    return svg.find_node([&id](pugi::xml_node node) {
        return std::string(node.name()) == "g" && id == node.attribute("id").value();
    });
}

// Graphviz writes each line of a label as its own text element, so the lines are joined with
// newlines: "a" and "b" give "a\nb". A note that was broken over two lines would thus differ from
// the one-line texts expected below.
std::string GroupText(pugi::xml_node group) {
    std::string text;
    for (pugi::xml_node line : group.children("text"))
        text += std::string(text.empty() ? "" : "\n") + line.child_value();
    return text;
}

// Each fault fixture's picture marks its faults: a note in the fault's colour beside the node or
// port, saying the finding's key, and a port that pairs with nothing filled in that colour.
TEST(TchostBus, ThePictureOfEachFaultyBusMarksItsFaults) {
    struct Mark {
        std::string id;
        std::string text;
    };
    // One capture with the marks its picture must hold. The marks are a minimum: others in the
    // picture are not reported.
    struct Case {
        std::string machine;
        std::vector<Mark> marks;
        std::string filledPortNode; // a node one of whose ports is filled, or empty
    };
    const std::string red = "#c62828";
    // An id joins the finding's key to the place it marks. In the first capture, gap counts of 63
    // on phy 0 and 5 on phy 1 give one note at each node, while the unpaired port gives a single
    // note that also names port 2.
    const Case cases[] = {
        {sampleMachine,
         {{"fault-root-count-phy0", "Bus does not have one root"},
          {"fault-root-count-phy1", "Bus does not have one root"},
          {"fault-ports-unpaired-phy1-port2", "Ports do not pair up (port 2, child)"},
          {"fault-gap-counts-differ-phy0", "Gap counts differ (gap count 63)"},
          {"fault-gap-counts-differ-phy1", "Gap counts differ (gap count 5)"}},
         "phy1"},
        {fixtureMachines + "/hub-bus", {{"fault-link-off-phy2", "Link is off"}}, ""},
        {fixtureMachines + "/oversized-count",
         {{"fault-phy-id-out-of-order-phy0_2", "Phy IDs are out of order (sequence 2)"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        const std::string picture = scratch::Path("faults.svg");
        Finished run = RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine", c.machine,
                                  "--picture", picture, "--quiet"});
        // Both 0 and 1 are accepted, since this test is about the picture and not the verdict.
        // Status 2 means that no picture could be made, and as the cases share one file name, the
        // one loaded next could then be left from the case before.
        EXPECT_NE(run.exitStatus, 2) << run.out << run.err;
        pugi::xml_document svg;
        // A failed ASSERT leaves the whole test, so the remaining captures are not tried either;
        // the EXPECT checks let the loop go on.
        ASSERT_TRUE(svg.load_file(picture.c_str())) << run.err;
        for (const Mark& mark : c.marks) {
            const pugi::xml_node group = SvgGroup(svg, mark.id);
            ASSERT_TRUE(group) << mark.id;
            EXPECT_EQ(GroupText(group), mark.text) << mark.id;
            // Either of the two fault colours will do for a note; the filled port further down
            // must be exactly the red one.
            const std::string colour = group.child("text").attribute("fill").value();
            EXPECT_TRUE(colour == red || colour == "#e65100") << mark.id << " " << colour;
        }
        EXPECT_TRUE(SvgGroup(svg, "legend")) << c.machine;
        if (!c.filledPortNode.empty()) {
            const pugi::xml_node node = SvgGroup(svg, c.filledPortNode);
            ASSERT_TRUE(node);
            bool filled = false;
            // One matching polygon among the node's direct children is enough. A polygon without a
            // fill attribute reads as an empty string and does not count.
            for (pugi::xml_node polygon : node.children("polygon"))
                filled = filled || red == polygon.attribute("fill").value();
            EXPECT_TRUE(filled) << c.filledPortNode;
        }
    }
}

// diagnose, topology and check leave nothing in the working directory, and JSON names no file
// that is gone; --output keeps the files where it says, and a name that is no directory is a
// usage error.
TEST(TchostBus, DiagnosisFilesGoOnlyWhereAsked) {
    // tchost runs in the suite's run directory, which is also its TMPDIR.
    for (const char* command : {"diagnose", "topology", "check"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> arguments = {firewirePlugin, command};
        // diagnose and topology are given the device to work on; check is run without one.
        if (std::string(command) != "check")
            arguments.push_back("fwDevice0");
        arguments.insert(arguments.end(), {"--machine", sampleMachine, "--json"});
        // The variable is named without a value here, in contrast to the topology test below,
        // which sets it to a directory and expects the files there.
        Finished run = RunTchost(arguments, {"ZENTRIXWRITEDIR"});
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        for (const auto& entry : std::filesystem::directory_iterator(scratch::RunDirectory())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find("fwDevice0-bus"), std::string::npos) << name;
        }
        EXPECT_EQ(run.out.find("-bus.dot"), std::string::npos) << run.out;
        // Finding the fault in the output shows that the diagnosis really ran, so the checks for
        // absent files and names are not met merely by a run that did nothing.
        EXPECT_NE(run.out.find("\"key\": \"Bus does not have one root\""), std::string::npos)
            << run.out;
    }
    const std::string kept = scratch::Path("kept");
    // The directory has to be made first, because --output does not create one, as the run with
    // kept + "/missing" shows.
    ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
    Finished run = RunTchost(
        {firewirePlugin, "diagnose", "fwDevice0", "--machine", sampleMachine, "--output", kept});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("    file     " + kept + "/fwDevice0-bus.dot"), std::string::npos)
        << run.out;
    EXPECT_NE(ReadFile(kept + "/fwDevice0-bus.txt").find("FireWire bus of 2 nodes"),
              std::string::npos);
    Finished refused = RunTchost({firewirePlugin, "diagnose", "fwDevice0", "--machine",
                                  sampleMachine, "--output", kept + "/missing"});
    EXPECT_EQ(refused.exitStatus, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("--output needs a directory that exists"), std::string::npos)
        << refused.err;
}

TEST(TchostBus, TopologyOfTheSamplesBusSaysWhatIsWrong) {
    const std::string directory = scratch::Path("bus-files");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    Finished run =
        RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine", sampleMachine, "--quiet"},
                  {"ZENTRIXWRITEDIR=" + directory});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    // The match ends after "Ports do not pair up: ", which fixes the order of the two errors but
    // leaves the details of the second open.
    EXPECT_NE(run.out.find("error: Bus does not have one root: 2 nodes have no parent port: phy "
                           "0, phy 1\n"
                           "error: Ports do not pair up: "),
              std::string::npos)
        << run.out;
    // The warning must be the last finding, directly before the verdict. With errors present the
    // bus counts as failed, which agrees with exit status 1.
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
    // The brace must be the first character of the output, so even a single line of text ahead of
    // the JSON fails here.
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
    // The file name has an accepted ending this time, so the refusal comes from giving --picture
    // to a command that draws nothing.
    Finished misplaced = RunTchost({firewirePlugin, "identify", "--picture", "bus.svg"});
    EXPECT_EQ(misplaced.exitStatus, 2) << misplaced.err;
}

} // namespace
