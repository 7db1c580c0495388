// The component's own XML names: the FireWire device class, its tests, the node-count property
// and the port count test's parameter.
#pragma once

namespace firewirexml {
extern const char* const firewireDevice;
extern const char* const AdapterTest;
extern const char* const PortCountTest;
extern const char* const ConfigRomTest;
extern const char* const nodes;
extern const char* const minports;
} // namespace firewirexml
