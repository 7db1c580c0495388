// Prompts on the test's own thread: the prompt element, its event-log line, the answer, the
// test's state while it waits, and a test without a prompt, a component or a callback.
#include "engine/concurrent_prompt.h"
#include "engine/prompt.h"
#include "framework/errors.h"
#include "framework/xmldef.h"
#include "tests/support/prompt_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

using prompttest::AttributeNames;
using prompttest::ChildAttributes;
using prompttest::FrontEnd;
using prompttest::PromptDevice;
using prompttest::PromptTest;
using prompttest::ScopedPromptComponent;
using prompttest::ValueReply;

namespace {

// Gives each test a component, a device and a running test. Members are built in declaration order
// and destroyed in reverse, so the component and the device outlive the test that uses them.
class PromptFixture : public ::testing::Test {
protected:
    PromptFixture() : device("fw0", "FireWire Adapter"), test("PortPrompt", &device) {
        test.caption = "Port Prompt";
        test.loop = 3;
        test.recordNum = 12;
        test.SetState(xmldef::running);
    }

    // Answers every prompt with value and remembers the test's state at that moment.
    void AnswerWith(const std::string& value) {
        // The reply captures this, so it may run only while the fixture exists.
        FrontEnd::Instance().SetReply([this, value](const XmlObject&) {
            stateWhileWaiting = test.GetState();
            return ValueReply(value);
        });
    }

    // Expects exactly one prompt since the front end was last reset, so a test that prompts in a
    // loop has to call Reset in each round. With no prompt recorded it returns an empty element,
    // and the caller's checks fail without indexing an empty vector.
    XmlObject OnlyPrompt() {
        const std::vector<XmlObject> prompts = FrontEnd::Instance().EventsNamed(xmldef::diagPrompt);
        EXPECT_EQ(prompts.size(), 1u);
        return prompts.empty() ? XmlObject() : prompts[0];
    }

    std::string OptionsSent(const std::vector<std::string>& options) {
        std::vector<std::string> list = options;
        test.PromptUserText("Pick", list, "button", "500", "200");
        const XmlObject prompt = OnlyPrompt();
        // Printing the captions gives one string to compare; an empty list prints as {}.
        return ::testing::PrintToString(ChildAttributes(prompt, xmldef::caption));
    }

    ScopedPromptComponent component;
    PromptDevice device;
    PromptTest test;
    std::string stateWhileWaiting;
};

} // namespace

TEST_F(PromptFixture, ButtonPromptIsLoggedThenSentAndAnswered) {
    AnswerWith("0");
    EXPECT_FALSE(test.PromptMade()); // made by the first prompt
    EXPECT_EQ(test.PromptUser("Press OK when the light is on", "OK", "", "", ""), 0);
    EXPECT_TRUE(test.PromptMade());

    // The log line must reach the front end before the prompt. Its description joins device
    // caption, test caption and message as "device - test;message".
    const std::vector<XmlObject> events = FrontEnd::Instance().Events();
    ASSERT_EQ(events.size(), 2u);
    const XmlObject& log = events[0];
    EXPECT_EQ(log.name, "diagEvent");
    EXPECT_EQ(log.GetAttributeValue(xmldef::caption, ""), "Test Prompts User");
    EXPECT_EQ(log.GetAttributeValue(xmldef::description, ""),
              "FireWire Adapter - Port Prompt;Press OK when the light is on");

    const XmlObject& prompt = events[1];
    EXPECT_EQ(prompt.name, xmldef::diagPrompt);
    EXPECT_EQ(prompt.text, "Press OK when the light is on");
    // The comparison covers the order of the attributes as well as their names. No title is
    // present, because both title flags are off.
    EXPECT_EQ(AttributeNames(prompt),
              (std::vector<std::string>{xmldef::test, xmldef::device, xmldef::type, xmldef::width,
                                        xmldef::height, xmldef::loop, xmldef::recordNum}));
    EXPECT_EQ(prompt.GetAttributeValue(xmldef::test, ""), "PortPrompt");
    EXPECT_EQ(prompt.GetAttributeValue(xmldef::device, ""), "fw0");
    EXPECT_EQ(prompt.GetAttributeValue(xmldef::type, ""), "button");
    EXPECT_EQ(prompt.GetAttributeValue(xmldef::width, ""), "500");
    EXPECT_EQ(prompt.GetAttributeValue(xmldef::height, ""), "200");
    EXPECT_EQ(prompt.GetAttributeValue(xmldef::loop, ""), "3");
    EXPECT_EQ(prompt.GetAttributeValue(xmldef::recordNum, ""), "12");
    ASSERT_EQ(prompt.children.size(), 1u);
    EXPECT_EQ(prompt.children[0].name, xmldef::option);
    EXPECT_EQ(AttributeNames(prompt.children[0]), std::vector<std::string>{xmldef::caption});
    EXPECT_EQ(prompt.children[0].GetAttributeValue(xmldef::caption, ""), "OK");

    // An answer of 0 is also what a missing reply gives, so this state is the proof that the reply
    // function ran while the test was waiting.
    EXPECT_EQ(stateWhileWaiting, xmldef::waitingForPrompt);
    EXPECT_EQ(test.GetState(), xmldef::running);
}

