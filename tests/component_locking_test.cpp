// Commands on several front-end threads: a cancel reaches a running test, identification,
// which replaces the devices, waits until the run has left them, and the catalog, which uses
// none of them, waits neither for a run at a prompt nor lets identification name devices
// while it is built.
#include "framework/hardware.h"
#include "framework/programmable_backend.h"
#include "framework/xml_object.h"
#include "tests/support/component_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

using componenttest::RecordedEvents;
using componenttest::ScopedPTestComponent;
using componenttest::SupportComponent;
using componenttest::SupportDevice;
using componenttest::SupportTest;

namespace {

// Waits until flag is set, for at most a few seconds, so that a fault fails instead of hanging.
bool WaitFor(const std::atomic<bool>& flag) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The person at the front end: a prompt stays in the callback until the person answers; other
// events pass at once.
class Person {
public:
    static char* Callback(const char* eventXml) {
        if (XmlObject(std::string(eventXml)).name == "diagPrompt")
            Instance().WaitForAnswer();
        return nullptr;
    }
    static Person& Instance() {
        static Person person;
        return person;
    }

    bool WaitUntilAtPrompt() {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(20), [this] { return atPrompt; });
    }
    void Answer() {
        std::lock_guard<std::mutex> hold(mutex);
        answered = true;
        changed.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> hold(mutex);
        atPrompt = false;
        answered = false;
    }

private:
    void WaitForAnswer() {
        std::unique_lock<std::mutex> hold(mutex);
        atPrompt = true;
        changed.notify_all();
        // A person who never answers would hold the run for ever; the suite's does in time.
        changed.wait_for(hold, std::chrono::seconds(60), [this] { return answered; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool atPrompt = false;
    bool answered = false;
};

TEST(ComponentLockingTest, CatalogDoesNotWaitForARunWaitingAtAPrompt) {
    Person::Instance().Reset();
    SupportComponent component;
    ScopedPTestComponent current(&component);
    component.SetEventCallback(&Person::Callback);
    SupportDevice* disk = component.AddDevice("disk0");
    auto* test = new SupportTest("Surface", disk);
    test->interactive = true;
    disk->AddTest(test);
    test->step = [test](const XmlObject&) {
        test->PromptUser("Insert the disk", "OK", "", "", "");
        return true;
    };

    std::thread run(
        [&] { component.ExecuteXMLCommand("<runTest device='disk0' test='Surface'/>"); });
    ASSERT_TRUE(Person::Instance().WaitUntilAtPrompt());

    std::atomic<bool> catalogDone{false};
    std::string catalogAnswer;
    std::thread catalog([&] {
        catalogAnswer = component.ExecuteXMLCommand("<catalog/>");
        catalogDone.store(true);
    });
    // The bound only tells a catalog that waits for the person from one that does not.
    EXPECT_TRUE(WaitFor(catalogDone)) << "the catalog waited for the run at its prompt";
    Person::Instance().Answer();
    catalog.join();
    run.join();
    EXPECT_EQ(XmlObject(catalogAnswer).name, "catResult");
}

TEST(ComponentLockingTest, IdentificationWaitsWhileTheCatalogIsBuilt) {
    RecordedEvents::Clear();
    SupportComponent component;
    ScopedPTestComponent current(&component);
    component.SetEventCallback(&RecordedEvents::Callback);

    std::atomic<bool> catalogEntered{false};
    std::atomic<bool> catalogMayEnd{false};
    std::atomic<bool> identificationRan{false};
    std::atomic<bool> identificationDuringCatalog{false};
    component.catalogHook = [&] {
        catalogEntered.store(true);
        WaitFor(catalogMayEnd);
        return std::string("<catResult/>");
    };
    component.idHook = [&] {
        identificationDuringCatalog.store(component.buildingCatalog.load());
        identificationRan.store(true);
        return std::string("<idResult/>");
    };

    std::thread catalog([&] { component.ExecuteXMLCommand("<catalog/>"); });
    ASSERT_TRUE(WaitFor(catalogEntered));
    std::thread identify([&] { component.ExecuteXMLCommand("<id/>"); });
    // Give identification the chance to get in wrongly; rightly it waits for the catalog.
    auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!identificationRan.load() && std::chrono::steady_clock::now() < grace)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    catalogMayEnd.store(true);
    catalog.join();
    identify.join();

    EXPECT_TRUE(identificationRan.load());
    EXPECT_FALSE(identificationDuringCatalog.load());
    RecordedEvents::Clear();
}

TEST(ComponentLockingTest, CancelReachesARunningTestAndIdentificationWaitsForIt) {
    auto backend = std::make_shared<ProgrammableBackend>();
    std::shared_ptr<HardwareBackend> previous = SetHardwareBackend(backend);
    RecordedEvents::Clear();
    SupportComponent component;
    ScopedPTestComponent current(&component);
    component.SetEventCallback(&RecordedEvents::Callback);

    SupportDevice* disk = component.AddDevice("disk0");
    auto* test = new SupportTest("Surface", disk);
    disk->AddTest(test);

    std::atomic<bool> stepStarted{false};
    std::atomic<bool> cancelSeen{false};
    std::atomic<bool> stepFinished{false};
    test->step = [&](const XmlObject&) {
        stepStarted.store(true);
        cancelSeen.store(WaitFor(test->cancelRequested));
        stepFinished.store(true);
        return true;
    };
    std::atomic<bool> identificationSawRunning{false};
    std::atomic<bool> identificationEntered{false};
    component.idHook = [&] {
        identificationSawRunning.store(!stepFinished.load());
        identificationEntered.store(true);
        return std::string("<idResult/>");
    };

    std::string runAnswer;
    std::thread run([&] {
        runAnswer = component.ExecuteXMLCommand("<runTest device='disk0' test='Surface'/>");
    });
    ASSERT_TRUE(WaitFor(stepStarted));
    std::thread identify([&] { component.ExecuteXMLCommand("<id/>"); });
    // Give identification the chance to get in wrongly; rightly it waits for the run.
    auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!identificationEntered.load() && std::chrono::steady_clock::now() < grace)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    XmlObject cancel(component.ExecuteXMLCommand("<cancelTest device='disk0' test='Surface'/>"));
    run.join();
    identify.join();

    EXPECT_EQ(cancel.name, "diagOutput");
    EXPECT_EQ(cancel.GetAttributeValue("status", ""), "Success");
    EXPECT_TRUE(cancelSeen.load());
    EXPECT_EQ(XmlObject(runAnswer).name, "testResult");
    EXPECT_FALSE(identificationSawRunning.load());
    RecordedEvents::Clear();
    SetHardwareBackend(previous);
}

// A command that the front end sends from inside its callback, on the thread of the command
// whose event it handles: it is answered, or refused with an error that says why, and never
// waits for the locks of its own thread.
struct NestedCase {
    const char* label;
    const char* outer;
    const char* nested;
    const char* answer;  // root element of the nested command's answer
    const char* refusal; // the error's key when the nested command is refused
};

void PrintTo(const NestedCase& c, std::ostream* out) {
    *out << c.label;
}

// The front end of the nesting cases: it sends the case's command from inside the callback of
// the first event it gets.
struct NestingFrontEnd {
    static char* Callback(const char* /*eventXml*/) {
        if (!fired.exchange(true))
            answer = component->ExecuteXMLCommand(nested);
        return nullptr;
    }
    static std::atomic<bool> fired;
    static TestComponent* component;
    static std::string nested;
    static std::string answer;
};
std::atomic<bool> NestingFrontEnd::fired{false};
TestComponent* NestingFrontEnd::component = nullptr;
std::string NestingFrontEnd::nested;
std::string NestingFrontEnd::answer;

class NestedCommandTest : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedCommandTest, IsAnsweredOrRefusedWithoutWaitingForItsOwnThread) {
    const NestedCase& c = GetParam();
    SupportComponent component;
    ScopedPTestComponent current(&component);
    SupportDevice* disk = component.AddDevice("disk0");
    disk->AddTest(new SupportTest("Surface", disk));
    NestingFrontEnd::fired.store(false);
    NestingFrontEnd::component = &component;
    NestingFrontEnd::nested = c.nested;
    NestingFrontEnd::answer.clear();
    component.SetEventCallback(&NestingFrontEnd::Callback);

