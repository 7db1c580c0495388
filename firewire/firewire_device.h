// FirewireDevice: one node of the FireWire bus, with the location of the OHCI adapter it was
// found behind, its node count, what tells it from the other nodes (vendor, GUID, whether it
// is the adapter's own node, its phy ID and speed), its tests and its bus diagnosis.
#pragma once

#include "engine/device.h"
#include "framework/pci_address.h"

#include <array>
#include <cstdint>
#include <string>

class XmlObject;

// Every word of an adapter location and the adapter tag hold these until an adapter is found.
inline constexpr std::uint64_t adapterLocationNotFound = ~0ULL;
inline constexpr std::uint32_t adapterTagNotFound = 0xFFFFFFFF;

// Indices of the words of an adapter location.
enum AdapterLocationWord : unsigned {
    adapterDomainWord = 0,
    adapterReservedWord = 1, // always 0 when found
    adapterBusWord = 2,
    adapterDeviceWord = 3,
    adapterFunctionWord = 4,
    adapterLocationWords = 5,
};

using AdapterLocation = std::array<std::uint64_t, adapterLocationWords>;

// Where the OHCI adapter is: PCI domain, 0, bus, device and function, and its identity, vendor
// ID in the high 16 bits and device ID in the low 16.
struct FirewireAdapter {
    AdapterLocation location = {adapterLocationNotFound, adapterLocationNotFound,
                                adapterLocationNotFound, adapterLocationNotFound,
                                adapterLocationNotFound};
    std::uint32_t tag = adapterTagNotFound;
};

// The first OHCI controller on the PCI bus; "not found" values when there is none or the bus
// cannot be listed.
FirewireAdapter FindFirewireAdapter();
// The adapter at a PCI address the kernel named: the location is that address, the tag the
// IDs of the function that the PCI bus lists there ("not found" when it lists none).
FirewireAdapter FindFirewireAdapterAt(const PciAddress& address);

class FirewireDevice : public Device {
public:
    FirewireDevice();
    explicit FirewireDevice(const std::string& name);
    FirewireDevice(const FirewireDevice& other);
    FirewireDevice& operator=(const FirewireDevice&) = delete;
    ~FirewireDevice() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    const char* GetClassName() const override;
    void DoID(XmlObject& record, bool catalog) override;

    // Whether discovery found the adapter (bus and device numbers are set).
    bool HasAdapter() const;
    // The PCI function the tests read, from the location words: the low 16 bits of the domain
    // word and the low bytes of the others; the domain and the function are 0 when their words
    // were never set.
    PciAddress AdapterAddress() const;
    void SetAdapter(const FirewireAdapter& adapter);

    std::int32_t nodes;
    AdapterLocation adapterLocation;
    std::uint32_t adapterTag;
    // The node's sysfs entry ("/sys/bus/firewire/devices/fwN") where discovery found it there;
    // empty for a node of the old device list. Identification, which always follows discovery,
    // gives such a device its configuration ROM test; the test keeps the path itself, so the
    // device does not save it.
    std::string nodeEntryPath;
    // What identification learnt of the node; empty, or -1, where it is not known. Each known
    // one is a property of the record. They are not saved: identification learns them again.
    std::string vendorName; // the vendor text, without the device list's quoting or blanks
    std::string guid;       // 16 lower-case hex digits
    std::int32_t localNode; // 1: the adapter's own node; 0: another node
    std::int32_t phyId;     // the node's phy ID at the last bus reset
    std::int32_t speedCode; // the speed code of the node's self-ID; only with a phy ID

private:
    // Replaces the property list with the facts that are known.
    void MakeProperties();
};
