// What the bus says of the devices that discovery found: the speed of each node whose phy ID is
// known, and the bus tree as interfaces, one per connected port, named after the device at the
// other end. The self-IDs are read once per adapter, as the port count test reads them.
#pragma once

#include <vector>

class FirewireDevice;

// Devices whose phy ID is not known, or whose bus cannot be read, are left as they are; on a
// bus whose tree does not hold together no device gets interfaces, as the pairs would be a
// guess (the bus diagnosis says what is wrong).
void DescribeBuses(const std::vector<FirewireDevice*>& devices);