    std::atomic<bool> outerDone{false};
    std::thread outer([&] {
        component.ExecuteXMLCommand(c.outer);
        outerDone.store(true);
    });
    if (!WaitFor(outerDone)) {
        // The nested command waits for a lock of the thread it runs on: nothing can end.
        std::fprintf(stderr, "%s: the nested command deadlocked\n", c.label);
        std::abort();
    }
    outer.join();

    ASSERT_TRUE(NestingFrontEnd::fired.load());
    const XmlObject answer(NestingFrontEnd::answer);
    EXPECT_EQ(answer.name, c.answer) << NestingFrontEnd::answer;
    if (c.refusal != nullptr) {
        EXPECT_EQ(answer.GetAttributeValue("key", ""), c.refusal) << NestingFrontEnd::answer;
    }
}

const char* const runCommand = "<runTest device='disk0' test='Surface'/>";
const char* const cancelCommand = "<cancelTest device='disk0' test='Surface'/>";
const char* const duringIdentification = "Command not allowed during identification";
const char* const duringCatalog = "Command not allowed while building the catalog";

INSTANTIATE_TEST_SUITE_P(
    Rows, NestedCommandTest,
    ::testing::Values(
        NestedCase{"RunDuringIdentification", "<id/>", runCommand, "error", duringIdentification},
        NestedCase{"CancelDuringIdentification", "<id/>", cancelCommand, "error",
                   duringIdentification},
        NestedCase{"CatalogDuringIdentification", "<id/>", "<catalog/>", "error",
                   duringIdentification},
        NestedCase{"IdentificationDuringIdentification", "<id/>", "<id/>", "error",
                   duringIdentification},
        NestedCase{"VersionDuringIdentification", "<id/>", "<getDiagVersion/>", "diagVersion",
                   nullptr},
        NestedCase{"IdentificationDuringCatalog", "<catalog/>", "<id/>", "error", duringCatalog},
        NestedCase{"CatalogDuringCatalog", "<catalog/>", "<catalog/>", "error", duringCatalog},
        NestedCase{"RunDuringCatalog", "<catalog/>", runCommand, "error", duringCatalog},
        NestedCase{"VersionDuringCatalog", "<catalog/>", "<getDiagVersion/>", "diagVersion",
                   nullptr},
        NestedCase{"CancelDuringRun", runCommand, cancelCommand, "diagOutput", nullptr},
        NestedCase{"CatalogDuringRun", runCommand, "<catalog/>", "catResult", nullptr},
        NestedCase{"IdentificationDuringRun", runCommand, "<id/>", "error",
                   "Command not allowed during a test run"}),
    [](const ::testing::TestParamInfo<NestedCase>& param) {
        return std::string(param.param.label);
    });

} // namespace
