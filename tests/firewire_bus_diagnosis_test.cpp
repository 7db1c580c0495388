// The bus diagnosis on a programmable machine: real buses and buses no bus can be, read from
// the self-ID buffer and, with physical memory refused, from the topology map; its findings of
// each kind, the two files it writes (the graph read back by Graphviz's own parser), and what
// it does when they cannot be written.
#include "component/component_core.h"
#include "firewire/bus_diagnosis.h"
#include "firewire/bus_picture.h"
#include "firewire/bus_tree.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_xml.h"
#include "framework/hardware.h"
#include "framework/strings.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "tests/support/firewire_buses.h"
#include "tests/support/firewire_support.h"
#include "tests/support/firewire_sysfs_support.h"
#include "tests/support/scratch_directory.h"

#include <graphviz/cgraph.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using fwsupport::OhciController;
using fwsupport::ScopedBackend;
using fwsupport::ScopedComponent;

// Where a node offers its topology map: the register space at 0xFFFFF0000000 plus offset 0x1000.
constexpr std::uint64_t topologyMapAddress = 0xFFFFF0001000ULL;

// Reads in binary mode, so comparisons see the exact bytes. A file that cannot be opened gives an
// empty string.
std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// What a result says, finding by finding.
struct Findings {
    // The value of the result's state attribute, such as "passed" or "failed".
    std::string state;
    std::vector<std::string> errors;   // keys
    std::vector<std::string> warnings; // keys
    // Runs parallel to infos: entry i is the device that information line i is attached to.
    std::vector<std::string> infoDevices;
    std::vector<std::string> infos;
    std::vector<std::string> files;
    std::string firstDetail; // of the first error or warning
};

// Sorts the children of a result by their element name and keeps their order within each list, so
// tests can compare whole vectors. Children of other kinds, such as the busTree element, are
// skipped.
Findings Read(const XmlObject& result) {
    Findings findings;
    findings.state = result.GetAttributeValue(xmldef::currentState, "");
    for (const XmlObject& child : result.children) {
        if (child.name == xmldef::error || child.name == xmldef::warning) {
            (child.name == xmldef::error ? findings.errors : findings.warnings)
                .push_back(child.GetAttributeValue(xmldef::key, ""));
            // Filled as long as it is empty, so a first finding without a detail leaves the place
            // to the next one that has one.
            if (findings.firstDetail.empty())
                findings.firstDetail = child.GetAttributeValue(xmldef::detail, "");
        } else if (child.name == xmldef::info) {
            findings.infoDevices.push_back(child.GetAttributeValue(xmldef::device, ""));
            findings.infos.push_back(child.GetAttributeValue(xmldef::caption, ""));
        } else if (child.name == xmldef::formattedTextFile) {
            findings.files.push_back(child.GetAttributeValue(xmldef::filename, ""));
        }
    }
    return findings;
}

// A machine with the adapter's bus, two listed devices on it (phy 0, the local node, and
// phy 1) and a write directory of the test's own.
class BusDiagnosisMachine {
public:
    // Builds the machine so that the same packets can be read in either of two ways. With
    // throughMap false they come from the controller's self-ID buffer. With throughMap true every
    // physical memory read is refused, and the packets are offered as a topology map behind
    // /dev/fw0 instead. The expected findings are the same for both.
    BusDiagnosisMachine(const std::vector<std::uint32_t>& packets, bool throughMap)
        : previousDirectory(TestComponent::diagsWriteDirectory) {
        // The write directory is static and shared by the whole process. It points at a scratch
        // directory during the test, and the destructor puts the earlier value back.
        TestComponent::diagsWriteDirectory = writeDirectory.Path();
        TestComponent::diagsWriteDirectoryRefusal.clear();
        sysfs.AddNode({0, "Linux OHCI-1394", true});
        controller.selfIds = fwsupport::SelfIdBuffer(packets);
        controller.Install(*backend);
        if (throughMap) {
            // Thrown on every memory read, whatever the address, which leaves the diagnosis no way
            // to the self-ID buffer.
            backend->onMemoryRead = [](std::uint64_t, std::size_t) {
                throw PhysicalMemoryRefused("/dev/mem: Operation not permitted");
            };
            // Bus data is big-endian, so the map's quadlets are laid out in that byte order before
            // they are stored for the address.
            backend->SetFirewireBlock(
                "/dev/fw0", topologyMapAddress,
                fwsysfs::BigEndianBytes(fwsysfs::TopologyMapQuadlets(packets)));
        }
        adapter = AddDevice("fwDevice0", 0, "Linux OHCI-1394", 1);
        disk = AddDevice("fwDevice1", 1, "Maxtor", 0);
    }
    ~BusDiagnosisMachine() {
        TestComponent::diagsWriteDirectory = previousDirectory;
        TestComponent::diagsWriteDirectoryRefusal.clear();
    }
    BusDiagnosisMachine(const BusDiagnosisMachine&) = delete;
    BusDiagnosisMachine& operator=(const BusDiagnosisMachine&) = delete;

