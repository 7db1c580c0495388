// Diagnosis: the run frame around a concrete diagnosis's work, which turns whatever the work
// raises into an error finding, and the finding operations the work appends with.

#include "engine/diagnosis.h"

#include "engine/component_link.h"
#include "engine/device.h"
#include "engine/engine_errors.h"
#include "framework/errors.h"
#include "framework/timing.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <cstdint>
#include <cxxabi.h>
#include <exception>

namespace {

// The device a finding names: the one given, else the diagnosis's own.
Device& FindingDevice(Device* given, Device* own) {
    Device* chosen = given != nullptr ? given : own;
    if (chosen == nullptr)
        throw OrvError(deviceNotFoundKey, "", "");
    return *chosen;
}

OrvError InternalError(const std::string& detail) {
    OrvError error(internalErrorKey, detail, "");
    error.CrossReference("frontEnd", "frontEnd");
    return error;
}

} // namespace

Diagnosis::Diagnosis() : device(nullptr), errorAdded(false) {}

Diagnosis::Diagnosis(const std::string& diagnosisName, Device* diagnosisDevice)
    : name(diagnosisName), device(diagnosisDevice), errorAdded(false) {}

Diagnosis::Diagnosis(const Diagnosis& other)
    : Persistent(other), name(other.name), device(other.device), caption(other.caption),
      description(other.description), errorAdded(other.errorAdded.load()) {}

Diagnosis::~Diagnosis() = default;

void Diagnosis::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    PersistSharedText(stream, dir, name);
    PersistReference<Device>(stream, dir, device);
    PersistSharedText(stream, dir, caption);
    PersistSharedText(stream, dir, description);
}

std::string Diagnosis::DisplayText() const {
    return caption.empty() ? name : caption;
}

XmlObject Diagnosis::Run(XmlObject& command) {
    const std::uint64_t startTicks = TickTimer::GetCurrentTimeInTicks();

    XmlObject result;
    result.name = "diagnosisResult";
    const std::string componentText =
        ComponentExists() ? ComponentName() : command.GetAttributeValue(xmldef::component, "");
    const std::string deviceText =
        device != nullptr ? device->name : command.GetAttributeValue(xmldef::device, "");
    result.SetAttribute(xmldef::component, componentText);
    result.SetAttribute(xmldef::device, deviceText);
    result.SetAttribute(xmldef::diagnosis, name);

    const std::string prefix = device != nullptr ? device->name + ", " : std::string();
    auto appendFailure = [&result](const OrvError& error) {
        result.AddObject(error.MakeXmlObject());
        result.SetAttribute(xmldef::currentState, xmldef::failed);
    };

    try {
        if (device == nullptr)
            throw OrvError(deviceNotFoundKey, "", "");
        DoDiagnosis(command, result);
    } catch (OrvError& error) {
        if (device != nullptr)
            error.CrossReference(device->GetClassName(), name);
        else
            error.CrossReference("frontEnd", "frontEnd");
        appendFailure(error);
    } catch (const char* text) {
        appendFailure(InternalError(prefix + name + ", " + (text != nullptr ? text : "")));
    } catch (std::string& text) {
        appendFailure(InternalError(prefix + name + ", " + text));
    } catch (std::exception& exception) {
        appendFailure(InternalError(prefix + name + ", " + exception.what()));
    } catch (abi::__forced_unwind&) {
        // A cancelled thread must go on unwinding.
        throw;
    } catch (...) {
        appendFailure(InternalError(prefix + name));
    }

    const double seconds = static_cast<double>(TickTimer::GetCurrentTimeInTicks() - startTicks) /
                           static_cast<double>(TickTimer::ms_ticksPerSecond);
    result.SetAttribute(xmldef::testTime, GetElapsedTimeString(seconds));
    return result;
}

void Diagnosis::AddAction(XmlObject& result, const std::string& action,
                          const std::string& actionCaption, Device* actionDevice,
                          Device* subDevice) {
    const Device& named = FindingDevice(actionDevice, device);
    XmlObject finding;
    finding.name = xmldef::deviceAction;
    finding.SetAttribute(xmldef::caption, actionCaption);
    finding.SetAttribute(xmldef::component, ComponentName());
    finding.SetAttribute(xmldef::device, named.name);
    if (subDevice != nullptr)
        finding.SetAttribute(xmldef::subDevice, subDevice->name);
    XmlObject actionElement;
    actionElement.name = action;
    finding.AddObject(actionElement);
    result.AddObject(finding);
}

void Diagnosis::AddError(XmlObject& result, const std::string& message, const std::string& detail,
                         Device* errorDevice) {
    const Device& named = FindingDevice(errorDevice, device);
    OrvError error(message, Translate(detail), "");
    error.CrossReference(named.GetClassName(), name);
    result.AddObject(error.MakeXmlObject());
    errorAdded.store(true);
}

void Diagnosis::AddWarning(XmlObject& result, const std::string& message,
                           const std::string& detail) {
    const OrvWarning warning(Translate(message), Translate(detail));
    result.AddObject(warning.MakeXmlObject());
}

void Diagnosis::AddInfo(XmlObject& result, const std::string& infoCaption, Device* infoDevice) {
    const Device& named = FindingDevice(infoDevice, device);
    XmlObject finding;
    finding.name = xmldef::info;
    finding.SetAttribute(xmldef::component, ComponentName());
    finding.SetAttribute(xmldef::device, named.name);
    finding.SetAttribute(xmldef::caption, infoCaption);
    result.AddObject(finding);
}

void Diagnosis::AddFormattedTextFile(XmlObject& result, const std::string& fileName) {
    XmlObject finding;
    finding.name = xmldef::formattedTextFile;
    finding.SetAttribute(xmldef::filename, fileName);
    result.AddObject(finding);
}
