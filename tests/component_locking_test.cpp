// Commands on several front-end threads: a cancel reaches a running test, and identification,
// which replaces the devices, waits until the run has left them.
#include "framework/hardware.h"
#include "framework/programmable_backend.h"
#include "framework/xml_object.h"
#include "tests/support/component_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

} // namespace
