// Prompts on threads of their own: the LED-finder prompt, two prompts at once, errors on the
// prompt's thread, and destroying the test while a prompt is still open.
#include "engine/concurrent_prompt.h"
#include "engine/prompt.h"
#include "framework/xmldef.h"
#include "runtime/thread.h"
#include "tests/support/allocation/failing_allocation.h"
#include "tests/support/prompt_support.h"
#include "tests/support/thread_probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

using allocationtest::failNextAllocation;
using prompttest::ChildAttributes;
using prompttest::FrontEnd;
using prompttest::Gate;
using prompttest::PromptDevice;
using prompttest::PromptTest;
using prompttest::ScopedPromptComponent;
using prompttest::ValueReply;
using testsupport::ThreadCount;
using testsupport::WaitForThreadCount;

namespace {

const std::vector<std::string> tableCaptions = {
    "Keyboard",  "Hard Drive",      "CDROM Drive",   "Floppy Drive", "Tape Drive",  "Zip Drive",
    "DVD Drive", "Green Power LED", "Red Power LED", "CDRW Drive",   "DVDRW Drive", "Combo Drive"};

// Waits until the prompt's thread has left its work (the manager is idle again); a thread
// that ended with an error leaves finished false, so finished alone cannot tell.
bool WaitUntilThreadLeft(ConcurrentPrompt* prompt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (prompt->manager == nullptr || prompt->manager->GetState() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ConcurrentPromptFixture : public ::testing::Test {
protected:
    ConcurrentPromptFixture()
        : device("fw0", "FireWire Adapter"), test(new PromptTest("LedTest", &device)) {
        test->SetState(xmldef::running);
    }
    ~ConcurrentPromptFixture() override {
        // Let any prompt still waiting go before the gate, the test and the front end are
        // torn down (only a failed test leaves one waiting).
        gate.Open();
        EXPECT_TRUE(FrontEnd::Instance().WaitUntilNoPromptInside());
    }

    XmlObject PromptWithText(const std::string& text) {
        for (const XmlObject& prompt : FrontEnd::Instance().EventsNamed(xmldef::diagPrompt))
            if (prompt.text == text)
                return prompt;
        ADD_FAILURE() << "no prompt " << text;
        return XmlObject();
    }

    ScopedPromptComponent component;
    PromptDevice device;
    std::unique_ptr<PromptTest> test;
    Gate gate;
};

} // namespace

TEST_F(ConcurrentPromptFixture, LedFinderPromptRunsBesideTheTestAndNamesTheChoice) {
    test->superLedTest = true;
    std::string stateWhileWaiting;
    FrontEnd::Instance().SetReply([&](const XmlObject&) {
        stateWhileWaiting = test->GetState();
        gate.Wait();
        return ValueReply("7");
    });
    ConcurrentPrompt* prompt = test->startSuperLEDPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(test->concurrentPrompts.back(), prompt);
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptsInside(1));
    EXPECT_FALSE(prompt->finished);
    EXPECT_EQ(test->SuperLEDResponseString(prompt), "");

    const XmlObject sent = PromptWithText("Select the device that its LED is blinking");
    EXPECT_EQ(ChildAttributes(sent, xmldef::caption), tableCaptions);
    EXPECT_EQ(sent.GetAttributeValue(xmldef::titleCaption, ""), "Super LED Test");
    EXPECT_EQ(sent.children.at(7).GetAttributeValue(xmldef::hotkey, ""), "p");
    EXPECT_EQ(sent.children.at(7).GetAttributeValue(xmldef::image, ""), "PowerLed.BMP");
    EXPECT_EQ(sent.children.at(8).GetAttributeValue(xmldef::hotkey, ""), "l");
    EXPECT_EQ(sent.children.at(8).GetAttributeValue(xmldef::image, ""), "PowerLed.BMP");

    gate.Open();
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptThreadsEnded(1));
    EXPECT_TRUE(prompt->finished);
    EXPECT_EQ(prompt->response, 7);
    EXPECT_EQ(test->SuperLEDResponseString(prompt), "Green Power LED");
    EXPECT_EQ(stateWhileWaiting, xmldef::waitingForPrompt);
    EXPECT_EQ(test->GetState(), xmldef::running);
}

TEST_F(ConcurrentPromptFixture, LedFinderWithoutTheRunFlagSendsCaptionsOnly) {
    ConcurrentPrompt* prompt = test->startSuperLEDPrompt();
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptThreadsEnded(1));
    const XmlObject sent = PromptWithText("Select the device that its LED is blinking");
    EXPECT_EQ(sent.FindAttribute(xmldef::titleCaption), nullptr);
    EXPECT_EQ(ChildAttributes(sent, xmldef::hotkey), std::vector<std::string>(12, "<none>"));
    // An empty reply is the answer 0.
    EXPECT_TRUE(prompt->finished);
    EXPECT_EQ(test->SuperLEDResponseString(prompt), "Keyboard");
}

