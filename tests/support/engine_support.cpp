// Small concrete classes for the device, test, parameter and diagnosis suites.

#include "tests/support/engine_support.h"

#include "framework/debug.h"
#include "framework/xmldef.h"
#include "tests/support/state_bytes.h"

#include <utility>

namespace engine {

// The function-local static is built on first use, and C++ makes that safe when threads race to
// it. All suites in the process share it, which is why ScopedComponent clears it.
EventRecorder& EventRecorder::Instance() {
    static EventRecorder recorder;
    return recorder;
}

void EventRecorder::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    texts.clear();
}

std::vector<XmlObject> EventRecorder::Events() const {
    std::vector<std::string> copy;
    {
        // The lock is held only for the copy. Parsing happens on the snapshot, so a thread in
        // Record does not wait for it, and events recorded meanwhile are not in the result.
        std::lock_guard<std::mutex> guard(mutex);
        copy = texts;
    }
    std::vector<XmlObject> events;
    for (const std::string& text : copy)
        events.emplace_back(text);
    return events;
}

std::vector<XmlObject> EventRecorder::EventsNamed(const std::string& elementName) const {
    std::vector<XmlObject> named;
    // Events() returns a fresh vector that lives until the loop ends, so its elements can be moved
    // out without touching the recorder.
    for (XmlObject& event : Events()) {
        if (event.name == elementName)
            named.push_back(std::move(event));
    }
    return named;
}

void EventRecorder::Record(const char* eventXml) {
    std::lock_guard<std::mutex> guard(mutex);
    // A null event is kept as an empty text, since building a std::string from null is undefined;
    // the count of events stays right.
    texts.emplace_back(eventXml != nullptr ? eventXml : "");
}

char* RecordingCallback(const char* eventXml) {
    EventRecorder::Instance().Record(eventXml);
    return nullptr;
}

void EngineComponent::CopyFromPointer(const Persistent* /*other*/) {}

ScopedComponent::ScopedComponent(bool withCallback)
    : component(new EngineComponent), previous(pTestComponent) {
    if (withCallback)
        component->SetEventCallback(&RecordingCallback);
    // Clearing comes before the new component is installed, so events sent through pTestComponent
    // from then on are all kept.
    EventRecorder::Instance().Clear();
    pTestComponent = component.get();
}

ScopedComponent::~ScopedComponent() {
    // Runs before the component member is destroyed, so the global does not point at a deleted
    // component.
    pTestComponent = previous;
}

Device* ScopedComponent::Insert(Device* device) {
    component->devices.insert(device);
    return device;
}

// The counters and the hook are copied too: a copy of a device initialized twice starts with
// initializeCalls at 2, not 0.
EngineDevice::EngineDevice(const EngineDevice& other)
    : Device(other), initializeCalls(other.initializeCalls),
      uninitializeCalls(other.uninitializeCalls), doIdCalls(other.doIdCalls), onDoId(other.onDoId) {
}

void EngineDevice::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    Device::ReadAndWrite(stream, dir, 0);
}

void EngineDevice::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

void EngineDevice::DoID(XmlObject& record, bool catalog) {
    ++doIdCalls;
    if (onDoId)
        onDoId(record, catalog);
}

void EngineTest::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

void EngineTest::SetParameters() {
    ++setParametersCalls;
    if (onSetParameters)
        onSetParameters(*this);
}

void EngineTest::DoSetup(const XmlObject& /*command*/) {
    ++setupCalls;
    if (onSetup)
        onSetup(*this);
}

void EngineTest::DoCleanup(const XmlObject& /*command*/) {
    ++cleanupCalls;
    if (onCleanup)
        onCleanup(*this);
}

bool EngineTest::DoRun(const XmlObject& command) {
    // Counted before the step runs, so the first try sees 1. Nothing in this class resets the
    // count: after a run of two tries, the next run's first try sees 3.
    ++tries;
    // Recorded even when no step is set. The "<absent>" default tells a missing attribute from an
    // empty one.
    seenTryAttributes.push_back(command.GetAttributeValue(xmldef::currentTry, "<absent>"));
    if (!step)
        return true;
    return step(*this, command, tries);
}

