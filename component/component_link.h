// The component as the layers below it see it: the few things devices, tests, diagnoses and
// prompts ask of the library's one component, reached through pTestComponent. Each call is
// safe while no component exists and then does nothing or answers empty.
#pragma once

#include "device/device.h"

#include <string>

// Whether the library has a component now.
bool ComponentExists();

// The name the front end gave the component; empty while there is none.
std::string ComponentName();

// Whether the component is building its catalog; false while there is none.
bool ComponentBuildingCatalog();

// The component's devices, for the naming rule; null while there is no component.
const DeviceSet* ComponentDevices();

// Writes one event-log line through the component; nothing while there is none.
void WriteComponentEventLog(const std::string& logCaption, const std::string& logDescription);

// Sends one event to the front end and returns its reply; empty while there is no component.
// Raises, as the component's notification does, when the front end registered no callback.
std::string SendComponentEvent(const std::string& eventXml);
