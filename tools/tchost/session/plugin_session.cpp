#include "tools/tchost/session/plugin_session.h"

#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "runtime/dynamic_lib.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/paths.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <sys/stat.h>
#include <tuple>

namespace tchost {
namespace {

// The one route from the component's callback to tchost (the callback carries no context).
std::atomic<EventSink*> routedSink{nullptr};

char* HostEventCallback(const char* eventXml) {
    EventSink* sink = routedSink.load();
    if (sink == nullptr || eventXml == nullptr) {
        return nullptr;
    }
    std::string reply;
    try {
        reply = sink->OnEvent(eventXml);
    } catch (...) {
        // Nothing may cross back into the component; an event we cannot handle gets no reply.
        return nullptr;
    }
    if (reply.empty()) {
        return nullptr;
    }
    // The component releases the reply with delete[].
    char* buffer = new char[reply.size() + 1];
    std::memcpy(buffer, reply.c_str(), reply.size() + 1);
    return buffer;
}

void CaptureDebugText(const char* text, void* context) {
    std::string& captured = *static_cast<std::string*>(context);
    captured += text;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The loader reports why a library does not load only through the framework's debug output,
// so the message is caught there for the one-line error.
void* LoadLibrary(const std::string& path, std::string& loaderMessage) {
    bool wasEnabled = IsDebugOutputEnabled();
    SetDebugSink(CaptureDebugText, &loaderMessage);
    EnableDebugOutput(true);
    void* library = OpenDynamicLib(path.c_str());
    EnableDebugOutput(wasEnabled);
    SetDebugSink(nullptr, nullptr);
    return library;
}

template <typename Function> bool LookUp(void* library, const char* name, Function& function) {
    void* address = GetFnAddress(library, name);
    if (address == nullptr) {
        return false;
    }
    static_assert(sizeof(function) == sizeof(address), "function and data pointers differ");
    std::memcpy(&function, &address, sizeof(function));
    return true;
}

} // namespace

ScopedEventRoute::ScopedEventRoute(EventSink& sink) {
    routedSink.store(&sink);
}

ScopedEventRoute::~ScopedEventRoute() {
    routedSink.store(nullptr);
}

PluginSession::PluginSession(const std::string& path)
    : libraryPath(path), componentName(BaseName(path)) {
    // A bare file name would make the loader search the system's library path instead.
    std::string loadPath = path;
    struct stat info {};
    if (path.find('/') == std::string::npos && ::stat(path.c_str(), &info) == 0) {
        loadPath = "./" + path;
    }
    // The loader would say only that it cannot read a directory's data.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw HostError(exitUsage, Say("cannot load {1}: it is a directory, not a test-component "
                                       "library",
                                       {path}));
    }
    std::string loaderMessage;
    library = LoadLibrary(loadPath, loaderMessage);
    if (library == nullptr) {
        loaderMessage = Trimmed(loaderMessage);
        throw HostError(exitUsage, loaderMessage.empty()
                                       ? Say("cannot load {1}", {path})
                                       : Say("cannot load {1}: {2}", {path, loaderMessage}));
    }
    struct Required {
        const char* name;
        bool found;
    };
    const Required required[] = {
        {"Initialize", LookUp(library, "Initialize", entry.initialize)},
        {"Uninitialize", LookUp(library, "Uninitialize", entry.uninitialize)},
        {"IsInitialized", LookUp(library, "IsInitialized", entry.isInitialized)},
        {"ExecuteXMLCommand", LookUp(library, "ExecuteXMLCommand", entry.executeXMLCommand)},
        {"FreeLastExecuteXMLCommandResult",
         LookUp(library, "FreeLastExecuteXMLCommandResult", entry.freeLastExecuteXMLCommandResult)},
        {"SetCallback", LookUp(library, "SetCallback", entry.setCallback)},
        {"FreeLastSetCallbackResult",
         LookUp(library, "FreeLastSetCallbackResult", entry.freeLastSetCallbackResult)},
    };
    for (const Required& item : required) {
        if (!item.found) {
            // The library stays loaded: unloading code whose initialisers ran is not worth the
            // risk for a process that is about to end.
            throw HostError(
                exitUsage,
                Say("{1} is not a test component: it has no entry point '{2}'", {path, item.name}));
        }
    }
}

PluginSession::~PluginSession() {
    std::unique_lock<std::mutex> lock(mutex);
    while (closing) {
        idle.wait(lock);
    }
    try {
        UninitializeLocked();
    } catch (...) {
        // Leaving anyway.
    }
    // The library is not unloaded: threads that the component started may still run its code.
}

