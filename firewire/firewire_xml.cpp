#include "firewire/firewire_xml.h"

namespace firewirexml {
const char* const firewireDevice = "firewireDevice";
const char* const AdapterTest = "AdapterTest";
const char* const PortCountTest = "PortCountTest";
const char* const ConfigRomTest = "ConfigRomTest";
const char* const nodes = "nodes";
const char* const minports = "minports";
} // namespace firewirexml
