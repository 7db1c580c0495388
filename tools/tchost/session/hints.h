// What to tell a user whose machine shows no devices: which kernel interfaces the component
// looked at, what tchost finds there now, and why such an interface may be empty.
#pragma once

#include <string>
#include <vector>

namespace tchost {

// The paths the component opened to look for devices, in order, as its debug lines name them
// ("... opening PATH").
std::vector<std::string> InterfacesLookedAt(const std::string& debugText);

// One line: no devices found, and for each interface whether it is absent, unreadable or empty
// and, for the kernel's FireWire interfaces, what fills it.
std::string NoDevicesHint(const std::vector<std::string>& interfaces);

} // namespace tchost
