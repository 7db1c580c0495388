#include "firewire/firewire_device.h"

#include "firewire/adapter.h"
#include "firewire/bus_diagnosis.h"
#include "firewire/bus_stability.h"
#include "firewire/bus_tree.h"
#include "firewire/config_rom_verify.h"
#include "firewire/firewire_xml.h"
#include "firewire/node_reachability.h"
#include "firewire/port_count.h"
#include "framework/debug.h"
#include "framework/hardware.h"
#include "framework/pci_bus.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "fwformat/ohci.h"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

ClassRegistrar<FirewireDevice> FirewireDeviceClassRegistrar;

namespace {
// All three class bytes must match (0x0C, 0x00, 0x10), so a FireWire controller with another
// programming interface is passed over.
bool IsOhciController(const PciFunctionInfo& function) {
    return function.baseClass == PCI_CLASS_SERIAL_BUS &&
           function.subClass == PCI_SUBCLASS_FIREWIRE &&
           function.progIf == PCI_PROG_IF_FIREWIRE_OHCI;
}

std::uint8_t LowByte(std::uint64_t word) {
    return static_cast<std::uint8_t>(word & 0xFF);
}

// The location words of the adapter at address.
AdapterLocation LocationOf(const PciAddress& address) {
    return {address.domain, 0, address.bus, address.device, address.function};
}

// The test elements made in the identification in progress on this thread, by test class and
// name; null outside one.
thread_local std::map<std::string, XmlObject>* identificationTestElements = nullptr;

// Appends the test's catalog element to the record as it reads back from its text. Inside an
// identification, a test's element is made once and copied into every record after the first:
// the identification purges the devices and discovers them anew, so every test of a class and
// name was made by the same constructor, in the command's language, and its element is alike.
void AddTestDescription(XmlObject& record, const Test& test) {
    if (identificationTestElements == nullptr) {
        XmlObject element = test.GetXmlObject();
        element.MakeParsedForm();
        record.AddObject(std::move(element));
        return;
    }
    std::string key = test.GetRealClassName();
    key += '\n';
    key += test.name;
    auto kept = identificationTestElements->find(key);
    if (kept == identificationTestElements->end()) {
        XmlObject element = test.GetXmlObject();
        element.MakeParsedForm();
        kept = identificationTestElements->emplace(std::move(key), std::move(element)).first;
    }
    record.AddObject(kept->second);
}
} // namespace

IdentificationTestElements::IdentificationTestElements() : outer(identificationTestElements) {
    identificationTestElements = &elements;
}

IdentificationTestElements::~IdentificationTestElements() {
    identificationTestElements = outer;
}

std::vector<PciFunctionInfo> ListPciFunctionsForAdapters() {
    try {
        return zulListPciFunctions();
    } catch (const std::exception& error) {
        dbgprintf("firewire: the PCI bus cannot be listed: %s\n", error.what());
        return {};
    }
}

FirewireAdapter FindFirewireAdapter() {
    return FindFirewireAdapter(ListPciFunctionsForAdapters());
}

FirewireAdapter FindFirewireAdapter(const std::vector<PciFunctionInfo>& functions) {
    FirewireAdapter adapter;
    for (const PciFunctionInfo& function : functions) {
        if (!IsOhciController(function))
            continue;
        adapter.location = LocationOf(function.address);
        adapter.tag = (static_cast<std::uint32_t>(function.vendorId) << 16) | function.deviceId;
        adapter.kernelBar0 = function.baseAddresses[0];
        adapter.locationText = FormatPciAddress(function.address);
        dbgprintf("firewire: OHCI adapter at %s, id %04x:%04x\n", adapter.locationText.c_str(),
                  static_cast<unsigned>(function.vendorId),
                  static_cast<unsigned>(function.deviceId));
        return adapter;
    }
    dbgprintf("firewire: no OHCI adapter on the PCI bus\n");
    return adapter;
}

FirewireAdapter FindFirewireAdapterAt(const PciAddress& address) {
    return FindFirewireAdapterAt(address, ListPciFunctionsForAdapters());
}

