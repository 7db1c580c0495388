/*
 * Looks up the library's entry points by name once, when a host is built, and makes every later
 * call through those pointers. A command's result is released before the next command can run, so
 * no caller holds library memory.
 */
#include "bench/plugin_host.h"

#include "bench/bench.h"

#include <dlfcn.h>

#include <string>

PluginHost::PluginHost() {
    // RTLD_NOW binds every symbol here, so no lazy binding falls inside a timed loop.
    library = dlopen(TC_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        Die(std::string("cannot load ") + TC_PLUGIN_PATH + ": " + dlerror());
    Resolve(initialize, "Initialize");
    Resolve(uninitialize, "Uninitialize");
    Resolve(executeXmlCommand, "ExecuteXMLCommand");
    Resolve(freeLastExecuteXmlCommandResult, "FreeLastExecuteXMLCommandResult");
    Resolve(setCallback, "SetCallback");
    Resolve(freeLastSetCallbackResult, "FreeLastSetCallbackResult");
}

PluginHost::~PluginHost() {
    // Must precede dlclose, since the pointer it calls leads into the library; after an explicit
    // Save or Unload this is a second Uninitialize.
    Unload();
    dlclose(library);
    // Still loaded, its classes would stay in the registry ahead of the linked ones.
    if (void* still = dlopen(TC_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        // RTLD_NOLOAD loads nothing, but a handle it returns still counts as a reference to drop.
        dlclose(still);
        Die(std::string(TC_PLUGIN_PATH) + " stayed loaded after dlclose");
    }
}

template <typename T> void PluginHost::Resolve(T& target, const char* name) {
    target = reinterpret_cast<T>(dlsym(library, name));
    if (target == nullptr)
        Die(std::string(TC_PLUGIN_PATH) + " does not export " + name);
}

void PluginHost::Load(const std::string& machine, const std::string& stateFile) {
    initialize(InitCommand(machine, stateFile).c_str());
    setCallback(&IgnoreEvent);
    freeLastSetCallbackResult();
}

void PluginHost::Save(const std::string& stateFile) {
    uninitialize(SaveCommand(stateFile).c_str());
}

void PluginHost::Unload() {
    uninitialize(nullptr);
}

std::string PluginHost::Execute(const std::string& command) {
    const char* answer = executeXmlCommand(command.c_str());
    // Copied before the release below; a null answer becomes an empty string.
    std::string copy = answer != nullptr ? answer : "";
    freeLastExecuteXmlCommandResult();
    return copy;
}

bool PluginHost::ExecuteAndRelease(const char* command) {
    const char* answer = executeXmlCommand(command);
    freeLastExecuteXmlCommandResult();
    // Only compares the pointer, whose text is already released.
    return answer != nullptr;
}
