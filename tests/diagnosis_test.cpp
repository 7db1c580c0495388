// The diagnosis frame: the result's identification, every handler of the guarded work, the
// findings, copies and the persisted form.

#include "tests/support/engine_support.h"

#include "framework/errors.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>

using namespace engine;

namespace {

// Sets up a component with one device and one diagnosis. The two raw pointers are not deleted
// here: the device is handed to the scope's component and the diagnosis to the device, so both are
// usable only while the scope lives.
class DiagnosisFrame : public ::testing::Test {
protected:
    DiagnosisFrame() {
        scope.Component().componentName = "fwComponent";
        // Renaming is off, so the name is "disk0" by request and not through numbering.
        device = new EngineDevice("disk0", false);
        scope.Insert(device);
        diagnosis = new EngineDiagnosis("SMART", device);
        device->AddDiagnosis(diagnosis);
    }

    // The command names a component and a device that differ from the real ones, so a result shows
    // which source its names came from.
    XmlObject Run() {
        XmlObject command =
            Command({{xmldef::component, "fromCommand"}, {xmldef::device, "commandDevice"}});
        return diagnosis->Run(command);
    }

    ScopedComponent scope;
    EngineDevice* device;
    EngineDiagnosis* diagnosis;
};

TEST_F(DiagnosisFrame, ResultIdentifiesComponentDeviceAndDiagnosis) {
    // The work runs in the middle of the frame: the result already carries the device name, and
    // the command still has its own device attribute unchanged.
    diagnosis->work = [](EngineDiagnosis&, XmlObject& command, XmlObject& result) {
        EXPECT_EQ(result.name, "diagnosisResult");
        EXPECT_EQ(result.GetAttributeValue(xmldef::device, ""), "disk0");
        EXPECT_EQ(command.GetAttributeValue(xmldef::device, ""), "commandDevice");
        result.SetAttribute(xmldef::currentState, "passed");
    };
    const XmlObject result = Run();
    // The order follows the steps of Run: identification first, then what the work sets, and the
    // test time last.
    EXPECT_EQ(AttributeNames(result),
              (std::vector<std::string>{xmldef::component, xmldef::device, xmldef::diagnosis,
                                        xmldef::currentState, xmldef::testTime}));
    EXPECT_EQ(result.GetAttributeValue(xmldef::component, ""), "fwComponent");
    EXPECT_EQ(result.GetAttributeValue(xmldef::diagnosis, ""), "SMART");
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), "passed");
    EXPECT_EQ(diagnosis->runs, 1);
}

TEST_F(DiagnosisFrame, WorkThatSetsNoStateLeavesTheAttributeOut) {
    // No work is assigned here, so nothing sets a state. The frame does not invent one, but it
    // still adds the test time.
    const XmlObject result = Run();
    EXPECT_EQ(result.FindAttribute(xmldef::currentState), nullptr);
    EXPECT_NE(result.FindAttribute(xmldef::testTime), nullptr);
}

// Without a device the names come from the command, and an attribute missing there gives an empty
// value. An existing component takes precedence for its own name, so "cmdComp" gives way to
// "engine" in the third case.
TEST(DiagnosisWithoutDevice, TakesTheNamesFromTheCommandAndFails) {
    EngineDiagnosis diagnosis("SMART", nullptr);
    struct Case {
        bool component;
        std::vector<std::pair<std::string, std::string>> attributes;
        const char* expectedComponent;
        const char* expectedDevice;
    };
    const Case cases[] = {
        {false, {{xmldef::component, "cmdComp"}, {xmldef::device, "cmdDev"}}, "cmdComp", "cmdDev"},
        {false, {}, "", ""},
        {true, {{xmldef::component, "cmdComp"}}, "engine", ""},
    };
    for (const Case& c : cases) {
        // Created anew in each round and destroyed at its end, so a component exists only for the
        // case that asks for one.
        std::unique_ptr<ScopedComponent> scope;
        if (c.component) {
            scope = std::make_unique<ScopedComponent>();
            scope->Component().componentName = "engine";
        }
        XmlObject command = Command(c.attributes);
        const XmlObject result = diagnosis.Run(command);
        // The default "?" separates a missing attribute from an empty one: where "" is expected,
        // the attribute has to be present.
        EXPECT_EQ(result.GetAttributeValue(xmldef::component, "?"), c.expectedComponent);
        EXPECT_EQ(result.GetAttributeValue(xmldef::device, "?"), c.expectedDevice);
        EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::failed);
        EXPECT_NE(result.FindAttribute(xmldef::testTime), nullptr);
        ASSERT_EQ(result.children.size(), 1u);
        EXPECT_EQ(result.children[0].GetAttributeValue(xmldef::key, ""), "Device not found");
        EXPECT_EQ(result.children[0].GetAttributeValue(xmldef::crossReference, ""),
                  "frontEnd:frontEnd");
    }
    // The same diagnosis served all the cases, and its work was never started, because the missing
    // device is found before that.
    EXPECT_EQ(diagnosis.runs, 0);
}