    // Makes a device on the machine's controller, sets what the bus findings need (phy ID, vendor,
    // local flag) and hands it to the component. The returned pointer does not own the device and
    // is good only as long as the component holds it.
    FirewireDevice* AddDevice(const std::string& name, int phyId, const std::string& vendor,
                              int local) {
        std::unique_ptr<FirewireDevice> device = fwsupport::MakeDevice(controller, name);
        device->phyId = phyId;
        device->vendorName = vendor;
        device->localNode = local;
        // Taken before release, which empties the unique pointer.
        FirewireDevice* held = device.get();
        component->devices.insert(device.release());
        return held;
    }

    // Runs a fresh diagnosis object that is not added to the device, so repeated calls share
    // nothing but the machine and the files already in the write directory.
    XmlObject Diagnose(FirewireDevice& device) {
        BusDiagnosis diagnosis(&device, firewirexml::BusDiagnosis);
        XmlObject command(std::string("<runDiagnosis device=\"") + device.name + "\"/>");
        return diagnosis.Run(command);
    }

    // Declared first because sysfs is constructed from it, and so destroyed after the members
    // below.
    ScopedBackend<> backend;
    ScopedComponent component;
    scratch::ScratchDirectory writeDirectory;
    fwsysfs::ScratchSysfs sysfs{*backend};
    OhciController controller;
    // Both pointers refer to devices held by the component.
    FirewireDevice* adapter = nullptr;
    FirewireDevice* disk = nullptr;

private:
    std::string previousDirectory;
};

// The graph as Graphviz reads it: the names of its bus nodes, the edges between them
// ("tail->head") and the ids of its fault marks.
struct ParsedGraph {
    // Stays false when the text is not valid DOT, which keeps a syntax error apart from an empty
    // graph.
    bool parsed = false;
    std::set<std::string> nodes;
    std::set<std::string> edges;
    std::set<std::string> marks;
    bool legend = false;
};

// Bus nodes are named phy and their number. The prefix test leaves out the legend and other helper
// nodes, which are part of the drawing but not of the bus.
bool IsBusNode(Agnode_t* node) {
    return std::string(agnameof(node)).compare(0, 3, "phy") == 0;
}