TEST_F(PromptFixture, FourOptionFormKeepsFirstAndNonEmptyOthers) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> sent;
    };
    // The first option is sent even when empty, the others only when they have text. "Later" is
    // given fourth but sent second, and four empty options still produce one child with an empty
    // caption.
    const std::vector<Case> cases = {
        {{"Yes", "", "", "Later"}, {"Yes", "Later"}},
        {{"", "No", "", ""}, {"", "No"}},
        {{"", "", "", ""}, {""}},
        {{"A", "B", "C", "D"}, {"A", "B", "C", "D"}},
    };
    for (const Case& c : cases) {
        FrontEnd::Instance().Reset();
        test.PromptUser("Choose", c.given[0], c.given[1], c.given[2], c.given[3]);
        const XmlObject prompt = OnlyPrompt();
        EXPECT_EQ(ChildAttributes(prompt, xmldef::caption), c.sent)
            << ::testing::PrintToString(c.given);
        EXPECT_EQ(prompt.GetAttributeValue(xmldef::type, ""), "button");
    }
}

TEST_F(PromptFixture, EmptyOptionListSendsNoChildren) {
    EXPECT_EQ(OptionsSent({}), "{}");
    // No Reset happened since OptionsSent, so this looks at the same prompt again.
    EXPECT_TRUE(OnlyPrompt().children.empty());
}

TEST_F(PromptFixture, AnswerIsTheReplysValueAttribute) {
    struct Case {
        std::string reply;
        std::string text;
        int number;
    };
    // The number is read from the start of the text: leading blanks are skipped and reading stops
    // at the first character that does not fit, so " 7 boxes" gives 7 and "abc" gives 0. A value
    // beyond the int range is clamped to INT_MAX. A reply without a value attribute, an empty one
    // and one that is not XML all count as an empty answer.
    const std::vector<Case> cases = {
        {ValueReply("2"), "2", 2},
        {ValueReply("abc"), "abc", 0},
        {ValueReply(" 7 boxes"), " 7 boxes", 7},
        {ValueReply("-3"), "-3", -3},
        {ValueReply("99999999999"), "99999999999", INT_MAX},
        {"<answer other=\"5\"/>", "", 0},
        {"", "", 0},
        {"this is < not XML", "", 0},
    };
    for (const Case& c : cases) {
        // Captures by reference, so the reply may be used only while cases exists; both calls
        // below happen within the same round.
        FrontEnd::Instance().SetReply([&](const XmlObject&) { return c.reply; });
        std::vector<std::string> options{"One"};
        EXPECT_EQ(test.PromptUserText("Q", options, "button", "500", "200"), c.text) << c.reply;
        EXPECT_EQ(test.PromptUser("Q", options, "button", "500", "200"), c.number) << c.reply;
        EXPECT_EQ(test.GetState(), xmldef::running);
    }
}

// Tries 0 and 1 leave the message as it is, and the suffix starts with the second try. The prompt
// and the log line must carry the same text.
TEST_F(PromptFixture, RetriesShowTheTryNumber) {
    const struct {
        int currentTry;
        std::string message;
    } cases[] = {{0, "Insert the cable"},
                 {1, "Insert the cable"},
                 {2, "Insert the cable (try #2)"},
                 {3, "Insert the cable (try #3)"}};
    for (const auto& c : cases) {
        FrontEnd::Instance().Reset();
        test.currentTry = c.currentTry;
        test.PromptUser("Insert the cable", "OK", "", "", "");
        EXPECT_EQ(OnlyPrompt().text, c.message);
        const std::vector<XmlObject> logs = FrontEnd::Instance().EventsNamed("diagEvent");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].GetAttributeValue(xmldef::description, ""),
                  "FireWire Adapter - Port Prompt;" + c.message);
    }
}

