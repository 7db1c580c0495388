// Device-level dispatch: running and cancelling a test by name, and the merge of a device's
// diagnoses with its progress events.

#include "tests/support/engine_support.h"

#include "framework/errors.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace engine;

namespace {

// Runs, cancels and diagnoses through a device, then checks the XML it returns, the call counters
// it keeps and the events it sends. Each fixture test attaches tests or diagnoses to "disk0",
// sends a command naming what to run, and parses the answer back into an XmlObject. Lambdas
// plugged into the attached objects decide the outcome and sample state during the run. Log lines
// and progress events arrive in the shared EventRecorder, so their order and exact count can be
// compared afterwards.
class DeviceDispatch : public ::testing::Test {
protected:
    DeviceDispatch() {
        // The name and the caption differ on purpose of the checks: a log line shows "Disk" while
        // a caption is set and "disk0" when it is not.
        device = new EngineDevice("disk0", false);
        device->caption = "Disk";
        scope.Insert(device);
    }

    // Reads the recorder anew on each call, so a list taken before a run lacks the lines of that
    // run. Progress events go by another name and are left out.
    std::vector<XmlObject> LogLines() const {
        return EventRecorder::Instance().EventsNamed("diagEvent");
    }

    // Members are built in this order and destroyed in reverse, so the backend exists before the
    // component scope and outlasts it.
    ScopedBackend backend;
    ScopedComponent scope;
    // Set in the constructor body and handed to the scope there; the fixture itself never deletes
    // it.
    EngineDevice* device;
};

TEST_F(DeviceDispatch, RunTestBracketsTheRunAndLogsStartAndOutcome) {
    auto* test = new EngineTest("T", device);
    test->caption = "Quick check";
    // A count can't be -1, so this value surviving the run would show that the step was never
    // called.
    int initializeCallsInRun = -1;
    test->step = [&](EngineTest& self, const XmlObject&, int) {
        initializeCallsInRun = device->initializeCalls;
        self.output << "all fine";
        return true;
    };
    device->AddTest(test);

    XmlObject command = Command({{xmldef::device, "disk0"}, {xmldef::test, "T"}});
    const std::string answer = device->RunTest(command);

    const XmlObject result(answer);
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed);
    // Sampled inside the step, so 1 proves that initializing came before the test's work and not
    // merely at some point of the run.
    EXPECT_EQ(initializeCallsInRun, 1);
    EXPECT_EQ(device->uninitializeCalls, 1);

    const std::vector<XmlObject> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].GetAttributeValue(xmldef::caption, ""), Translate("Test Started"));
    EXPECT_EQ(lines[0].GetAttributeValue(xmldef::description, ""), "Disk - Quick check");
    // The two words are translated separately and joined by a blank, so the outcome alone picks
    // the second word.
    EXPECT_EQ(lines[1].GetAttributeValue(xmldef::caption, ""),
              Translate("Test") + " " + Translate(xmldef::passed));
    // The closing line repeats the display text of the start line, then a semicolon and the text
    // of the returned result.
    EXPECT_EQ(lines[1].GetAttributeValue(xmldef::description, ""),
              "Disk - Quick check;" + result.text);
}

TEST_F(DeviceDispatch, DisplayTextsFallBackToNames) {
    device->caption.clear();
    device->AddTest(new EngineTest("T", device));
    XmlObject command = Command({{xmldef::test, "T"}});
    device->RunTest(command);
    // Stops here when nothing was logged, because indexing an empty vector below would be
    // undefined.
    ASSERT_FALSE(LogLines().empty());
    EXPECT_EQ(LogLines()[0].GetAttributeValue(xmldef::description, ""), "disk0 - T");
}

TEST_F(DeviceDispatch, AMissingTestIsAnErrorWithTheFrontEndCrossReference) {
    XmlObject command = Command({{xmldef::test, "nope"}});
    try {
        device->RunTest(command);
        // FAIL returns from the test function, so the component half below runs only after the
        // expected error was caught.
        FAIL() << "no error raised";
    } catch (OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Test not found");
        EXPECT_EQ(error.GetDetail(), "nope");
        ASSERT_EQ(error.GetCrossReferences().size(), 1u);
        EXPECT_EQ(error.GetCrossReferences()[0].first, "frontEnd");
        EXPECT_EQ(error.GetCrossReferences()[0].second, "frontEnd");
    }
    // The lookup fails before the start line is written, so an unknown name leaves no trace in the
    // log.
    EXPECT_TRUE(LogLines().empty());

    // Through the component the error becomes a failed answer.
    XmlObject componentCommand = Command({{xmldef::device, "disk0"}, {xmldef::test, "nope"}});
    // This command names the device as well, since it enters through the component and not through
    // the device itself.
    const XmlObject answer(scope.Component().RunTest(componentCommand));
    EXPECT_EQ(answer.GetAttributeValue(xmldef::currentState, ""), xmldef::failed);
    ASSERT_EQ(answer.children.size(), 1u);
    EXPECT_EQ(answer.children[0].GetAttributeValue(xmldef::key, ""), "Test not found");
}

