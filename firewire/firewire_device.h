// FirewireDevice: one node of the FireWire bus, with the location of the OHCI adapter it was
// found behind, its node count, what tells it from the other nodes (vendor, GUID, whether it
// is the adapter's own node, its phy ID and speed), its tests and its bus diagnosis.
#pragma once

#include "engine/device.h"
#include "framework/hardware.h"
#include "framework/pci_address.h"
#include "framework/xml_object.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
// ID in the high 16 bits and device ID in the low 16; and where the kernel maps its BAR0 for
// the CPU (PciFunctionInfo::baseAddresses[0], flags included; 0 where the listing names
// none), when the PCI bus was listed to find it.
struct FirewireAdapter {
    AdapterLocation location = {adapterLocationNotFound, adapterLocationNotFound,
                                adapterLocationNotFound, adapterLocationNotFound,
                                adapterLocationNotFound};
    std::uint32_t tag = adapterTagNotFound;
    std::optional<std::uint64_t> kernelBar0;
    // The location as the "adapter" property writes it, formatted once where the adapter was
    // found, for every device behind it; empty until then.
    std::string locationText;
};

// The PCI functions of the machine; none, with a debug line, when the bus cannot be listed.
std::vector<PciFunctionInfo> ListPciFunctionsForAdapters();
// The first OHCI controller on the PCI bus; "not found" values when there is none or the bus
// cannot be listed. The second form looks among functions, a listing already made.
FirewireAdapter FindFirewireAdapter();
FirewireAdapter FindFirewireAdapter(const std::vector<PciFunctionInfo>& functions);
// The adapter at a PCI address the kernel named: the location is that address, the tag the
// IDs of the function that the PCI bus lists there ("not found" when it lists none).
FirewireAdapter FindFirewireAdapterAt(const PciAddress& address);
FirewireAdapter FindFirewireAdapterAt(const PciAddress& address,
                                      const std::vector<PciFunctionInfo>& functions);

// While one lives, the devices' records on this thread take each test's element from the first
// record that made it: a test's element depends only on its class and the language, which one
// identification does not change.
class IdentificationTestElements {
public:
    IdentificationTestElements();
    ~IdentificationTestElements();
    IdentificationTestElements(const IdentificationTestElements&) = delete;
    IdentificationTestElements& operator=(const IdentificationTestElements&) = delete;

private:
    std::map<std::string, XmlObject> elements;
    std::map<std::string, XmlObject>* outer;
};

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
    // The PCI function the tests read, as discovery found it (SetAdapter), or as a restore
    // rebuilt it from the location words (RebuildAdapterAddress).
    PciAddress AdapterAddress() const { return adapterAddress; }
    // That address as text ("0000:03:00.0"); empty without an adapter.
    const std::string& AdapterAddressText() const { return adapterAddressText; }
    // Takes the adapter's location words, tag, PCI address and BAR0 mapping.
    void SetAdapter(const FirewireAdapter& adapter);
    // The address from the location words: the low 16 bits of the domain word and the low
    // bytes of the others; the domain and the function are 0 when their words were never set.
    // A restore calls it: the words are the saved form of the address.
    void RebuildAdapterAddress();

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
    // Learnt again at each identification, so not saved: the slowest speed code on the path
    // from the card's local node (-1 unknown), the node's units as FirewireUnitsText names
    // them, and its model name.
    std::int32_t pathSpeedCode = -1;
    std::string units;
    std::string model;

    // What discovery found that the runs need, kept with the device so that a run does not
    // list the PCI bus or sysfs again to find it. None of it is saved: a restored device has
    // its address rebuilt from the location words and finds the rest again when it runs.
    // Where the kernel maps the adapter's BAR0 (FirewireAdapter::kernelBar0); none when the
    // PCI bus was not listed for this device.
    std::optional<std::uint64_t> adapterBar0;
    // The node entry of the local node of the device's card ("/sys/bus/firewire/devices/fwN");
    // empty where discovery found none (the old device list names no entries).
    std::string localNodeEntryPath;

private:
    PciAddress adapterAddress;
    std::string adapterAddressText;

    // adapterAddress from the location words.
    void AddressFromLocation();

    // Replaces the property list with the facts that are known.
    void MakeProperties();
    // The properties of the node's path, units, model and adapter name, where known.
    void AddNodeKindProperties();
};
