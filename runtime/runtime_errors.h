// The keys of the errors that the runtime raises: file replacement. Registered with their codes
// while the library that holds the runtime loads. The constants live beside the registrar, so
// that whatever raises one of them brings the registrar into the program.
#pragma once

#include "framework/errors.h"

extern const ErrorKey cannotCreateFileKey;
extern const ErrorKey cannotRenameFileKey;
extern const ErrorKey cannotOpenDirectoryKey;
extern const ErrorKey cannotWriteDirectoryKey;
extern const ErrorKey notARegularFileKey;
extern const ErrorKey cannotWriteFileKey;