TEST_F(ConcurrentPromptFixture, LedFinderCaptionOnlyForRowsOfTheTable) {
    const struct {
        const char* value;
        const char* caption;
    } cases[] = {{"0", "Keyboard"}, {"11", "Combo Drive"}, {"12", ""}, {"-1", ""}};
    int ended = 0;
    for (const auto& c : cases) {
        FrontEnd::Instance().SetReply([&](const XmlObject&) { return ValueReply(c.value); });
        ConcurrentPrompt* prompt = test->startSuperLEDPrompt();
        ASSERT_TRUE(FrontEnd::Instance().WaitForPromptThreadsEnded(++ended));
        EXPECT_TRUE(prompt->finished);
        EXPECT_EQ(test->SuperLEDResponseString(prompt), c.caption) << c.value;
    }
    EXPECT_EQ(test->SuperLEDResponseString(nullptr), "");
}

TEST_F(ConcurrentPromptFixture, TwoPromptsAtOnceKeepTheirOwnThreadsElementsAndAnswers) {
    FrontEnd::Instance().SetReply([&](const XmlObject& sent) {
        if (sent.text == "On the run thread")
            return ValueReply("5");
        gate.Wait();
        return ValueReply(sent.text == "First" ? "1" : "2");
    });
    std::vector<std::string> firstOptions{"a", "b"};
    std::vector<std::string> secondOptions{"c", "d", "e"};
    ConcurrentPrompt* first =
        test->ConcurrentPromptUser("First", firstOptions, "button", "500", "200");
    EXPECT_EQ(test->concurrentPrompts.back(), first);
    ConcurrentPrompt* second =
        test->ConcurrentPromptUser("Second", secondOptions, "list", "300", "100");
    EXPECT_EQ(test->concurrentPrompts.back(), second);
    ASSERT_EQ(test->concurrentPrompts.size(), 2u);

    // Both are inside the front end at the same time, so each has a thread of its own; an
    // ordinary prompt on the run thread goes on meanwhile.
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptsInside(2));
    EXPECT_EQ(test->PromptUser("On the run thread", "OK", "", "", ""), 5);
    gate.Open();
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptThreadsEnded(2));

    EXPECT_TRUE(first->finished);
    EXPECT_TRUE(second->finished);
    EXPECT_EQ(first->response, 1);
    EXPECT_EQ(second->response, 2);

    const std::vector<unsigned long> threads = FrontEnd::Instance().PromptThreads();
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_EQ(threads[2], GetThreadID());
    EXPECT_NE(threads[0], GetThreadID());
    EXPECT_NE(threads[1], GetThreadID());

    const XmlObject firstSent = PromptWithText("First");
    const XmlObject secondSent = PromptWithText("Second");
    EXPECT_EQ(ChildAttributes(firstSent, xmldef::caption), firstOptions);
    EXPECT_EQ(ChildAttributes(secondSent, xmldef::caption), secondOptions);
    EXPECT_EQ(firstSent.GetAttributeValue(xmldef::type, ""), "button");
    EXPECT_EQ(secondSent.GetAttributeValue(xmldef::type, ""), "list");
    EXPECT_EQ(secondSent.GetAttributeValue(xmldef::width, ""), "300");
    EXPECT_EQ(secondSent.GetAttributeValue(xmldef::height, ""), "100");
    EXPECT_EQ(test->GetState(), xmldef::running);
}

TEST_F(ConcurrentPromptFixture, PromptShowsTheTryOfItsCreation) {
    test->currentTry = 2;
    test->loop = 4;
    std::vector<std::string> options{"OK"};
    test->ConcurrentPromptUser("Watch the LED", options, "button", "500", "200");
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptThreadsEnded(1));
    const XmlObject sent = PromptWithText("Watch the LED (try #2)");
    EXPECT_EQ(sent.GetAttributeValue(xmldef::loop, ""), "4");
    EXPECT_EQ(sent.GetAttributeValue(xmldef::test, ""), "LedTest");
    EXPECT_EQ(sent.GetAttributeValue(xmldef::device, ""), "fw0");
}

