// The command dispatcher: the command table, the answers it makes itself, and the error answer
// with its "Error" event-log line.
#include "component/version.h"
#include "framework/errors.h"
#include "framework/xml_object.h"
#include "tests/support/component_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <regex>
#include <stdexcept>

using componenttest::RecordedEvents;
using componenttest::ScopedPTestComponent;
using componenttest::SupportComponent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorded events are static and outlive a test, so they are cleared on both sides of
        // it: before, against leftovers, and after, so that the next user starts empty.
        RecordedEvents::Clear();
        component.componentName = "libtcsupport.so";
        component.SetEventCallback(&RecordedEvents::Callback);
    }
    void TearDown() override { RecordedEvents::Clear(); }

    // The event-log events sent so far, as elements.
    std::vector<XmlObject> EventLog() {
        // Take hands over the recorded texts and empties the record, so each call returns just
        // what was sent since the previous one. The loops below rely on that to count the events
        // of one command at a time. Every text must parse as XML for its element to be built.
        std::vector<XmlObject> lines;
        for (const std::string& text : RecordedEvents::Take())
            lines.emplace_back(text);
        return lines;
    }

    SupportComponent component;
    // Declared after component, so it gets the address of a finished object and is destroyed
    // before it.
    ScopedPTestComponent current{&component};
};

struct RowCase {
    const char* command;
    const char* expectedCall;
};

// Names the case in test listings.
void PrintTo(const RowCase& c, std::ostream* out) {
    *out << c.command;
}

class DispatcherRowTest : public DispatcherTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(DispatcherRowTest, NameIsRecognisedWhateverItsLetterCase) {
    component.ExecuteXMLCommand(GetParam().command);
    EXPECT_THAT(component.calls, ElementsAre(GetParam().expectedCall));
}

// The last two rows show how the run brackets find their diagRun element: as a direct child in
// one, below another element in the other. The remaining rows are about letter case.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispatcherRowTest,
    ::testing::Values(RowCase{"<CATALOG/>", "Catalog"}, RowCase{"<Id/>", "ID"},
                      RowCase{"<RUNTEST device='d' test='t'/>", "RunTest"},
                      RowCase{"<canceltest device='d' test='t'/>", "CancelTest"},
                      RowCase{"<RUNDIAGNOSIS device='d'/>", "RunDiagnosis"},
                      RowCase{"<DiagRunBegin><diagRun/></DiagRunBegin>", "DiagRunBegin"},
                      RowCase{"<diagrunend><x><diagRun/></x></diagrunend>", "DiagRunEnd"}));

// Brackets without a diagRun element are recognised commands with nothing to do: the answer is
// empty, no handler runs and no error is logged, unlike an unknown name.
TEST_F(DispatcherTest, DiagRunBracketsWithoutDiagRunElementCallNothing) {
    EXPECT_EQ(component.ExecuteXMLCommand("<diagRunBegin/>"), "");
    EXPECT_EQ(component.ExecuteXMLCommand("<diagRunEnd><other/></diagRunEnd>"), "");
    EXPECT_THAT(component.calls, IsEmpty());
    EXPECT_THAT(EventLog(), IsEmpty());
}

TEST_F(DispatcherTest, DeviceActionReachesOnlyTheNamedDevice) {
    componenttest::SupportDevice* disk = component.AddDevice("disk0");

    // Both the missing and the present device give an empty answer, so the counter on the device
    // is what shows whether the action arrived. A missing device is not an error here.
    EXPECT_EQ(component.ExecuteXMLCommand("<deviceAction device='disk9'/>"), "");
    EXPECT_EQ(disk->deviceActions, 0);
    EXPECT_EQ(component.ExecuteXMLCommand("<DEVICEACTION device='disk0'/>"), "");
    EXPECT_EQ(disk->deviceActions, 1);
    EXPECT_THAT(EventLog(), IsEmpty());
}

