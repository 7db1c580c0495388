// The component's own XML names: the FireWire device class, its tests and its diagnosis, its
// properties and the tests' parameters.
#pragma once

namespace firewirexml {
extern const char* const firewireDevice;
extern const char* const AdapterTest;
extern const char* const PortCountTest;
extern const char* const ConfigRomTest;
extern const char* const BusStabilityTest;
extern const char* const NodeReachabilityTest;
extern const char* const nodes;
extern const char* const minports;
extern const char* const seconds;
extern const char* const maxresets;
extern const char* const reads;
extern const char* const BusDiagnosis;
// The properties that tell one node from another.
extern const char* const vendor;
extern const char* const guid;
extern const char* const adapter;
extern const char* const local;
extern const char* const node;
extern const char* const speed;
// What the bus and the node's ROM say of its traffic and of what it is.
extern const char* const pathSpeed;
extern const char* const units;
extern const char* const model;
extern const char* const adapterName;
} // namespace firewirexml
