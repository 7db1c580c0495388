// Event notification: the callback channel, the event-log event, resource-state updates and
// the wait for a resource.
#include "framework/errors.h"
#include "framework/timing.h"
#include "framework/xml_object.h"
#include "tests/support/component_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <climits>

using componenttest::RecordedEvents;
using componenttest::SupportComponent;
using componenttest::SupportDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

class EventsTest : public ::testing::Test {
protected:
    // The recorder is static and shared by all tests of the process, so it is emptied before and
    // after each one. The callback has to be set here because sending without one raises an
    // OrvError.
    void SetUp() override {
        RecordedEvents::Clear();
        component.componentName = "libtcsupport.so";
        component.SetEventCallback(&RecordedEvents::Callback);
    }
    void TearDown() override { RecordedEvents::Clear(); }

    SupportComponent component;
};

TEST_F(EventsTest, WithoutCallbackSendingRaises) {
    component.SetEventCallback(nullptr);
    // A try block is used because EXPECT_THROW checks only the type, and here the message matters.
    // FAIL() leaves the test at once when nothing is thrown.
    try {
        component.SendEventNotification("<diagUpdate/>");
        FAIL() << "no error raised";
    } catch (OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Event callback not registered!");
    }
    // Writing to the event log goes through the same callback, so it must raise as well and not
    // drop the line silently.
    EXPECT_THROW(component.WriteEventLog("Caption", "Text"), OrvError);
}

TEST_F(EventsTest, ReplyOfTheFrontEndComesBack) {
    // Before a reply is set the recorder answers with an empty string, and that is what the sender
    // gets back.
    EXPECT_EQ(component.SendEventNotification("<first/>"), "");
    RecordedEvents::SetReply("<answer option='1'/>");
    EXPECT_EQ(component.SendEventNotification("<second/>"), "<answer option='1'/>");
    EXPECT_THAT(RecordedEvents::Take(), ElementsAre("<first/>", "<second/>"));
}

TEST_F(EventsTest, EventLogLineCarriesComponentCaptionAndDescription) {
    component.WriteEventLog("Test Started", "");
    component.WriteEventLog("Error", "1 - key;text");
    std::vector<std::string> events = RecordedEvents::Take();
    ASSERT_EQ(events.size(), 2u);

    XmlObject empty(events[0]);
    EXPECT_EQ(empty.name, "diagEvent");
    const std::vector<XmlAttribute>& attributes = empty.GetAttributes();
    // The attributes are read by position because their order is part of the check. An index also
    // proves that an empty description is still written; GetAttributeValue with an empty default
    // would give the same answer for a missing one.
    ASSERT_EQ(attributes.size(), 3u);
    EXPECT_EQ(attributes[0].name, "component");
    EXPECT_EQ(attributes[0].value, "libtcsupport.so");
    EXPECT_EQ(attributes[1].name, "caption");
    EXPECT_EQ(attributes[1].value, "Test Started");
    EXPECT_EQ(attributes[2].name, "description");
    EXPECT_EQ(attributes[2].value, "");

    EXPECT_EQ(XmlObject(events[1]).GetAttributeValue("description", ""), "1 - key;text");
}

TEST(UpdateEventTest, DeviceAttributeOnlyWhenADeviceIsGiven) {
    SupportDevice disk("disk0");
    XmlObject withDevice = TestComponent::CreateUpdateEvent(&disk, "spindle", "running");
    EXPECT_EQ(withDevice.name, "diagUpdate");
    ASSERT_EQ(withDevice.GetAttributes().size(), 3u);
    EXPECT_EQ(withDevice.GetAttributes()[0].name, "device");
    EXPECT_EQ(withDevice.GetAttributes()[0].value, "disk0");
    EXPECT_EQ(withDevice.GetAttributeValue("name", ""), "spindle");
    EXPECT_EQ(withDevice.GetAttributeValue("resourceState", ""), "running");

    XmlObject withoutDevice = TestComponent::CreateUpdateEvent(nullptr, "spindle", "running");
    // FindAttribute tells a missing attribute from an empty one: without a device, the attribute
    // must not be there at all.
    EXPECT_EQ(withoutDevice.FindAttribute("device"), nullptr);
    EXPECT_EQ(withoutDevice.GetAttributes().size(), 2u);
}

// PollForResource, with sleeping recorded instead of done and a resource that becomes ready
// at a chosen call.
std::vector<short> sleeps;
// RecordSleep and IsReady are plain functions that capture nothing, so their state sits at
// namespace scope. It survives from test to test and must be reset before each poll.
int readyCalls = 0;
int readyFromCall = INT_MAX;

