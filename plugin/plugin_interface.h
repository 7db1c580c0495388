// The plug-in's C interface, as a host sees it: the entry points exported under their plain
// names, the event callback they take and the types of the entry points for looking them up
// with dlsym. Hosts include this header and no other of the component; inside the component
// only the entry points themselves include it.
#pragma once

#include "component/event_callback.h"
#include "component/export.h"
#include "framework/data_repository.h"

#include <string>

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