FirewireAdapter FindFirewireAdapterAt(const PciAddress& address,
                                      const std::vector<PciFunctionInfo>& functions) {
    FirewireAdapter adapter;
    adapter.location = LocationOf(address);
    adapter.kernelBar0 = 0;
    for (const PciFunctionInfo& listed : functions) {
        if (listed.address != address)
            continue;
        adapter.tag = (static_cast<std::uint32_t>(listed.vendorId) << 16) | listed.deviceId;
        adapter.kernelBar0 = listed.baseAddresses[0];
        break;
    }
    adapter.locationText = FormatPciAddress(address);
    dbgprintf("firewire: adapter at %s, id %04x:%04x\n", adapter.locationText.c_str(),
              adapter.tag >> 16, adapter.tag & 0xFFFF);
    return adapter;
}

FirewireDevice::FirewireDevice() : Device(), nodes(-1), localNode(-1), phyId(-1), speedCode(-1) {
    // The initializer list leaves out adapterLocation and adapterTag; a default FirewireAdapter
    // gives them their "not found" values, on which HasAdapter relies.
    SetAdapter(FirewireAdapter());
}

FirewireDevice::FirewireDevice(const std::string& deviceName)
    : Device(deviceName, true), nodes(-1), localNode(-1), phyId(-1), speedCode(-1) {
    SetAdapter(FirewireAdapter());
}

FirewireDevice::FirewireDevice(const FirewireDevice& other) = default;

FirewireDevice::~FirewireDevice() = default;

// The fields the first release saved, in its order, and no more: what identification learns of
// the node (vendor, GUID, local, phy ID, speed) it learns again each time, and the phy ID, the
// local node and the speed describe the bus at its last reset, which a restore after a reboot
// or a re-plug no longer shows.
void FirewireDevice::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    Device::ReadAndWrite(stream, dir, 0);
    PersistInt32(stream, dir, nodes);
    for (std::uint64_t& word : adapterLocation)
        PersistUInt64(stream, dir, word);
    PersistUInt32(stream, dir, adapterTag);
    if (dir == input)
        RebuildAdapterAddress();
}

void FirewireDevice::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* FirewireDevice::GetRealClassName() const {
    return "FirewireDevice";
}

Persistent* FirewireDevice::CreateCopy() const {
    return new FirewireDevice(*this);
}

const char* FirewireDevice::GetClassName() const {
    return firewirexml::firewireDevice;
}

void FirewireDevice::DoID(XmlObject& record, bool /*catalog*/) {
    const std::string firewire = Translate("FireWire (IEEE 1394)");
    record.SetAttribute(xmldef::category, Translate("Communication") + "|" + firewire);
    record.SetAttribute(xmldef::caption, firewire);
    record.SetAttribute(xmldef::description, firewire);
    if (nodes > 0)
        record.AddProperty(firewirexml::nodes, Translate("Nodes"), nodes, 0);
    MakeProperties();

    // Each identification gives the device fresh tests; AddTest deletes the ones they replace.
    std::unique_ptr<Test> adapterTest(new AdapterTest(this, firewirexml::AdapterTest));
    AddTest(adapterTest.get());
    Test* added = adapterTest.release();
    AddTestDescription(record, *added);

    std::unique_ptr<Test> portCountTest(new PortCountTest(this, firewirexml::PortCountTest));
    AddTest(portCountTest.get());
    added = portCountTest.release();
    AddTestDescription(record, *added);

    // The bus diagnosis, fresh as the tests are; the record then says the device is diagnosable.
    std::unique_ptr<Diagnosis> busDiagnosis(new BusDiagnosis(this, firewirexml::BusDiagnosis));
    AddDiagnosis(busDiagnosis.get());
    busDiagnosis.release();

    // Every device has every test the catalog lists. Only a node that sysfs shows has a ROM the
    // kernel read for us and a character device to reach the bus through; on a node of the old
    // device list those tests fail and say so.
    std::unique_ptr<Test> configRomTest(
        new ConfigRomTest(this, firewirexml::ConfigRomTest, nodeEntryPath));
    AddTest(configRomTest.get());
    added = configRomTest.release();
    AddTestDescription(record, *added);

    std::unique_ptr<Test> stabilityTest(new BusStabilityTest(this, firewirexml::BusStabilityTest));
    AddTest(stabilityTest.get());
    added = stabilityTest.release();
    AddTestDescription(record, *added);

    std::unique_ptr<Test> reachabilityTest(
        new NodeReachabilityTest(this, firewirexml::NodeReachabilityTest, nodeEntryPath));
    AddTest(reachabilityTest.get());
    added = reachabilityTest.release();
    AddTestDescription(record, *added);
}

