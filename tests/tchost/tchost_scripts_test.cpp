// tchost for scripts and CI: --json gives one JSON document on standard output for every
// command, check --junit writes a JUnit XML report, and --xml stays the component's answers.
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <string>
#include <vector>

using namespace tchosttest;
using nlohmann::json;

namespace {

// The whole of standard output as one document; a failure when it is anything else.
json Document(const Finished& run) {
    // With nullptr for the callback and false for exceptions, nlohmann's parse returns a discarded
    // value on bad input instead of throwing. It also rejects text after the document, so one
    // stray message line on standard output fails the check below and the whole output is printed.
    json document = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << run.out;
    // The expectation above does not stop the caller, since a function that returns a value cannot
    // use ASSERT. A discarded value still reaches the test, where subscripting it by key throws
    // and GoogleTest reports that as a failure too.
    return document;
}

TEST(TchostJson, EveryCommandWritesOneDocument) {
    Finished version = RunTchost({promptingPlugin, "version", "--json"});
    json document = Document(version);
    EXPECT_EQ(version.exitStatus, 0);
    // Subscripting the non-const document with a key it lacks adds a null member, so a missing
    // field shows up here as a mismatch with null and not as a crash.
    EXPECT_EQ(document["formatVersion"], 1);
    // Just the type is checked, so a new tchost version does not break the test. The component
    // version below is compared exactly because that component belongs to the suite.
    EXPECT_TRUE(document["tchost"].is_string()) << version.out;
    EXPECT_EQ(document["command"], "version");
    EXPECT_EQ(document["component"], "libtchostprompting.so");
    EXPECT_EQ(document["version"], "9.8.7.0006B (x86_64)");
    EXPECT_EQ(document["exitStatus"], 0);

    Finished catalog = RunTchost({promptingPlugin, "catalog", "--json"});
    document = Document(catalog);
    // ASSERT, because the next line indexes into this array and its result is used by several
    // checks.
    ASSERT_EQ(document["deviceTypes"].size(), 1u) << catalog.out;
    // This is a reference into document and dangles once document is assigned the next command's
    // answer. Checks that use steps have to stay above that assignment; the same goes for
    // properties, result and tree further down.
    const json& steps = document["deviceTypes"][0]["tests"][1]["parameters"][0];
    EXPECT_EQ(steps["name"], "steps");
    // An int parameter's bounds are numbers.
    EXPECT_EQ(steps["min"], 1);
    EXPECT_EQ(steps["max"], 10);
    EXPECT_EQ(steps["default"], 4);
    // Plain strings in braces become a JSON array, and arrays compare in order, so the flags must
    // come as interactive, then quick.
    EXPECT_EQ(document["deviceTypes"][0]["tests"][0]["flags"], json({"interactive", "quick"}));

    Finished identify =
        RunTchost({firewirePlugin, "identify", "--json", "--machine", sampleMachine});
    document = Document(identify);
    EXPECT_EQ(identify.exitStatus, 0);
    EXPECT_EQ(document["machine"], sampleMachine);
    ASSERT_EQ(document["devices"].size(), 2u);
    EXPECT_EQ(document["devices"][1]["name"], "fwDevice1");
    EXPECT_EQ(document["devices"][1]["diagnosable"], true); // its bus diagnosis
    EXPECT_EQ(document["devices"][1]["tests"][1]["name"], "PortCountTest");
    // Properties by their stable name, whatever language the captions are in; typed values.
    const json& properties = document["devices"][0]["properties"];
    // Braces holding pairs that start with a string become a JSON object. The comparison covers
    // the whole object, so an extra member beside caption and value would fail it as well.
    EXPECT_EQ(properties["guid"], json({{"caption", "GUID"}, {"value", "424fc0002de51021"}}));
    EXPECT_EQ(properties["local"]["value"], true);
    EXPECT_EQ(properties["node"]["value"], 0);
    Finished german = RunTchost({firewirePlugin, "identify", "--json", "--machine", sampleMachine},
                                {"LANGUAGE=de", "LC_ALL=C.UTF-8"});
    // The German answer is parsed into a temporary that lives to the end of this statement.
    // document is left alone, so properties still refers to the first answer.
    EXPECT_EQ(Document(german)["devices"][0]["properties"]["local"]["value"], true) << german.out;

    Finished run =
        RunTchost({promptingPlugin, "run", "promptDevice0", "QuickTest", "--json", "--quiet"});
    document = Document(run);
    EXPECT_EQ(run.exitStatus, 0);
    const json& result = document["result"];
    EXPECT_EQ(result["state"], "passed");
    EXPECT_EQ(result["time"], "0:00:00.010");
    // The same duration as the text above in another unit: 0:00:00.010 is 10 ms, or 0.01 s. The
    // comparison allows for the rounding of a decimal fraction held in a double.
    EXPECT_DOUBLE_EQ(result["seconds"].get<double>(), 0.01);
    // The output as the test wrote it, a line per element.
    EXPECT_EQ(result["output"], json({"line one", "line\ttwo\r\u009B2J"}));
    // Messages went to standard error, nothing but the document to standard output.
    EXPECT_NE(run.err.find("promptDevice0 QuickTest: running"), std::string::npos) << run.err;

    Finished diagnose = RunTchost({promptingPlugin, "diagnose", "promptDevice0", "--json"});
    document = Document(diagnose);
    // The document is complete, yet the status is 1, because this diagnosis ends without reporting
    // a state.
    EXPECT_EQ(diagnose.exitStatus, 1);
    // The warning sits at index 1, behind the action the component gave first. The text table
    // groups findings by kind and prints the warning ahead of that action; the document does not.
    EXPECT_EQ(document["diagnosis"]["findings"][1],
              json({{"kind", "warning"}, {"key", "Cable loose"}, {"text", "Cable loose"}}));
    EXPECT_TRUE(document["diagnosis"]["tree"].is_null());

    // The FireWire diagnosis gives its bus as data: nodes with ports and peers, and marks.
    Finished bus = RunTchost({firewirePlugin, "topology", "fwDevice0", "--json", "--machine",
                              std::string(TC_SOURCE_DIR) + "/samples/machines/consistent-bus"});
    document = Document(bus);
    const json& tree = document["diagnosis"]["tree"];
    // The sample has two nodes, and node 0 reaches its parent through port 0, which is connected
    // to port 2 of node 1. That makes node 1 the root.
    EXPECT_EQ(tree["root"], 1) << bus.out;
    ASSERT_EQ(tree["nodes"].size(), 2u) << bus.out;
    EXPECT_EQ(tree["nodes"][0]["device"], "fwDevice0");
    EXPECT_EQ(tree["nodes"][0]["local"], true);
    EXPECT_EQ(tree["nodes"][0]["ports"][0],
              json({{"number", 0}, {"status", "parent"}, {"peer", 1}, {"peerPort", 2}}));
    // An empty array is not equal to null, so a document that left marks out would fail here.
    EXPECT_EQ(tree["marks"], json::array());
}

TEST(TchostJson, CheckGivesOneRowPerTestAndTheCounts) {
    // Neither --default-answers nor --no-diagnosis is given, so PromptTest stays unanswered and
    // the diagnosis adds a third row. With TCHOST_PLUGIN_FAST set the check covers promptDevice0
    // alone.
    Finished run = RunTchost({promptingPlugin, "check", "--json"}, {"TCHOST_PLUGIN_FAST=1"});
    json document = Document(run);
    EXPECT_EQ(run.exitStatus, 1);
    // The two tests, then the device's diagnosis, which reports no state.
    ASSERT_EQ(document["results"].size(), 3u) << run.out;
    EXPECT_EQ(document["results"][0]["kind"], "test");
    EXPECT_EQ(document["results"][2]["kind"], "diagnosis");
    EXPECT_EQ(document["results"][2]["device"], "promptDevice0");
    EXPECT_EQ(document["results"][2]["test"], "diagnosis");
    EXPECT_EQ(document["results"][2]["state"], "");
    EXPECT_EQ(document["results"][2]["bus"], json({"promptDevice0"}));
    EXPECT_EQ(document["results"][0]["device"], "promptDevice0");
    EXPECT_EQ(document["results"][0]["test"], "PromptTest");
    EXPECT_EQ(document["results"][0]["state"], "not answered");
    // PromptTest asks two questions and gets no reply to either, which gives one error per prompt.
    EXPECT_EQ(document["results"][0]["errors"].size(), 2u);
    EXPECT_EQ(document["results"][1]["state"], "passed");
    // Every state, 0 where none ended so; the diagnosis without a state counts as its own.
    EXPECT_EQ(document["counts"], json({{"passed", 1},
                                        {"failed", 0},
                                        {"blocked", 0},
                                        {"canceled", 0},
                                        {"not answered", 1},
                                        {"not run", 0},
                                        {"", 1}}));
    // 1 passed + 1 not answered + 1 without a state = 3. The total includes the diagnosis, unlike
    // the text summary, which says "2 tests" for the same check.
    EXPECT_EQ(document["total"], 3);
    EXPECT_EQ(document["exitStatus"], 1);
    // The running commentary is for people: it went to standard error.
    EXPECT_NE(run.err.find("[2/2] promptDevice0 QuickTest"), std::string::npos) << run.err;
}

TEST(TchostJson, ErrorsAndWarningsAreInTheDocumentToo) {
    Finished unknown = RunTchost({promptingPlugin, "run", "noDevice0", "QuickTest", "--json"});
    json document = Document(unknown);
    EXPECT_EQ(unknown.exitStatus, 2);
    EXPECT_EQ(document["exitStatus"], 2);
    // The text is the one a person sees on standard error, without the "tchost: " in front.
    EXPECT_EQ(document["error"],
              "unknown device 'noDevice0'; the devices are: promptDevice0, slowDevice0");

    Finished none = RunTchost(
        {firewirePlugin, "check", "--json", "--machine", fixtureMachines + "/no-devices"});
    document = Document(none);
    // Status 3 keeps a machine without devices apart from a failed test, which gives 1, and from a
    // usage error, which gives 2.
    EXPECT_EQ(none.exitStatus, 3);
    EXPECT_EQ(document["exitStatus"], 3);
    EXPECT_EQ(document["results"], json::array());
    ASSERT_EQ(document["warnings"].size(), 1u) << none.out;
    // rfind with position 0 can match at the start alone, so this is a test for a prefix. The
    // places looked at follow it and are left unchecked.
    EXPECT_EQ(document["warnings"][0].get<std::string>().rfind("no devices found; looked at ", 0),
              0u);

    // A command line that cannot be read still gives a document, as --json asked.
    Finished both = RunTchost({promptingPlugin, "catalog", "--json", "--xml"});
    EXPECT_EQ(both.exitStatus, 2);
    EXPECT_EQ(both.err,
              "tchost: --json and --xml cannot be used together (see 'tchost catalog --help')\n");
    document = Document(both);
    EXPECT_EQ(document["exitStatus"], 2);
    EXPECT_EQ(document["formatVersion"], 1);
    EXPECT_EQ(document["error"],
              "--json and --xml cannot be used together (see 'tchost catalog --help')");
    Finished plain = RunTchost({promptingPlugin, "catalog", "--frobnicate"});
    // Without --json a usage error leaves standard output empty, so a script that reads it gets no
    // half answer.
    EXPECT_EQ(plain.out, "");
}

// --- JUnit ----------------------------------------------------------------------------------

TEST(TchostJUnit, CheckWritesOneTestCasePerDeviceAndTest) {
    TemporaryDirectory scratch;
    const std::string report = scratch.File("report.xml");
    Finished run = RunTchost({firewirePlugin, "check", "--quiet", "--junit", report, "--machine",
                              fixtureMachines + "/one-port"});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;

    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(report.c_str())) << ReadFile(report);
    // pugixml returns an empty node for a missing element, and reading attributes from that gives
    // empty values. A report of the wrong shape therefore fails the comparisons below instead of
    // crashing the test.
    pugi::xml_node suite = document.child("testsuites").child("testsuite");
    EXPECT_STREQ(suite.attribute("name").value(), "libtcfirewire.so");
    // Five tests of the one device plus its diagnosis, which is a test case of its own.
    EXPECT_EQ(suite.attribute("tests").as_int(), 6);
    // Too few ports; no ROM in the list; no character device to watch or read the bus through.
    EXPECT_EQ(suite.attribute("failures").as_int(), 4);
    // With 4 failures and nothing skipped, 6 - 4 = 2 cases are left as passed.
    EXPECT_EQ(suite.attribute("skipped").as_int(), 0);
    // 19 characters is the length of a date and time such as 2000-01-01T00:00:00, without
    // fractions or a zone.
    EXPECT_EQ(std::string(suite.attribute("timestamp").value()).size(), 19u);
    EXPECT_STRNE(suite.attribute("hostname").value(), "");
    std::vector<std::string> cases;
    for (pugi::xml_node testcase : suite.children("testcase")) {
        cases.push_back(std::string(testcase.attribute("classname").value()) + " " +
                        testcase.attribute("name").value());
    }
    // The machine names the class, so that two machines' devices of one name stay apart.
    EXPECT_EQ(cases,
              (std::vector<std::string>{
                  "one-port.fwDevice0 AdapterTest", "one-port.fwDevice0 PortCountTest",
                  "one-port.fwDevice0 ConfigRomTest", "one-port.fwDevice0 BusStabilityTest",
                  "one-port.fwDevice0 NodeReachabilityTest", "one-port.fwDevice0 diagnosis"}));
    // This would also hold if there were no AdapterTest case, as the child of an empty node is
    // empty. The list of cases compared above rules that out.
    EXPECT_FALSE(suite.find_child_by_attribute("testcase", "name", "AdapterTest").child("failure"));
    pugi::xml_node failure =
        suite.find_child_by_attribute("testcase", "name", "PortCountTest").child("failure");
    ASSERT_TRUE(failure) << ReadFile(report);
    EXPECT_STREQ(failure.attribute("type").value(), "failed");
    // The key and the figures, without the CPU line; the body holds the error and the output.
    EXPECT_STREQ(failure.attribute("message").value(),
                 "Not Enough Ports: Nodes = 1, Ports = 1, MinPorts = 2");
    EXPECT_NE(std::string(failure.text().get()).find("Not Enough Ports, Ran on CPU 0\nNodes = 1"),
              std::string::npos)
        << failure.text().get();
    // The property keeps the full path of the machine, while the class names above carry just its
    // last part, one-port.
    EXPECT_STREQ(suite.child("properties").child("property").attribute("value").value(),
                 (fixtureMachines + "/one-port").c_str());
}

