// The plug-in as a front end loads it: the built library (TC_PLUGIN_PATH) through dlopen,
// driven only through its entry points, with a callback that ignores every event. The rows of
// whole commands measure this library, not the objects linked into the program.
//
// The library's classes take the place of the linked ones in the framework's class registry
// while it is loaded, so a host lives only as long as a benchmark needs it: its destructor
// unloads the library and makes sure it is gone.
#pragma once

#include "plugin/plugin_interface.h"

#include <string>

class PluginHost {
public:
    PluginHost();
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Initialize on a captured machine, restoring stateFile when it is given and exists.
    void Load(const std::string& machine, const std::string& stateFile = "");
    // Uninitialize, saving the component to stateFile.
    void Save(const std::string& stateFile);
    // Uninitialize without saving.
    void Unload();

    // The answer to a command, copied and released.
    std::string Execute(const std::string& command);
    // Runs a command and releases its answer at once; whether there was one.
    bool ExecuteAndRelease(const char* command);

private:
    template <typename T> void Resolve(T& target, const char* name);

    void* library = nullptr;
    tcentry::InitializeFn initialize = nullptr;
    tcentry::UninitializeFn uninitialize = nullptr;
    tcentry::ExecuteXMLCommandFn executeXmlCommand = nullptr;
    tcentry::FreeLastResultFn freeLastExecuteXmlCommandResult = nullptr;
    tcentry::SetCallbackFn setCallback = nullptr;
    tcentry::FreeLastResultFn freeLastSetCallbackResult = nullptr;
};
