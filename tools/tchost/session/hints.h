// What to tell a user whose machine shows no devices: which kernel interfaces the component
// looked at, what tchost finds there now, and why such an interface may be empty.
#pragma once

#include <string>
#include <vector>

namespace tchost {

// The kernel interfaces the component's discovery reads, in its order, where they are on this
// machine or inside the captured machine machineDir (when not empty): the device list, and
// sysfs only when the list cannot be opened. Found from the machine itself, as tchost reads
// nothing of the component's debug output.
std::vector<std::string> InterfacesLookedAt(const std::string& machineDir);

// One line: no devices found, and for each interface whether it is absent, unreadable or empty
// and, for the kernel's FireWire interfaces, what fills it.
std::string NoDevicesHint(const std::vector<std::string>& interfaces);

} // namespace tchost
