// Names of elements, attributes and state values that the front end speaks.
#pragma once

#include "framework/api.h"

namespace xmldef {
#define XMLDEF_NAME(identifier) ORV_API extern const char* const identifier;
#include "framework/xmldef_names.inc"
#undef XMLDEF_NAME
} // namespace xmldef
