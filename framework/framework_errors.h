// The keys of the errors that the framework raises: hardware access and its backends, the XML
// reader and the persistence streams. Registered with their codes while the library loads.
#pragma once

#include "framework/api.h"
#include "framework/errors.h"

// A PCI function or its configuration cannot be reached.
ORV_API extern const ErrorKey driverNotLoadedKey;
ORV_API extern const ErrorKey invalidXmlKey;
ORV_API extern const ErrorKey invalidStateFileKey;
ORV_API extern const ErrorKey stateFileNotWrittenKey;
// The errors of ReadKernelFile and of the other kernel file reads.
ORV_API extern const ErrorKey hardwareReadFailedKey;
// A physical memory read that failed at its address.
ORV_API extern const ErrorKey physicalMemoryUnreadableKey;
// PhysicalMemoryRefused: physical memory refused altogether.
ORV_API extern const ErrorKey physicalMemoryRefusedKey;
// The errors that say why a captured machine cannot be used.
ORV_API extern const ErrorKey capturedMachineUnreadableKey;
// The errors of FirewireReadBlock and GetFirewireBusState, the hardware calls that reach a
// FireWire node's character device (the framework's own, as the PCI and memory calls are).
ORV_API extern const ErrorKey firewireRequestFailedKey;
