// Loading shared libraries, finding their symbols, and a library's short name.
#pragma once

#include <string>

// The null library handle that OpenDynamicLib returns when loading fails.
extern void* const DLIB_NONE;

// dlopen with lazy binding; on failure writes the loader's error as a debug line and returns
// DLIB_NONE.
void* OpenDynamicLib(const char* path);
// The address of symbolName in library, or null when the library lacks it.
void* GetFnAddress(void* library, const char* symbolName);
// dlclose; 0 on success.
int CloseDynamicLib(void* library);
// The file name without directories, a leading "lib" and anything from the first ".so" on:
// "/usr/lib/libabc.so.2" gives "abc". Any length of path is handled.
std::string GetLibName(const char* path);
