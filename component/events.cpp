// Event notification: the one channel through which the component speaks to the front end
// outside its answers, the event log and the resource-state updates.
#include "component/component_core.h"

#include "component/component_errors.h"
#include "framework/errors.h"
#include "framework/timing.h"
#include "framework/xmldef.h"

#include <cstdint>
#include <memory>

namespace {

// Both the pause between two readiness checks and the unit a timeout is rounded to.
constexpr int pollStepMilliseconds = 3000;

} // namespace

std::string TestComponent::DeliverEvent(EventCallback callback, const std::string& eventXml) {
    if (callback == nullptr)
        throw OrvError(eventCallbackNotRegisteredKey, "", "");
    std::unique_ptr<char[]> reply(callback(eventXml.c_str()));
    return reply ? std::string(reply.get()) : std::string();
}

std::string TestComponent::SendEventNotification(const std::string& eventXml) {
    // The atomic is read once, so the pointer tested for null is the one called, even if
    // SetEventCallback swaps it meanwhile.
    return DeliverEvent(eventCallback.load(), eventXml);
}

XmlObject TestComponent::CreateEventLogEvent(const std::string& name, const std::string& logCaption,
                                             const std::string& logDescription) {
    XmlObject event;
    event.name = "diagEvent";
    event.SetAttribute(xmldef::component, name);
    event.SetAttribute(xmldef::caption, logCaption);
    event.SetAttribute(xmldef::description, logDescription);
    return event;
}

void TestComponent::WriteEventLog(const std::string& logCaption,
                                  const std::string& logDescription) {
    SendEventNotification(
        CreateEventLogEvent(componentName, logCaption, logDescription).GetXmlString());
}

XmlObject TestComponent::CreateUpdateEvent(Device* device, const std::string& resourceName,
                                           const std::string& state) {
    XmlObject update;
    update.name = xmldef::diagUpdate;
    // An update without a device leaves the attribute out.
    if (device != nullptr)
        update.SetAttribute(xmldef::device, device->name);
    update.SetAttribute(xmldef::name, resourceName);
    update.SetAttribute(xmldef::resourceState, state);
    return update;
}

// Blocks the calling thread until the resource is ready or the waits run out. A resource ready at
// the first check sends no event.
void TestComponent::PollForResource(Device* device, bool (*isReady)(), std::string resourceName,
                                    int timeoutSeconds) {
    if (isReady())
        return;
    // The timeout in whole steps, rounded up; worked out in 64 bits so that no timeout
    // overflows (the result always fits an int again).
    const auto allowedWaits = static_cast<int>(
        (static_cast<std::int64_t>(timeoutSeconds) * 1000 + (pollStepMilliseconds - 1)) /
        pollStepMilliseconds);
    for (int count = 0;; ++count) {
        if (isReady())
            break;
        // With a timeout of 7 seconds allowedWaits is (7000 + 2999) / 3000 = 3: three
        // "Initializing" events, each followed by a sleep, then a last check. Zero or a negative
        // timeout gives no wait.
        if (count >= allowedWaits)
            break;
        SendEventNotification(
            CreateUpdateEvent(device, resourceName, "Initializing").GetXmlString());
        SleepMS(pollStepMilliseconds);
    }
    // Asked afresh, so a resource that became ready just after the last check still counts as
    // running.
    const char* finalState = isReady() ? "running" : "Initialization timeout";
    SendEventNotification(CreateUpdateEvent(device, resourceName, finalState).GetXmlString());
}
