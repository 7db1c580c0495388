// The component's set of devices, ordered by name, as a type that can be named without the
// whole device: the narrow link hands it out and needs no more of a device than its name.
#pragma once

#include <functional>
#include <set>

class Device;

// Orders pointers by the objects they point to (engine/device.h defines it).
template <class T, class Compare> struct deref_compare;

using DeviceSet = std::set<Device*, deref_compare<Device, std::less<Device>>>;
