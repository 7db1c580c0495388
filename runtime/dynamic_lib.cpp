/*
 * Wraps the dl* loader calls in plain functions that pass the library handle around as a void
 * pointer, and derives a library's short name from its path.
 */
#include "runtime/dynamic_lib.h"

#include "framework/debug.h"

#include <dlfcn.h>

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this source.
void* const DLIB_NONE = nullptr;

void* OpenDynamicLib(const char* path) {
    void* library = dlopen(path, RTLD_LAZY);
    if (library != nullptr)
        return library;
    // The loader's text may hold '%' (it quotes the path), so it is only ever an argument.
    const char* reason = dlerror();
    dbgprintf("%s\n", reason != nullptr ? reason : "dlopen failed");
    return DLIB_NONE;
}

void* GetFnAddress(void* library, const char* symbolName) {
    return dlsym(library, symbolName);
}

int CloseDynamicLib(void* library) {
    return dlclose(library);
}

std::string GetLibName(const char* path) {
    if (path == nullptr)
        return std::string();
    std::string rest(path);
    // Directories go first, so that a ".so" in one of their names cannot cut the result:
    // "/opt/x.so.d/liby.so" gives "y".
    const std::string::size_type slash = rest.rfind('/');
    if (slash != std::string::npos)
        rest.erase(0, slash + 1);
    if (rest.compare(0, 3, "lib") == 0)
        rest.erase(0, 3);
    const std::string::size_type so = rest.find(".so");
    if (so != std::string::npos)
        rest.erase(so);
    return rest;
}
