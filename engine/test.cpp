// Test: members and their initial values, the state operations, progress events, the result
// element and the persisted form.

#include "engine/test.h"

#include "engine/component_link.h"
#include "engine/concurrent_prompt.h"
#include "engine/device.h"
#include "engine/engine_errors.h"
#include "engine/prompt.h"
#include "framework/timing.h"
#include "framework/xmldef.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace {

// The locks of the tests' state values: a test's state is guarded by the lock its address
// picks. No code holds two of them at once, so two tests that pick one lock only wait.
std::mutex& StateLockOf(const Test* test) {
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<const Test*>()(test) / alignof(std::max_align_t) % locks.size()];
}

// The empty, unnamed element of a test without an error.
const XmlObject& NoError() {
    static const XmlObject none;
    return none;
}

// Sends the test's current progress to the front end; the reply is of no use here.
void SendProgressEvent(Test& test) {
    if (!ComponentExists())
        return;
    SendComponentEvent(test.EventText(xmldef::diagUpdate));
}

} // namespace

Test::Test() : Test(std::string(), nullptr) {}

Test::Test(const std::string& testName, Device* testDevice)
    : name(testName), device(testDevice), prompt(nullptr),
      startTicks(TickTimer::GetCurrentTimeInTicks()), loop(0), recordNum(0), retries(0),
      currentTry(0), percentComplete(0), cpu(0), disableUITime(0), cancelRequested(false),
      interactive(false), requiresMedia(false), requiresEquipment(false), requiresWindow(false),
      quick(false), complete(false), localOnly(false), singleThread(false), fieldtest(false),
      destructive(false), runMeNow(false), romTest(false), blankPromptTitle(false),
      superLedTest(false), promptRemoved(false), runInProgress(false) {}

Test::Test(const Test& other)
    : Persistent(other), name(other.name), device(other.device), caption(other.caption),
      description(other.description), currentState(other.GetState()),
      errorObject(other.errorObject ? std::make_unique<XmlObject>(*other.errorObject) : nullptr),
      prompt(nullptr), operationCaption(other.operationCaption), unavailable(other.unavailable),
      parameters(other.parameters), startTicks(other.startTicks), loop(other.loop.load()),
      recordNum(other.recordNum.load()), retries(other.retries), currentTry(other.currentTry),
      percentComplete(other.percentComplete), cpu(other.cpu), disableUITime(other.disableUITime),
      cancelRequested(other.cancelRequested.load()), interactive(other.interactive),
      requiresMedia(other.requiresMedia), requiresEquipment(other.requiresEquipment),
      requiresWindow(other.requiresWindow), quick(other.quick), complete(other.complete),
      localOnly(other.localOnly), singleThread(other.singleThread), fieldtest(other.fieldtest),
      destructive(other.destructive), runMeNow(other.runMeNow), romTest(other.romTest),
      blankPromptTitle(other.blankPromptTitle), superLedTest(other.superLedTest),
      promptRemoved(false), runInProgress(false) {
    // A copy starts with empty output, no concurrent prompts and a prompt object of its own,
    // made when it first prompts.
}

Test::~Test() {
    for (ConcurrentPrompt* concurrentPrompt : concurrentPrompts)
        delete concurrentPrompt;
    concurrentPrompts.clear();
    delete prompt;
    prompt = nullptr;
}

void Test::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    PersistSharedText(stream, dir, name);
    PersistReference<Device>(stream, dir, device);
    std::int32_t loopValue = loop.load();
    PersistInt32(stream, dir, loopValue);
    std::int32_t recordValue = recordNum.load();
    PersistInt32(stream, dir, recordValue);
    if (dir == input) {
        loop.store(loopValue);
        recordNum.store(recordValue);
    }
    PersistBool(stream, dir, cancelRequested);
    PersistInt32(stream, dir, retries);
    PersistInt32(stream, dir, currentTry);
    PersistSharedText(stream, dir, caption);
    PersistSharedText(stream, dir, description);
    {
        // The state is taken and put back under its lock; the stream works on a copy.
        SharedText state;
        if (dir == ::output) {
            const std::lock_guard<std::mutex> guard(StateLockOf(this));
            state = currentState;
        }
        PersistSharedText(stream, dir, state);
        if (dir == input) {
            const std::lock_guard<std::mutex> guard(StateLockOf(this));
            currentState.swap(state);
        }
    }
    PersistInt32(stream, dir, percentComplete);
    PersistSharedText(stream, dir, operationCaption);
    PersistInt32(stream, dir, cpu);
    for (bool* flag :
         {&interactive, &requiresMedia, &requiresEquipment, &requiresWindow, &quick, &complete,
          &localOnly, &singleThread, &fieldtest, &destructive, &runMeNow, &romTest})
        PersistBool(stream, dir, *flag);
    PersistInt32(stream, dir, disableUITime);
    PersistSharedText(stream, dir, unavailable);
}