TEST(TchostJUnit, UnansweredIsAFailureAndOutputIsKept) {
    TemporaryDirectory scratch;
    const std::string report = scratch.File("report.xml");
    Finished run = RunTchost({promptingPlugin, "check", "--quiet", "--junit", report},
                             {"TCHOST_PLUGIN_FAST=1"});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(report.c_str())) << ReadFile(report);
    pugi::xml_node suite = document.child("testsuites").child("testsuite");
    pugi::xml_node prompt = suite.find_child_by_attribute("testcase", "name", "PromptTest");
    EXPECT_STREQ(prompt.child("failure").attribute("type").value(), "not answered");
    pugi::xml_node quick = suite.find_child_by_attribute("testcase", "name", "QuickTest");
    // Compared as text, so three decimals are part of the format: 0.01 would fail.
    EXPECT_STREQ(quick.attribute("time").value(), "0.010");
    EXPECT_EQ(std::string(quick.child("system-out").text().get()).rfind("line one\n", 0), 0u);
}

TEST(TchostJUnit, ReportInADirectoryThatDoesNotExistIsRefusedBeforeAnythingRuns) {
    TemporaryDirectory scratch;
    const std::string report = scratch.File("missing/report.xml");
    Finished run =
        RunTchost({firewirePlugin, "check", "--junit", report, "--machine", sampleMachine});
    EXPECT_EQ(run.exitStatus, 2);
    // Progress messages go to standard error, so an exact match of the whole stream also shows
    // that no test had started before the refusal.
    EXPECT_EQ(run.err, "tchost: cannot write the JUnit report " + report + ": the directory " +
                           scratch.File("missing") + " does not exist\n");
    EXPECT_EQ(run.out.find("Test Started"), std::string::npos) << run.out;
}

TEST(TchostJUnit, ReportThatCannotBeWrittenEndsWithStatusTwo) {
    TemporaryDirectory scratch;
    // The report path is the scratch directory itself. Its parent exists, so the early directory
    // check lets it through and the failure comes when the report is opened for writing.
    Finished run = RunTchost({firewirePlugin, "check", "--quiet", "--junit", scratch.Path(),
                              "--machine", sampleMachine});
    // Checking this sample machine gives status 1 for its failed tests; the report that could not
    // be written takes precedence with 2.
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_EQ(Said(run.err),
              "tchost: cannot write the JUnit report " + scratch.Path() + ": Is a directory\n");
}

} // namespace
