// TestComponent: the device set, routing of run, cancel, diagnosis and device-action commands to
// the device they name, copying, saving and the diagnostics write directory.
#include "component/component_core.h"

#include "engine/device.h"
#include "engine/engine_errors.h"
#include "engine/test.h"
#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/translate.h"
#include "framework/xmldef.h"
#include "runtime/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/stat.h>

namespace {

// Reads the three names a run, cancel or diagnosis command addresses.
struct CommandNames {
    std::string device;
    std::string test;
    std::string component;
};

CommandNames ReadCommandNames(const XmlObject& command, bool withTest) {
    CommandNames names;
    names.device = command.GetAttributeValue(xmldef::device, "");
    if (withTest)
        names.test = command.GetAttributeValue(xmldef::test, "");
    names.component = command.GetAttributeValue(xmldef::component, "");
    return names;
}

OrvError DeviceNotFound(const std::string& deviceName) {
    return OrvError(deviceNotFoundKey, deviceName, "");
}

} // namespace

TestComponent::TestComponent() : buildingCatalog(false), eventCallback(nullptr) {}

TestComponent::TestComponent(const TestComponent& other)
    : Persistent(other), buildingCatalog(other.buildingCatalog.load()),
      eventCallback(other.eventCallback.load()), componentName(other.componentName) {
    try {
        for (const Device* device : other.devices) {
            std::unique_ptr<Device> copy(dynamic_cast<Device*>(device->CreateCopy()));
            if (copy && devices.insert(copy.get()).second)
                copy.release();
        }
    } catch (...) {
        // The destructor does not run for a half-built copy: free what it holds so far.
        PurgeDevices();
        throw;
    }
}

TestComponent::~TestComponent() {
    PurgeDevices();
    eventCallback.store(nullptr);
}

void TestComponent::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    if (dir != input) {
        WriteCount(stream, devices.size());
        for (Device* device : devices)
            PersistOwned(stream, dir, device);
    } else {
        std::uint64_t count = ReadCount(stream, 1);
        for (std::uint64_t i = 0; i < count; ++i) {
            Device* read = nullptr;
            PersistOwned(stream, dir, read);
            std::unique_ptr<Device> device(read);
            // A missing or repeated device cannot be dropped: objects read after it may point
            // at it. The whole file is refused instead.
            if (!device)
                throw OrvError(invalidStateFileKey, "a device entry is empty", "");
            // The writer goes through the set in its order, so every device it wrote sorts after
            // the one before. A file in another order is refused: its objects may refer to a
            // device that the set would then save after them, which no reader could load again.
            if (!devices.empty() && !(**devices.rbegin() < *device))
                throw OrvError(invalidStateFileKey,
                               "device " + device->name + " is out of order or repeated", "");
            devices.insert(devices.end(), device.get());
            device.release();
        }
    }
    PersistString(stream, dir, componentName);
}

void TestComponent::Initialize() {}

void TestComponent::Uninitialize() {}

// The device a run or diagnosis command names; raises "Device not found", cross-referenced
// with the front end, when there is none.
Device* TestComponent::FindDeviceForCommand(const std::string& deviceName) {
    Device* device = FindDevice(deviceName);
    if (device == nullptr) {
        OrvError error = DeviceNotFound(deviceName);
        error.CrossReference("frontEnd", "frontEnd");
        throw error;
    }
    return device;
}

std::string TestComponent::RunTest(XmlObject& command) {
    return RunTestWithVerdict(command).xml;
}

RunAnswer TestComponent::RunTestWithVerdict(XmlObject& command) {
    CommandNames names = ReadCommandNames(command, true);
    try {
        Device* device = FindDeviceForCommand(names.device);
        return device->RunTestWithVerdict(command);
    } catch (OrvError& error) {
        XmlObject result;
        result.name = xmldef::testResult;
        result.SetAttribute(xmldef::device, names.device);
        result.SetAttribute(xmldef::test, names.test);
        result.SetAttribute(xmldef::component, names.component);
        result.SetAttribute(xmldef::currentState, xmldef::failed);
        result.AddObject(error.MakeXmlObject());
        return {RunVerdict::failed, result.GetXmlString()};
    }
}