// --- Handlers ------------------------------------------------------------------------------

struct RaiseCase {
    const char* label;
    // A plain function pointer; the lambdas in the table capture nothing and therefore convert to
    // it.
    void (*raise)();
    const char* expectedKey;
    const char* expectedDetail;
    const char* expectedCrossReference;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const RaiseCase& c) {
    return out << c.label;
}

// WithParamInterface adds just the parameter, since DiagnosisFrame already derives from
// ::testing::Test and TestWithParam would bring in a second copy of that base.
class DiagnosisRaising : public DiagnosisFrame, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(DiagnosisRaising, EndsAsAnErrorFindingAfterTheEarlierFindings) {
    const RaiseCase& c = GetParam();
    // Becomes the first half of the cross reference "storage:SMART".
    device->className = "storage";
    // Adds a finding and claims "passed" before raising, so the checks can show that the earlier
    // finding is kept while the state is overwritten with failed.
    diagnosis->work = [&c](EngineDiagnosis& self, XmlObject&, XmlObject& result) {
        self.AddFormattedTextFile(result, "before.txt");
        result.SetAttribute(xmldef::currentState, "passed");
        c.raise();
    };
    const XmlObject result = Run();
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::failed);
    // The test time is added after the exception has been handled, so it is last on this path too.
    EXPECT_EQ(AttributeNames(result).back(), xmldef::testTime);
    ASSERT_EQ(result.children.size(), 2u);
    EXPECT_EQ(result.children[0].name, xmldef::formattedTextFile);
    const XmlObject& error = result.children[1];
    EXPECT_EQ(error.name, xmldef::error);
    EXPECT_EQ(error.GetAttributeValue(xmldef::key, ""), c.expectedKey);
    EXPECT_EQ(error.GetAttributeValue("detail", ""), c.expectedDetail);
    EXPECT_EQ(error.GetAttributeValue(xmldef::crossReference, ""), c.expectedCrossReference);
}

// Key of the finding for thrown types other than OrvError and FrontendError.
const char* const internalError = "Velquor Diagnostics internal error";

// OrvError and FrontendError keep their own key and detail and refer to the device class and
// diagnosis. The others get the internal error key, refer to the front end, and have a detail
// joined from device, diagnosis and text, such as "disk0, SMART, c text". A thrown 3.5 offers no
// text, so its detail ends after "disk0, SMART".
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosisRaising,
    ::testing::Values(RaiseCase{"OrvError", [] { throw OrvError("Bad sector", "lba 7", ""); },
                                "Bad sector", "lba 7", "storage:SMART"},
                      RaiseCase{"FrontendError", [] { throw FrontendError("Refused", "x"); },
                                "Refused", "x", "storage:SMART"},
                      RaiseCase{"CString", [] { throw "c text"; }, internalError,
                                "disk0, SMART, c text", "frontEnd:frontEnd"},
                      RaiseCase{"StdString", [] { throw std::string("s text"); }, internalError,
                                "disk0, SMART, s text", "frontEnd:frontEnd"},
                      RaiseCase{"StandardException", [] { throw std::logic_error("what text"); },
                                internalError, "disk0, SMART, what text", "frontEnd:frontEnd"},
                      RaiseCase{"UnrelatedType", [] { throw 3.5; }, internalError, "disk0, SMART",
                                "frontEnd:frontEnd"}),
    [](const ::testing::TestParamInfo<RaiseCase>& paramInfo) { return paramInfo.param.label; });

