// tcdemo LIBRARY: loads a test component with dlopen, initialises it, shows the event-log lines
// it sends and its answers to the version and catalog commands, and unloads it again.
#include "component/plugin_interface.h"
#include "framework/xml_object.h"
#include "runtime/dynamic_lib.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

// Prints an event-log line as "caption: description"; other events as their XML.
char* PrintEvent(const char* eventXml) {
    // Text that is not valid XML ends in the empty handler and is printed raw below, so no event
    // is lost and no parse error travels back into the library that called.
    try {
        XmlObject event{std::string(eventXml)};
        if (event.name == "diagEvent") {
            std::printf("event log: %s: %s\n", event.GetAttributeValue("caption", "").c_str(),
                        event.GetAttributeValue("description", "").c_str());
            return nullptr;
        }
    } catch (std::exception&) {
    }
    std::printf("event: %s\n", eventXml);
    return nullptr;
}

// Returns null after naming the missing function, so the caller can resolve everything first and
// report all gaps in one run. Fn is not checked against the library: it has to match the real
// signature.
template <typename Fn> Fn Resolve(void* library, const char* name) {
    void* address = GetFnAddress(library, name);
    if (address == nullptr)
        std::fprintf(stderr, "tcdemo: %s not found\n", name);
    return reinterpret_cast<Fn>(address);
}

} // namespace

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage, 1 a library that cannot be loaded or lacks a function.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void* library = OpenDynamicLib(argv[1]);
    if (library == DLIB_NONE) {
        std::fprintf(stderr, "tcdemo: cannot load %s\n", argv[1]);
        return 1;
    }
    auto initialize = Resolve<tcentry::InitializeFn>(library, "Initialize");
    auto uninitialize = Resolve<tcentry::UninitializeFn>(library, "Uninitialize");
    auto execute = Resolve<tcentry::ExecuteXMLCommandFn>(library, "ExecuteXMLCommand");
    auto freeResult =
        Resolve<tcentry::FreeLastResultFn>(library, "FreeLastExecuteXMLCommandResult");
    auto setCallback = Resolve<tcentry::SetCallbackFn>(library, "SetCallback");
    auto freeCallbackResult =
        Resolve<tcentry::FreeLastResultFn>(library, "FreeLastSetCallbackResult");
    if (!initialize || !uninitialize || !execute || !freeResult || !setCallback ||
        !freeCallbackResult) {
        CloseDynamicLib(library);
        return 1;
    }

    initialize("<init component=\"libtcfirewire.so\"/>");
    char* callbackAnswer = setCallback(&PrintEvent);
    std::printf("setCallback: %s\n", callbackAnswer != nullptr ? callbackAnswer : "(none)");
    // The answer belongs to the library, so it is printed before it is given back and not used
    // afterwards.
    freeCallbackResult();

    for (const char* command : {"<getDiagVersion/>", "<catalog/>"}) {
        char* answer = execute(command);
        std::printf("%s\n%s\n", command, answer != nullptr ? answer : "(none)");
        // Each answer is released before the next command runs.
        freeResult();
    }

    // Has to come before the unload: afterwards the resolved pointers lead to code that may no
    // longer be mapped.
    uninitialize(nullptr);
    CloseDynamicLib(library);
    return 0;
}
