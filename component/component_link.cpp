// The narrow link from the lower layers to the component: each call looks at pTestComponent
// once and forwards to it.
#include "component/component_link.h"

#include "component/test_component.h"

bool ComponentExists() {
    return pTestComponent != nullptr;
}

std::string ComponentName() {
    const TestComponent* component = pTestComponent;
    return component != nullptr ? component->componentName : std::string();
}

bool ComponentBuildingCatalog() {
    const TestComponent* component = pTestComponent;
    return component != nullptr && component->buildingCatalog;
}

const DeviceSet* ComponentDevices() {
    const TestComponent* component = pTestComponent;
    return component != nullptr ? &component->devices : nullptr;
}

void WriteComponentEventLog(const std::string& logCaption, const std::string& logDescription) {
    if (TestComponent* component = pTestComponent)
        component->WriteEventLog(logCaption, logDescription);
}

std::string SendComponentEvent(const std::string& eventXml) {
    TestComponent* component = pTestComponent;
    return component != nullptr ? component->SendEventNotification(eventXml) : std::string();
}
