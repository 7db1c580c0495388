// Test object: initial values, the event head, progress, the state operations, the result
// element, copies and the persisted form.

#include "tests/support/engine_support.h"

#include "engine/prompt.h"
#include "framework/errors.h"
#include "framework/xmldef.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace engine;

namespace {

// Reads the progress events sent so far, oldest first. The callers that expect exactly one event
// rely on a newly opened ScopedComponent starting with an empty record.
std::vector<XmlObject> Updates() {
    return EventRecorder::Instance().EventsNamed(xmldef::diagUpdate);
}

// The objects live on the stack and are joined only by the device pointer. AddTest is not called,
// so what is seen here comes from the constructor alone.
TEST(TestObject, InitialValues) {
    EngineDevice device("d", false);
    EngineTest test("T", &device);
    EXPECT_EQ(test.name, "T");
    EXPECT_EQ(test.device, &device);
    EXPECT_EQ(test.loop, 0);
    EXPECT_EQ(test.recordNum, 0);
    EXPECT_FALSE(test.cancelRequested.load());
    EXPECT_EQ(test.retries, 0);
    EXPECT_EQ(test.currentTry, 0);
    EXPECT_EQ(test.GetState(), "");
    EXPECT_EQ(test.percentComplete, 0);
    EXPECT_EQ(test.cpu, 0);
    EXPECT_TRUE(test.ErrorObject().name.empty());
    // The prompt is made when the test first asks for it, and then stays.
    EXPECT_FALSE(test.PromptMade());
    EXPECT_TRUE(test.HasPrompt());
    Prompt* made = test.GetPrompt();
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(test.GetPrompt(), made);
    EXPECT_TRUE(test.concurrentPrompts.empty());
    EXPECT_TRUE(test.parameters.items.empty());
    EXPECT_FALSE(test.superLedTest);
    EXPECT_FALSE(test.romTest);

    // A default-made test has neither a name nor a device, but it can still make a prompt when
    // asked.
    EngineTest blank;
    EXPECT_TRUE(blank.name.empty());
    EXPECT_EQ(blank.device, nullptr);
    EXPECT_NE(blank.GetPrompt(), nullptr);
}

// The hold belongs to the device, so a test reports blocked whoever took it, and a test without a
// device is never blocked. The second TryLock fails even on the thread that holds the lock: it is
// not recursive.
TEST(TestObject, IsBlockedFollowsTheDeviceHold) {
    EngineDevice device("d", false);
    EngineTest test("T", &device);
    EngineTest orphan("O", nullptr);
    EXPECT_FALSE(test.IsBlocked());
    EXPECT_FALSE(orphan.IsBlocked());
    ASSERT_TRUE(device.TryLock());
    EXPECT_FALSE(device.TryLock());
    EXPECT_TRUE(test.IsBlocked());
    device.Unlock();
    EXPECT_FALSE(test.IsBlocked());
}

// The order of the attributes is part of the format, so the names are compared as a list and not
// looked up one by one.
TEST(TestEvents, EventHeadAttributesInOrder) {
    EngineDevice device("disk0", false);
    EngineTest test("T", &device);
    test.percentComplete = 42;
    test.SetState(xmldef::running);
    test.loop = 3;
    test.recordNum = -4;

    const XmlObject event = test.CreateEventObject("anything");
    EXPECT_EQ(event.name, "anything");
    EXPECT_EQ(AttributeNames(event),
              (std::vector<std::string>{xmldef::device, xmldef::test, xmldef::percentComplete,
                                        xmldef::currentState, xmldef::loop, xmldef::recordNum,
                                        xmldef::OperationCaption}));
    EXPECT_EQ(event.GetAttributeValue(xmldef::device, ""), "disk0");
    EXPECT_EQ(event.GetAttributeValue(xmldef::percentComplete, ""), "42");
    EXPECT_EQ(event.GetAttributeValue(xmldef::currentState, ""), xmldef::running);
    EXPECT_EQ(event.GetAttributeValue(xmldef::loop, ""), "3");
    EXPECT_EQ(event.GetAttributeValue(xmldef::recordNum, ""), "-4");
    // The caption attribute is present even when empty; the "?" default would show up if it were
    // missing.
    EXPECT_EQ(event.GetAttributeValue(xmldef::OperationCaption, "?"), "");

    EngineTest orphan("O", nullptr);
    // Without a device the attribute is left out altogether and not written empty.
    EXPECT_EQ(orphan.CreateEventObject("e").FindAttribute(xmldef::device), nullptr);
}

// The progress event is written without a tree; its text must be the tree's, byte for byte,
// whatever the names and captions hold.
TEST(TestEvents, EventTextIsTheEventObjectsText) {
    struct Case {
        const char* deviceName; // null: a test without a device
        const char* testName;
        const char* operationCaption;
        int loop;
    };
    // Beside plain text, the rows hold a missing device, characters that XML must escape, white
    // space that needs care inside attributes, a valid two-byte UTF-8 letter, a byte that is not
    // UTF-8, a control character and the largest int. Some literals are split because the letter
    // after a \x escape, as in "byte" or "char", would otherwise be read as another hex digit.
    const Case cases[] = {
        {"disk0", "T", "", 0},
        {nullptr, "Orphan", "Step 2", 7},
        {"a&b", "<T\"x\">", "tab\there\nline\rreturn", -3},
        {"caf\xC3\xA9",
         "bad\xFF"
         "byte",
         "ctrl\x01"
         "char",
         2147483647},
    };
    for (const Case& c : cases) {
        // A device is made in every round, but the test gets it only when the case names one.
        EngineDevice device(c.deviceName != nullptr ? c.deviceName : "", false);
        EngineTest test(c.testName, c.deviceName != nullptr ? &device : nullptr);
        test.operationCaption = c.operationCaption;
        test.loop = c.loop;
        // Gives each case a number of the opposite sign as well; the negative of 2147483647 still
        // fits in an int.
        test.recordNum = -c.loop;
        test.percentComplete = 33;
        test.SetState(xmldef::running);
        // EventText and the tree built by CreateEventObject are two ways to the same bytes, so a
        // change to the attributes in one must be made in the other.
        EXPECT_EQ(test.EventText(xmldef::diagUpdate),
                  test.CreateEventObject(xmldef::diagUpdate).GetXmlString())
            << c.testName;
    }
}

TEST(TestEvents, SetProgressArithmetic) {
    struct Case {
        unsigned int done;
        unsigned int total;
        int expected;
    };
    // The percentage is done * 100 / total in unsigned arithmetic, rounded down: 1 of 3 gives 33.
    // A total of zero counts as finished and gives 100, which also avoids the division. Nothing
    // caps the value, so 150 of 100 stays 150.
    const Case cases[] = {
        {5, 0, 100},
        {1, 3, 33},
        {150, 100, 150},
        {0, 100, 0},
        {100, 100, 100},
        {42949673u, 1, 4},      // the product wraps modulo 2^32: 4294967300 becomes 4
        {4294967295u, 1, -100}, // ... and the quotient is taken as a signed percentage
    };
    for (const Case& c : cases) {
        // Opened anew in each round, so that exactly one event is expected every time.
        ScopedComponent scope;
        EngineTest test("T", nullptr);
        test.SetProgress(c.done, c.total);
        EXPECT_EQ(test.percentComplete, c.expected) << c.done << "/" << c.total;
        const std::vector<XmlObject> updates = Updates();
        ASSERT_EQ(updates.size(), 1u);
        // The event carries the new percentage, so the member has to be set before the event is
        // sent.
        EXPECT_EQ(updates[0].GetAttributeValue(xmldef::percentComplete, ""),
                  std::to_string(c.expected));
    }
}

TEST(TestEvents, OperationCaptionIsSentWithTheProgressEvent) {
    ScopedComponent scope;
    EngineTest test("T", nullptr);
    test.SetOperationCaption("Reading");
    EXPECT_EQ(test.operationCaption, "Reading");
    ASSERT_EQ(Updates().size(), 1u);
    EXPECT_EQ(Updates()[0].GetAttributeValue(xmldef::OperationCaption, ""), "Reading");
}

// With no component at all, progress is kept in the members and sending is skipped silently. This
// differs from a component without a callback, where sending raises an error.
TEST(TestEvents, WithoutAComponentNothingIsSentAndResultsAreComplete) {
    EngineTest test("T", nullptr);
    test.SetProgress(1, 2);
    test.SetOperationCaption("Step");
    EXPECT_EQ(test.percentComplete, 50);
    EXPECT_EQ(test.operationCaption, "Step");

    const XmlObject passed(test.Pass());
    EXPECT_EQ(passed.GetAttributeValue(xmldef::currentState, ""), xmldef::passed);
    EXPECT_EQ(Children(passed, xmldef::output).size(), 1u);
    const XmlObject failed(test.Fail());
    EXPECT_EQ(failed.GetAttributeValue(xmldef::currentState, ""), xmldef::failed);
    EXPECT_EQ(Children(failed, "error").size(), 1u);
}

// The member is changed first and the event sent afterwards, so a failed send leaves the new value
// in place: 1 of 4 still gives 25. Pass likewise has already set its state when the error leaves
// it.
TEST(TestEvents, WithoutACallbackTheEventErrorPassesAndTheMembersStayChanged) {
    ScopedComponent scope(/*withCallback=*/false);
    EngineTest test("T", nullptr);
    EXPECT_THROW(test.SetProgress(1, 4), OrvError);
    EXPECT_EQ(test.percentComplete, 25);
    EXPECT_THROW(test.SetOperationCaption("Step"), OrvError);
    EXPECT_EQ(test.operationCaption, "Step");
    EXPECT_THROW(test.Pass(), OrvError);
    EXPECT_EQ(test.GetState(), xmldef::passed);
}

// --- State operations ----------------------------------------------------------------------

struct StateCase {
    const char* label;
    // Begin returns no result to check, so it cannot share this signature and the test body calls
    // it separately.
    std::string (*operation)(EngineTest&); // null: Begin
    const char* state;
    // The test starts at 57, a value none of the operations sets, so an untouched percentage can
    // be recognised.
    int percent; // -1: unchanged
    std::size_t events;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const StateCase& c) {
    return out << c.label;
}

class StateOperation : public ::testing::TestWithParam<StateCase> {};

// Checks each operation in three places that must agree: the members of the test, the returned
// result and the event that was sent.
TEST_P(StateOperation, SetsStatePercentageAndSendsEvents) {
    const StateCase& c = GetParam();
    ScopedComponent scope;
    EngineTest test("T", nullptr);
    test.percentComplete = 57;
    if (c.operation == nullptr) {
        test.Begin();
    } else {
        const XmlObject result(c.operation(test));
        EXPECT_EQ(result.name, xmldef::testResult);
        EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), c.state);
    }
    EXPECT_EQ(test.GetState(), c.state);
    EXPECT_EQ(test.percentComplete, c.percent < 0 ? 57 : c.percent);
    const std::vector<XmlObject> updates = Updates();
    ASSERT_EQ(updates.size(), c.events);
    // Abort sends no event, so there is no first element to read in that case.
    if (c.events > 0) {
        EXPECT_EQ(updates[0].GetAttributeValue(xmldef::currentState, ""), c.state);
    }
}

