// Uninitialize at every stage of a concurrent prompt's life. The prompt's thread, started by a
// run and outliving it, reaches the component only while it is there: never once it has been
// deleted, and never the component that Initialize made after it. Uninitialize waits for no
// front end that holds a prompt. Meant to run under AddressSanitizer and ThreadSanitizer too,
// which see a thread that reads a deleted component or pTestComponent without order.
#include "component/component_core.h"
#include "framework/strings.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/plugin_interface.h"
#include "tests/support/prompt_support.h"
#include "tests/support/thread_probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A test whose run starts a prompt on a thread of its own and ends without waiting for it.
class PromptStartingTest : public prompttest::PromptTest {
public:
    using PromptTest::PromptTest;
    bool DoRun(const XmlObject& /*command*/) override {
        std::vector<std::string> options{"OK", "Cancel"};
        ConcurrentPromptUser("Is the LED on?", options, "button", "500", "200");
        return true;
    }
};

// Where the front end holds the prompt's thread inside its callback.
enum class Hold { nothing, logLine, prompt };

// The front end: counts the prompt thread's two events (its event-log line and the prompt)
// and holds the thread inside the one the case names until the case lets it go.
class FrontEnd {
public:
    static char* Callback(const char* eventXml) { return Instance().Receive(eventXml); }
    static FrontEnd& Instance() {
        static FrontEnd frontEnd;
        return frontEnd;
    }

    void Reset(Hold where) {
        std::lock_guard<std::mutex> lock(mutex);
        holdAt = where;
        held = false;
        released = false;
        logLines = 0;
        prompts = 0;
    }
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    int Prompts() {
        std::lock_guard<std::mutex> lock(mutex);
        return prompts;
    }

private:
    char* Receive(const char* eventXml) {
        const XmlObject event{std::string(eventXml)};
        Hold kind = Hold::nothing;
        if (event.name == xmldef::diagPrompt)
            kind = Hold::prompt;
        else if (event.name == "diagEvent" &&
                 event.GetAttributeValue(xmldef::caption, "") == "Test Prompts User")
            kind = Hold::logLine;
        if (kind == Hold::nothing)
            return nullptr;
        std::unique_lock<std::mutex> lock(mutex);
        ++(kind == Hold::prompt ? prompts : logLines);
        if (kind == holdAt && !released) {
            held = true;
            changed.notify_all();
            // A person who never answers; the case answers in time.
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        }
        return kind == Hold::prompt ? stringdup(prompttest::ValueReply("0")) : nullptr;
    }

    std::mutex mutex;
    std::condition_variable changed;
    Hold holdAt = Hold::nothing;
    bool held = false;
    bool released = false;
    int logLines = 0;
    int prompts = 0;
};

// When Uninitialize comes, measured along the prompt thread's life.
enum class Stage {
    atStart,          // at once after the run: the thread may not have started
    randomMoment,     // after a random short wait, the front end answering at once
    insideLogLine,    // while the front end holds the event-log line
    asLogLineReturns, // as the front end lets the event-log line go
    insidePrompt,     // while the front end holds the prompt
    asPromptReturns,  // as the front end answers the prompt
    afterTheAnswer,   // once the thread has ended
};

struct StageCase {
    const char* label;
    Stage stage;
    int rounds;
    // Initialize again before the held thread goes on: it must not reach the new component.
    bool newComponent;
};

void PrintTo(const StageCase& c, std::ostream* out) {
    *out << c.label;
}

Hold HoldFor(Stage stage) {
    switch (stage) {
    case Stage::insideLogLine:
    case Stage::asLogLineReturns:
        return Hold::logLine;
    case Stage::insidePrompt:
    case Stage::asPromptReturns:
        return Hold::prompt;
    default:
        return Hold::nothing;
    }
}

void LoadWithPromptingTest() {
    Initialize("<init component=\"lifetime\"/>");
    SetCallback(&FrontEnd::Callback);
    FreeLastSetCallbackResult();
    auto* device = new prompttest::PromptDevice("promptDevice0", "Prompting device");
    device->AddTest(new PromptStartingTest("LedTest", device));
    pTestComponent->devices.insert(device);
}

