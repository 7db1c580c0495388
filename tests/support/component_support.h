// Helpers for the component suites: a small concrete device, test and component of their own,
// a recording event callback and a scoped pTestComponent.
#pragma once

#include "component/component_core.h"
#include "engine/device.h"
#include "engine/test.h"

#include <functional>
#include <string>
#include <vector>

namespace componenttest {

// A device with nothing of its own; it counts the device actions it receives.
class SupportDevice : public Device {
public:
    SupportDevice() = default;
    explicit SupportDevice(const std::string& name, bool renaming = false);
    SupportDevice(const SupportDevice& other) = default;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;
    void DoID(XmlObject& record, bool catalog) override;
    void DeviceAction(XmlObject& command) override;

    int deviceActions = 0;
};

// A test whose step passes; tests may replace the step.
class SupportTest : public Test {
public:
    SupportTest() = default;
    SupportTest(const std::string& testName, Device* testDevice) : Test(testName, testDevice) {}
    SupportTest(const SupportTest& other) : Test(other), step(other.step) {}

    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;
    bool DoRun(const XmlObject& command) override;

    std::function<bool(const XmlObject&)> step;
};

// A component whose operations a test can replace; unset hooks use the base operations.
class SupportComponent : public TestComponent {
public:
    SupportComponent() = default;
    SupportComponent(const SupportComponent& other) = default;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    RunAnswer RunTestWithVerdict(XmlObject& command) override;
    std::string CancelTest(const XmlObject& command) override;
    std::string RunDiagnosis(XmlObject& command) override;
    void DiagRunBegin(const XmlObject& diagRun) override;
    void DiagRunEnd(const XmlObject& diagRun) override;
    std::string Catalog() override;
    std::string ID() override;

    // Adds a device named name and returns it.
    SupportDevice* AddDevice(const std::string& name);
    // The device names in set order.
    std::vector<std::string> DeviceNames() const;

    std::function<RunAnswer(XmlObject&)> runTestHook;
    std::function<std::string(const XmlObject&)> cancelTestHook;
    std::function<std::string(XmlObject&)> runDiagnosisHook;
    std::function<std::string()> catalogHook;
    std::function<std::string()> idHook;
    std::vector<std::string> calls; // operation names in the order called
    bool failOnWrite = false;       // saving raises an OrvError after the devices
};

// The event callback of the suites: records every event and answers with the reply set.
struct RecordedEvents {
    static char* Callback(const char* eventXml);
    static void Clear();
    static std::vector<std::string> Take();
    // Every following event gets this reply (a new[] buffer); an empty reply answers null.
    static void SetReply(const std::string& reply);
};

// Points pTestComponent at a component for the life of the object.
class ScopedPTestComponent {
public:
    explicit ScopedPTestComponent(TestComponent* component);
    ~ScopedPTestComponent();
    ScopedPTestComponent(const ScopedPTestComponent&) = delete;
    ScopedPTestComponent& operator=(const ScopedPTestComponent&) = delete;

private:
    TestComponent* previous;
};

bool ReadWholeFile(const std::string& path, std::string& content);

} // namespace componenttest