// Begin and Block put the percentage back to 0, while Pass and Fail finish it at 100. Abort alone
// keeps the progress made so far and stays silent.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateOperation,
    ::testing::Values(
        StateCase{"Begin", nullptr, xmldef::running, 0, 1},
        StateCase{"Pass", [](EngineTest& test) { return test.Pass(); }, xmldef::passed, 100, 1},
        StateCase{"Fail", [](EngineTest& test) { return test.Fail(); }, xmldef::failed, 100, 1},
        StateCase{"Block", [](EngineTest& test) { return test.Block(); }, xmldef::blocked, 0, 1},
        StateCase{"Abort", [](EngineTest& test) { return test.Abort(); }, xmldef::canceled, -1, 0}),
    [](const ::testing::TestParamInfo<StateCase>& paramInfo) { return paramInfo.param.label; });

TEST(TestResult, OutputIsReportedOnceAndTheTimeFollowsTheOperationCaption) {
    EngineDevice device("d", false);
    EngineTest test("T", &device);
    test.output << "line one";

    const XmlObject first = test.GetTestResult();
    EXPECT_EQ(AttributeNames(first).back(), xmldef::testTime);
    // The seven attributes of the event head, then the test time as the last one.
    EXPECT_EQ(AttributeNames(first).size(), 8u);
    ASSERT_EQ(first.children.size(), 1u);
    EXPECT_EQ(first.children[0].name, xmldef::output);
    EXPECT_TRUE(first.children[0].GetAttributes().empty());
    EXPECT_EQ(first.children[0].text, "line one");

    // Building a result takes the output away from the test, so asking twice reports the text
    // once. The output element itself is still there, only empty, and the stream goes on taking
    // text.
    const XmlObject second = test.GetTestResult();
    EXPECT_EQ(second.children[0].text, "");

    test.output << "later";
    EXPECT_EQ(test.GetTestResult().children[0].text, "later");
}

