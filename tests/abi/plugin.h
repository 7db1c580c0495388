// The plug-in as a front end sees it: loaded with dlopen, its entry points and exported data
// looked up by their plain names. Shared by the suites that drive the built plug-in.
#pragma once

#include "plugin/plugin_interface.h"
// Only for the type of the exported result stacks, whose depth the suites check.
#include "plugin/library_globals.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

struct Plugin {
    void* library = nullptr;
    tcentry::InitializeFn Initialize = nullptr;
    tcentry::UninitializeFn Uninitialize = nullptr;
    tcentry::IsInitializedFn IsInitialized = nullptr;
    tcentry::ExecuteXMLCommandFn ExecuteXMLCommand = nullptr;
    tcentry::FreeLastResultFn FreeLastExecuteXMLCommandResult = nullptr;
    tcentry::SetCallbackFn SetCallback = nullptr;
    tcentry::FreeLastResultFn FreeLastSetCallbackResult = nullptr;
    tcentry::InitializeTCTranslatorFn InitializeTCTranslator = nullptr;
    ResultStack* executeStack = nullptr;
    ResultStack* callbackStack = nullptr;
    std::string* orvVersion = nullptr;

    // Loads the plug-in at path and looks everything up; whatever is missing is a test failure.
    void Load(const char* path) {
        // A diagnosis writes its files into the component's write directory: the suite's
        // scratch directory, unless the run names one.
        setenv("ZENTRIXWRITEDIR", scratch::RunDirectory().c_str(), 0);
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << path << ": " << dlerror();
            return;
        }
        Resolve(Initialize, "Initialize");
        Resolve(Uninitialize, "Uninitialize");
        Resolve(IsInitialized, "IsInitialized");
        Resolve(ExecuteXMLCommand, "ExecuteXMLCommand");
        Resolve(FreeLastExecuteXMLCommandResult, "FreeLastExecuteXMLCommandResult");
        Resolve(SetCallback, "SetCallback");
        Resolve(FreeLastSetCallbackResult, "FreeLastSetCallbackResult");
        Resolve(InitializeTCTranslator, "InitializeTCTranslator");
        Resolve(executeStack, "executeXMLCommandResultStack");
        Resolve(callbackStack, "setCallbackResultStack");
        Resolve(orvVersion, "_Z11orv_versionB5cxx11");
    }

    void Unload() {
        if (library != nullptr)
            dlclose(library);
        *this = Plugin();
    }

    bool Loaded() const { return library != nullptr; }

private:
    template <typename T> void Resolve(T& target, const char* name) {
        target = reinterpret_cast<T>(dlsym(library, name));
        if (target == nullptr)
            ADD_FAILURE() << name << " is not exported";
    }
};

// The fixture base of a suite whose tests share one loading of the built plug-in into
// suitePlugin: loaded before the suite's first test, unloaded after its last.
template <Plugin& suitePlugin> class PluginSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        suitePlugin.Load(TC_PLUGIN_PATH);
        ASSERT_TRUE(suitePlugin.Loaded());
    }

    static void TearDownTestSuite() { suitePlugin.Unload(); }
};
