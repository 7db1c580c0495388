// The command dispatcher: chooses the operation by the command element's name from one table,
// takes the locks the row names, writes the event-log lines of the long operations and turns
// every error into an XML answer.
#include "component/component_core.h"
#include "component/failure_marker.h"
#include "component/version.h"

#include "component/component_errors.h"
#include "engine/engine_errors.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <cstddef>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace {

constexpr int compareWholeName = 2147483637;

bool IsCommand(const std::string& commandName, const char* entry) {
    return compare_nocase(commandName, entry, compareWholeName) == 0;
}

// The longest name a command may carry: its own and those of the device, test and component
// it addresses. Answers echo these names, some several times over, so a longer one is refused
// with "Invalid Command" instead of growing an answer far beyond its command; the component's
// own names are a few dozen bytes.
constexpr std::size_t maxNameLength = 4096;

void RefuseLongNames(const XmlObject& command) {
    if (command.name.size() > maxNameLength)
        throw OrvError(invalidCommandKey,
                       strprintf("command name longer than %zu bytes", maxNameLength), "");
    for (const char* attribute : {xmldef::device, xmldef::test, xmldef::component}) {
        const XmlAttribute* found = command.FindAttribute(attribute);
        if (found != nullptr && found->value.size() > maxNameLength)
            throw OrvError(invalidCommandKey,
                           strprintf("%s name longer than %zu bytes", attribute, maxNameLength),
                           "");
    }
}

// Keeps buildingCatalog set for the catalog row, whichever way the row ends.
class CatalogBuild {
public:
    explicit CatalogBuild(std::atomic<bool>& building) : flag(building) { flag.store(true); }
    ~CatalogBuild() { flag.store(false); }
    CatalogBuild(const CatalogBuild&) = delete;
    CatalogBuild& operator=(const CatalogBuild&) = delete;

private:
    std::atomic<bool>& flag;
};

// How a row holds devicesLock while its handler runs: the row that replaces devices holds it
// exclusively, rows that use them shared, rows that touch none (the catalog too) not at all.
enum class DevicesLock { none, shared, exclusive };

// The locks a row holds while its handler runs; catalogLock is taken after devicesLock.
struct RowLocks {
    DevicesLock devices;
    bool catalog; // catalogLock: the rows that set buildingCatalog or name new devices
};

constexpr RowLocks catalogRow{DevicesLock::none, true};
constexpr RowLocks identificationRow{DevicesLock::exclusive, true};
constexpr RowLocks deviceRow{DevicesLock::shared, false};
constexpr RowLocks plainRow{DevicesLock::none, false};

// What a row's handler works with.
struct CommandCall {
    TestComponent& component; // the component that received the command
    TestComponent& logger;    // the one whose event log the row writes to
    XmlObject& command;
    const std::string& componentAttribute;
};

struct CommandRow {
    const char* name;
    RowLocks locks;
    // The error of a command that needs a lock and comes from inside this row: from the front
    // end's callback, on the row's own thread. Null for rows that hold no lock.
    const char* refusedInside;
    std::string (*handle)(const CommandCall& call);
};

// The commands in the order their names are matched; the first match wins.
const CommandRow* FindCommandRow(const std::string& commandName) {
    static const CommandRow rows[] = {
        {xmldef::catalog, catalogRow, "Command not allowed while building the catalog",
         [](const CommandCall& call) {
             CatalogBuild building(call.component.buildingCatalog);
             call.logger.WriteEventLog(Translate("Building Catalog"), "");
             return call.component.Catalog();
         }},
        {xmldef::id, identificationRow, "Command not allowed during identification",
         [](const CommandCall& call) {
             call.logger.WriteEventLog(Translate("Device Discovery Started"), "");
             return call.component.ID();
         }},
        {xmldef::runTest, deviceRow, "Command not allowed during a test run",
         [](const CommandCall& call) {
             RunAnswer answer = call.component.RunTestWithVerdict(call.command);
             if (answer.verdict == RunVerdict::failed)
                 WriteFailureMarker(call.componentAttribute);
             return std::move(answer.xml);
         }},
        {xmldef::cancelTest, deviceRow, "Command not allowed during a cancel",
         [](const CommandCall& call) { return call.component.CancelTest(call.command); }},
        {"runDiagnosis", deviceRow, "Command not allowed during a diagnosis",
         [](const CommandCall& call) { return call.component.RunDiagnosis(call.command); }},
        {"deviceAction", deviceRow, "Command not allowed during a device action",
         [](const CommandCall& call) {
             call.component.DeviceAction(call.command);
             return std::string();
         }},
        {"getDiagVersion", plainRow, nullptr,
         [](const CommandCall&) {
             return "<diagVersion>" + GetComponentVersionText() + "</diagVersion>";
         }},
        {"diagRunBegin", plainRow, nullptr,
         [](const CommandCall& call) {
             if (const XmlObject* diagRun = call.command.FindFirstMatch("diagRun", ""))
                 call.component.DiagRunBegin(*diagRun);
             return std::string();
         }},
        {"diagRunEnd", plainRow, nullptr,
         [](const CommandCall& call) {
             if (const XmlObject* diagRun = call.command.FindFirstMatch("diagRun", ""))
                 call.component.DiagRunEnd(*diagRun);
             return std::string();
         }},
    };
    for (const CommandRow& row : rows) {
        if (IsCommand(commandName, row.name))
            return &row;
    }
    return nullptr;
}

