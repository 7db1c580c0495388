#include "firewire/firewire_xml.h"

namespace firewirexml {
const char* const firewireDevice = "firewireDevice";
const char* const AdapterTest = "AdapterTest";
const char* const PortCountTest = "PortCountTest";
const char* const ConfigRomTest = "ConfigRomTest";
const char* const BusStabilityTest = "BusStabilityTest";
const char* const NodeReachabilityTest = "NodeReachabilityTest";
const char* const nodes = "nodes";
const char* const minports = "minports";
const char* const seconds = "seconds";
const char* const maxresets = "maxresets";
const char* const reads = "reads";
const char* const BusDiagnosis = "BusDiagnosis";
const char* const vendor = "vendor";
const char* const guid = "guid";
const char* const adapter = "adapter";
const char* const local = "local";
const char* const node = "node";
const char* const speed = "speed";
const char* const pathSpeed = "pathSpeed";
const char* const units = "units";
const char* const model = "model";
const char* const adapterName = "adapterName";
} // namespace firewirexml