// Lets Graphviz parse the text and copies out what the tests compare. Names and ids belong to the
// parsed graph, so they are copied into strings before agclose frees it.
ParsedGraph ParseDot(const std::string& text) {
    ParsedGraph graph;
    Agraph_t* g = agmemread(text.c_str());
    if (g == nullptr)
        return graph;
    graph.parsed = true;
    for (Agnode_t* n = agfstnode(g); n != nullptr; n = agnxtnode(g, n)) {
        const std::string name = agnameof(n);
        // The result is null when the graph declares no id attribute for nodes. The cast is there
        // because the cgraph function takes a non-const name.
        const char* id = agget(n, const_cast<char*>("id"));
        if (name == "legend")
            graph.legend = true;
        // Checked ahead of the bus node filter, so that a mark drawn as a node of its own is
        // collected as well.
        if (id != nullptr && std::string(id).compare(0, 6, "fault-") == 0)
            graph.marks.insert(id);
        if (!IsBusNode(n))
            continue;
        graph.nodes.insert(name);
        // Walks outgoing edges only, so an edge is met once, at its tail. Edges from a bus node to
        // a helper node are left out by the test of the head.
        for (Agedge_t* e = agfstout(g, n); e != nullptr; e = agnxtout(g, e)) {
            if (IsBusNode(aghead(e)))
                graph.edges.insert(name + "->" + agnameof(aghead(e)));
        }
    }
    agclose(g);
    return graph;
}

// One bus with what the diagnosis must say of it. Errors and warnings are listed in the order in
// which they are reported, while edges and marks are sets because their order in the drawing does
// not matter.
struct DiagnosisCase {
    const char* what;
    std::vector<std::uint32_t> packets;
    const char* state;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::set<std::string> edges; // of the graph
    std::set<std::string> marks; // the ids of the graph's fault marks
};

// Found by GoogleTest when it prints a parameter, so a failure shows the name of the case instead
// of its raw bytes.
void PrintTo(const DiagnosisCase& c, std::ostream* os) {
    *os << c.what;
}

// The flag is a second parameter, so that both ways of reading run over the same cases with the
// same expectations.
class FirewireBusDiagnosis
    : public testing::TestWithParam<std::tuple<DiagnosisCase, bool /* through the map */>> {};

TEST_P(FirewireBusDiagnosis, ReportsTheBusOnEitherWayOfReading) {
    const auto& [c, throughMap] = GetParam();
    BusDiagnosisMachine machine(c.packets, throughMap);
    const Findings findings = Read(machine.Diagnose(*machine.adapter));
    EXPECT_EQ(findings.state, c.state);
    EXPECT_EQ(findings.errors, c.errors);
    EXPECT_EQ(findings.warnings, c.warnings);

    // One information line per node, naming its device where one is listed (the diagnosed
    // one where none is).
    const std::size_t nodes = ParseDot(ReadText(findings.files.at(1))).nodes.size();
    // Has to stop the test on a mismatch, since the loop below indexes both lists up to the number
    // of nodes.
    ASSERT_EQ(findings.infos.size(), nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        // The colon belongs to the comparison: without it phy 10 would count as phy 1. Phy 0 is
        // fwDevice0 itself, and a node with no listed device, such as phy 2 of the hub bus, falls
        // back to fwDevice0 because that is the device diagnosed.
        const bool disk = findings.infos[i].compare(0, 6, "phy 1:") == 0;
        EXPECT_EQ(findings.infoDevices[i], disk ? "fwDevice1" : "fwDevice0") << findings.infos[i];
    }

    const std::string directory = machine.writeDirectory.Path();
    // The text drawing comes first and the graph second; other tests rely on these positions.
    ASSERT_EQ(findings.files, (std::vector<std::string>{directory + "/fwDevice0-bus.txt",
                                                        directory + "/fwDevice0-bus.dot"}));
    const ParsedGraph graph = ParseDot(ReadText(findings.files[1]));
    ASSERT_TRUE(graph.parsed);
    // An edge runs from the parent to the child, so the two node bus with phy 1 as root gives
    // phy1->phy0.
    EXPECT_EQ(graph.edges, c.edges);
    EXPECT_EQ(graph.marks, c.marks);
    EXPECT_TRUE(graph.legend);
    EXPECT_EQ(graph.nodes.count("phy0"), 1u);
    EXPECT_NE(ReadText(findings.files[0]).find("phy 0  fwDevice0  Linux OHCI-1394"),
              std::string::npos);
}