// --- Findings ------------------------------------------------------------------------------

TEST_F(DiagnosisFrame, AddActionNamesTheDeviceAndOptionallyASubDevice) {
    EngineDevice other("cable1", false);
    EngineDevice part("port2", false);
    XmlObject result;
    // Null for the device means the diagnosis's own device, and null for the sub-device leaves
    // that attribute out altogether.
    diagnosis->AddAction(result, "replace", "Replace the cable", nullptr, nullptr);
    diagnosis->AddAction(result, "reseat", "Reseat", &other, &part);

    ASSERT_EQ(result.children.size(), 2u);
    const XmlObject& own = result.children[0];
    EXPECT_EQ(own.name, xmldef::deviceAction);
    EXPECT_EQ(AttributeNames(own),
              (std::vector<std::string>{xmldef::caption, xmldef::component, xmldef::device}));
    EXPECT_EQ(own.GetAttributeValue(xmldef::caption, ""), "Replace the cable");
    EXPECT_EQ(own.GetAttributeValue(xmldef::component, ""), "fwComponent");
    EXPECT_EQ(own.GetAttributeValue(xmldef::device, ""), "disk0");
    ASSERT_EQ(own.children.size(), 1u);
    // The action's name becomes an empty child element, while its caption is an attribute of the
    // enclosing deviceAction.
    EXPECT_EQ(own.children[0].name, "replace");
    EXPECT_TRUE(own.children[0].GetAttributes().empty());
    EXPECT_TRUE(own.children[0].children.empty());

    const XmlObject& given = result.children[1];
    // With a sub-device given, its attribute follows the device, and the device named is the one
    // passed in, not the diagnosis's own.
    EXPECT_EQ(AttributeNames(given), (std::vector<std::string>{xmldef::caption, xmldef::component,
                                                               xmldef::device, xmldef::subDevice}));
    EXPECT_EQ(given.GetAttributeValue(xmldef::device, ""), "cable1");
    EXPECT_EQ(given.GetAttributeValue(xmldef::subDevice, ""), "port2");
}

TEST_F(DiagnosisFrame, AddErrorTranslatesOnlyTheDetailAndSetsErrorAdded) {
    device->className = "storage";
    XmlObject result;
    // A warning must not set errorAdded; only the AddError after it does.
    diagnosis->AddWarning(result, "Warm", "Getting warm");
    EXPECT_FALSE(diagnosis->errorAdded);
    diagnosis->AddError(result, "Too hot", "Fan stopped", nullptr);
    EXPECT_TRUE(diagnosis->errorAdded);

    ASSERT_EQ(result.children.size(), 2u);
    const XmlObject& warning = result.children[0];
    EXPECT_EQ(warning.name, "warning");
    // Compared with the result of Translate instead of a fixed text, so the check holds whatever
    // Translate returns.
    EXPECT_EQ(warning.GetAttributeValue(xmldef::key, ""), Translate("Warm"));
    EXPECT_EQ(warning.GetAttributeValue("detail", ""), Translate("Getting warm"));
    EXPECT_EQ(warning.FindAttribute(xmldef::crossReference), nullptr);

    const XmlObject& error = result.children[1];
    EXPECT_EQ(error.name, xmldef::error);
    // The key of an error stays as passed in, unlike the key of a warning, which is translated.
    EXPECT_EQ(error.GetAttributeValue(xmldef::key, ""), "Too hot");
    EXPECT_EQ(error.GetAttributeValue("detail", ""), Translate("Fan stopped"));
    EXPECT_EQ(error.GetAttributeValue(xmldef::crossReference, ""), "storage:SMART");

    EngineDevice other("other", false);
    other.className = "cable";
    // The device passed in supplies only the class part of the cross reference. The second part is
    // still this diagnosis's name, hence "cable:SMART".
    diagnosis->AddError(result, "Loose", "", &other);
    EXPECT_EQ(result.children[2].GetAttributeValue(xmldef::crossReference, ""), "cable:SMART");
}

