// TestComponent: the one component object of a component library. It owns the devices found,
// keeps the front end's callback and the component's name, routes commands to devices and sends
// events to the front end.
#pragma once

#include "component/answer_text.h"
#include "component/event_callback.h"
#include "component/export.h"
#include "engine/device.h"
#include "engine/run_verdict.h"
#include "framework/persistence.h"
#include "framework/xml_object.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

class TestComponent : public Persistent {
public:
    TestComponent();
    TestComponent(const TestComponent& other);
    TestComponent& operator=(const TestComponent&) = delete;
    ~TestComponent() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;

    virtual void Initialize();
    virtual void Uninitialize();
    virtual std::string ExecuteXMLCommand(const std::string& text);
    // The same, the answer written where the entry point hands it to the front end.
    AnswerText ExecuteXMLCommandAnswer(const std::string& text);
    // The run of a test, with its verdict: the dispatcher's failure marker follows the verdict.
    // RunTest answers its XML; a component changes how it runs tests by overriding this one.
    virtual RunAnswer RunTestWithVerdict(XmlObject& command);
    virtual std::string RunTest(XmlObject& command);
    virtual std::string CancelTest(const XmlObject& command);
    virtual std::string RunDiagnosis(XmlObject& command);
    virtual void DeviceAction(XmlObject& command);
    virtual void DiagRunBegin(const XmlObject& diagRun);
    virtual void DiagRunEnd(const XmlObject& diagRun);
    virtual std::string Catalog() = 0;
    virtual std::string ID() = 0;
    // The identification answer appended to answer; ID()'s text unless a component writes its
    // records there as it builds them.
    virtual void WriteID(AnswerText& answer);
    virtual void QueryAll(XmlObject& target, DeviceSet& set);

    Device* FindDevice(const std::string& deviceName);
    Device* FindDeviceForCommand(const std::string& deviceName);
    void PurgeDevices();
    static std::string GetDiagsWriteDirectory();
    // Why the directory ZENTRIXWRITEDIR names cannot take the diagnoses' files (it does not
    // exist, or is no directory), found when GetDiagsWriteDirectory fills its cache; empty when
    // the variable names none or a usable one. A diagnosis then writes nothing rather than
    // fall back to the working directory unseen.
    static std::string GetDiagsWriteDirectoryRefusal();

    // Event notification (component/events.cpp).
    std::string SendEventNotification(const std::string& eventXml);
    void WriteEventLog(const std::string& logCaption, const std::string& logDescription);
    // Hands one event to a callback and returns its reply; raises when there is no callback.
    static std::string DeliverEvent(EventCallback callback, const std::string& eventXml);
    // The event-log event of a component of that name.
    static XmlObject CreateEventLogEvent(const std::string& name, const std::string& logCaption,
                                         const std::string& logDescription);
    static XmlObject CreateUpdateEvent(Device* device, const std::string& resourceName,
                                       const std::string& state);
    void PollForResource(Device* device, bool (*isReady)(), std::string resourceName,
                         int timeoutSeconds);

    void SetEventCallback(EventCallback callback) { eventCallback.store(callback); }
    EventCallback GetEventCallback() const { return eventCallback.load(); }

    std::atomic<bool> buildingCatalog;
    DeviceSet devices;
    std::atomic<EventCallback> eventCallback;
    std::string componentName;

    static std::string diagsWriteDirectory;
    static std::string diagsWriteDirectoryRefusal;

    // Guards devices against commands that change them while others use them: the
    // identification row, which replaces them, holds it exclusively; run, cancel, diagnosis and
    // device action hold it shared, so that a cancel reaches a running test. The catalog builds
    // its template device outside devices and does not take it, so it never waits for a run
    // (which may wait for a person at a prompt). FindDevice takes no lock: device constructors
    // call it while the identification row holds the lock.
    std::shared_mutex devicesLock;
    // Held by the catalog row and by identification (after devicesLock): a device made while
    // buildingCatalog is set gets no number, so no identification may make one meanwhile.
    std::mutex catalogLock;
};

// The factory hook: every component library defines exactly one.
TC_EXPORT TestComponent* CreateTestComponent(const std::string& text);

// The one component instance of the library; null while none exists. The entry points change
// it only through component/component_lifetime.h, so that no thread is left inside the one
// they delete.
extern TC_EXPORT TestComponent* pTestComponent;
