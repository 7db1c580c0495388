// PluginSession: one loaded test-component library and the protocol a front end speaks with it.
//
// Answers are copied as soon as they arrive, but released only when no command is in flight:
// the component keeps its answers on one last-in-first-out stack, so a cancel command answered
// while a run is still executing must not release the run's answer in its place.
#pragma once

#include "plugin/plugin_interface.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tchost {

// A failure that ends tchost with the given exit status and one line on standard error.
class HostError : public std::runtime_error {
public:
    HostError(int status, const std::string& message)
        : std::runtime_error(message), exitStatus(status) {}
    int exitStatus;
};

// Receives the component's events; the reply (empty for none) goes back to the component.
// Called on the component's threads, possibly on two at once.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual std::string OnEvent(const std::string& eventXml) = 0;
};

// Routes the callback that the component calls to one sink while it lives. The callback has no
// context argument, so the route is the one process-wide pointer of tchost.
class ScopedEventRoute {
public:
    explicit ScopedEventRoute(EventSink& sink);
    ~ScopedEventRoute();
    ScopedEventRoute(const ScopedEventRoute&) = delete;
    ScopedEventRoute& operator=(const ScopedEventRoute&) = delete;
};

struct InitializeSettings {
    std::string stateFile;  // "persistentFilename", also given to Uninitialize
    std::string machineDir; // "machine"
    bool debug = false;     // "debugEnabled"="1"
};

class PluginSession {
public:
    // Loads the library and looks up its entry points; raises HostError (status 2) when either
    // fails.
    explicit PluginSession(const std::string& libraryPath);
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    // The library's file name, as the front end names a component in its commands.
    const std::string& ComponentName() const { return componentName; }

    // Initialize, then SetCallback; raises HostError (status 2) when the component does not
    // come up.
    void Initialize(const InitializeSettings& settings);
    // One command; may run on several threads at once (a cancel beside a run). Blocks for
    // ever once Shutdown has begun, since the process is about to end.
    std::string Execute(const std::string& commandXml);
    // The same, the answer given to read where the component wrote it, before it is released:
    // read may change the text (a parse in place) but keeps nothing that points into it. What
    // read raises is raised after the answer's bookkeeping.
    void ExecuteReading(const std::string& commandXml,
                        const std::function<void(char*, std::size_t)>& read);
    void Uninitialize();

    // For the second Ctrl-C: waits up to `wait` for running commands to return, then
    // uninitialises. Returns false when a command was still running (nothing is uninitialised
    // then: the component is busy with it). Later commands never start.
    bool Shutdown(std::chrono::milliseconds wait);

private:
    struct EntryPoints {
        tcentry::InitializeFn initialize = nullptr;
        tcentry::UninitializeFn uninitialize = nullptr;
        tcentry::IsInitializedFn isInitialized = nullptr;
        tcentry::ExecuteXMLCommandFn executeXMLCommand = nullptr;
        tcentry::FreeLastResultFn freeLastExecuteXMLCommandResult = nullptr;
        tcentry::SetCallbackFn setCallback = nullptr;
        tcentry::FreeLastResultFn freeLastSetCallbackResult = nullptr;
    };

    void UninitializeLocked();

    std::string libraryPath;
    std::string componentName;
    void* library = nullptr;
    EntryPoints entry;

    std::mutex mutex;
    std::condition_variable idle;
    int inFlight = 0;   // commands inside ExecuteXMLCommand
    int unreleased = 0; // answers copied but not yet released
    bool initialized = false;
    bool closing = false;
    std::string stateFile;
};

} // namespace tchost