std::string TestComponent::CancelTest(const XmlObject& command) {
    CommandNames names = ReadCommandNames(command, true);
    XmlObject answer;
    answer.name = xmldef::diagOutput;
    Device* device = FindDevice(names.device);
    if (device != nullptr) {
        device->CancelTest(command);
        // The device raised "Test not found" above when it has no such test.
        if (const Test* test = device->FindTest(names.test)) {
            answer.SetAttribute(xmldef::loop, test->loop, 10);
            answer.SetAttribute(xmldef::recordNum, test->recordNum, 10);
        }
        answer.SetAttribute(xmldef::type, xmldef::cancelTest);
        answer.SetAttribute(xmldef::status, Translate("Success"));
        return answer.GetXmlString();
    }
    answer.name = xmldef::testResult;
    answer.SetAttribute(xmldef::device, names.device);
    answer.SetAttribute(xmldef::test, names.test);
    answer.SetAttribute(xmldef::component, names.component);
    answer.AddObject(DeviceNotFound(names.device).MakeXmlObject());
    return answer.GetXmlString();
}

std::string TestComponent::RunDiagnosis(XmlObject& command) {
    CommandNames names = ReadCommandNames(command, false);
    try {
        Device* device = FindDeviceForCommand(names.device);
        return device->RunDiagnosis(command);
    } catch (OrvError& error) {
        XmlObject result;
        result.name = "diagOutput";
        result.SetAttribute(xmldef::type, "diagnosisResult");
        result.SetAttribute(xmldef::component, names.component);
        result.SetAttribute(xmldef::device, names.device);
        result.SetAttribute(xmldef::currentState, xmldef::failed);
        result.AddObject(error.MakeXmlObject());
        return result.GetXmlString();
    }
}

void TestComponent::DeviceAction(XmlObject& command) {
    if (Device* device = FindDevice(command.GetAttributeValue(xmldef::device, "")))
        device->DeviceAction(command);
}

void TestComponent::DiagRunBegin(const XmlObject& /*diagRun*/) {}

void TestComponent::DiagRunEnd(const XmlObject& /*diagRun*/) {}

void TestComponent::QueryAll(XmlObject& target, DeviceSet& set) {
    for (Device* device : set) {
        // Each record as it reads back from its text.
        XmlObject record = device->IDObject(false);
        record.MakeParsedForm();
        target.AddObject(std::move(record));
    }
}

Device* TestComponent::FindDevice(const std::string& deviceName) {
    auto found = devices.find(deviceName);
    return found == devices.end() ? nullptr : *found;
}

void TestComponent::PurgeDevices() {
    for (Device* device : devices)
        delete device;
    devices.clear();
}

namespace {

// Why the directory named cannot take the diagnoses' files; empty when it can. path is the name
// without its trailing slash, opened whether it opens for reading.
std::string WriteDirectoryRefusal(const std::string& named, const std::string& path, bool opened) {
    if (path.empty())
        return named + ": " + Translate("the root directory is not used for diagnosis files");
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return named + ": " + std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return named + ": " + Translate("not a directory");
    if (!opened)
        return named + ": " + Translate("the directory cannot be opened");
    return "";
}

} // namespace

std::string TestComponent::GetDiagsWriteDirectory() {
    // Diagnoses may ask from more than one thread; the cache is filled once.
    static std::mutex cacheMutex;
    std::lock_guard<std::mutex> hold(cacheMutex);
    if (!diagsWriteDirectory.empty())
        return diagsWriteDirectory;
    diagsWriteDirectoryRefusal.clear();
    const char* fromEnvironment = std::getenv("ZENTRIXWRITEDIR");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        diagsWriteDirectory = fromEnvironment;
        if (diagsWriteDirectory.back() == '/')
            diagsWriteDirectory.pop_back();
        const bool opened = FileExists(diagsWriteDirectory);
        diagsWriteDirectoryRefusal =
            WriteDirectoryRefusal(fromEnvironment, diagsWriteDirectory, opened);
        if (!opened)
            diagsWriteDirectory.clear();
    }
    if (diagsWriteDirectory.empty())
        diagsWriteDirectory = ".";
    return diagsWriteDirectory;
}

std::string TestComponent::GetDiagsWriteDirectoryRefusal() {
    GetDiagsWriteDirectory();
    return diagsWriteDirectoryRefusal;
}
