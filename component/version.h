// The component's version text: the build version followed by the architecture.
#pragma once

#include <string>

// The version text as one literal, for the version marker, which must stand whole in the
// library file. Expands only where the build defines TC_BUILD_VERSION (the component's code).
#define TC_COMPONENT_VERSION_TEXT TC_BUILD_VERSION " (x86_64)"

// The build version followed by " (x86_64)", as getDiagVersion and the failure marker give it.
std::string GetComponentVersionText();
