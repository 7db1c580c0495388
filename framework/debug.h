// Debug output: off unless enabled; one whole line per call, also from several threads.
#pragma once

#include "framework/api.h"

ORV_API void EnableDebugOutput(bool enabled);
ORV_API bool IsDebugOutputEnabled();
ORV_API void dbgprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where debug lines go: standard error by default; a sink receives each formatted text instead.
using DebugSink = void (*)(const char* text, void* context);
ORV_API void SetDebugSink(DebugSink sink, void* context);
