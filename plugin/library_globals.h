// The library's exported globals beside pTestComponent, and UninitializedTCException. They are
// exported because the front end's tools look for them in the library; inside the component
// only the entry points use them. Defined together in plugin/entry_points.cpp, so that they
// are initialised in a fixed order at load.
#pragma once

#include "component/export.h"

#include <deque>
#include <stack>
#include <string>

using ResultStack = std::stack<char*, std::deque<char*>>;

// Answers of ExecuteXMLCommand and SetCallback not yet released by the front end.
extern TC_EXPORT ResultStack executeXMLCommandResultStack;
extern TC_EXPORT ResultStack setCallbackResultStack;
// "ZentrixVersion " and the version text; read by tools that inspect the library file.
extern TC_EXPORT std::string orv_version;

// The error XML answered while no component exists.
TC_EXPORT std::string UninitializedTCException();