bool Test::LocksDevice() {
    return false;
}

bool Test::IsBlocked() const {
    return device != nullptr && device->IsLocked();
}

void Test::SetParameters() {}

void Test::DoSetup(const XmlObject& /*command*/) {}

void Test::DoCleanup(const XmlObject& /*command*/) {}

std::string Test::GetState() const {
    const std::lock_guard<std::mutex> guard(StateLockOf(this));
    return currentState.str();
}

void Test::SetState(const std::string& state) {
    // The shared copy is found, and the old one let go, outside the state's lock.
    SharedText value(state);
    {
        const std::lock_guard<std::mutex> guard(StateLockOf(this));
        currentState.swap(value);
    }
}

std::string Test::DisplayText() const {
    return caption.empty() ? name.str() : caption.str();
}

const XmlObject& Test::ErrorObject() const {
    return errorObject ? *errorObject : NoError();
}

std::string Test::EventText(std::string_view elementName) {
    // The attributes of CreateEventObject, in its order, written without building the tree.
    XmlAttributesText event(elementName);
    if (device != nullptr)
        event.Attribute(xmldef::device, device->name);
    event.Attribute(xmldef::test, name);
    event.Attribute(xmldef::percentComplete, static_cast<long long>(percentComplete));
    event.Attribute(xmldef::currentState, GetState());
    event.Attribute(xmldef::loop, static_cast<long long>(loop.load()));
    event.Attribute(xmldef::recordNum, static_cast<long long>(recordNum.load()));
    event.Attribute(xmldef::OperationCaption, operationCaption);
    return event.Finish();
}

XmlObject Test::CreateEventObject(const std::string& elementName) {
    XmlObject event;
    event.name = elementName;
    if (device != nullptr)
        event.SetAttribute(xmldef::device, device->name);
    event.SetAttribute(xmldef::test, name);
    event.SetAttribute<int>(xmldef::percentComplete, percentComplete, 10);
    event.SetAttribute(xmldef::currentState, GetState());
    event.SetAttribute<int>(xmldef::loop, loop.load(), 10);
    event.SetAttribute<int>(xmldef::recordNum, recordNum.load(), 10);
    event.SetAttribute(xmldef::OperationCaption, operationCaption);
    return event;
}

XmlObject Test::GetTestResult() {
    XmlObject result = CreateEventObject(xmldef::testResult);

    XmlObject outputElement;
    outputElement.name = xmldef::output;
    outputElement.text = output.str();
    result.AddObject(outputElement);
    ClearOutput();

    const std::uint64_t elapsedTicks = TickTimer::GetCurrentTimeInTicks() - startTicks;
    const double seconds =
        static_cast<double>(elapsedTicks) / static_cast<double>(TickTimer::ms_ticksPerSecond);
    result.SetAttribute(xmldef::testTime, GetElapsedTimeString(seconds));

    if (errorObject && errorObject->name == xmldef::error)
        result.AddObject(*errorObject);
    return result;
}

void Test::Begin() {
    SetState(xmldef::running);
    SetProgress(0, 100);
}

std::string Test::Pass() {
    SetState(xmldef::passed);
    SetProgress(100, 100);
    return GetTestResult().GetXmlString();
}

std::string Test::Fail() {
    SetState(xmldef::failed);
    SetProgress(100, 100);

    XmlObject result(GetTestResult().GetXmlString());
    // Every failed result explains itself, with the recorded error or with this one.
    if (result.FindObjects("error").empty()) {
        const OrvError missing(missingErrorDescriptionKey, "", "");
        result.AddObject(missing.MakeXmlObject());
    }
    return result.GetXmlString();
}

std::string Test::Abort() {
    SetState(xmldef::canceled);
    return GetTestResult().GetXmlString();
}

std::string Test::Block() {
    SetState(xmldef::blocked);
    SetProgress(0, 100);
    ClearOutput();
    return GetTestResult().GetXmlString();
}

void Test::SetProgress(unsigned int done, unsigned int total) {
    // Unsigned 32-bit arithmetic as the front end has always seen it: the product may wrap and
    // the percentage is not limited to 100.
    if (total == 0) {
        percentComplete = 100;
    } else {
        const std::uint32_t product = static_cast<std::uint32_t>(done) * 100u;
        percentComplete = static_cast<int>(product / total);
    }
    SendProgressEvent(*this);
}

void Test::SetOperationCaption(const std::string& newCaption) {
    operationCaption = newCaption;
    SendProgressEvent(*this);
}

void Test::ClearOutput() {
    output.str(std::string());
    output.clear();
}

void Test::AddParameter(Parameter* parameter) {
    parameters.Insert(parameter);
}