TEST_F(DispatcherTest, GetDiagVersionAnswersTheVersionWhateverTheAttributes) {
    const std::string expected = "<diagVersion>" + GetComponentVersionText() + "</diagVersion>";
    EXPECT_EQ(component.ExecuteXMLCommand("<getDiagVersion/>"), expected);
    EXPECT_EQ(component.ExecuteXMLCommand("<GETDIAGVERSION component='x.so' device='d'/>"),
              expected);
    EXPECT_TRUE(std::regex_match(GetComponentVersionText(),
                                 std::regex(R"(\d+\.\d+\.\d+\.\d+[A-Z] \(x86_64\))")))
        << GetComponentVersionText();
}

class InvalidCommandTest : public DispatcherTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(InvalidCommandTest, AnswersTheErrorAndLogsCodeKeyAndText) {
    const std::string name = GetParam();
    XmlObject answer(component.ExecuteXMLCommand("<" + name + " component='libtcsupport.so'/>"));

    EXPECT_EQ(answer.name, "error");
    EXPECT_EQ(answer.GetAttributeValue("key", ""), "Invalid Command");
    EXPECT_EQ(answer.GetAttributeValue("detail", ""), name);
    EXPECT_THAT(component.calls, IsEmpty());

    std::vector<XmlObject> log = EventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, "diagEvent");
    EXPECT_EQ(log[0].GetAttributeValue("caption", ""), "Error");
    EXPECT_EQ(log[0].GetAttributeValue("component", ""), "libtcsupport.so");
    // The log line is put together from the parts of the answer: its errorCode, the key and its
    // text. Comparing with the answer keeps the two in step without fixing the code or wording
    // here.
    EXPECT_EQ(log[0].GetAttributeValue("description", ""),
              answer.GetAttributeValue("errorCode", "") + " - Invalid Command;" + answer.text);
}

// Most of these are near misses: catalogs, runTests and getDiagVersion2 extend a real name, xid
// ends with one, diagRun begins longer ones. All are refused, so names are compared whole.
INSTANTIATE_TEST_SUITE_P(Names, InvalidCommandTest,
                         ::testing::Values("catalogs", "xid", "runTests", "getDiagVersion2",
                                           "diagRun", "nothing"));

// Answers echo the names a command carries, some several times: a name of up to 4096 bytes
// is used, a longer one is refused with "Invalid Command" whose answer does not repeat it.
struct LongNameCase {
    const char* label;
    const char* attribute; // empty: the command's own name
    const char* detail;    // what the refusal says
};

void PrintTo(const LongNameCase& c, std::ostream* out) {
    *out << c.label;
}

class LongNameTest : public DispatcherTest, public ::testing::WithParamInterface<LongNameCase> {
protected:
    // A run of test t on device d, one of whose names has length bytes.
    std::string Command(std::size_t length) {
        const std::string name(length, 'n');
        const std::string attribute = GetParam().attribute;
        // For the command case the long name is the element's own name. In the other cases it is
        // set after the short device and test values, so it takes the place of d or t, or adds a
        // component attribute.
        if (attribute.empty())
            return "<" + name + "/>";
        XmlObject command;
        command.name = "runTest";
        command.SetAttribute("device", "d");
        command.SetAttribute("test", "t");
        command.SetAttribute(attribute, name);
        return command.GetXmlString();
    }
};

TEST_P(LongNameTest, IsUsedUpToTheLimitAndRefusedBeyondIt) {
    // At exactly 4096 bytes the name must appear in full in the answer; one byte more turns the
    // same command into a refusal.
    const std::string atLimit = component.ExecuteXMLCommand(Command(4096));
    EXPECT_NE(atLimit.find(std::string(4096, 'n')), std::string::npos)
        << "a name at the limit is used as any other";

    const std::string beyond = component.ExecuteXMLCommand(Command(4097));
    const XmlObject answer(beyond);
    EXPECT_EQ(answer.name, "error");
    EXPECT_EQ(answer.GetAttributeValue("key", ""), "Invalid Command");
    EXPECT_EQ(answer.GetAttributeValue("detail", ""), GetParam().detail);
    // A repeated name alone would take at least 4097 bytes, so staying below 1024 proves that the
    // refusal does not carry it.
    EXPECT_LT(beyond.size(), 1024u) << "the answer repeats the name";
}

