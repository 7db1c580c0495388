// The plug-in's C interface to the front end: the entry points, the result stacks that keep
// returned answers alive until the front end releases them, and the version marker.
#pragma once

#include "component/event_callback.h"
#include "component/export.h"
#include "framework/data_repository.h"

#include <deque>
#include <stack>
#include <string>

using ResultStack = std::stack<char*, std::deque<char*>>;

// Answers of ExecuteXMLCommand and SetCallback not yet released by the front end.
extern TC_EXPORT ResultStack executeXMLCommandResultStack;
extern TC_EXPORT ResultStack setCallbackResultStack;
// "ZentrixVersion " and the version text; read by tools that inspect the library file.
extern TC_EXPORT std::string orv_version;

extern "C" {
TC_EXPORT void Initialize(const char* text);
TC_EXPORT void Uninitialize(const char* text);
TC_EXPORT bool IsInitialized();
TC_EXPORT char* ExecuteXMLCommand(const char* text);
TC_EXPORT void FreeLastExecuteXMLCommandResult();
TC_EXPORT char* SetCallback(EventCallback callback);
TC_EXPORT void FreeLastSetCallbackResult();
TC_EXPORT void SetDataRepositoryProvider(DataRepositoryProvider provider);
TC_EXPORT void InitializeTCTranslator(const char* path);
TC_EXPORT void CreateTestComponentFailureLogFile(const std::string& componentFileName);
}

// The error XML answered while no component exists.
TC_EXPORT std::string UninitializedTCException();

// The component's version text: the build version followed by " (x86_64)".
std::string GetComponentVersionText();

// Writes the failure marker file; the same as the entry point, without taking the library lock
// (the dispatcher calls it while a command holds that lock).
void WriteFailureMarker(const std::string& componentFileName);

// Types of the entry points, for programs that load the plug-in with dlopen.
namespace tcentry {
using InitializeFn = void (*)(const char*);
using UninitializeFn = void (*)(const char*);
using IsInitializedFn = bool (*)();
using ExecuteXMLCommandFn = char* (*)(const char*);
using FreeLastResultFn = void (*)();
using SetCallbackFn = char* (*)(EventCallback);
using SetDataRepositoryProviderFn = void (*)(DataRepositoryProvider);
using InitializeTCTranslatorFn = void (*)(const char*);
using CreateTestComponentFailureLogFileFn = void (*)(const std::string&);
} // namespace tcentry
