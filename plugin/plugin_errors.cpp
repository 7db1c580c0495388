#include "plugin/plugin_errors.h"

const ErrorKey uninitializedComponentKey{"Uninitialized Test Component", 1};
const ErrorKey stateFileKeptKey{"State file left as it was", 37};

namespace {

const ErrorKey pluginKeys[] = {uninitializedComponentKey, stateFileKeptKey};

} // namespace

ErrorCodeRegistrar PluginErrorCodeRegistrar(pluginKeys);