void EngineParameter::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    Parameter::ReadAndWrite(stream, dir, 0);
    // Only the default text is added to the base state; value, valuesSet and rejectWith are not
    // saved.
    PersistString(stream, dir, defaultValue);
}

void EngineParameter::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

void EngineParameter::SetValue(const std::string& text) {
    // The text is remembered before the check, so a rejected value still shows in valuesSet while
    // value keeps its former text. With rejectWith "bad", SetValue("7") appends "7" and throws a
    // std::string, which a handler for std::exception does not catch.
    valuesSet.push_back(text);
    if (!rejectWith.empty())
        throw rejectWith;
    value = text;
}

void EngineDiagnosis::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

void EngineDiagnosis::DoDiagnosis(XmlObject& command, XmlObject& result) {
    ++runs;
    if (work)
        work(*this, command, result);
}

// Members are initialized in declaration order, so backend must stay declared before previous: the
// call that installs the one returns the other.
ScopedBackend::ScopedBackend()
    : backend(std::make_shared<ProgrammableBackend>()), previous(SetHardwareBackend(backend)) {}

ScopedBackend::~ScopedBackend() {
    SetHardwareBackend(previous);
}

ScopedDebugCapture::ScopedDebugCapture() : wasEnabled(IsDebugOutputEnabled()) {
    // The sink is in place before output is switched on, so the first line enabled here already
    // reaches it.
    SetDebugSink(&ScopedDebugCapture::Sink, this);
    EnableDebugOutput(true);
}

ScopedDebugCapture::~ScopedDebugCapture() {
    EnableDebugOutput(wasEnabled);
    // Sink writes to mutex and lines through the raw this pointer, so it is detached here, before
    // those members are destroyed.
    SetDebugSink(nullptr, nullptr);
}

std::vector<std::string> ScopedDebugCapture::Lines() const {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
}

void ScopedDebugCapture::Sink(const char* text, void* context) {
    auto* capture = static_cast<ScopedDebugCapture*>(context);
    std::lock_guard<std::mutex> guard(capture->mutex);
    capture->lines.emplace_back(text != nullptr ? text : "");
}

std::unique_ptr<Persistent> SaveAndLoad(const Persistent* object) {
    // The bytes stay in a named string because the input stream is given only a pointer and a
    // length.
    const std::string bytes = statebytes::Written(object);
    Persistent* read = nullptr;
    iptstream in(bytes.data(), bytes.size());
    in >> read;
    return std::unique_ptr<Persistent>(read);
}

XmlObject Command(const std::vector<std::pair<std::string, std::string>>& attributes) {
    XmlObject command;
    command.name = xmldef::runTest;
    for (const auto& attribute : attributes)
        command.SetAttribute(attribute.first, attribute.second);
    return command;
}

std::vector<XmlObject> Children(const XmlObject& element, const std::string& childName) {
    std::vector<XmlObject> found;
    // The matches are copied, so the result stays usable after element is changed or destroyed.
    for (const XmlObject* child : element.FindObjects(childName))
        found.push_back(*child);
    return found;
}

std::vector<std::string> AttributeNames(const XmlObject& element) {
    std::vector<std::string> names;
    for (const XmlAttribute& attribute : element.GetAttributes())
        names.push_back(attribute.name);
    return names;
}

namespace {
// Being at namespace scope, these objects are constructed during static initialization, so no
// suite has to create them.
ClassRegistrar<EngineDevice> EngineDeviceClassRegistrar;
ClassRegistrar<EngineTest> EngineTestClassRegistrar;
ClassRegistrar<EngineParameter> EngineParameterClassRegistrar;
ClassRegistrar<EngineDiagnosis> EngineDiagnosisClassRegistrar;
} // namespace

} // namespace engine