INSTANTIATE_TEST_SUITE_P(
    Names, LongNameTest,
    ::testing::Values(LongNameCase{"Device", "device", "device name longer than 4096 bytes"},
                      LongNameCase{"Test", "test", "test name longer than 4096 bytes"},
                      LongNameCase{"Component", "component",
                                   "component name longer than 4096 bytes"},
                      LongNameCase{"Command", "", "command name longer than 4096 bytes"}),
    [](const ::testing::TestParamInfo<LongNameCase>& param) {
        return std::string(param.param.label);
    });

TEST_F(DispatcherTest, CatalogFlagIsSetOnlyWhileTheCatalogIsBuilt) {
    // The flag is read inside the hook, while the catalog is being built, and copied out; after
    // the command returns it would be too late, since the flag is cleared by then.
    bool flagDuringCatalog = false;
    component.catalogHook = [&] {
        flagDuringCatalog = component.buildingCatalog.load();
        return std::string("<catResult/>");
    };
    EXPECT_EQ(component.ExecuteXMLCommand("<catalog/>"), "<catResult/>");
    EXPECT_TRUE(flagDuringCatalog);
    EXPECT_FALSE(component.buildingCatalog.load());

    std::vector<XmlObject> log = EventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].GetAttributeValue("caption", ""), "Building Catalog");
    EXPECT_NE(log[0].FindAttribute("description"), nullptr);
}

TEST_F(DispatcherTest, FailedCatalogClearsTheFlagSoIdentificationNumbersNames) {
    component.catalogHook = []() -> std::string { throw OrvError("Catalog broke", "", ""); };
    component.idHook = [&] {
        component.devices.insert(new componenttest::SupportDevice("disk7", true));
        return std::string("<idResult/>");
    };

    XmlObject answer(component.ExecuteXMLCommand("<catalog/>"));
    EXPECT_EQ(answer.GetAttributeValue("key", ""), "Catalog broke");
    EXPECT_FALSE(component.buildingCatalog.load());

    component.ExecuteXMLCommand("<id/>");
    // disk7 has become disk0, the number of the first disk. That renumbering depends on the flag
    // being false, so a flag left set by the failed catalog would show up here as an unchanged
    // disk7.
    EXPECT_THAT(component.DeviceNames(), ElementsAre("disk0"));
}

TEST_F(DispatcherTest, IdentificationLogsDiscoveryStartBeforeIdentifying) {
    component.idHook = [&] {
        // Checking from within the hook proves the order: one event is already out when
        // identification begins. Looking after the command could not tell which came first.
        EXPECT_EQ(RecordedEvents::Take().size(), 1u);
        return std::string("<idResult/>");
    };
    EXPECT_EQ(component.ExecuteXMLCommand("<id/>"), "<idResult/>");
    EXPECT_THAT(component.calls, ElementsAre("ID"));
}

TEST_F(DispatcherTest, MissingCallbackStillGivesTheErrorAnswer) {
    component.SetEventCallback(nullptr);
    for (const char* command : {"<catalog/>", "<id/>", "<noSuchCommand/>"}) {
        XmlObject answer(component.ExecuteXMLCommand(command));
        EXPECT_EQ(answer.name, "error") << command;
        // The catalog and id commands announce themselves with an event first, so without a
        // callback they fail before their handler runs. An unknown command has its own error
        // already, and being unable to log it must not replace that key.
        const std::string expectedKey = std::string(command) == "<noSuchCommand/>"
                                            ? "Invalid Command"
                                            : "Event callback not registered!";
        EXPECT_EQ(answer.GetAttributeValue("key", ""), expectedKey) << command;
    }
    EXPECT_THAT(component.calls, IsEmpty());
    EXPECT_FALSE(component.buildingCatalog.load());
}

struct InternalErrorCase {
    const char* name;
    std::function<std::string()> row;
    const char* expectedDetail;
};