void PluginSession::Initialize(const InitializeSettings& settings) {
    XmlObject init;
    init.name = "initialize";
    if (!settings.stateFile.empty()) {
        init.SetAttribute("persistentFilename", settings.stateFile);
    }
    if (settings.debug) {
        init.SetAttribute("debugEnabled", "1");
    }
    init.SetAttribute(xmldef::component, componentName);
    if (!settings.machineDir.empty()) {
        init.SetAttribute("machine", settings.machineDir);
    }
    std::string text = init.GetXmlString();
    // A path is bytes: one that the command's XML cannot carry unchanged (not UTF-8, or a
    // character XML does not allow) would reach the component as another path.
    const XmlObject carried(text);
    for (const auto& [attribute, option, path] :
         {std::make_tuple("persistentFilename", "--state", settings.stateFile),
          std::make_tuple("machine", "--machine", settings.machineDir)}) {
        if (!path.empty() && carried.GetAttributeValue(attribute, "") != path) {
            throw HostError(exitUsage, Say("{1} {2}: the path is not UTF-8 text that the "
                                           "component can be given unchanged",
                                           {option, path}));
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    stateFile = settings.stateFile;
    try {
        entry.initialize(text.c_str());
    } catch (...) {
        throw HostError(exitUsage,
                        Say("{1} raised an exception in {2}", {componentName, "Initialize"}));
    }
    initialized = true;
    if (!entry.isInitialized()) {
        throw HostError(exitUsage, Say("{1} did not initialise", {componentName}));
    }
    char* answer = entry.setCallback(HostEventCallback);
    std::string callbackAnswer = answer != nullptr ? answer : "";
    entry.freeLastSetCallbackResult();
    try {
        XmlObject parsed(callbackAnswer);
        if (parsed.name == xmldef::error) {
            throw HostError(exitUsage, Say("{1} refused the event callback: {2}",
                                           {componentName, parsed.text}));
        }
    } catch (const OrvError&) {
        throw HostError(exitUsage,
                        Say("{1} answered SetCallback with text that is not XML", {componentName}));
    }
}

std::string PluginSession::Execute(const std::string& commandXml) {
    std::string text;
    ExecuteReading(commandXml,
                   [&text](char* answer, std::size_t size) { text.assign(answer, size); });
    return text;
}

void PluginSession::ExecuteReading(const std::string& commandXml,
                                   const std::function<void(char*, std::size_t)>& read) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (closing) {
            idle.wait(lock);
        }
        if (!initialized) {
            throw HostError(exitFailed, Say("{1} is not initialised", {componentName}));
        }
        ++inFlight;
    }
    char* answer = nullptr;
    bool raised = false;
    try {
        answer = entry.executeXMLCommand(commandXml.c_str());
    } catch (...) {
        raised = true;
    }
    // The answer stays the component's until it is released, and it is released only once no
    // command is in flight: while this one is, it is read where it lies.
    std::exception_ptr readFailure;
    if (!raised) {
        char none[1] = {'\0'};
        try {
            if (answer != nullptr) {
                read(answer, std::strlen(answer));
            } else {
                read(none, 0);
            }
        } catch (...) {
            readFailure = std::current_exception();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!raised) {
            ++unreleased;
        }
        if (--inFlight == 0) {
            for (; unreleased > 0; --unreleased) {
                entry.freeLastExecuteXMLCommandResult();
            }
        }
        idle.notify_all();
    }
    if (raised) {
        throw HostError(exitFailed, Say("{1} raised an exception in {2}",
                                        {componentName, "ExecuteXMLCommand"}));
    }
    if (readFailure) {
        std::rethrow_exception(readFailure);
    }
}

void PluginSession::Uninitialize() {
    std::unique_lock<std::mutex> lock(mutex);
    while (closing) {
        idle.wait(lock);
    }
    idle.wait(lock, [this] { return inFlight == 0; });
    UninitializeLocked();
}

bool PluginSession::Shutdown(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    closing = true;
    if (!idle.wait_for(lock, wait, [this] { return inFlight == 0; })) {
        return false;
    }
    try {
        UninitializeLocked();
    } catch (...) {
        return false;
    }
    return true;
}

void PluginSession::UninitializeLocked() {
    if (!initialized) {
        return;
    }
    initialized = false;
    std::string text;
    if (!stateFile.empty()) {
        XmlObject uninit;
        uninit.name = "uninitialize";
        uninit.SetAttribute("persistentFilename", stateFile);
        text = uninit.GetXmlString();
    }
    try {
        entry.uninitialize(stateFile.empty() ? nullptr : text.c_str());
    } catch (...) {
        throw HostError(exitFailed,
                        Say("{1} raised an exception in {2}", {componentName, "Uninitialize"}));
    }
}

} // namespace tchost
