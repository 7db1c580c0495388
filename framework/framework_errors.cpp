/*
 * Defines the framework's error keys, each a text with a numeric code, and passes them to a
 * registrar during static initialisation, which runs in order of definition within one source
 * file: keys, then table, then registrar.
 */
#include "framework/framework_errors.h"

const ErrorKey driverNotLoadedKey{"Driver not loaded", 9};
const ErrorKey invalidXmlKey{"Invalid XML", 12};
const ErrorKey invalidStateFileKey{"Invalid state file", 14};
const ErrorKey stateFileNotWrittenKey{"State file not written", 15};
const ErrorKey hardwareReadFailedKey{"Hardware read failed", 18};
const ErrorKey physicalMemoryUnreadableKey{"Physical memory cannot be read", 19};
const ErrorKey physicalMemoryRefusedKey{"Physical memory access refused", 20};
const ErrorKey capturedMachineUnreadableKey{"Captured machine cannot be read", 21};
const ErrorKey firewireRequestFailedKey{"FireWire request failed", 23};

namespace {

// Holds copies, so every key must be defined above it, and a new key needs an entry here to be
// registered.
const ErrorKey frameworkKeys[] = {
    driverNotLoadedKey,       invalidXmlKey,
    invalidStateFileKey,      stateFileNotWrittenKey,
    hardwareReadFailedKey,    physicalMemoryUnreadableKey,
    physicalMemoryRefusedKey, capturedMachineUnreadableKey,
    firewireRequestFailedKey,
};

} // namespace

ErrorCodeRegistrar FrameworkErrorCodeRegistrar(frameworkKeys);