TEST_F(ConcurrentPromptFixture, ErrorOnThePromptThreadLeavesFinishedFalse) {
    FrontEnd::Instance().SetReply(
        [](const XmlObject&) -> std::string { throw std::runtime_error("front end failed"); });
    std::vector<std::string> options{"OK"};
    ConcurrentPrompt* raising =
        test->ConcurrentPromptUser("Raise", options, "button", "500", "200");
    ASSERT_TRUE(WaitUntilThreadLeft(raising));
    EXPECT_FALSE(raising->finished);

    test->interactive = false;
    ConcurrentPrompt* notInteractive =
        test->ConcurrentPromptUser("Not interactive", options, "button", "500", "200");
    ASSERT_TRUE(WaitUntilThreadLeft(notInteractive));
    EXPECT_FALSE(notInteractive->finished);

    test->interactive = true;
    test->SwitchPrompt(nullptr);
    ConcurrentPrompt* withoutPrompt =
        test->ConcurrentPromptUser("No prompt", options, "button", "500", "200");
    ASSERT_TRUE(WaitUntilThreadLeft(withoutPrompt));
    EXPECT_FALSE(withoutPrompt->finished);
    EXPECT_EQ(FrontEnd::Instance().EventsNamed(xmldef::diagPrompt).size(), 1u);
}

TEST_F(ConcurrentPromptFixture, StartWithoutMemoryForTheThreadLeavesThePromptStartable) {
    std::vector<std::string> options{"OK"};
    auto* prompt = new ConcurrentPrompt(test.get(), "Retry", options, "button", "500", "200");
    test->concurrentPrompts.push_back(prompt);
    // The first allocation of a start is the thread's manager.
    failNextAllocation = true;
    EXPECT_THROW(prompt->start(), std::bad_alloc);
    failNextAllocation = false;
    EXPECT_EQ(prompt->manager, nullptr);

    const bool restarted = prompt->start();
    EXPECT_TRUE(restarted);
    if (!restarted) {
        // A prompt left half-started could never be destroyed: its test would wait for ever.
        test.release();
        return;
    }
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptThreadsEnded(1));
    EXPECT_TRUE(prompt->finished);
    EXPECT_EQ(PromptWithText("Retry").GetAttributeValue(xmldef::test, ""), "LedTest");
    test.reset();
}

TEST(ConcurrentPromptWithoutCallbackTest, MissingCallbackIsAbsorbedOnThePromptThread) {
    ScopedPromptComponent component(false);
    PromptTest test("NoCallback", nullptr);
    test.interactive = true;
    std::vector<std::string> options{"OK"};
    ConcurrentPrompt* prompt = test.ConcurrentPromptUser("Q", options, "button", "500", "200");
    ASSERT_TRUE(WaitUntilThreadLeft(prompt));
    EXPECT_FALSE(prompt->finished);
    EXPECT_EQ(test.GetState(), xmldef::waitingForPrompt);
}

TEST_F(ConcurrentPromptFixture, DestroyingTheTestWhileAPromptWaitsLeavesTheThreadHarmless) {
    FrontEnd::Instance().SetReply([&](const XmlObject&) {
        gate.Wait();
        return ValueReply("3");
    });
    std::vector<std::string> options{"OK", "Cancel"};
    test->ConcurrentPromptUser("Still there?", options, "button", "500", "200");
    test->startSuperLEDPrompt();
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptsInside(2));

    // Returns although both threads are still inside the front end's callback.
    test.reset();
    gate.Open();
    ASSERT_TRUE(FrontEnd::Instance().WaitForPromptThreadsEnded(2));
    // The threads sent nothing more once their test was gone.
    EXPECT_EQ(FrontEnd::Instance().Events().size(), 4u);
}

TEST_F(ConcurrentPromptFixture, DestroyingTheTestAtAnyMomentOfAPromptIsSafe) {
    // Destroys the test right after starting its prompt (the thread may be starting, or may
    // already be on its way to the front end), while the prompt is inside the callback, and
    // as the answer comes back, many times over, so every stretch of the thread is met.
    // A first thread makes a sanitizer start its helper thread before the count is taken.
    std::thread([] {}).join();
    const size_t threadsBefore = ThreadCount();
    std::vector<std::string> options{"OK"};
    const int rounds = 60;
    int answeredRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        auto roundTest = std::make_unique<PromptTest>("Round", &device);
        // Shared with the reply, which a thread of an earlier round may still run.
        auto answered = std::make_shared<Gate>();
        FrontEnd::Instance().SetReply([answered](const XmlObject&) {
            answered->Open();
            return ValueReply("1");
        });
        roundTest->ConcurrentPromptUser("Round prompt", options, "button", "500", "200");
        const int mode = round % 3;
        if (mode != 0) {
            ASSERT_TRUE(answered->Wait());
            ++answeredRounds;
        }
        if (mode == 2)
            std::this_thread::yield();
        roundTest.reset();
    }
    ASSERT_TRUE(WaitForThreadCount(threadsBefore));
    const size_t prompts = FrontEnd::Instance().EventsNamed(xmldef::diagPrompt).size();
    EXPECT_GE(prompts, static_cast<size_t>(answeredRounds));
    EXPECT_LE(prompts, static_cast<size_t>(rounds));
}
