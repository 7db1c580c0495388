// The narrow link from the lower layers to the component. Every call takes the component in a
// use: under lifeMutex it reads pTestComponent and counts itself among the users, and the
// component is not deleted while a use holds it. A use only reads; it never calls out of the
// component, so RetireComponent waits only for short stretches of the component's own code.
#include "engine/component_link.h"

#include "component/component_core.h"
#include "component/component_lifetime.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex lifeMutex;
std::condition_variable lifeChanged;
// Uses inside the component now; only the published component can have any.
int users = 0;
// Changes whenever a component is published or retired, so that a ticket of a deleted
// component never matches one made later at the same address.
std::uint64_t generation = 0;

class ComponentUse {
public:
    // The library's component, or null; with a ticket, null too once it is another one.
    explicit ComponentUse(const ComponentTicket* ticket = nullptr) {
        std::lock_guard<std::mutex> hold(lifeMutex);
        if (pTestComponent == nullptr)
            return;
        if (ticket != nullptr &&
            (ticket->component != pTestComponent || ticket->generation != generation))
            return;
        component = pTestComponent;
        ++users;
    }
    ~ComponentUse() {
        if (component == nullptr)
            return;
        std::lock_guard<std::mutex> hold(lifeMutex);
        if (--users == 0)
            lifeChanged.notify_all();
    }
    ComponentUse(const ComponentUse&) = delete;
    ComponentUse& operator=(const ComponentUse&) = delete;

    TestComponent* operator->() const { return component; }
    explicit operator bool() const { return component != nullptr; }

private:
    TestComponent* component = nullptr;
};

// What an event needs of the component, taken in one use.
struct EventRoute {
    bool found = false;
    EventCallback callback = nullptr;
    std::string componentName;
};

EventRoute TakeRoute(const ComponentTicket* ticket, bool withName) {
    EventRoute route;
    const ComponentUse use(ticket);
    if (!use)
        return route;
    route.found = true;
    route.callback = use->GetEventCallback();
    if (withName)
        route.componentName = use->componentName;
    return route;
}

void WriteEventLogThrough(const ComponentTicket* ticket, const std::string& logCaption,
                          const std::string& logDescription) {
    const EventRoute route = TakeRoute(ticket, true);
    if (!route.found)
        return;
    TestComponent::DeliverEvent(route.callback, TestComponent::CreateEventLogEvent(
                                                    route.componentName, logCaption, logDescription)
                                                    .GetXmlString());
}

std::string SendEventThrough(const ComponentTicket* ticket, const std::string& eventXml) {
    const EventRoute route = TakeRoute(ticket, false);
    return route.found ? TestComponent::DeliverEvent(route.callback, eventXml) : std::string();
}

} // namespace

bool ComponentExists() {
    return static_cast<bool>(ComponentUse());
}

std::string ComponentName() {
    const ComponentUse use;
    return use ? use->componentName : std::string();
}

bool ComponentBuildingCatalog() {
    const ComponentUse use;
    return use && use->buildingCatalog;
}

const DeviceSet* ComponentDevices() {
    const ComponentUse use;
    return use ? &use->devices : nullptr;
}

std::string ComponentDiagsWriteDirectory() {
    return TestComponent::GetDiagsWriteDirectory();
}

std::string ComponentDiagsWriteDirectoryRefusal() {
    return TestComponent::GetDiagsWriteDirectoryRefusal();
}

void WriteComponentEventLog(const std::string& logCaption, const std::string& logDescription) {
    WriteEventLogThrough(nullptr, logCaption, logDescription);
}

std::string SendComponentEvent(const std::string& eventXml) {
    return SendEventThrough(nullptr, eventXml);
}

ComponentTicket TakeComponentTicket() {
    std::lock_guard<std::mutex> hold(lifeMutex);
    return {pTestComponent, generation};
}

void WriteComponentEventLog(const ComponentTicket& ticket, const std::string& logCaption,
                            const std::string& logDescription) {
    WriteEventLogThrough(&ticket, logCaption, logDescription);
}

std::string SendComponentEvent(const ComponentTicket& ticket, const std::string& eventXml) {
    return SendEventThrough(&ticket, eventXml);
}

void PublishComponent(TestComponent* component) {
    std::lock_guard<std::mutex> hold(lifeMutex);
    pTestComponent = component;
    ++generation;
}

TestComponent* RetireComponent() {
    std::unique_lock<std::mutex> hold(lifeMutex);
    TestComponent* component = pTestComponent;
    pTestComponent = nullptr;
    ++generation;
    lifeChanged.wait(hold, [] { return users == 0; });
    return component;
}