TEST_F(DeviceDispatch, AnErrorLeavingTheRunSkipsUninitializeAndTheSecondLine) {
    device->AddTest(new EngineTest("T", nullptr)); // a test without a device cannot run
    XmlObject command = Command({{xmldef::test, "T"}});
    // The error escapes after initializing and after the start line, which gives the counts below:
    // one initialize, no uninitialize, one line.
    EXPECT_THROW(device->RunTest(command), OrvError);
    EXPECT_EQ(device->initializeCalls, 1);
    EXPECT_EQ(device->uninitializeCalls, 0);
    EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(DeviceDispatch, CancelSetsTheFlagAndTheNextRunClearsIt) {
    auto* test = new EngineTest("T", device);
    device->AddTest(test);
    // Nothing is running yet. The flag is set all the same, and the run below still passes, so an
    // early cancel doesn't carry over into it.
    device->CancelTest(Command({{xmldef::test, "T"}}));
    EXPECT_TRUE(test->cancelRequested.load());

    XmlObject command = Command({{xmldef::test, "T"}});
    const XmlObject result(device->RunTest(command));
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed);
    EXPECT_FALSE(test->cancelRequested.load());

    try {
        device->CancelTest(Command({{xmldef::test, "other"}}));
        FAIL() << "no error raised";
    } catch (OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Test not found");
        EXPECT_EQ(error.GetDetail(), "other");
        // Unlike the same error from RunTest, this one carries no cross reference.
        EXPECT_TRUE(error.GetCrossReferences().empty());
    }
}

// --- Diagnosis merge -----------------------------------------------------------------------

// A diagnosis that appends one finding named after itself and sets the given state ("" sets none).
EngineDiagnosis* Finding(Device* device, const std::string& diagnosisName,
                         const std::string& state) {
    auto* diagnosis = new EngineDiagnosis(diagnosisName, device);
    // Captures copies, because the work runs long after the reference parameters of this function
    // are gone.
    diagnosis->work = [diagnosisName, state](EngineDiagnosis& self, XmlObject&, XmlObject& result) {
        self.AddFormattedTextFile(result, diagnosisName + ".txt");
        // An empty state leaves the attribute out altogether instead of setting it to an empty
        // text.
        if (!state.empty())
            result.SetAttribute(xmldef::currentState, state);
    };
    return diagnosis;
}

// One row of the merge table: states holds one entry per diagnosis, in the order they are added,
// and expected is the state of the device's result.
struct MergeCase {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* label;
    std::vector<std::string> states;
    std::string expected;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const MergeCase& c) {
    return out << c.label;
}

// DeviceDispatch is already a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DiagnosisMerge : public DeviceDispatch, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(DiagnosisMerge, StateOfTheDeviceResult) {
    const MergeCase& c = GetParam();
    for (std::size_t i = 0; i < c.states.size(); ++i)
        device->AddDiagnosis(Finding(device, "diag" + std::to_string(i), c.states[i]));
    XmlObject command = Command({{xmldef::device, "disk0"}});
    const XmlObject result(device->RunDiagnosis(command));
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), c.expected);
    // One child per diagnosis, whatever its state: a failed or unavailable one doesn't drop the
    // findings of the others.
    EXPECT_EQ(result.children.size(), c.states.size());
}

// With no diagnoses the result is passed. Any state other than the exact text "passed" spoils it:
// "PASSED" and a missing state both give failed, while "unavailable" after "failed" gives
// unavailable.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosisMerge,
    ::testing::Values(MergeCase{"NoDiagnosesPass", {}, "passed"},
                      MergeCase{"AllPassed", {"passed", "passed"}, "passed"},
                      MergeCase{"OneFailed", {"passed", "failed"}, "failed"},
                      MergeCase{
                          "UnavailableWinsOverFailed", {"failed", "unavailable"}, "unavailable"},
                      MergeCase{"NoStateCountsAsFailure", {"passed", ""}, "failed"},
                      MergeCase{"OtherTextCountsAsFailure", {"PASSED"}, "failed"}),
    [](const ::testing::TestParamInfo<MergeCase>& paramInfo) { return paramInfo.param.label; });