// A row in progress on this thread. Events go to the front end's callback on the thread of
// the row that sends them, and the callback may send a command from there: that command must
// not wait for a lock that its own thread holds.
struct RowInProgress {
    const TestComponent* component;
    const CommandRow* row;
    const RowInProgress* outer;
};
thread_local const RowInProgress* innermostRow = nullptr;

// Keeps a row on this thread's list while it runs.
class RowScope {
public:
    RowScope(const TestComponent& component, const CommandRow& row)
        : entry{&component, &row, innermostRow} {
        innermostRow = &entry;
    }
    ~RowScope() { innermostRow = entry.outer; }
    RowScope(const RowScope&) = delete;
    RowScope& operator=(const RowScope&) = delete;

private:
    RowInProgress entry;
};

// Why row may not run inside the rows that this thread has in progress on component; null
// when it may. Inside the catalog or identification nothing that locks may run: it would wait
// for this thread, or name devices while they are named. Inside the rows that use devices,
// identification may not run: it would wait for this very row to leave them.
const char* RefusalInside(const TestComponent& component, const CommandRow& row) {
    if (row.locks.devices == DevicesLock::none && !row.locks.catalog)
        return nullptr;
    for (const RowInProgress* outer = innermostRow; outer != nullptr; outer = outer->outer) {
        if (outer->component != &component)
            continue;
        const RowLocks& held = outer->row->locks;
        if (held.catalog || held.devices == DevicesLock::exclusive)
            return outer->row->refusedInside;
        if (held.devices == DevicesLock::shared && row.locks.devices == DevicesLock::exclusive)
            return outer->row->refusedInside;
    }
    return nullptr;
}

// Whether a row in progress on this thread already holds component's devicesLock shared.
bool HoldsDevicesShared(const TestComponent& component) {
    for (const RowInProgress* outer = innermostRow; outer != nullptr; outer = outer->outer) {
        if (outer->component == &component && outer->row->locks.devices == DevicesLock::shared)
            return true;
    }
    return false;
}

// Takes the locks the row names, but not devicesLock when an outer row of this thread holds it
// shared already: a thread must not take a shared mutex twice.
std::string RunCommandRow(const CommandRow& row, const CommandCall& call) {
    TestComponent& component = call.component;
    std::unique_lock<std::shared_mutex> exclusiveDevices(component.devicesLock, std::defer_lock);
    std::shared_lock<std::shared_mutex> sharedDevices(component.devicesLock, std::defer_lock);
    std::unique_lock<std::mutex> catalog(component.catalogLock, std::defer_lock);
    if (row.locks.devices == DevicesLock::exclusive)
        exclusiveDevices.lock();
    else if (row.locks.devices == DevicesLock::shared && !HoldsDevicesShared(component))
        sharedDevices.lock();
    if (row.locks.catalog)
        catalog.lock();
    const RowScope inProgress(component, row);
    return row.handle(call);
}

} // namespace

std::string TestComponent::ExecuteXMLCommand(const std::string& text) {
    // The language of every text of this command, its answer and its events, found out once.
    const TranslationScope language;
    // Event-log lines go to the library's component; in the plug-in that is this one.
    TestComponent* logger = pTestComponent != nullptr ? pTestComponent : this;
    std::string componentAttribute;

    auto answerError = [&](const OrvError& error) {
        const XmlObject element = error.MakeXmlObject();
        std::string line = element.GetAttributeValue(xmldef::errorCode, "") + " - " +
                           element.GetAttributeValue(xmldef::key, "") + ";" + element.text;
        try {
            logger->WriteEventLog(Translate("Error"), line);
        } catch (std::exception& logError) {
            // Without a callback the line cannot be delivered; the answer still carries it.
            dbgprintf("Error line not delivered: %s\n", logError.what());
        }
        try {
            WriteFailureMarker(componentAttribute);
        } catch (std::exception& markerError) {
            dbgprintf("Failure marker not written: %s\n", markerError.what());
        }
        return element.GetXmlString();
    };

    try {
        XmlObject command(text);
        RefuseLongNames(command);
        componentAttribute = command.GetAttributeValue(xmldef::component, "");
        const CommandRow* row = FindCommandRow(command.name);
        if (row == nullptr)
            throw OrvError(invalidCommandKey, command.name, "");
        if (const char* refusal = RefusalInside(*this, *row))
            throw OrvError(refusal, command.name, "");
        const CommandCall call{*this, *logger, command, componentAttribute};
        return RunCommandRow(*row, call);
    } catch (OrvError& error) {
        return answerError(error);
    } catch (std::exception& error) {
        return answerError(OrvError(internalErrorKey, error.what(), ""));
    } catch (...) {
        return answerError(OrvError(internalErrorKey, "", ""));
    }
}
