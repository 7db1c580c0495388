#include "firewire/port_count.h"

#include "engine/engine_errors.h"
#include "firewire/bus_self_ids.h"
#include "firewire/bus_tree.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_errors.h"
#include "firewire/firewire_xml.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xmldef.h"
#include "fwformat/self_id_sequence.h"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

ClassRegistrar<PortCountTest> PortCountTestClassRegistrar;

const IntegerParameterDeclaration PortCountTest::minPortsParameter{
    firewirexml::minports, "Minimum Ports", "Minimum Ports to Pass", 1, 10, 2};

namespace {
// The nodes and ports of packets, read as self-ID sequences; where names the source in the
// error of packets that do not form sequences.
SelfIdBusCount CountSequences(const std::vector<std::uint32_t>& packets, const std::string& where) {
    const SelfIdBusCount bus = self_id_count_bus(packets.data(), packets.size());
    if (bus.fault != SelfIdSequenceFault::None)
        throw OrvError(selfIdSequenceMalformedKey,
                       MalformedSequenceDetail(packets, bus.faultPacket, bus.fault, where), "");
    return bus;
}

} // namespace

PortCountTest::PortCountTest() : Test(), adapterDevice(nullptr) {}

PortCountTest::PortCountTest(FirewireDevice* testedDevice, std::string testName)
    : Test(testName, testedDevice), adapterDevice(testedDevice) {
    caption = Translate("Port Count Test");
    description = Translate("Counts the number of ports on the firewire adapter");
    quick = true;
    complete = true;
}

PortCountTest::PortCountTest(const PortCountTest& other) = default;

PortCountTest::~PortCountTest() = default;

void PortCountTest::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    Test::ReadAndWrite(stream, dir, 0);
    PersistReference<FirewireDevice>(stream, dir, adapterDevice);
}

void PortCountTest::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* PortCountTest::GetRealClassName() const {
    return "PortCountTest";
}

Persistent* PortCountTest::CreateCopy() const {
    return new PortCountTest(*this);
}

bool PortCountTest::LocksDevice() {
    return true;
}

std::string PortCountTest::GetXmlString() const {
    return GetXmlObject().GetXmlString();
}

// The base's description as it reads back from its text, with the minimum as a parameter.
XmlObject PortCountTest::GetXmlObject() const {
    XmlObject element = Test::GetXmlObject();
    element.MakeParsedForm();
    element.AddObject(minPortsParameter.CatalogElement());
    return element;
}

int PortCountTest::GetMinPorts(const XmlObject& command) {
    return minPortsParameter.ValueIn(command);
}

void PortCountTest::DoSetup(const XmlObject& command) {
    GetMinPorts(command);
}

bool PortCountTest::DoRun(const XmlObject& command) {
    if (adapterDevice == nullptr)
        throw OrvError(deviceNotFoundKey, "", "");

    const BusSelfIds selfIds = ReadBusSelfIds(*adapterDevice);
    const SelfIdBusCount bus = CountSequences(selfIds.packets, selfIds.source);

    dbgprintf("Nodes = %d\n", bus.nodes);
    const int ports = bus.ports;

    const int minPorts = GetMinPorts(command);
    dbgprintf("Ports = %d, MinPorts = %d\n", ports, minPorts);
    // The figures go to the result whatever the verdict, so that a failed run says how far
    // the bus fell short.
    output << strprintf("Nodes = %d, Ports = %d, MinPorts = %d\n", bus.nodes, ports, minPorts);
    if (ports >= minPorts)
        return true;
    dbgprintf("should fail! .. ");
    throw OrvError(notEnoughPortsKey, "", "");
}