TEST_F(DeviceDispatch, DiagnosesMergeInOrderWithProgressEventsAndLogLines) {
    device->AddDiagnosis(Finding(device, "first", "passed"));
    device->AddDiagnosis(Finding(device, "second", "passed"));
    // Only the second diagnosis gets a caption, so one run shows both the fallback to the name and
    // the caption in the log lines.
    device->diagnoses[1]->caption = "Second check";

    XmlObject command = Command({{xmldef::device, "disk0"}});
    const XmlObject result(device->RunDiagnosis(command));

    EXPECT_EQ(result.name, "diagnosisResult");
    // Compared as a list, so the order of the attributes counts too. The test time varies between
    // runs, so only its presence is checked.
    EXPECT_EQ(AttributeNames(result),
              (std::vector<std::string>{xmldef::device, xmldef::caption, xmldef::currentState,
                                        xmldef::testTime}));
    EXPECT_EQ(result.GetAttributeValue(xmldef::device, ""), "disk0");
    EXPECT_EQ(result.GetAttributeValue(xmldef::caption, ""),
              strprintf(Translate("Device Diagnosis for %s"), "Disk"));
    ASSERT_EQ(result.children.size(), 2u);
    EXPECT_EQ(result.children[0].GetAttributeValue(xmldef::filename, ""), "first.txt");
    EXPECT_EQ(result.children[1].GetAttributeValue(xmldef::filename, ""), "second.txt");

    std::vector<std::string> percentages;
    for (const XmlObject& update : EventRecorder::Instance().EventsNamed(xmldef::diagUpdate)) {
        EXPECT_EQ(update.GetAttributeValue(xmldef::device, ""), "disk0");
        percentages.push_back(update.GetAttributeValue(xmldef::percentComplete, ""));
    }
    // Share of the diagnoses reached: 1 of 2 gives 50, 2 of 2 gives 100.
    EXPECT_EQ(percentages, (std::vector<std::string>{"50", "100"}));

    // Joins caption and description with a bar, so a single comparison covers both texts and the
    // order of all lines.
    std::vector<std::string> lines;
    for (const XmlObject& line : LogLines())
        lines.push_back(line.GetAttributeValue(xmldef::caption, "") + "|" +
                        line.GetAttributeValue(xmldef::description, ""));
    const std::string started = Translate("Diagnosis Started") + "|";
    const std::string finished = Translate("Diagnosis Finished") + "|";
    EXPECT_EQ(lines, (std::vector<std::string>{started + "Disk - first", finished + "Disk - first",
                                               started + "Disk - Second check",
                                               finished + "Disk - Second check"}));
}

TEST_F(DeviceDispatch, ThreeDiagnosesReportTruncatedPercentages) {
    for (const char* diagnosisName : {"a", "b", "c"})
        device->AddDiagnosis(Finding(device, diagnosisName, "passed"));
    // An empty command is enough here, as the device is called directly and runs all its
    // diagnoses.
    XmlObject command = Command({});
    device->RunDiagnosis(command);
    std::vector<std::string> percentages;
    for (const XmlObject& update : EventRecorder::Instance().EventsNamed(xmldef::diagUpdate))
        percentages.push_back(update.GetAttributeValue(xmldef::percentComplete, ""));
    // 100/3 is cut to 33 and 200/3 to 66, where rounding would give 67; the last is exactly 100.
    EXPECT_EQ(percentages, (std::vector<std::string>{"33", "66", "100"}));
}

TEST(DeviceDiagnosisWithoutCallback, AnEventErrorLeavesTheMerge) {
    ScopedComponent scope(/*withCallback=*/false);
    EngineDevice device("d", false);
    device.AddDiagnosis(Finding(&device, "x", "passed"));
    XmlObject command = Command({});
    // RunDiagnosis lets the error out, in contrast to ID, which turns the same kind of error into
    // a child of its record.
    EXPECT_THROW(device.RunDiagnosis(command), OrvError);
    // Zero runs shows that an event is sent, and fails, before the diagnosis does its work. The
    // cast is valid because Finding creates an EngineDiagnosis.
    EXPECT_EQ(static_cast<EngineDiagnosis*>(device.diagnoses[0])->runs, 0);
}

} // namespace