// In these cases errors make the state "failed", while a warning alone, as for the hub whose link
// is off, leaves it "passed". A mark's id is made of the kind of fault, the phy and, where one
// port is at fault, the port. The list is built on the first call and kept, so the returned
// reference stays valid.
const std::vector<DiagnosisCase>& DiagnosisCases() {
    using S = SelfIdPortStatus;
    const S n = S::NotConnected;
    // How the less obvious rows come about: with swapped IDs the first packet names phy 1 and the
    // second phy 0, so both are out of place. With the root not last, phy 0 has no parent port and
    // counts as root below phy 1, whose parent port finds no partner. With two parent ports, the
    // child port of phy 2 pairs with port 1 of phy 1, which leaves port 2 of phy 1 unpaired.
    static const std::vector<DiagnosisCase> cases = {
        {"two nodes", fwbuses::twoNodeBus, "passed", {}, {}, {"phy1->phy0"}, {}},
        {"six port hub between two leaves",
         fwbuses::hubBus,
         "passed",
         {},
         {"Link is off"},
         {"phy2->phy0", "phy2->phy1"},
         {"fault-link-off-phy2"}},
        {"three level chain with a branch",
         fwbuses::BranchedChain(),
         "passed",
         {},
         {},
         {"phy1->phy0", "phy3->phy1", "phy3->phy2"},
         {}},
        // The samples' packets, and exactly what is wrong with them, each where it is.
        {"samples packets",
         fwbuses::samplePackets,
         "failed",
         {"Bus does not have one root", "Ports do not pair up"},
         {"Gap counts differ"},
         {},
         {"fault-root-count-phy0", "fault-root-count-phy1", "fault-ports-unpaired-phy1-port2",
          "fault-gap-counts-differ-phy0", "fault-gap-counts-differ-phy1"}},
        {"phy IDs swapped",
         {0x81458c80, 0x8045cc5e},
         "failed",
         {"Phy IDs are out of order", "Phy IDs are out of order"},
         {},
         {"phy0->phy1"},
         {"fault-phy-id-out-of-order-phy0", "fault-phy-id-out-of-order-phy1"}},
        {"root not last",
         fwbuses::Bus({{0x807fcc56, {n, n, n}}, {0x817fcc5e, {S::Parent, n, n}}}),
         "failed",
         {"Root is not the highest phy ID", "Ports do not pair up"},
         {},
         {},
         {"fault-root-not-highest-phy0", "fault-ports-unpaired-phy1-port0"}},
        {"two parent ports",
         fwbuses::Bus({{fwbuses::tsb41ab1OnePort, {S::Parent}},
                       {0x8145cc5e, {S::Child, S::Parent, S::Parent}},
                       {0x8145cc5e, {S::Child, n, n}}}),
         "failed",
         {"Node has more than one parent port", "Ports do not pair up"},
         {},
         {"phy1->phy0", "phy2->phy1"},
         {"fault-many-parent-ports-phy1", "fault-ports-unpaired-phy1-port2"}},
    };
    return cases;
}

// Combine runs every case twice, once with the flag false and once with it true.
INSTANTIATE_TEST_SUITE_P(
    Buses, FirewireBusDiagnosis,
    testing::Combine(testing::ValuesIn(DiagnosisCases()), testing::Bool()),
    [](const testing::TestParamInfo<FirewireBusDiagnosis::ParamType>& paramInfo) {
        // GoogleTest needs a unique name for each instance, and the ending tells the two runs of
        // one case apart.
        return fwsupport::CaseName(std::get<0>(paramInfo.param).what) +
               (std::get<1>(paramInfo.param) ? "ThroughTheMap" : "ThroughTheBuffer");
    });

