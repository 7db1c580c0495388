// The plug-in's entry points and library globals. No exception leaves an entry point: the
// front end is C code that could not handle one.
#include "component/failure_marker.h"
#include "component/library_globals.h"
#include "component/plugin_interface.h"
#include "component/test_component.h"
#include "component/version.h"

#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/persistence.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "runtime/file_replacement.h"
#include "runtime/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

// The library globals, defined together so that they are initialised in this order at load.
std::string TestComponent::diagsWriteDirectory;
ResultStack executeXMLCommandResultStack;
ResultStack setCallbackResultStack;
// One literal, so that the whole marker also stands as one text in the library file.
std::string orv_version = "ZentrixVersion " TC_COMPONENT_VERSION_TEXT;

TestComponent* pTestComponent = nullptr;

namespace {

// Initialize and Uninitialize replace pTestComponent; every other entry point only uses it.
// glibc's rwlock prefers readers, so a cancel still gets in while a long run holds it shared.
std::shared_mutex componentLock;
// Guards both result stacks.
std::mutex resultStackMutex;

const char* const defaultInitText = "<init/>";

char* PushResult(ResultStack& stack, const std::string& answer) {
    char* copy = nullptr;
    try {
        copy = stringdup(answer);
    } catch (std::exception& error) {
        dbgprintf("Answer not copied: %s\n", error.what());
    }
    // A null entry keeps the stack in step with the front end's release calls.
    std::lock_guard<std::mutex> hold(resultStackMutex);
    stack.push(copy);
    return copy;
}

void FreeLastResult(ResultStack& stack) {
    char* last = nullptr;
    {
        std::lock_guard<std::mutex> hold(resultStackMutex);
        if (stack.empty())
            return;
        last = stack.top();
        stack.pop();
    }
    delete[] last;
}

// The XML of an internal error, for failures that leave no other answer.
std::string InternalErrorXml(const char* detail) {
    try {
        return OrvError("Velquor Diagnostics internal error", detail, "").GetXml();
    } catch (...) {
        return "";
    }
}

// Saves the component so that the previous state survives a crash or a full disk: the new
// state goes to a file beside the target and replaces it only once it is complete on disk.
void SaveComponent(const TestComponent* component, const std::string& target) {
    FileReplacement replacement(target);
    {
        optstream out(replacement.WritePath());
        out << static_cast<const Persistent*>(component);
        out.Finish();
    }
    replacement.Commit();
}

// Reads the component saved in path; raises when the file does not hold one.
std::unique_ptr<TestComponent> LoadComponent(const std::string& path) {
    iptstream in(path);
    std::unique_ptr<TestComponent> component(in.ReadOwned<TestComponent>());
    if (!component)
        throw OrvError("Invalid state file", path + ": no component", "");
    return component;
}

// Restores the component from path, or, when the file does not yield one, moves the file
// aside (so that it is not lost and not read again) and makes a fresh component.
TestComponent* RestoreOrCreate(const std::string& path, const std::string& initText) {
    try {
        return LoadComponent(path).release();
    } catch (std::exception& error) {
        std::string aside = path + ".damaged";
        struct stat status {};
        // Only a file is moved: a directory given by mistake stays where it is.
        if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            dbgprintf("State file %s not usable (%s)\n", path.c_str(), error.what());
        } else if (std::rename(path.c_str(), aside.c_str()) != 0) {
            dbgprintf("State file %s not usable (%s) and not moved: %s\n", path.c_str(),
                      error.what(), std::strerror(errno));
        } else {
            dbgprintf("State file %s not usable (%s); moved to %s\n", path.c_str(), error.what(),
                      aside.c_str());
        }
    }
    return CreateTestComponent(initText);
}

// The hardware the component talks to: a captured machine when "machine" names one, else
// the live machine.
void InstallHardwareBackend(const XmlObject& init) {
    std::string machine = init.GetAttributeValue("machine", "");
    if (!machine.empty()) {
        try {
            SetHardwareBackend(CreateReplayBackend(machine));
            return;
        } catch (std::exception& error) {
            dbgprintf("Captured machine %s not usable (%s); using the live machine\n",
                      machine.c_str(), error.what());
        }
    }
    SetHardwareBackend(nullptr);
}