TEST_F(PromptFixture, TitleFollowsBothFlags) {
    const struct {
        bool superLed;
        bool blank;
        const char* title; // null: no title attribute
    } cases[] = {{false, false, nullptr},
                 {true, false, "Super LED Test"},
                 {false, true, "  "},
                 {true, true, "  "}};
    for (const auto& c : cases) {
        FrontEnd::Instance().Reset();
        test.superLedTest = c.superLed;
        test.blankPromptTitle = c.blank;
        test.PromptUser("Look", "OK", "", "", "");
        const XmlObject prompt = OnlyPrompt();
        // Points into prompt, which therefore has to be a named local and not a temporary.
        const XmlAttribute* title = prompt.FindAttribute(xmldef::titleCaption);
        if (c.title == nullptr) {
            EXPECT_EQ(title, nullptr);
            continue;
        }
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->value, c.title);
        // The title comes after the seven attributes that are sent without it, which makes eight.
        EXPECT_EQ(AttributeNames(prompt).back(), xmldef::titleCaption);
        EXPECT_EQ(AttributeNames(prompt).size(), 8u);
    }
}

TEST_F(PromptFixture, LedFinderRunGivesOptionsHotkeysAndImagesOfTheTable) {
    // This flag makes options take a hotkey and an image from a table by position.
    test.superLedTest = true;
    std::vector<std::string> options;
    for (int i = 0; i < 14; ++i)
        options.push_back("Option " + std::to_string(i));
    test.PromptUserText("Which one blinks?", options, "button", "500", "200");
    const XmlObject prompt = OnlyPrompt();
    // Two options more than the table has rows show that the lookup stops at its end and that the
    // surplus options are still sent. Hotkeys differ from row to row, while images may repeat, as
    // PowerLed.BMP does at positions 7 and 8.
    ASSERT_EQ(prompt.children.size(), 14u);
    // Past the table's twelve rows the options carry a caption only.
    EXPECT_EQ(ChildAttributes(prompt, xmldef::hotkey),
              (std::vector<std::string>{"k", "h", "c", "f", "t", "z", "v", "p", "l", "r", "w", "m",
                                        "<none>", "<none>"}));
    EXPECT_EQ(ChildAttributes(prompt, xmldef::image),
              (std::vector<std::string>{"kbDevice.BMP", "HDSCSI.BMP", "cdrom.BMP", "diskette.BMP",
                                        "TAPE.BMP", "zipDrive.BMP", "DVD.BMP", "PowerLed.BMP",
                                        "PowerLed.BMP", "CDRWM.BMP", "DVD.BMP", "cdrom.BMP",
                                        "<none>", "<none>"}));
    EXPECT_EQ(AttributeNames(prompt.children[7]),
              (std::vector<std::string>{xmldef::caption, xmldef::hotkey, xmldef::image}));
    EXPECT_EQ(prompt.children[13].GetAttributeValue(xmldef::caption, ""), "Option 13");
}

TEST_F(PromptFixture, TestWithoutDeviceOrCaptionUsesPlaceholdersAndName) {
    // With no device at all, the prompt and the log line each use a placeholder of their own. A
    // test without a caption is logged under its name.
    PromptTest bare("BareTest", nullptr);
    bare.PromptUser("Go", "OK", "", "", "");
    EXPECT_EQ(OnlyPrompt().GetAttributeValue(xmldef::device, ""), "no device name");
    const std::vector<XmlObject> logs = FrontEnd::Instance().EventsNamed("diagEvent");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].GetAttributeValue(xmldef::description, ""),
              "no device caption - BareTest;Go");

    FrontEnd::Instance().Reset();
    // A device that exists but has an empty caption is logged under its name instead of the
    // placeholder.
    PromptDevice uncaptioned("fw1", "");
    PromptTest named("NamedTest", &uncaptioned);
    named.PromptUser("Go", "OK", "", "", "");
    const std::vector<XmlObject> namedLogs = FrontEnd::Instance().EventsNamed("diagEvent");
    ASSERT_EQ(namedLogs.size(), 1u);
    EXPECT_EQ(namedLogs[0].GetAttributeValue(xmldef::description, ""), "fw1 - NamedTest;Go");
}

namespace {

// Returns the message of an OrvError raised by action. Other exception types pass through and fail
// the test, and the fixed text at the end matches no expected message.
std::string RaisedMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const OrvError& error) {
        return error.GetMessage();
    }
    return "nothing raised";
}

} // namespace

