// The keys of the errors that the component core raises: the dispatcher and the events.
// Registered with their codes while the component library loads.
#pragma once

#include "framework/errors.h"

extern const ErrorKey invalidCommandKey;
extern const ErrorKey eventCallbackNotRegisteredKey;