// The output child remains in a blocked result, but the text gathered before is thrown away and
// not reported.
TEST(TestResult, BlockDiscardsTheOutput) {
    EngineTest test("T", nullptr);
    test.output << "gathered";
    const XmlObject blocked(test.Block());
    EXPECT_EQ(blocked.children[0].text, "");
}

// A failed result must not be without an error, so Fail supplies a general one if none was
// recorded. A recorded error takes its place and is not added to it, and it follows the output
// element.
TEST(TestResult, FailAddsTheMissingDescriptionOnlyWithoutARecordedError) {
    EngineTest bare("T", nullptr);
    const XmlObject withoutError(bare.Fail());
    std::vector<XmlObject> errors = Children(withoutError, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetAttributeValue(xmldef::key, ""), "Missing Error Description");
    EXPECT_EQ(withoutError.children.back().name, "error");

    EngineTest recorded("T", nullptr);
    OrvError error("Disk gone", "", "");
    recorded.SetErrorObject(error);
    const XmlObject withError(recorded.Fail());
    errors = Children(withError, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetAttributeValue(xmldef::key, ""), "Disk gone");
    ASSERT_EQ(withError.children.size(), 2u);
    EXPECT_EQ(withError.children[0].name, xmldef::output);

    // The recorded error also goes into a passed result that follows it.
    EXPECT_EQ(Children(XmlObject(recorded.Pass()), "error").size(), 1u);
}

