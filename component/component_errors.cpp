#include "component/component_errors.h"

const ErrorKey invalidCommandKey{"Invalid Command", 2};
const ErrorKey eventCallbackNotRegisteredKey{"Event callback not registered!", 5};
const ErrorKey stateFileKeptKey{"State file left as it was", 37};

namespace {

const ErrorKey componentKeys[] = {invalidCommandKey, eventCallbackNotRegisteredKey,
                                  stateFileKeptKey};

} // namespace

ErrorCodeRegistrar ComponentErrorCodeRegistrar(componentKeys);
