// The keys of the errors that the engine raises: devices, tests, parameters and prompts.
// Registered with their codes while the component library loads.
#pragma once

#include "framework/errors.h"

extern const ErrorKey deviceNotFoundKey;
extern const ErrorKey testNotFoundKey;
extern const ErrorKey missingErrorDescriptionKey;
extern const ErrorKey parameterOutOfRangeKey;
// Anything else that went wrong, a foreign exception among them.
extern const ErrorKey internalErrorKey;
extern const ErrorKey promptNotInteractiveKey;
extern const ErrorKey promptMissingKey;
extern const ErrorKey promptWithoutTestKey;