void FirewireDevice::MakeProperties() {
    std::vector<Property*> old;
    properties.swap(old);
    FreeList(old);
    auto add = [this](const char* propertyName, const char* propertyCaption,
                      const std::string& value) {
        if (!value.empty())
            AddProperty(new Property(propertyName, Translate(propertyCaption), value));
    };
    add(firewirexml::vendor, "Vendor", vendorName);
    add(firewirexml::guid, "GUID", guid);
    add(firewirexml::adapter, "Adapter", HasAdapter() ? adapterAddressText : std::string());
    add(firewirexml::local, "Local", localNode < 0 ? "" : localNode > 0 ? "1" : "0");
    add(firewirexml::node, "Node", phyId < 0 ? "" : std::to_string(phyId));
    // A speed without the node it belongs to would be a guess.
    add(firewirexml::speed, "Speed",
        phyId < 0 || speedCode < 0 ? "" : SelfIdSpeedText(static_cast<unsigned>(speedCode)));
    AddNodeKindProperties();
}

void FirewireDevice::AddNodeKindProperties() {
    auto add = [this](const char* propertyName, const char* propertyCaption,
                      const std::string& value) {
        if (!value.empty())
            AddProperty(new Property(propertyName, Translate(propertyCaption), value));
    };
    add(firewirexml::pathSpeed, "Path speed",
        phyId < 0 || pathSpeedCode < 0 ? ""
                                       : SelfIdSpeedText(static_cast<unsigned>(pathSpeedCode)));
    add(firewirexml::units, "Units", units);
    add(firewirexml::model, "Model", model);
    // The PCI ID database names the card; without the database the name is left out.
    const bool tagged = HasAdapter() && adapterTag != adapterTagNotFound;
    add(firewirexml::adapterName, "Adapter name",
        tagged ? PciDeviceName(static_cast<std::uint16_t>(adapterTag >> 16),
                               static_cast<std::uint16_t>(adapterTag & 0xFFFF))
               : std::string());
}

// Domain and function are not tested, because AdapterAddress can replace them with 0; bus and
// device have no such fallback.
bool FirewireDevice::HasAdapter() const {
    return adapterLocation[adapterBusWord] != adapterLocationNotFound &&
           adapterLocation[adapterDeviceWord] != adapterLocationNotFound;
}

void FirewireDevice::RebuildAdapterAddress() {
    AddressFromLocation();
    adapterAddressText = HasAdapter() ? FormatPciAddress(adapterAddress) : std::string();
}

void FirewireDevice::AddressFromLocation() {
    const std::uint64_t domain = adapterLocation[adapterDomainWord];
    const std::uint64_t function = adapterLocation[adapterFunctionWord];
    adapterAddress.domain =
        domain == adapterLocationNotFound ? 0 : static_cast<std::uint16_t>(domain & 0xFFFF);
    adapterAddress.bus = LowByte(adapterLocation[adapterBusWord]);
    adapterAddress.device = LowByte(adapterLocation[adapterDeviceWord]);
    adapterAddress.function = function == adapterLocationNotFound ? 0 : LowByte(function);
}

void FirewireDevice::SetAdapter(const FirewireAdapter& adapter) {
    adapterLocation = adapter.location;
    adapterTag = adapter.tag;
    adapterBar0 = adapter.kernelBar0;
    // Every device behind one adapter takes the text its discovery formatted once.
    AddressFromLocation();
    if (!HasAdapter())
        adapterAddressText.clear();
    else if (!adapter.locationText.empty())
        adapterAddressText = adapter.locationText;
    else
        adapterAddressText = FormatPciAddress(adapterAddress);
}
