// Helpers for the prompt suites: a front end whose replies a suite scripts, a component that
// sends to it, and a small interactive test on a device of the suites' own.
#pragma once

#include "component/component_core.h"
#include "engine/device.h"
#include "engine/test.h"
#include "framework/xml_object.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace prompttest {

// A signal that opens once and lets every waiter through.
class Gate {
public:
    void Open();
    // False when the gate did not open within a generous time (a hang fails the test).
    bool Wait();

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

// The front end: records every event; answers prompts (diagPrompt) through a reply function
// that runs on the prompting thread and may block there. Safe to use from several threads.
class FrontEnd {
public:
    using ReplyFunction = std::function<std::string(const XmlObject& prompt)>;

    static FrontEnd& Instance();
    static char* Callback(const char* eventXml);

    // Forgets the events and counters; prompts are answered with an empty reply.
    void Reset();
    // The reply text for each prompt; an empty text makes the callback return null.
    void SetReply(ReplyFunction reply);

    std::vector<XmlObject> Events() const;
    std::vector<XmlObject> EventsNamed(const std::string& elementName) const;
    // Waits until at least count prompts are inside the callback at the same time.
    bool WaitForPromptsInside(int count);
    // Waits until no prompt is inside the callback any more.
    bool WaitUntilNoPromptInside();
    // Waits until count threads that entered the callback with a prompt have ended.
    bool WaitForPromptThreadsEnded(int count);
    // The thread identifiers of the prompts received, in order.
    std::vector<unsigned long> PromptThreads() const;

    // Called when a thread that carried a prompt has ended; threads that prompted before the
    // last Reset are not counted.
    void ThreadEnded(unsigned long threadGeneration);

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<unsigned long> promptThreads;
    ReplyFunction reply;
    int inside = 0;
    int ended = 0;
    unsigned long generation = 0;
};

// A reply of the front end carrying a value.
std::string ValueReply(const std::string& value);

class PromptComponent : public TestComponent {
public:
    PromptComponent() = default;
    PromptComponent(const PromptComponent& other) = default;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override { return "PromptComponent"; }
    Persistent* CreateCopy() const override { return new PromptComponent(*this); }
    std::string Catalog() override { return std::string(); }
    std::string ID() override { return std::string(); }
};

// Installs a PromptComponent as pTestComponent for the life of the object, with the front
// end's callback unless withCallback is false, and resets the front end.
class ScopedPromptComponent {
public:
    explicit ScopedPromptComponent(bool withCallback = true);
    ~ScopedPromptComponent();
    ScopedPromptComponent(const ScopedPromptComponent&) = delete;
    ScopedPromptComponent& operator=(const ScopedPromptComponent&) = delete;

private:
    std::unique_ptr<PromptComponent> component;
    TestComponent* previous;
};

class PromptDevice : public Device {
public:
    PromptDevice() = default;
    PromptDevice(const std::string& deviceName, const std::string& deviceCaption);
    PromptDevice(const PromptDevice& other) = default;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override { return "PromptDevice"; }
    Persistent* CreateCopy() const override { return new PromptDevice(*this); }
    void DoID(XmlObject& record, bool catalog) override;
};

// An interactive test that does nothing on its own; suites prompt through it.
class PromptTest : public Test {
public:
    PromptTest() = default;
    PromptTest(const std::string& testName, Device* testDevice);
    PromptTest(const PromptTest& other) : Test(other) {}
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override { return "PromptTest"; }
    Persistent* CreateCopy() const override { return new PromptTest(*this); }
    bool DoRun(const XmlObject& command) override;
};

// The names of an element's attributes, in order.
std::vector<std::string> AttributeNames(const XmlObject& element);
// The values of one attribute over the children of element (missing ones as "<none>").
std::vector<std::string> ChildAttributes(const XmlObject& element, const std::string& name);

} // namespace prompttest