// Uninitialize on a thread of its own; false when it did not return within a generous bound,
// which only a wait for the front end would take.
bool UninitializeWithin(std::chrono::seconds bound) {
    std::atomic<bool> done{false};
    std::thread unloader([&] {
        Uninitialize(nullptr);
        done.store(true);
    });
    const auto deadline = Clock::now() + bound;
    while (!done.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool inTime = done.load();
    // Let the prompt go, so that a Uninitialize that waits for it ends too.
    FrontEnd::Instance().Release();
    unloader.join();
    return inTime;
}

class PromptLifetimeTest : public ::testing::TestWithParam<StageCase> {
protected:
    void SetUp() override {
        // A first thread makes a sanitizer start its helper thread before the count is taken.
        std::thread([] {}).join();
        threadsBefore = testsupport::ThreadCount();
    }
    void TearDown() override {
        FrontEnd::Instance().Release();
        Uninitialize(nullptr);
        EXPECT_TRUE(testsupport::WaitForThreadCount(threadsBefore));
    }

    std::size_t threadsBefore = 0;
};

TEST_P(PromptLifetimeTest, UninitializeMeetsThePromptThreadSafely) {
    const StageCase& c = GetParam();
    std::mt19937 random(17);
    for (int round = 0; round < c.rounds; ++round) {
        FrontEnd::Instance().Reset(HoldFor(c.stage));
        LoadWithPromptingTest();
        const char* answer =
            ExecuteXMLCommand("<runTest device=\"promptDevice0\" test=\"LedTest\"/>");
        const std::string result = answer != nullptr ? answer : "";
        FreeLastExecuteXMLCommandResult();
        // The state may already be the prompt's: its thread sets it beside the run.
        ASSERT_EQ(XmlObject(result).name, xmldef::testResult) << result;

        switch (c.stage) {
        case Stage::atStart:
            Uninitialize(nullptr);
            break;
        case Stage::randomMoment:
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
            Uninitialize(nullptr);
            break;
        case Stage::insideLogLine:
        case Stage::insidePrompt:
            ASSERT_TRUE(FrontEnd::Instance().WaitUntilHeld());
            if (c.newComponent) {
                Uninitialize(nullptr);
                LoadWithPromptingTest();
                FrontEnd::Instance().Release();
            } else {
                EXPECT_TRUE(UninitializeWithin(std::chrono::seconds(30)))
                    << "Uninitialize waited for the front end to answer";
            }
            break;
        case Stage::asLogLineReturns:
        case Stage::asPromptReturns:
            ASSERT_TRUE(FrontEnd::Instance().WaitUntilHeld());
            FrontEnd::Instance().Release();
            Uninitialize(nullptr);
            break;
        case Stage::afterTheAnswer:
            ASSERT_TRUE(testsupport::WaitForThreadCount(threadsBefore));
            Uninitialize(nullptr);
            break;
        }
        ASSERT_TRUE(testsupport::WaitForThreadCount(threadsBefore)) << "round " << round;
        // A thread let go from its event-log line after its component went sends no prompt,
        // neither to no component nor to the one that came after.
        if (c.stage == Stage::insideLogLine) {
            EXPECT_EQ(FrontEnd::Instance().Prompts(), 0) << "round " << round;
        }
        if (c.stage == Stage::afterTheAnswer) {
            EXPECT_EQ(FrontEnd::Instance().Prompts(), 1) << "round " << round;
        }
        Uninitialize(nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, PromptLifetimeTest,
    ::testing::Values(StageCase{"AtStart", Stage::atStart, 60, false},
                      StageCase{"AtARandomMoment", Stage::randomMoment, 200, false},
                      StageCase{"InsideTheLogLine", Stage::insideLogLine, 20, false},
                      StageCase{"InsideTheLogLineThenANewComponent", Stage::insideLogLine, 20,
                                true},
                      StageCase{"AsTheLogLineReturns", Stage::asLogLineReturns, 60, false},
                      StageCase{"InsideThePrompt", Stage::insidePrompt, 20, false},
                      StageCase{"AsThePromptReturns", Stage::asPromptReturns, 60, false},
                      StageCase{"AfterTheAnswer", Stage::afterTheAnswer, 20, false}),
    [](const ::testing::TestParamInfo<StageCase>& param) {
        return std::string(param.param.label);
    });

} // namespace
