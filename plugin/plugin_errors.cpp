/*
 * Defines an error key, copies it into a table and hands that to a registrar, in that
 * initialisation order.
 */
#include "plugin/plugin_errors.h"

const ErrorKey uninitializedComponentKey{"Uninitialized Test Component", 1};

namespace {

const ErrorKey pluginKeys[] = {uninitializedComponentKey};

} // namespace

ErrorCodeRegistrar PluginErrorCodeRegistrar(pluginKeys);
