// The keys of the errors that the entry points raise. Registered with their codes while the
// component library loads.
#pragma once

#include "framework/errors.h"

extern const ErrorKey uninitializedComponentKey;
