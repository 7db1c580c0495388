/*
 * Plays the front end that answers a component's prompts, and lets a test follow the threads which
 * carry them. Callback records each event and, for a prompt, runs the reply function set by
 * SetReply; counters under one mutex tell the waiting methods when prompts enter, leave and when
 * their threads end. FrontEnd is a single shared instance, so ScopedPromptComponent resets it at
 * both ends of its scope. A reply function can block on a Gate to hold a prompt open while the
 * test acts.
 */
#include "tests/support/prompt_support.h"

#include "framework/strings.h"
#include "framework/xmldef.h"
#include "runtime/thread.h"

namespace prompttest {

namespace {

// The limit of each wait: it returns as soon as its condition holds, and gives false after 20
// seconds instead of hanging the run.
constexpr std::chrono::seconds patience(20);

// Tells the front end when a thread that carried a prompt has ended: thread-local objects
// are destroyed only after the thread's stack has unwound.
struct ThreadEndNotice {
    FrontEnd* frontEnd = nullptr;
    unsigned long generation = 0;
    ~ThreadEndNotice();
};

} // namespace

// A gate stays open for good, so a Wait that comes after Open returns at once.
void Gate::Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
}

bool Gate::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [this] { return open; });
}

FrontEnd& FrontEnd::Instance() {
    static FrontEnd frontEnd;
    return frontEnd;
}

// Raising the generation makes ThreadEnded ignore threads whose last prompt belongs to an earlier
// test. Leave makes no such check, so no prompt may be inside when this runs.
void FrontEnd::Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    promptThreads.clear();
    reply = nullptr;
    inside = 0;
    ended = 0;
    ++generation;
}

void FrontEnd::SetReply(ReplyFunction newReply) {
    std::lock_guard<std::mutex> lock(mutex);
    reply = std::move(newReply);
}

// Events other than prompts are recorded and get no reply. A prompt is counted in before its reply
// runs and counted out after it.
char* FrontEnd::Callback(const char* eventXml) {
    FrontEnd& frontEnd = Instance();
    const XmlObject event{std::string(eventXml)};
    ReplyFunction replyNow;
    unsigned long generation = 0;
    {
        std::lock_guard<std::mutex> lock(frontEnd.mutex);
        frontEnd.events.push_back(eventXml);
        if (event.name != xmldef::diagPrompt)
            return nullptr;
        frontEnd.promptThreads.push_back(GetThreadID());
        ++frontEnd.inside;
        // The reply is copied under the lock but called without it, so it may block or query the
        // FrontEnd while other threads go on delivering events.
        replyNow = frontEnd.reply;
        generation = frontEnd.generation;
        frontEnd.changed.notify_all();
    }
    // Created when a thread first reaches this line, so only threads that carried a prompt report
    // their end. A thread with several prompts reports once, with the generation of its last.
    thread_local ThreadEndNotice notice;
    notice.frontEnd = &frontEnd;
    notice.generation = generation;

    // A destructor does the counting out, so inside also falls when the reply throws.
    struct Leave {
        FrontEnd& frontEnd;
        ~Leave() {
            std::lock_guard<std::mutex> lock(frontEnd.mutex);
            --frontEnd.inside;
            frontEnd.changed.notify_all();
        }
    } leave{frontEnd};
    // No reply function or an empty reply gives null; other text is duplicated, since the local
    // string ends with this call.
    const std::string text = replyNow ? replyNow(event) : std::string();
    return text.empty() ? nullptr : stringdup(text);
}

ThreadEndNotice::~ThreadEndNotice() {
    if (frontEnd != nullptr)
        frontEnd->ThreadEnded(generation);
}

// A thread that last prompted in generation 3 and ends in generation 4 changes nothing.
void FrontEnd::ThreadEnded(unsigned long threadGeneration) {
    std::lock_guard<std::mutex> lock(mutex);
    if (threadGeneration != generation)
        return;
    ++ended;
    changed.notify_all();
}

std::vector<XmlObject> FrontEnd::Events() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<XmlObject> parsed;
    for (const std::string& text : events)
        parsed.emplace_back(text);
    return parsed;
}

// Events() returns freshly parsed objects, so moving out of them leaves the recorded texts intact.
std::vector<XmlObject> FrontEnd::EventsNamed(const std::string& elementName) const {
    std::vector<XmlObject> named;
    for (XmlObject& event : Events())
        if (event.name == elementName)
            named.push_back(std::move(event));
    return named;
}

// Counts prompts inside at this moment; one that has already left does not help to reach count.
bool FrontEnd::WaitForPromptsInside(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [&] { return inside >= count; });
}

bool FrontEnd::WaitUntilNoPromptInside() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [&] { return inside == 0; });
}

// Counts threads ended since the last Reset, not prompts: two prompts on one thread add one.
bool FrontEnd::WaitForPromptThreadsEnded(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [&] { return ended >= count; });
}

std::vector<unsigned long> FrontEnd::PromptThreads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return promptThreads;
}

std::string ValueReply(const std::string& value) {
    XmlObject reply;
    reply.name = "reply";
    reply.SetAttribute(xmldef::value, value);
    return reply.GetXmlString();
}

void PromptComponent::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

// The reset comes before the callback is registered, so it cannot wipe events of this component.
// Without the callback, FrontEnd hears nothing from it.
ScopedPromptComponent::ScopedPromptComponent(bool withCallback)
    : component(std::make_unique<PromptComponent>()), previous(pTestComponent) {
    FrontEnd::Instance().Reset();
    component->componentName = "promptcomponent";
    if (withCallback)
        component->SetEventCallback(FrontEnd::Callback);
    pTestComponent = component.get();
}

// The global pointer is put back before the member that owns the component is destroyed.
ScopedPromptComponent::~ScopedPromptComponent() {
    pTestComponent = previous;
    FrontEnd::Instance().Reset();
}

PromptDevice::PromptDevice(const std::string& deviceName, const std::string& deviceCaption)
    : Device(deviceName, false) {
    caption = deviceCaption;
}

void PromptDevice::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

void PromptDevice::DoID(XmlObject& /*record*/, bool /*catalog*/) {}

PromptTest::PromptTest(const std::string& testName, Device* testDevice)
    : Test(testName, testDevice) {
    interactive = true;
}

void PromptTest::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

bool PromptTest::DoRun(const XmlObject& /*command*/) {
    return true;
}

std::vector<std::string> AttributeNames(const XmlObject& element) {
    std::vector<std::string> names;
    for (const XmlAttribute& attribute : element.GetAttributes())
        names.push_back(attribute.name);
    return names;
}

std::vector<std::string> ChildAttributes(const XmlObject& element, const std::string& name) {
    std::vector<std::string> values;
    for (const XmlObject& child : element.children)
        values.push_back(child.GetAttributeValue(name, "<none>"));
    return values;
}

} // namespace prompttest