TEST(FirewireBusDiagnosisFindings, SayWhatEachNodeIsAndWhereAMalformedSequenceBreaks) {
    {
        BusDiagnosisMachine machine(fwbuses::twoNodeBus, false);
        // Started from the disk and not from the adapter's own device. The findings describe the
        // whole bus all the same; what changes is the name in the files.
        const Findings findings = Read(machine.Diagnose(*machine.disk));
        ASSERT_EQ(findings.infos.size(), 2u);
        EXPECT_EQ(findings.infos[0], "phy 0: link on, S400, gap count 5, power class 4, "
                                     "contender; port 0 parent");
        EXPECT_EQ(findings.infos[1], "phy 1: link on, S800, gap count 5, power class 4, "
                                     "contender; port 0 not connected, port 1 not connected, "
                                     "port 2 child");
        // The files carry the name of the device diagnosed.
        EXPECT_EQ(findings.files.at(0), machine.writeDirectory.File("fwDevice1-bus.txt"));
        // The drawing starts at the root and indents what hangs below it. A branch line gives the
        // port on both ends of the cable: port 2 of phy 1 leads to port 0 of phy 0.
        EXPECT_EQ(ReadText(findings.files[0]),
                  "FireWire bus of 2 nodes, root phy 1\n"
                  "phy 1  fwDevice1  Maxtor  S800  (root)\n"
                  "└─ port 2 -> phy 0  fwDevice0  Linux OHCI-1394  S400  (local), on its port 0\n");
    }
    for (const bool throughMap : {false, true}) {
        // Takes only the first packet of the six port hub. That packet announces another one, so
        // the sequence breaks off in the middle of a node.
        BusDiagnosisMachine machine({fwbuses::tsb41lv06aSixPorts[0]}, throughMap);
        const Findings findings = Read(machine.Diagnose(*machine.adapter));
        EXPECT_EQ(findings.state, "failed");
        EXPECT_EQ(findings.errors, (std::vector<std::string>{"Self-ID sequence is malformed"}));
        // The detail names the packet by position and value. When the data came through the map,
        // the device file it was read from goes in front.
        EXPECT_EQ(findings.firstDetail,
                  std::string(throughMap ? "/dev/fw0: " : "") +
                      "packet 0 (0x803F8459): more packets announced, but no extended packet "
                      "follows");
        // No node is described from a sequence that could not be decoded.
        EXPECT_TRUE(findings.infos.empty());
    }
}

