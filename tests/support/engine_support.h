// Small concrete classes for the device, test, parameter and diagnosis suites: a device, a test
// whose step the suite programs, a parameter kind, a diagnosis, and a component whose event
// callback records every event it receives.
#pragma once

#include "component/component_core.h"
#include "engine/device.h"
#include "engine/diagnosis.h"
#include "engine/parameter.h"
#include "engine/test.h"
#include "framework/hardware.h"
#include "framework/programmable_backend.h"
#include "framework/xml_object.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

// The events the recording callback received, as parsed elements, in the order received.
// Safe to use from several threads.
class EventRecorder {
public:
    static EventRecorder& Instance();

    void Clear();
    std::vector<XmlObject> Events() const;
    // The events of one element name, e.g. "diagEvent" (event-log lines) or "diagUpdate".
    std::vector<XmlObject> EventsNamed(const std::string& elementName) const;

    void Record(const char* eventXml);

private:
    mutable std::mutex mutex;
    std::vector<std::string> texts;
};

// The callback a component of the suites registers: records the event and replies nothing.
char* RecordingCallback(const char* eventXml);

class EngineComponent : public TestComponent {
public:
    EngineComponent() = default;
    EngineComponent(const EngineComponent& other) = default;

    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override { return "EngineComponent"; }
    Persistent* CreateCopy() const override { return new EngineComponent(*this); }
    std::string Catalog() override { return std::string(); }
    std::string ID() override { return std::string(); }
};

// Installs a component as pTestComponent for the life of the object; with a callback that
// records events unless withCallback is false. The events recorded so far are cleared.
class ScopedComponent {
public:
    explicit ScopedComponent(bool withCallback = true);
    ~ScopedComponent();
    ScopedComponent(const ScopedComponent&) = delete;
    ScopedComponent& operator=(const ScopedComponent&) = delete;

    EngineComponent& Component() { return *component; }
    // Inserts a device into the component's set, which then owns it.
    Device* Insert(Device* device);

private:
    std::unique_ptr<EngineComponent> component;
    TestComponent* previous;
};

class EngineDevice : public Device {
public:
    EngineDevice() = default;
    EngineDevice(const std::string& deviceName, bool renaming) : Device(deviceName, renaming) {}
    EngineDevice(const EngineDevice& other);

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override { return "EngineDevice"; }
    Persistent* CreateCopy() const override { return new EngineDevice(*this); }
    void Initialize() override { ++initializeCalls; }
    void Uninitialize() override { ++uninitializeCalls; }
    void DoID(XmlObject& record, bool catalog) override;

    int initializeCalls = 0;
    int uninitializeCalls = 0;
    int doIdCalls = 0;
    // Runs inside DoID when set (it may add attributes or raise).
    std::function<void(XmlObject&, bool)> onDoId;
};

// A test whose step, set-up and clean-up the suite sets; it counts what the run loop called.
class EngineTest : public Test {
public:
    EngineTest() = default;
    EngineTest(const std::string& testName, Device* testDevice, bool locksDevice = true)
        : Test(testName, testDevice), locks(locksDevice) {}
    EngineTest(const EngineTest& other) = default;

    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override { return "EngineTest"; }
    Persistent* CreateCopy() const override { return new EngineTest(*this); }

    bool LocksDevice() override { return locks; }
    void SetParameters() override;
    void DoSetup(const XmlObject& command) override;
    void DoCleanup(const XmlObject& command) override;
    bool DoRun(const XmlObject& command) override;

    bool locks = true;
    // The step of one try; by default every try passes. tryNumber counts from 1.
    std::function<bool(EngineTest&, const XmlObject&, int tryNumber)> step;
    std::function<void(EngineTest&)> onSetup;
    std::function<void(EngineTest&)> onCleanup;
    std::function<void(EngineTest&)> onSetParameters;

    int setupCalls = 0;
    int cleanupCalls = 0;
    int setParametersCalls = 0;
    int tries = 0;
    // The xmldef::currentTry attribute of the command as each try saw it.
    std::vector<std::string> seenTryAttributes;
};

// A text parameter that remembers every value it was given.
class EngineParameter : public Parameter {
public:
    EngineParameter() = default;
    EngineParameter(const std::string& parameterName, const std::string& parameterCaption,
                    const std::string& parameterDescription,
                    const std::string& defaultText = "dflt")
        : Parameter(parameterName, parameterCaption, parameterDescription),
          defaultValue(defaultText) {}
    EngineParameter(const EngineParameter& other) = default;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override { return "EngineParameter"; }
    Persistent* CreateCopy() const override { return new EngineParameter(*this); }

    void SetValue(const std::string& text) override;
    std::string GetDefaultValue() override { return defaultValue; }
    std::string GetType() override { return "string"; }

    std::string defaultValue;
    std::string value;
    std::vector<std::string> valuesSet;
    // When set, SetValue raises this text as a std::string.
    std::string rejectWith;
};

// A diagnosis whose work the suite sets.
class EngineDiagnosis : public Diagnosis {
public:
    EngineDiagnosis() = default;
    EngineDiagnosis(const std::string& diagnosisName, Device* diagnosisDevice)
        : Diagnosis(diagnosisName, diagnosisDevice) {}
    EngineDiagnosis(const EngineDiagnosis& other) = default;

    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override { return "EngineDiagnosis"; }
    Persistent* CreateCopy() const override { return new EngineDiagnosis(*this); }
    void DoDiagnosis(XmlObject& command, XmlObject& result) override;

    std::function<void(EngineDiagnosis&, XmlObject&, XmlObject&)> work;
    int runs = 0;
};

// Installs a ProgrammableBackend for the life of the object and restores the former backend.
class ScopedBackend {
public:
    ScopedBackend();
    ~ScopedBackend();
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

    ProgrammableBackend& Backend() { return *backend; }

private:
    std::shared_ptr<ProgrammableBackend> backend;
    std::shared_ptr<HardwareBackend> previous;
};

// Collects the debug lines written while the object lives (debug output is switched on).
class ScopedDebugCapture {
public:
    ScopedDebugCapture();
    ~ScopedDebugCapture();
    ScopedDebugCapture(const ScopedDebugCapture&) = delete;
    ScopedDebugCapture& operator=(const ScopedDebugCapture&) = delete;

    std::vector<std::string> Lines() const;

private:
    static void Sink(const char* text, void* context);
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    bool wasEnabled;
};

// Writes object into a state stream in memory and reads it back; the caller owns what was read.
std::unique_ptr<Persistent> SaveAndLoad(const Persistent* object);

// A run-test command element with the given attributes, in order.
XmlObject Command(const std::vector<std::pair<std::string, std::string>>& attributes);

// The children of element named childName.
std::vector<XmlObject> Children(const XmlObject& element, const std::string& childName);

// The names of an element's attributes, in order.
std::vector<std::string> AttributeNames(const XmlObject& element);

} // namespace engine
