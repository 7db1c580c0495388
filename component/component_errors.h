// The keys of the errors that the component core raises: the dispatcher, the events and the
// state file. Registered with their codes while the component library loads.
#pragma once

#include "framework/errors.h"

extern const ErrorKey invalidCommandKey;
extern const ErrorKey eventCallbackNotRegisteredKey;
// A save refused because the state file at that path was kept as it was when it was restored.
extern const ErrorKey stateFileKeptKey;
