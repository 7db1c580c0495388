/*
 * Defines the engine's error keys, each pairing a source text with a number, and passes them to a
 * registrar as one table. Keys, table and registrar are initialised from top to bottom, so the
 * table copies keys that already hold their values.
 */
#include "engine/engine_errors.h"

const ErrorKey deviceNotFoundKey{"Device not found", 3};
const ErrorKey testNotFoundKey{"Test not found", 4};
const ErrorKey missingErrorDescriptionKey{"Missing Error Description", 6};
const ErrorKey parameterOutOfRangeKey{"Parameter outside acceptable range", 7};
const ErrorKey internalErrorKey{"Velquor Diagnostics internal error", 8};
const ErrorKey promptNotInteractiveKey{"Invalid Prompt: test is not interactive", 11};
const ErrorKey promptMissingKey{"Invalid Prompt: test has no prompt", 16};
const ErrorKey promptWithoutTestKey{"Invalid Prompt: no test", 17};

namespace {

// A key added above must be listed here too: the registrar receives this array and nothing else.
const ErrorKey engineKeys[] = {
    deviceNotFoundKey, testNotFoundKey,         missingErrorDescriptionKey, parameterOutOfRangeKey,
    internalErrorKey,  promptNotInteractiveKey, promptMissingKey,           promptWithoutTestKey,
};

} // namespace

ErrorCodeRegistrar EngineErrorCodeRegistrar(engineKeys);