TEST_F(DiagnosisFrame, AddInfoAndAddFormattedTextFile) {
    EngineDevice other("other", false);
    XmlObject result;
    // As with actions, null stands for the diagnosis's own device, "disk0".
    diagnosis->AddInfo(result, "All quiet", nullptr);
    diagnosis->AddInfo(result, "Elsewhere", &other);
    diagnosis->AddFormattedTextFile(result, "/tmp/report.txt");

    ASSERT_EQ(result.children.size(), 3u);
    EXPECT_EQ(result.children[0].name, xmldef::info);
    // Info puts the caption after component and device, whereas an action has it first; the
    // comparison fixes this order.
    EXPECT_EQ(AttributeNames(result.children[0]),
              (std::vector<std::string>{xmldef::component, xmldef::device, xmldef::caption}));
    EXPECT_EQ(result.children[0].GetAttributeValue(xmldef::device, ""), "disk0");
    EXPECT_EQ(result.children[0].GetAttributeValue(xmldef::caption, ""), "All quiet");
    EXPECT_EQ(result.children[1].GetAttributeValue(xmldef::device, ""), "other");
    EXPECT_EQ(result.children[2].name, xmldef::formattedTextFile);
    EXPECT_EQ(AttributeNames(result.children[2]), std::vector<std::string>{xmldef::filename});
    EXPECT_EQ(result.children[2].GetAttributeValue(xmldef::filename, ""), "/tmp/report.txt");
}

// With neither an own device nor one passed in, there is nothing to name in the finding, so each
// call throws OrvError.
TEST(DiagnosisFindingsWithoutDevice, AreRefusedWithAnError) {
    EngineDiagnosis diagnosis("D", nullptr);
    XmlObject result;
    EXPECT_THROW(diagnosis.AddAction(result, "a", "b", nullptr, nullptr), OrvError);
    EXPECT_THROW(diagnosis.AddError(result, "a", "b", nullptr), OrvError);
    EXPECT_THROW(diagnosis.AddInfo(result, "a", nullptr), OrvError);
    // The refusal comes before anything is changed: no half-built child is left in the result, and
    // errorAdded is not set.
    EXPECT_TRUE(result.children.empty());
    EXPECT_FALSE(diagnosis.errorAdded);
}

// --- Copies and persistence ----------------------------------------------------------------

TEST_F(DiagnosisFrame, ACopyKeepsEveryMemberAndTheLoadedOneForgetsErrorAdded) {
    diagnosis->caption = "Self test";
    diagnosis->description = "Reads the drive's own verdict";
    XmlObject scratch;
    // The finding itself is not used; the call is there to set errorAdded, which the copy and the
    // loaded diagnosis treat differently.
    diagnosis->AddError(scratch, "x", "", nullptr);

    EngineDiagnosis copy(*diagnosis);
    EXPECT_EQ(copy.name, "SMART");
    // The copy points at the same device as the original and is not added to that device's list.
    EXPECT_EQ(copy.device, device);
    EXPECT_EQ(copy.caption, "Self test");
    EXPECT_EQ(copy.description, "Reads the drive's own verdict");
    EXPECT_TRUE(copy.errorAdded);

    // The device is saved, not the diagnosis, so the diagnosis is restored as part of the device
    // that holds it.
    std::unique_ptr<Persistent> read = SaveAndLoad(device);
    auto* loaded = dynamic_cast<Device*>(read.get());
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->diagnoses.size(), 1u);
    const Diagnosis* restored = loaded->diagnoses[0];
    EXPECT_EQ(restored->name, "SMART");
    // The link back must lead to the loaded device, not to the one that was saved.
    EXPECT_EQ(restored->device, loaded);
    EXPECT_EQ(restored->caption, "Self test");
    EXPECT_EQ(restored->description, "Reads the drive's own verdict");
    // errorAdded was true when the device was saved, so false here shows that loading starts it
    // afresh.
    EXPECT_FALSE(restored->errorAdded);
}

} // namespace
