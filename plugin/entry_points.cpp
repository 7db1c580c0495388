// The plug-in's entry points and library globals. No exception leaves an entry point: the
// front end is C code that could not handle one.
#include "component/component_core.h"
#include "component/component_lifetime.h"
#include "component/failure_marker.h"
#include "component/state_file.h"
#include "component/version.h"
#include "plugin/library_globals.h"
#include "plugin/plugin_interface.h"

#include "engine/engine_errors.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/plugin_errors.h"
#include "runtime/shared_mutex.h"

#include <exception>
#include <memory>
#include <mutex>

// The library globals, defined together so that they are initialised in this order at load.
std::string TestComponent::diagsWriteDirectory;
std::string TestComponent::diagsWriteDirectoryRefusal;
ResultStack executeXMLCommandResultStack;
ResultStack setCallbackResultStack;
// One literal, so that the whole marker also stands as one text in the library file.
std::string orv_version = "ZentrixVersion " TC_COMPONENT_VERSION_TEXT;

TestComponent* pTestComponent = nullptr;

namespace {

// Initialize and Uninitialize replace pTestComponent; every other entry point only uses it.
// A waiting writer goes first, so that a steady stream of commands cannot keep Uninitialize
// out for ever; commands that come while it waits (a cancel too) wait behind it.
WriterPreferringSharedMutex componentLock;

// How the calling thread holds componentLock. The front end's callback runs on the thread that
// sent the event, inside the command that sent it, and may call entry points from there: such
// a call is already inside and must not take the lock again, as it would wait behind a waiting
// writer that waits for this very thread.
enum class Held { none, shared, exclusive };
thread_local Held heldByThisThread = Held::none;

// Holds componentLock shared for one entry point, unless this thread holds it already.
class SharedAccess {
public:
    SharedAccess() : nested(heldByThisThread != Held::none) {
        if (nested)
            return;
        componentLock.lock_shared();
        heldByThisThread = Held::shared;
    }
    ~SharedAccess() {
        if (nested)
            return;
        heldByThisThread = Held::none;
        componentLock.unlock_shared();
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;

private:
    const bool nested;
};

// Holds componentLock exclusively for Initialize or Uninitialize.
class ExclusiveAccess {
public:
    ExclusiveAccess() {
        componentLock.lock();
        heldByThisThread = Held::exclusive;
    }
    ~ExclusiveAccess() {
        heldByThisThread = Held::none;
        componentLock.unlock();
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
};

// Initialize or Uninitialize from inside a command or event of the component (the front end's
// callback, on the thread the component called it on) would have to replace the component
// that this very thread is still working in: it is refused, with a debug line and an
// event-log line, and the component stays as it is.
bool RefusedInsideComponent(const char* entryPoint, const char* caption) {
    if (heldByThisThread == Held::none)
        return false;
    dbgprintf("%s refused: called from inside a command or event of the component; the "
              "component stays as it is\n",
              entryPoint);
    // A callback that answers this very line with the same call gets no further line.
    thread_local bool refusing = false;
    if (refusing || pTestComponent == nullptr)
        return true;
    struct Refusing {
        Refusing() { refusing = true; }
        ~Refusing() { refusing = false; }
    } scope;
    try {
        pTestComponent->WriteEventLog(
            Translate(caption),
            std::string(entryPoint) +
                " was called from the front end's callback while the component was working; "
                "the component stays as it is");
    } catch (std::exception& error) {
        dbgprintf("Event-log line not sent: %s\n", error.what());
    }
    return true;
}

// Guards both result stacks.
std::mutex resultStackMutex;

const char* const defaultInitText = "<init/>";

// Hands the answer's own array to the front end: it is pushed as it is, never copied.
char* PushResult(ResultStack& stack, AnswerText& answer) {
    char* text = nullptr;
    try {
        text = answer.Release();
    } catch (std::exception& error) {
        dbgprintf("Answer not kept: %s\n", error.what());
    }
    // A null entry keeps the stack in step with the front end's release calls.
    std::lock_guard<std::mutex> hold(resultStackMutex);
    try {
        stack.push(text);
    } catch (...) {
        delete[] text;
        throw;
    }
    return text;
}

char* PushResult(ResultStack& stack, const std::string& answer) {
    AnswerText text;
    try {
        text.Append(answer);
    } catch (std::exception& error) {
        dbgprintf("Answer not copied: %s\n", error.what());
    }
    return PushResult(stack, text);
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
        return OrvError(internalErrorKey, detail, "").GetXml();
    } catch (...) {
        return "";
    }
}

// The state file that Initialize restored from, and what it kept from being saved over.
// Used only while componentLock is held exclusively.
StateFile stateFile;

// Installs the backend that answers every hardware call with why machine cannot be used.
void RefuseMachine(const std::string& machine, const OrvError& reason) {
    dbgprintf("Captured machine %s not usable: %s\n", machine.c_str(), reason.what());
    SetHardwareBackend(CreateRefusingBackend(reason));
}

// The hardware the component talks to: the captured machine that "machine" names, else the
// live machine. A machine that was asked for and cannot be used is never replaced by the live
// one, which would test other hardware under the capture's name: every hardware call raises
// the reason instead, so every command that reaches the hardware answers with it.
void InstallHardwareBackend(const XmlObject& init) {
    std::string machine = init.GetAttributeValue("machine", "");
    if (machine.empty()) {
        SetHardwareBackend(nullptr);
        return;
    }
    try {
        SetHardwareBackend(CreateReplayBackend(machine));
    } catch (const OrvError& error) {
        // Every reason names the machine, also those of the layers below the replay.
        RefuseMachine(machine, error.Is(capturedMachineUnreadableKey)
                                   ? error
                                   : OrvError(capturedMachineUnreadableKey,
                                              machine + ": " + error.GetText(), ""));
    } catch (const std::exception& error) {
        RefuseMachine(machine,
                      OrvError(capturedMachineUnreadableKey, machine + ": " + error.what(), ""));
    }
}

// Uninitialize's work; the caller holds componentLock exclusively.
void UninitializeLocked(const char* text) {
    if (pTestComponent == nullptr)
        return;
    if (text != nullptr) {
        try {
            XmlObject element{std::string(text)};
            std::string path = element.GetAttributeValue("persistentFilename", "");
            // A state that is not saved is said; the component goes all the same.
            if (!path.empty())
                stateFile.Save(*pTestComponent, path);
        } catch (std::exception& error) {
            StateFile::ReportNotSaved(*pTestComponent, error.what());
        } catch (...) {
            StateFile::ReportNotSaved(*pTestComponent, "an unexpected failure");
        }
    }
    try {
        pTestComponent->Uninitialize();
    } catch (std::exception& error) {
        dbgprintf("Component uninitialisation failed: %s\n", error.what());
    } catch (...) {
        dbgprintf("Component uninitialisation failed\n");
    }
    // Prompt threads may still be on their way through the component: it goes once they have
    // left it, without waiting for any of them inside the front end's callback.
    delete RetireComponent();
}

void InitializeLocked(const char* text) {
    UninitializeLocked(nullptr);
    std::string initText = text != nullptr ? std::string(text) : std::string(defaultInitText);
    XmlObject init(initText);

    // Before the restore, so that a front end that asks for debug output in this Initialize
    // sees what the restore found.
    if (init.GetAttributeValue("debugEnabled", "") == "1")
        EnableDebugOutput(true);
    std::string path = init.GetAttributeValue("persistentFilename", "");
    std::unique_ptr<TestComponent> restored;
    if (!path.empty())
        restored = stateFile.Restore(path);
    else
        stateFile.Forget();
    PublishComponent(restored ? restored.release() : CreateTestComponent(initText));

    pTestComponent->componentName = init.GetAttributeValue(xmldef::component, "");
    InstallHardwareBackend(init);
    pTestComponent->Initialize();
}

} // namespace

std::string UninitializedTCException() {
    return OrvError(uninitializedComponentKey, "", "").GetXml();
}

extern "C" {

void Initialize(const char* text) {
    try {
        if (RefusedInsideComponent("Initialize", "Initialize not allowed during a command"))
            return;
        ExclusiveAccess hold;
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
        if (RefusedInsideComponent("Uninitialize", "Uninitialize not allowed during a command"))
            return;
        ExclusiveAccess hold;
        UninitializeLocked(text);
    } catch (...) {
    }
}

bool IsInitialized() {
    try {
        SharedAccess hold;
        return pTestComponent != nullptr;
    } catch (...) {
        return false;
    }
}

char* ExecuteXMLCommand(const char* text) {
    try {
        SharedAccess hold;
        AnswerText answer;
        try {
            if (pTestComponent == nullptr)
                answer = AnswerText(UninitializedTCException());
            else
                answer = pTestComponent->ExecuteXMLCommandAnswer(text != nullptr ? text : "");
        } catch (std::exception& error) {
            answer = AnswerText(InternalErrorXml(error.what()));
        } catch (...) {
            answer = AnswerText(InternalErrorXml(""));
        }
        return PushResult(executeXMLCommandResultStack, answer);
    } catch (...) {
        return nullptr;
    }
}

void FreeLastExecuteXMLCommandResult() {
    try {
        SharedAccess hold;
        FreeLastResult(executeXMLCommandResultStack);
    } catch (...) {
    }
}

char* SetCallback(EventCallback callback) {
    try {
        SharedAccess hold;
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
        SharedAccess hold;
        FreeLastResult(setCallbackResultStack);
    } catch (...) {
    }
}

void SetDataRepositoryProvider(DataRepositoryProvider provider) {
    try {
        SharedAccess hold;
        setDataRepositoryProvider(provider);
    } catch (...) {
    }
}

void InitializeTCTranslator(const char* path) {
    if (path == nullptr)
        return;
    try {
        SharedAccess hold;
        TranslatorInitialize(path, false);
        TranslatorAddCatalog("kpw");
        TranslatorAddCatalog("trobn");
        TranslatorAddCatalog("yelta");
    } catch (...) {
    }
}

void CreateTestComponentFailureLogFile(const std::string& componentFileName) {
    try {
        SharedAccess hold;
        WriteFailureMarker(componentFileName);
    } catch (...) {
    }
}

} // extern "C"
