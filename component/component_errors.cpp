#include "component/component_errors.h"

const ErrorKey invalidCommandKey{"Invalid Command", 2};
const ErrorKey eventCallbackNotRegisteredKey{"Event callback not registered!", 5};

namespace {

const ErrorKey componentKeys[] = {invalidCommandKey, eventCallbackNotRegisteredKey};

} // namespace

ErrorCodeRegistrar ComponentErrorCodeRegistrar(componentKeys);