TEST_F(DispatcherTest, OtherErrorsBecomeInternalErrorAnswers) {
    // Each lambda spells out its return type because a body that just throws would be deduced as
    // void. The second throws an int, which has no message, so the detail stays empty.
    const InternalErrorCase cases[] = {
        {"runtime_error", []() -> std::string { throw std::runtime_error("boom"); }, "boom"},
        {"not an exception", []() -> std::string { throw 42; }, ""},
    };
    for (const InternalErrorCase& c : cases) {
        component.catalogHook = c.row;
        XmlObject answer(component.ExecuteXMLCommand("<catalog/>"));
        EXPECT_EQ(answer.name, "error") << c.name;
        EXPECT_EQ(answer.GetAttributeValue("key", ""), "Velquor Diagnostics internal error")
            << c.name;
        EXPECT_EQ(answer.GetAttributeValue("detail", ""), c.expectedDetail) << c.name;
        EXPECT_FALSE(component.buildingCatalog.load()) << c.name;

        std::vector<XmlObject> log = EventLog();
        ASSERT_EQ(log.size(), 2u) << c.name; // "Building Catalog", then "Error"
        EXPECT_EQ(log[1].GetAttributeValue("caption", ""), "Error") << c.name;
    }
}

TEST_F(DispatcherTest, UnparsableCommandAnswersInvalidXml) {
    // The texts cover an empty command, an element cut short, plain words and a closing tag that
    // does not match. Parsing fails before any name is known, so each gives one error line and no
    // handler call.
    for (const char* text : {"", "<catalog", "not xml at all", "<a></b>"}) {
        XmlObject answer(component.ExecuteXMLCommand(text));
        EXPECT_EQ(answer.GetAttributeValue("key", ""), "Invalid XML") << text;
        std::vector<XmlObject> log = EventLog();
        ASSERT_EQ(log.size(), 1u) << text;
        EXPECT_EQ(log[0].GetAttributeValue("caption", ""), "Error");
    }
    EXPECT_THAT(component.calls, IsEmpty());
}

TEST_F(DispatcherTest, RunAndDiagnosisForMissingDeviceAnswerFailedResults) {
    XmlObject run(component.ExecuteXMLCommand(
        "<runTest device='disk3' test='Surface' component='libtcsupport.so'/>"));
    EXPECT_EQ(run.name, "testResult");
    EXPECT_EQ(run.GetAttributeValue("device", ""), "disk3");
    EXPECT_EQ(run.GetAttributeValue("test", ""), "Surface");
    EXPECT_EQ(run.GetAttributeValue("component", ""), "libtcsupport.so");
    // The run and the diagnosis for a missing device both say failed in currentState, which the
    // cancel answer leaves out. The run's child also names the device in detail and carries a
    // crossReference.
    EXPECT_EQ(run.GetAttributeValue("currentState", ""), "failed");
    ASSERT_EQ(run.children.size(), 1u);
    EXPECT_EQ(run.children[0].GetAttributeValue("key", ""), "Device not found");
    EXPECT_EQ(run.children[0].GetAttributeValue("detail", ""), "disk3");
    EXPECT_EQ(run.children[0].GetAttributeValue("crossReference", ""), "frontEnd:frontEnd");

    XmlObject diagnosis(
        component.ExecuteXMLCommand("<runDiagnosis device='disk3' component='libtcsupport.so'/>"));
    EXPECT_EQ(diagnosis.name, "diagOutput");
    EXPECT_EQ(diagnosis.GetAttributeValue("type", ""), "diagnosisResult");
    EXPECT_EQ(diagnosis.GetAttributeValue("device", ""), "disk3");
    EXPECT_EQ(diagnosis.GetAttributeValue("currentState", ""), "failed");
    ASSERT_EQ(diagnosis.children.size(), 1u);
    EXPECT_EQ(diagnosis.children[0].GetAttributeValue("key", ""), "Device not found");
    // Neither is an error of the dispatcher: no "Error" line.
    EXPECT_THAT(EventLog(), IsEmpty());
}

} // namespace