TEST(FirewireBusDiagnosisFiles, TextsOfTheDevicesCannotBreakTheGraph) {
    BusDiagnosisMachine machine(fwbuses::twoNodeBus, false);
    // Holds what could end or change a label: double quotes, a backslash sequence, a line break
    // and a control byte.
    machine.disk->vendorName = "Acme \"Disk\" \\N\nnext line\x01";
    const Findings findings = Read(machine.Diagnose(*machine.adapter));
    const std::string dot = ReadText(findings.files.at(1));
    // The label shows the quotes as entities and keeps the backslash, while the line break and the
    // control byte are dropped.
    EXPECT_NE(dot.find("<BR/>fwDevice1<BR/>Acme &quot;Disk&quot; \\Nnext line<BR/>S800<BR/>"),
              std::string::npos)
        << dot;
    const ParsedGraph graph = ParseDot(dot);
    ASSERT_TRUE(graph.parsed);
    // Exactly the two bus nodes come back, so nothing in the vendor text was read as graph syntax.
    EXPECT_EQ(graph.nodes, (std::set<std::string>{"phy0", "phy1"}));
    // Quoted strings follow a rule of their own: quotes and backslashes get a backslash in front,
    // a line break becomes backslash and n, and the tab is dropped.
    EXPECT_EQ(DotQuoted("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nde\"");
}

TEST(FirewireBusDiagnosisFindings, ABusThatCannotBeReadFailsTheDiagnosisWithTheReason) {
    BusDiagnosisMachine machine(fwbuses::twoNodeBus, false);
    // This device stands outside the machine's component. The readable bus next to it must not be
    // used in its place.
    FirewireDevice lost("fwDevice7"); // no adapter
    BusDiagnosis diagnosis(&lost, firewirexml::BusDiagnosis);
    XmlObject command("<runDiagnosis device=\"fwDevice7\"/>");
    // The problem comes back as an error in the result and not as an exception, and no files are
    // listed.
    const Findings findings = Read(diagnosis.Run(command));
    EXPECT_EQ(findings.state, "failed");
    EXPECT_EQ(findings.errors, (std::vector<std::string>{"No FireWire adapter found"}));
    EXPECT_TRUE(findings.files.empty());
}

TEST(FirewireBusDiagnosisFiles, AFileThatCannotBeWrittenIsAWarningAndNothingElseIsTouched) {
    BusDiagnosisMachine machine(fwbuses::twoNodeBus, false);
    // A directory where the text file goes cannot be replaced; the graph is written all the
    // same.
    std::filesystem::create_directory(machine.writeDirectory.File("fwDevice0-bus.txt"));
    const Findings findings = Read(machine.Diagnose(*machine.adapter));
    // Files that could not be written do not change the verdict on the bus; they add a warning.
    EXPECT_EQ(findings.state, "passed");
    EXPECT_EQ(findings.warnings, (std::vector<std::string>{"Bus files not written"}));
    EXPECT_EQ(findings.files,
              (std::vector<std::string>{machine.writeDirectory.File("fwDevice0-bus.dot")}));

    // A link planted where the graph goes is replaced, not followed.
    const std::string victim = machine.writeDirectory.File("victim");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the diagnosis runs.
    std::ofstream(victim) << "keep";
    // The run above has written a real graph file here, and a symbolic link cannot be created over
    // an existing name.
    std::filesystem::remove(machine.writeDirectory.File("fwDevice0-bus.dot"));
    std::filesystem::create_symlink(victim, machine.writeDirectory.File("fwDevice0-bus.dot"));
    machine.Diagnose(*machine.adapter);
    // Writing through the link would have replaced this text. The path itself must now be a file
    // of its own, which the next line checks.
    EXPECT_EQ(ReadText(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(machine.writeDirectory.File("fwDevice0-bus.dot")));

    // A write directory that is gone: both files are warnings.
    TestComponent::diagsWriteDirectory = machine.writeDirectory.File("gone");
    const Findings gone = Read(machine.Diagnose(*machine.adapter));
    EXPECT_EQ(gone.state, "passed");
    // One warning for each file, unlike a directory named through the environment, which is
    // refused once for both in the next test.
    EXPECT_EQ(gone.warnings.size(), 2u);
    EXPECT_TRUE(gone.files.empty());
}

// A write directory the user named that cannot be used is said so once, and nothing is written
// anywhere else, the working directory least of all.
TEST(FirewireBusDiagnosisFiles, ANamedDirectoryThatCannotBeUsedTakesNoFiles) {
    BusDiagnosisMachine machine(fwbuses::twoNodeBus, false);
    // An empty directory becomes the working directory during the test, so a file that fell back
    // to the current directory would be found there.
    scratch::ScratchDirectory working;
    const std::string previousWorking = std::filesystem::current_path().string();
    std::filesystem::current_path(working.Path());
    std::ofstream(machine.writeDirectory.File("plain")) << "a file";
    const struct {
        const char* what;
        std::string named;
        const char* why;
    } cases[] = {
        {"missing", machine.writeDirectory.File("missing"), "No such file or directory"},
        {"a file", machine.writeDirectory.File("plain"), "not a directory"},
    };
    const char* saved = std::getenv("ZENTRIXWRITEDIR");
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    // After this the pointer is only compared with null.
    const std::string savedValue = saved != nullptr ? saved : "";
    for (const auto& c : cases) {
        // Emptied in each round, so the diagnosis has to take the directory from the environment
        // variable again and does not go on with the one set by the machine or the round before.
        TestComponent::diagsWriteDirectory.clear();
        setenv("ZENTRIXWRITEDIR", c.named.c_str(), 1);
        const Findings findings = Read(machine.Diagnose(*machine.adapter));
        EXPECT_EQ(findings.state, "passed") << c.what;
        // A single warning stands for both files, and its detail gives the named path and the
        // reason.
        EXPECT_EQ(findings.warnings, (std::vector<std::string>{"Bus files not written"})) << c.what;
        EXPECT_EQ(findings.firstDetail, c.named + ": " + c.why) << c.what;
        EXPECT_TRUE(findings.files.empty()) << c.what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(working.Path()));
    // Puts the variable back as it was, which includes removing it when it was not set before.
    if (saved != nullptr)
        setenv("ZENTRIXWRITEDIR", savedValue.c_str(), 1);
    else
        unsetenv("ZENTRIXWRITEDIR");
    // Leaves the scratch directory before its object is destroyed at the end of the test.
    std::filesystem::current_path(previousWorking);
}

// The tree travels in the answer as data too: nodes with their ports and peers, and each
// fault's place.
TEST(FirewireBusDiagnosisFindings, TheAnswerCarriesTheTreeAsData) {
    // Phy 0 has no connected port and gap count 63; phy 1 has a child port 2 and gap count 5.
    // Neither has a parent port, so both count as roots, the child port has no partner, and the
    // gap counts disagree. That gives the five marks expected below.
    BusDiagnosisMachine machine(fwbuses::samplePackets, false);
    const XmlObject result = machine.Diagnose(*machine.adapter);
    // Points into the children of result, which therefore has to live until the end of the test.
    const XmlObject* tree = nullptr;
    for (const XmlObject& child : result.children) {
        if (child.name == "busTree")
            tree = &child;
    }
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->GetAttributeValue("nodes", ""), "2");
    // With two roots the attribute is written but empty. The fallback "-" would show if it were
    // missing.
    EXPECT_EQ(tree->GetAttributeValue("root", "-"), "");
    std::vector<std::string> nodes;
    std::vector<std::string> marks;
    for (const XmlObject& child : tree->children) {
        if (child.name == "node") {
            std::string ports;
            // Adds one "number:status" for each port, so a node becomes a single line that can be
            // compared whole.
            for (const XmlObject& port : child.children)
                ports += " " + port.GetAttributeValue("number", "") + ":" +
                         port.GetAttributeValue("status", "");
            nodes.push_back(child.GetAttributeValue("phyId", "") + " " +
                            child.GetAttributeValue(xmldef::device, "") + " " +
                            child.GetAttributeValue("gapCount", "") + ports);
        } else if (child.name == "mark") {
            // Writes the place as phy, dot, port. A fault of a whole node has an empty port, so
            // its place ends with the dot, as in "@0.", while an unpaired port reads "@1.2".
            marks.push_back(child.GetAttributeValue(xmldef::key, "") + " @" +
                            child.GetAttributeValue("phyId", "") + "." +
                            child.GetAttributeValue("port", ""));
        }
    }
    EXPECT_EQ(nodes, (std::vector<std::string>{
                         "0 fwDevice0 63 0:not connected 1:not connected 2:not connected",
                         "1 fwDevice1 5 0:not connected 1:not connected 2:child"}));
    EXPECT_EQ(marks, (std::vector<std::string>{"Bus does not have one root @0.",
                                               "Bus does not have one root @1.",
                                               "Ports do not pair up @1.2", "Gap counts differ @0.",
                                               "Gap counts differ @1."}));
}

// Up to 16 nodes the tree hangs from the top; a longer bus turns left to right, within a size
// cap that its title names, so that its drawing stays readable.
TEST(FirewireBusDiagnosisFiles, ALargeBusTurnsAndIsCapped) {
    using S = SelfIdPortStatus;
    // 16 is the largest count that is still drawn from the top down; 20 lies beyond the limit.
    for (const std::size_t count : {std::size_t{16}, std::size_t{20}}) {
        SCOPED_TRACE(count);
        std::vector<fwbuses::NodeSpec> chain = {{fwbuses::tsb41ab1OnePort, {S::Parent}}};
        // Stops one short of count to leave room for the root. For 16 nodes that makes one leaf,
        // 14 nodes with a child and a parent port, and the root.
        while (chain.size() + 1 < count)
            chain.push_back({0x8145cc5e, {S::Child, S::Parent, S::NotConnected}});
        // The root comes last and has no parent port, as the order of phy IDs demands.
        chain.push_back({0x8145cc5e, {S::Child, S::NotConnected, S::NotConnected}});
        const BusTree tree = BuildBusTree(fwbuses::Bus(chain));
        // A chain with a fault would change the title and the edges, so the drawing is looked at
        // only for a sound tree.
        ASSERT_FALSE(tree.HasErrors());
        const std::string dot = BusTreeDot(tree, {}, "bus", {"fwDevice0", "0000:05:04.0"});
        const ParsedGraph graph = ParseDot(dot);
        ASSERT_TRUE(graph.parsed) << dot;
        EXPECT_EQ(graph.nodes.size(), count);
        // A tree has one edge fewer than it has nodes.
        EXPECT_EQ(graph.edges.size(), count - 1);
        const bool turned = count > 16;
        // Direction, size cap and the note in the title go together: a turned drawing has all
        // three and a small one has none of them.
        EXPECT_EQ(dot.find("rankdir=LR") != std::string::npos, turned);
        EXPECT_EQ(dot.find("size=\"40,40\"") != std::string::npos, turned);
        EXPECT_EQ(dot.find("scaled down to fit 40 by 40 inches") != std::string::npos, turned);
        EXPECT_NE(dot.find(strprintf("Bus of fwDevice0, adapter 0000:05:04.0: %zu nodes, "
                                     "diagnosis passed",
                                     count)),
                  std::string::npos);
    }
}

TEST(FirewireBusDiagnosisFiles, NamesAreOnePathComponentOfTheDeviceName) {
    // A device name may hold anything, but the file has to stay inside the write directory.
    // Slashes, blanks and line breaks become underscores, a leading dot gets an underscore in
    // front, and an empty name becomes a single underscore. So "../../etc/passwd" first turns into
    // ".._.._etc_passwd" and then gains the leading underscore.
    EXPECT_EQ(BusDiagnosis::TextFileName("fwDevice0"), "fwDevice0-bus.txt");
    EXPECT_EQ(BusDiagnosis::DotFileName("fwDevice0"), "fwDevice0-bus.dot");
    EXPECT_EQ(BusDiagnosis::TextFileName("../../etc/passwd"), "_.._.._etc_passwd-bus.txt");
    EXPECT_EQ(BusDiagnosis::TextFileName(".hidden"), "_.hidden-bus.txt");
    EXPECT_EQ(BusDiagnosis::TextFileName(""), "_-bus.txt");
    EXPECT_EQ(BusDiagnosis::TextFileName("disk 2\n"), "disk_2_-bus.txt");
}

TEST(FirewireBusDiagnosisObject, IsSavedCopiedAndRegistered) {
    FirewireDevice device("fwDevice0");
    BusDiagnosis diagnosis(&device, firewirexml::BusDiagnosis);
    EXPECT_EQ(diagnosis.caption, "Bus Diagnosis");
    // The caller owns the copy, which is why it goes straight into a unique pointer. The copy
    // refers to the same device as the original and does not duplicate it.
    std::unique_ptr<Persistent> copy(diagnosis.CreateCopy());
    auto* copied = dynamic_cast<BusDiagnosis*>(copy.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->name, "BusDiagnosis");
    EXPECT_EQ(copied->device, &device);
    // Starts without name or device, so the caption checked below can only be right if copying or
    // the class itself supplies it.
    BusDiagnosis target;
    target.CopyFromPointer(&diagnosis);
    EXPECT_EQ(target.caption, "Bus Diagnosis");
    // The registry creates an object from its class name alone, so the name it was registered
    // under and the one it reports must match.
    std::unique_ptr<Persistent> made(PersistentClassRegistry::Create("BusDiagnosis"));
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->GetRealClassName(), "BusDiagnosis");
}

} // namespace
