// The component as the layers below it see it: the few things devices, tests, diagnoses and
// prompts ask of the library's one component, reached through pTestComponent. Each call is
// safe while no component exists and then does nothing or answers empty.
//
// Each call holds the component only while it reads from it, never while the front end's
// callback runs: Uninitialize waits for those short reads before it deletes the component
// (component/component_lifetime.h), and never for a front end that does not answer. A thread
// of its own (a prompt's) speaks through a ticket taken when it was made, so that it reaches
// only the component it belongs to, never the one that replaced it.
#pragma once

#include "engine/device_set.h"

#include <cstdint>
#include <string>

class TestComponent;

// Whether the library has a component now.
bool ComponentExists();

// The name the front end gave the component; empty while there is none.
std::string ComponentName();

// Whether the component is building its catalog; false while there is none.
bool ComponentBuildingCatalog();

// The component's devices, for the naming rule; null while there is no component. Only for a
// command's own thread, which the library keeps the component alive for.
const DeviceSet* ComponentDevices();

// The directory in which diagnoses may write files (never empty; "." when nothing else is
// set); it needs no component.
std::string ComponentDiagsWriteDirectory();
// Why the directory the user named for diagnoses cannot be used; empty when it can, or when
// none was named.
std::string ComponentDiagsWriteDirectoryRefusal();

// Writes one event-log line through the component; nothing while there is none.
void WriteComponentEventLog(const std::string& logCaption, const std::string& logDescription);

// Sends one event to the front end and returns its reply; empty while there is no component.
// Raises, as the component's notification does, when the front end registered no callback.
std::string SendComponentEvent(const std::string& eventXml);

// The component of the moment, as a thread that outlives the command it was made in names it.
struct ComponentTicket {
    const TestComponent* component = nullptr;
    std::uint64_t generation = 0;
};
ComponentTicket TakeComponentTicket();

// As above, but only while the ticket's component is still the library's: nothing, or an
// empty reply, once it has been uninitialised.
void WriteComponentEventLog(const ComponentTicket& ticket, const std::string& logCaption,
                            const std::string& logDescription);
std::string SendComponentEvent(const ComponentTicket& ticket, const std::string& eventXml);