// --- Copies and persistence ----------------------------------------------------------------

TEST(TestCopy, ACopyHasItsOwnPromptAndNoOutputButSharesDeviceAndParameters) {
    EngineDevice device("d", false);
    EngineParameter parameter("p", "P", "Param");
    // Each member gets a value other than its default, so that a member the copy forgets would
    // show.
    auto original = std::make_unique<EngineTest>("T", &device);
    original->AddParameter(&parameter);
    original->output << "text";
    original->SetState(xmldef::failed);
    original->loop = 9;
    original->cancelRequested = true;
    original->superLedTest = true;
    original->startTicks = 1234;
    OrvError error("Boom", "", "");
    original->SetErrorObject(error);

    {
        EngineTest copy(*original);
        EXPECT_EQ(copy.name, "T");
        EXPECT_EQ(copy.device, &device);
        EXPECT_EQ(copy.GetState(), xmldef::failed);
        EXPECT_EQ(copy.loop, 9);
        EXPECT_TRUE(copy.cancelRequested.load());
        EXPECT_TRUE(copy.superLedTest);
        EXPECT_EQ(copy.startTicks, 1234u);
        EXPECT_EQ(copy.output.str(), "");
        EXPECT_TRUE(copy.concurrentPrompts.empty());
        EXPECT_FALSE(copy.PromptMade());
        EXPECT_NE(copy.GetPrompt(), nullptr);
        // The copy must make a prompt of its own, because a shared one would tie the two objects
        // together after one of them is gone.
        EXPECT_NE(copy.GetPrompt(), original->GetPrompt());
        EXPECT_EQ(copy.ErrorObject().name, xmldef::error);
        EXPECT_EQ(copy.ErrorObject().GetXmlString(), original->ErrorObject().GetXmlString());
        // The lists hold the same pointers, so a value parsed through either test reaches the one
        // parameter object.
        EXPECT_EQ(copy.parameters.items, std::vector<Parameter*>{&parameter});
    }
    // Deleting the copy left the original's prompt, device and parameters alone.
    EXPECT_NE(original->GetPrompt(), nullptr);
    EXPECT_EQ(original->output.str(), "text");
    XmlObject command = Command({{"p", "v"}});
    // Parsing through the original after the copy is gone shows that the copy did not take the
    // shared parameter with it: the value still arrives.
    original->parameters.Parse(command);
    EXPECT_EQ(parameter.value, "v");
}

// A null source and the object itself as source both leave the target as it was. Otherwise the
// fields are taken over in place, so pointers to the target held elsewhere stay valid.
TEST(TestCopy, CopyFromPointerKeepsTheAddress) {
    EngineTest target("A", nullptr);
    EngineTest source("B", nullptr);
    source.caption = "Bee";
    EngineTest* address = &target;
    target.CopyFromPointer(nullptr);
    target.CopyFromPointer(&target);
    EXPECT_EQ(target.name, "A");
    target.CopyFromPointer(&source);
    EXPECT_EQ(&target, address);
    EXPECT_EQ(target.name, "B");
    EXPECT_EQ(target.caption, "Bee");
}