void RecordSleep(short milliseconds) {
    sleeps.push_back(milliseconds);
}

bool IsReady() {
    // Counts every ask and answers true from the chosen one onwards. With readyFromCall 4, asks 1
    // to 3 say no and ask 4 says yes.
    return ++readyCalls >= readyFromCall;
}

struct PollCase {
    // Also becomes the test's name suffix, so it must be unique among the cases and hold only
    // letters and digits.
    const char* label;
    int timeoutSeconds;
    int readyFromCall; // INT_MAX: never ready
    std::vector<std::string> states;
    int expectedSleeps;
};

// Names the case in test listings.
void PrintTo(const PollCase& c, std::ostream* out) {
    *out << c.label;
}

class PollForResourceTest : public EventsTest, public ::testing::WithParamInterface<PollCase> {
protected:
    void SetUp() override {
        // This override replaces the base version, so the base has to be called explicitly;
        // without it the component would have no callback and the first update would raise.
        EventsTest::SetUp();
        sleeps.clear();
        readyCalls = 0;
        SetSleepFunction(&RecordSleep);
    }
    void TearDown() override {
        // The sleep hook is global. Left in place, it would go on recording the sleeps of later
        // tests.
        SetSleepFunction(nullptr);
        EventsTest::TearDown();
    }
};

TEST_P(PollForResourceTest, SendsOneUpdatePerWaitAndTheFinalState) {
    const PollCase& c = GetParam();
    readyFromCall = c.readyFromCall;
    SupportDevice disk("disk0");
    component.PollForResource(&disk, &IsReady, "spindle", c.timeoutSeconds);

    std::vector<std::string> states;
    for (const std::string& text : RecordedEvents::Take()) {
        XmlObject update(text);
        EXPECT_EQ(update.name, "diagUpdate");
        EXPECT_EQ(update.GetAttributeValue("device", ""), "disk0");
        EXPECT_EQ(update.GetAttributeValue("name", ""), "spindle");
        states.push_back(update.GetAttributeValue("resourceState", ""));
    }
    EXPECT_THAT(states, ElementsAreArray(c.states));
    // The parentheses ask for expectedSleeps copies of 3000. Braces would build a two-element
    // vector instead.
    EXPECT_EQ(sleeps, std::vector<short>(c.expectedSleeps, 3000));
}

// The number of waits is the timeout divided by three seconds, rounded up: 3 gives 1, 4 gives 2,
// 10 gives 4, and zero or less gives none. A resource ready at the first ask sends nothing, not
// even "running". The row with INT_MAX needs a rounding that does not overflow an int.
const std::string waiting = "Initializing";
const std::string timedOut = "Initialization timeout";

INSTANTIATE_TEST_SUITE_P(
    Timeouts, PollForResourceTest,
    ::testing::Values(
        PollCase{"ReadyAtOnce", 10, 1, {}, 0}, PollCase{"ZeroTimeout", 0, INT_MAX, {timedOut}, 0},
        PollCase{"NegativeTimeout", -7, INT_MAX, {timedOut}, 0},
        PollCase{"ThreeSeconds", 3, INT_MAX, {waiting, timedOut}, 1},
        PollCase{"FourSecondsRoundUp", 4, INT_MAX, {waiting, waiting, timedOut}, 2},
        PollCase{"TenSeconds", 10, INT_MAX, {waiting, waiting, waiting, waiting, timedOut}, 4},
        PollCase{"ReadyDuringSecondWait", 10, 4, {waiting, waiting, "running"}, 2},
        PollCase{"ReadyAtTheLastAsk", 3, 3, {waiting, "running"}, 1},
        PollCase{"LargestTimeout", INT_MAX, 4, {waiting, waiting, "running"}, 2}),
    [](const ::testing::TestParamInfo<PollCase>& paramInfo) { return paramInfo.param.label; });

TEST_F(EventsTest, PollWithoutDeviceSendsNoDeviceAttribute) {
    // This test uses the base fixture, so it installs the hook and resets the counters itself. The
    // hook is removed before the first assertion that can leave the test early.
    SetSleepFunction(&RecordSleep);
    readyCalls = 0;
    readyFromCall = INT_MAX;
    component.PollForResource(nullptr, &IsReady, "spindle", 0);
    SetSleepFunction(nullptr);
    std::vector<std::string> events = RecordedEvents::Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(XmlObject(events[0]).FindAttribute("device"), nullptr);
}

} // namespace