// Uninitialize's work; the caller holds componentLock exclusively.
void UninitializeLocked(const char* text) {
    if (pTestComponent == nullptr)
        return;
    if (text != nullptr) {
        try {
            XmlObject element{std::string(text)};
            std::string path = element.GetAttributeValue("persistentFilename", "");
            if (!path.empty())
                SaveComponent(pTestComponent, path);
        } catch (std::exception& error) {
            // The component goes all the same; the previous state file stays as it was.
            dbgprintf("Component state not saved: %s\n", error.what());
        } catch (...) {
            dbgprintf("Component state not saved\n");
        }
    }
    try {
        pTestComponent->Uninitialize();
    } catch (std::exception& error) {
        dbgprintf("Component uninitialisation failed: %s\n", error.what());
    } catch (...) {
        dbgprintf("Component uninitialisation failed\n");
    }
    TestComponent* component = pTestComponent;
    pTestComponent = nullptr;
    delete component;
}

void InitializeLocked(const char* text) {
    UninitializeLocked(nullptr);
    std::string initText = text != nullptr ? std::string(text) : std::string(defaultInitText);
    XmlObject init(initText);

    std::string path = init.GetAttributeValue("persistentFilename", "");
    if (!path.empty() && FileExists(path))
        pTestComponent = RestoreOrCreate(path, initText);
    else
        pTestComponent = CreateTestComponent(initText);

    if (init.GetAttributeValue("debugEnabled", "") == "1")
        EnableDebugOutput(true);
    pTestComponent->componentName = init.GetAttributeValue(xmldef::component, "");
    InstallHardwareBackend(init);
    pTestComponent->Initialize();
}

} // namespace

std::string UninitializedTCException() {
    return OrvError("Uninitialized Test Component", "", "").GetXml();
}

extern "C" {

void Initialize(const char* text) {
    try {
        std::unique_lock<std::shared_mutex> hold(componentLock);
        try {
            InitializeLocked(text);
        } catch (std::exception& error) {
            dbgprintf("Initialize failed: %s\n", error.what());
        }
    } catch (...) {
    }
}

void Uninitialize(const char* text) {
    try {
        std::unique_lock<std::shared_mutex> hold(componentLock);
        UninitializeLocked(text);
    } catch (...) {
    }
}

bool IsInitialized() {
    try {
        std::shared_lock<std::shared_mutex> hold(componentLock);
        return pTestComponent != nullptr;
    } catch (...) {
        return false;
    }
}

char* ExecuteXMLCommand(const char* text) {
    try {
        std::shared_lock<std::shared_mutex> hold(componentLock);
        std::string answer;
        try {
            if (pTestComponent == nullptr)
                answer = UninitializedTCException();
            else
                answer = pTestComponent->ExecuteXMLCommand(text != nullptr ? text : "");
        } catch (std::exception& error) {
            answer = InternalErrorXml(error.what());
        } catch (...) {
            answer = InternalErrorXml("");
        }
        return PushResult(executeXMLCommandResultStack, answer);
    } catch (...) {
        return nullptr;
    }
}

void FreeLastExecuteXMLCommandResult() {
    try {
        std::shared_lock<std::shared_mutex> hold(componentLock);
        FreeLastResult(executeXMLCommandResultStack);
    } catch (...) {
    }
}

char* SetCallback(EventCallback callback) {
    try {
        std::shared_lock<std::shared_mutex> hold(componentLock);
        std::string answer;
        try {
            if (pTestComponent == nullptr) {
                answer = UninitializedTCException();
            } else {
                pTestComponent->SetEventCallback(callback);
                XmlObject element;
                element.name = xmldef::diagOutput;
                element.SetAttribute(xmldef::type, xmldef::setCallback);
                element.SetAttribute(xmldef::status, Translate("Success"));
                answer = element.GetXmlString();
            }
        } catch (std::exception& error) {
            answer = InternalErrorXml(error.what());
        }
        return PushResult(setCallbackResultStack, answer);
    } catch (...) {
        return nullptr;
    }
}

void FreeLastSetCallbackResult() {
    try {
        std::shared_lock<std::shared_mutex> hold(componentLock);
        FreeLastResult(setCallbackResultStack);
    } catch (...) {
    }
}

void SetDataRepositoryProvider(DataRepositoryProvider provider) {
    try {
        std::shared_lock<std::shared_mutex> hold(componentLock);
        setDataRepositoryProvider(provider);
    } catch (...) {
    }
}

void InitializeTCTranslator(const char* path) {
    if (path == nullptr)
        return;
    try {
        std::shared_lock<std::shared_mutex> hold(componentLock);
        TranslatorInitialize(path, false);
        TranslatorAddCatalog("kpw");
        TranslatorAddCatalog("trobn");
        TranslatorAddCatalog("yelta");
    } catch (...) {
    }
}

void CreateTestComponentFailureLogFile(const std::string& componentFileName) {
    try {
        std::shared_lock<std::shared_mutex> hold(componentLock);
        WriteFailureMarker(componentFileName);
    } catch (...) {
    }
}

} // extern "C"