// Tests restored from one file hold one copy of the texts their class shares, and a test whose
// caption was changed keeps its own.
TEST(TestPersistence, RestoredTestsShareTheirClassTexts) {
    EngineTest original("SharedNameOfTheClass", nullptr);
    original.caption = "A caption of the class";
    original.description = "A description of the class, the same for every test";
    std::unique_ptr<Persistent> first = SaveAndLoad(&original);
    // Changed between the two saves, so the restored tests agree in name and description but
    // differ in caption.
    original.caption = "A caption changed for this one test";
    std::unique_ptr<Persistent> second = SaveAndLoad(&original);
    auto* a = dynamic_cast<EngineTest*>(first.get());
    auto* b = dynamic_cast<EngineTest*>(second.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Comparing the two character pointers compares addresses, not letters: both tests must point
    // at the very same stored text, and equal copies would fail.
    EXPECT_EQ(a->name.c_str(), b->name.c_str());
    EXPECT_EQ(a->description.c_str(), b->description.c_str());
    // Restoring the second test must not change the text the first one already holds.
    EXPECT_EQ(a->caption, "A caption of the class");
    EXPECT_EQ(b->caption, "A caption changed for this one test");
    EXPECT_FALSE(a->PromptMade());
}

TEST(TestPersistence, TheSavedFieldsComeBackAndTheOthersStartAfresh) {
    EngineTest original("T", nullptr);
    original.loop = 1;
    original.recordNum = 2;
    original.cancelRequested = true;
    original.retries = 3;
    original.currentTry = 4;
    original.caption = "Cap";
    original.description = "Desc";
    original.SetState(xmldef::canceled);
    original.percentComplete = 55;
    original.operationCaption = "Op";
    original.cpu = 6;
    // The order here must match that of readFlags further down, since both arrays are compared by
    // position. Even positions become true, so interactive is true and requiresMedia is false.
    bool* flags[] = {&original.interactive,    &original.requiresMedia, &original.requiresEquipment,
                     &original.requiresWindow, &original.quick,         &original.complete,
                     &original.localOnly,      &original.singleThread,  &original.fieldtest,
                     &original.destructive,    &original.runMeNow,      &original.romTest};
    for (std::size_t i = 0; i < 12; ++i)
        *flags[i] = i % 2 == 0; // alternate, so a shifted flag would show
    original.disableUITime = 30;
    original.unavailable = "No adapter";
    // This and the settings below are given values that must not survive the save, so that a field
    // saved by mistake would be seen.
    original.blankPromptTitle = true;
    original.superLedTest = true;
    original.output << "not saved";
    EngineParameter parameter("p", "P", "Param");
    original.AddParameter(&parameter);
    OrvError error("Boom", "", "");
    original.SetErrorObject(error);

    std::unique_ptr<Persistent> read = SaveAndLoad(&original);
    auto* test = dynamic_cast<EngineTest*>(read.get());
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->name, "T");
    // The device is not part of the saved form, so a restored test has none until one is given to
    // it.
    EXPECT_EQ(test->device, nullptr);
    EXPECT_EQ(test->loop, 1);
    EXPECT_EQ(test->recordNum, 2);
    // The cancel request is a saved field, so a test saved with one pending comes back with it
    // still set.
    EXPECT_TRUE(test->cancelRequested.load());
    EXPECT_EQ(test->retries, 3);
    EXPECT_EQ(test->currentTry, 4);
    EXPECT_EQ(test->caption, "Cap");
    EXPECT_EQ(test->description, "Desc");
    EXPECT_EQ(test->GetState(), xmldef::canceled);
    EXPECT_EQ(test->percentComplete, 55);
    EXPECT_EQ(test->operationCaption, "Op");
    EXPECT_EQ(test->cpu, 6);
    const bool readFlags[] = {test->interactive,    test->requiresMedia, test->requiresEquipment,
                              test->requiresWindow, test->quick,         test->complete,
                              test->localOnly,      test->singleThread,  test->fieldtest,
                              test->destructive,    test->runMeNow,      test->romTest};
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(readFlags[i], i % 2 == 0) << "flag " << i;
    EXPECT_EQ(test->disableUITime, 30);
    EXPECT_EQ(test->unavailable, "No adapter");

    // From here on, the members that are not saved: each must have its initial value again,
    // although the original held something else.
    EXPECT_TRUE(test->ErrorObject().name.empty());
    EXPECT_EQ(test->output.str(), "");
    EXPECT_TRUE(test->parameters.items.empty());
    EXPECT_FALSE(test->superLedTest);
    EXPECT_FALSE(test->blankPromptTitle);
    EXPECT_FALSE(test->PromptMade());
    EXPECT_TRUE(test->HasPrompt());
}

} // namespace
