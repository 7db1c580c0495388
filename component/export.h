// Visibility of the plug-in's own interface: everything is hidden by default; the entry points,
// the exported data, the factory and UninitializedTCException carry TC_EXPORT.
#pragma once

#define TC_EXPORT __attribute__((visibility("default")))
