/*
 * Builds the version string anew from the literal at each call.
 */
#include "component/version.h"

#ifndef TC_BUILD_VERSION
#error "TC_BUILD_VERSION must be defined by the build"
#endif

std::string GetComponentVersionText() {
    return TC_COMPONENT_VERSION_TEXT;
}
