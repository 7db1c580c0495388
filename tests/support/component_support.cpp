/*
 * Backs the component suites with a device, a test and a component whose behaviour a suite can
 * replace through std::function members. The component's operations note themselves in calls
 * before any hook runs, so one that throws is still listed. Events take a separate path: the
 * static callback stores them in variables shared by the whole process, where they stay until Take
 * or Clear removes them, whichever suite raised them.
 */
#include "tests/support/component_support.h"

#include "framework/errors.h"
#include "framework/xml_object.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace componenttest {

namespace {

ClassRegistrar<SupportDevice> SupportDeviceRegistrar;
ClassRegistrar<SupportTest> SupportTestRegistrar;
ClassRegistrar<SupportComponent> SupportComponentRegistrar;

// One mutex covers both events and reply, so Callback records an event and picks its answer in a
// single step that Clear or SetReply on another thread cannot split.
std::mutex eventsMutex;
std::vector<std::string> events;
std::string reply;

} // namespace

SupportDevice::SupportDevice(const std::string& deviceName, bool renaming)
    : Device(deviceName, renaming) {}

void SupportDevice::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    Device::ReadAndWrite(stream, dir, 0);
}

void SupportDevice::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* SupportDevice::GetRealClassName() const {
    return "ComponentSupportDevice";
}

Persistent* SupportDevice::CreateCopy() const {
    return new SupportDevice(*this);
}

void SupportDevice::DoID(XmlObject& /*record*/, bool /*catalog*/) {}

void SupportDevice::DeviceAction(XmlObject& /*command*/) {
    ++deviceActions;
}

void SupportTest::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* SupportTest::GetRealClassName() const {
    return "ComponentSupportTest";
}

Persistent* SupportTest::CreateCopy() const {
    return new SupportTest(*this);
}

bool SupportTest::DoRun(const XmlObject& command) {
    return step ? step(command) : true;
}

void SupportComponent::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    TestComponent::ReadAndWrite(stream, dir, 0);
    // The flag acts on saving only, so reading still works while it is set. The throw comes after
    // the base class has written its part, which leaves the caller with a partly filled stream.
    if (dir != input && failOnWrite)
        throw OrvError("Disk full", "while saving", "");
}

void SupportComponent::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* SupportComponent::GetRealClassName() const {
    return "ComponentSupportComponent";
}

Persistent* SupportComponent::CreateCopy() const {
    return new SupportComponent(*this);
}

RunAnswer SupportComponent::RunTestWithVerdict(XmlObject& command) {
    // Listed as RunTest, not under the method's own name; expectations on calls must use this
    // spelling.
    calls.push_back("RunTest");
    return runTestHook ? runTestHook(command) : TestComponent::RunTestWithVerdict(command);
}

std::string SupportComponent::CancelTest(const XmlObject& command) {
    calls.push_back("CancelTest");
    return cancelTestHook ? cancelTestHook(command) : TestComponent::CancelTest(command);
}

std::string SupportComponent::RunDiagnosis(XmlObject& command) {
    calls.push_back("RunDiagnosis");
    return runDiagnosisHook ? runDiagnosisHook(command) : TestComponent::RunDiagnosis(command);
}

void SupportComponent::DiagRunBegin(const XmlObject& /*diagRun*/) {
    calls.push_back("DiagRunBegin");
}

void SupportComponent::DiagRunEnd(const XmlObject& /*diagRun*/) {
    calls.push_back("DiagRunEnd");
}

std::string SupportComponent::Catalog() {
    calls.push_back("Catalog");
    // With no hook this answers an empty element and does not go to the base class, unlike the
    // run, cancel and diagnosis operations.
    return catalogHook ? catalogHook() : "<catResult/>";
}

std::string SupportComponent::ID() {
    calls.push_back("ID");
    return idHook ? idHook() : "<idResult/>";
}

SupportDevice* SupportComponent::AddDevice(const std::string& name) {
    auto* device = new SupportDevice(name);
    // A refused insert leaves the new device outside the set, so it is deleted here before the
    // throw.
    if (!devices.insert(device).second) {
        delete device;
        throw std::logic_error("device " + name + " already held");
    }
    return device;
}

std::vector<std::string> SupportComponent::DeviceNames() const {
    std::vector<std::string> names;
    for (const Device* device : devices)
        names.push_back(device->name);
    return names;
}

char* RecordedEvents::Callback(const char* eventXml) {
    std::lock_guard<std::mutex> hold(eventsMutex);
    events.emplace_back(eventXml);
    if (reply.empty())
        return nullptr;
    // The buffer comes from new[], so the receiver must release it with delete[].
    // std::string::copy adds no terminator, hence the extra byte: a reply of "ok" takes 3 bytes,
    // with the zero at index 2.
    char* buffer = new char[reply.size() + 1];
    reply.copy(buffer, reply.size());
    buffer[reply.size()] = '\0';
    return buffer;
}

void RecordedEvents::Clear() {
    std::lock_guard<std::mutex> hold(eventsMutex);
    events.clear();
    reply.clear();
}

std::vector<std::string> RecordedEvents::Take() {
    std::lock_guard<std::mutex> hold(eventsMutex);
    std::vector<std::string> taken;
    // Swapping under the lock hands each event to exactly one Take. The reply stays set.
    taken.swap(events);
    return taken;
}

void RecordedEvents::SetReply(const std::string& text) {
    std::lock_guard<std::mutex> hold(eventsMutex);
    reply = text;
}

// The component is not owned and must outlive this object. Nested scopes unwind correctly because
// each one restores the pointer it found.
ScopedPTestComponent::ScopedPTestComponent(TestComponent* component) : previous(pTestComponent) {
    pTestComponent = component;
}

ScopedPTestComponent::~ScopedPTestComponent() {
    pTestComponent = previous;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened leaves content untouched; an empty file answers true with
    // content emptied.
    if (!in)
        return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace componenttest