TEST_F(PromptFixture, NonInteractiveTestRaisesAndSendsNothing) {
    test.interactive = false;
    // A state other than running makes visible that the refusal happens before the prompt touches
    // the state.
    test.SetState(xmldef::passed);
    EXPECT_EQ(RaisedMessage([&] { test.PromptUser("Q", "OK", "", "", ""); }),
              "Invalid Prompt: test is not interactive");
    EXPECT_TRUE(FrontEnd::Instance().Events().empty());
    EXPECT_EQ(test.GetState(), xmldef::passed);
}

TEST_F(PromptFixture, TestWithoutPromptRaisesInsteadOfCrashing) {
    // Null removes the prompt for good: although a prompt is normally made on first use, none is
    // made in its place here. The check comes before any event or change of state.
    test.SwitchPrompt(nullptr);
    EXPECT_FALSE(test.HasPrompt());
    EXPECT_EQ(test.GetPrompt(), nullptr);
    EXPECT_EQ(RaisedMessage([&] { test.PromptUser("Q", "OK", "", "", ""); }),
              "Invalid Prompt: test has no prompt");
    EXPECT_TRUE(FrontEnd::Instance().Events().empty());
    EXPECT_EQ(test.GetState(), xmldef::running);
}

namespace {

// A prompt that answers by itself and counts its own destruction.
class ScriptedPrompt : public Prompt {
public:
    // Keeps a reference to the caller's counter, so that counter has to outlive the prompt.
    explicit ScriptedPrompt(int& destructions) : destroyed(destructions) {}
    ~ScriptedPrompt() override { ++destroyed; }
    void WriteEventLog(std::string logCaption, std::string logDescription) override {
        logged.push_back(logCaption + "|" + logDescription);
    }
    std::string GetPromptResponse(std::string promptXml) override {
        sent.push_back(promptXml);
        return ValueReply("1");
    }
    int& destroyed;
    std::vector<std::string> logged;
    std::vector<std::string> sent;
};

} // namespace

TEST_F(PromptFixture, SwitchedPromptDivertsLogAndReply) {
    int destroyedFirst = 0;
    int destroyedSecond = 0;
    auto* first = new ScriptedPrompt(destroyedFirst);
    test.SwitchPrompt(first);
    // The test owns the prompt it is given and deletes the previous one on a switch. Passing the
    // current pointer again must not delete it, or the calls below would use a dead object.
    test.SwitchPrompt(first); // the prompt in place stays
    EXPECT_EQ(destroyedFirst, 0);
    EXPECT_EQ(test.PromptUser("Q", "A", "B", "", ""), 1);
    EXPECT_TRUE(FrontEnd::Instance().Events().empty());
    ASSERT_EQ(first->sent.size(), 1u);
    // The text handed to the prompt is the complete element, so it is parsed again to count its
    // options; the two empty ones were dropped.
    EXPECT_EQ(XmlObject(first->sent[0]).children.size(), 2u);
    EXPECT_EQ(first->logged,
              std::vector<std::string>{"Test Prompts User|FireWire Adapter - Port Prompt;Q"});
    EXPECT_EQ(first->testName, "PortPrompt");
    EXPECT_EQ(first->options, (std::vector<std::string>{"A", "B"}));

    // This switch destroys first, so the pointer must not be used from here on.
    test.SwitchPrompt(new ScriptedPrompt(destroyedSecond));
    EXPECT_EQ(destroyedFirst, 1);
    // Destroys the second prompt while its counter still exists. Left in place, it would be
    // deleted with the fixture, after the counter has gone out of scope.
    test.SwitchPrompt(nullptr);
    EXPECT_EQ(destroyedSecond, 1);
}

TEST(PromptWithoutComponentTest, NoComponentGivesEmptyAnswer) {
    // A plain TEST has no fixture to set up a component. The assertion guards against one left
    // behind by an earlier test.
    ASSERT_EQ(pTestComponent, nullptr);
    PromptTest test("Lonely", nullptr);
    test.interactive = true;
    EXPECT_EQ(test.PromptUser("Q", "OK", "", "", ""), 0);
    EXPECT_EQ(test.GetState(), xmldef::running);
}

TEST(PromptWithoutCallbackTest, LogLineRaisesAndTestStaysWaiting) {
    // Sets up a component without an event callback, so the log line, the first event of a prompt,
    // already raises.
    ScopedPromptComponent component(false);
    PromptTest test("NoCallback", nullptr);
    EXPECT_EQ(RaisedMessage([&] { test.PromptUser("Q", "OK", "", "", ""); }),
              "Event callback not registered!");
    // The state changes to waiting before the log line is sent, and the error skips the step that
    // would set it back. A caller that catches the error finds the test still waiting.
    EXPECT_EQ(test.GetState(), xmldef::waitingForPrompt);
}
