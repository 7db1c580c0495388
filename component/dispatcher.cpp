// The command dispatcher: chooses the operation by the command element's name, writes the
// event-log lines of the long operations and turns every error into an XML answer.
#include "component/failure_marker.h"
#include "component/test_component.h"
#include "component/version.h"

#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr int compareWholeName = 2147483637;

bool IsCommand(const std::string& commandName, const char* entry) {
    return compare_nocase(commandName, entry, compareWholeName) == 0;
}

// Keeps buildingCatalog set for the catalog row, whichever way the row ends.
class CatalogBuild {
public:
    explicit CatalogBuild(std::atomic<bool>& flag) : flag(flag) { flag.store(true); }
    ~CatalogBuild() { flag.store(false); }
    CatalogBuild(const CatalogBuild&) = delete;
    CatalogBuild& operator=(const CatalogBuild&) = delete;

private:
    std::atomic<bool>& flag;
};

} // namespace

std::string TestComponent::ExecuteXMLCommand(const std::string& text) {
    // Event-log lines go to the library's component; in the plug-in that is this one.
    TestComponent* logger = pTestComponent != nullptr ? pTestComponent : this;
    std::string componentAttribute;

    auto answerError = [&](const OrvError& error) {
        XmlObject element(error.GetXml());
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
        componentAttribute = command.GetAttributeValue(xmldef::component, "");
        const std::string& commandName = command.name;

        if (IsCommand(commandName, xmldef::catalog)) {
            std::unique_lock<std::shared_mutex> hold(devicesLock);
            CatalogBuild building(buildingCatalog);
            logger->WriteEventLog(Translate("Building Catalog"), "");
            return Catalog();
        }
        if (IsCommand(commandName, xmldef::id)) {
            std::unique_lock<std::shared_mutex> hold(devicesLock);
            logger->WriteEventLog(Translate("Device Discovery Started"), "");
            return ID();
        }
        if (IsCommand(commandName, xmldef::runTest)) {
            std::string answer;
            {
                std::shared_lock<std::shared_mutex> hold(devicesLock);
                answer = RunTest(command);
            }
            if (answer.find("failed") != std::string::npos)
                WriteFailureMarker(componentAttribute);
            return answer;
        }
        if (IsCommand(commandName, xmldef::cancelTest)) {
            std::shared_lock<std::shared_mutex> hold(devicesLock);
            return CancelTest(command);
        }
        if (IsCommand(commandName, "runDiagnosis")) {
            std::shared_lock<std::shared_mutex> hold(devicesLock);
            return RunDiagnosis(command);
        }
        if (IsCommand(commandName, "deviceAction")) {
            std::shared_lock<std::shared_mutex> hold(devicesLock);
            DeviceAction(command);
            return "";
        }
        if (IsCommand(commandName, "getDiagVersion"))
            return "<diagVersion>" + GetComponentVersionText() + "</diagVersion>";
        if (IsCommand(commandName, "diagRunBegin")) {
            if (const XmlObject* diagRun = command.FindFirstMatch("diagRun", ""))
                DiagRunBegin(*diagRun);
            return "";
        }
        if (IsCommand(commandName, "diagRunEnd")) {
            if (const XmlObject* diagRun = command.FindFirstMatch("diagRun", ""))
                DiagRunEnd(*diagRun);
            return "";
        }
        throw OrvError("Invalid Command", commandName, "");
    } catch (OrvError& error) {
        return answerError(error);
    } catch (std::exception& error) {
        return answerError(OrvError("Velquor Diagnostics internal error", error.what(), ""));
    } catch (...) {
        return answerError(OrvError("Velquor Diagnostics internal error", "", ""));
    }
}
