// The least a front end does to show a component's identification: a process of its own that
// loads the library, initialises it on a captured machine, asks for the identification,
// writes the answer out and uninitialises. What tchost takes beyond this is what it adds.
//   tcbench_front_end LIBRARY MACHINE
#include "plugin/plugin_interface.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

char* IgnoreEvent(const char*) {
    return nullptr;
}

template <typename T> bool Resolve(void* library, const char* name, T& target) {
    void* address = dlsym(library, name);
    std::memcpy(&target, &address, sizeof target);
    return address != nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tcbench_front_end LIBRARY MACHINE\n", stderr);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    tcentry::InitializeFn initialize = nullptr;
    tcentry::UninitializeFn uninitialize = nullptr;
    tcentry::ExecuteXMLCommandFn execute = nullptr;
    tcentry::FreeLastResultFn release = nullptr;
    tcentry::SetCallbackFn setCallback = nullptr;
    tcentry::FreeLastResultFn releaseCallback = nullptr;
    if (library == nullptr || !Resolve(library, "Initialize", initialize) ||
        !Resolve(library, "Uninitialize", uninitialize) ||
        !Resolve(library, "ExecuteXMLCommand", execute) ||
        !Resolve(library, "FreeLastExecuteXMLCommandResult", release) ||
        !Resolve(library, "SetCallback", setCallback) ||
        !Resolve(library, "FreeLastSetCallbackResult", releaseCallback)) {
        std::fprintf(stderr, "tcbench_front_end: cannot load %s\n", argv[1]);
        return 2;
    }
    // The machine's path holds no character that XML would need escaped (the benchmark's own
    // scratch directory).
    const std::string init =
        std::string("<initialize component=\"libtcfirewire.so\" machine=\"") + argv[2] + "\"/>";
    initialize(init.c_str());
    setCallback(IgnoreEvent);
    releaseCallback();
    char* answer = execute("<id/>");
    const bool written = answer != nullptr && std::fputs(answer, stdout) >= 0;
    release();
    uninitialize(nullptr);
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
