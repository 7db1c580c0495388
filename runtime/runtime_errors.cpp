/*
 * Defines error keys as pairs of text and number, and hands them through one table to a static
 * registrar.
 */
#include "runtime/runtime_errors.h"

const ErrorKey cannotCreateFileKey{"Cannot create file", 27};
const ErrorKey cannotRenameFileKey{"Cannot rename file", 28};
const ErrorKey cannotOpenDirectoryKey{"Cannot open directory", 29};
const ErrorKey cannotWriteDirectoryKey{"Cannot write directory", 30};
const ErrorKey notARegularFileKey{"Not a regular file", 35};
const ErrorKey cannotWriteFileKey{"Cannot write file", 36};

namespace {

// Copies the keys, so it must stay below them: initialization follows definition order. A new key
// reaches the registrar only if listed here.
const ErrorKey runtimeKeys[] = {cannotCreateFileKey,    cannotRenameFileKey,
                                cannotOpenDirectoryKey, cannotWriteDirectoryKey,
                                notARegularFileKey,     cannotWriteFileKey};

} // namespace

ErrorCodeRegistrar RuntimeErrorCodeRegistrar(runtimeKeys);
