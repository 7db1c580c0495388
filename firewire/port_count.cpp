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
    XmlObject parameter;
    parameter.name = xmldef::parameter;
    parameter.SetAttribute(xmldef::name, firewirexml::minports);
    parameter.SetAttribute(xmldef::caption, Translate("Minimum Ports"));
    parameter.SetAttribute(xmldef::description, Translate("Minimum Ports to Pass"));
    parameter.SetAttribute(xmldef::type, xmldef::int_x);
    parameter.SetAttribute<int>(xmldef::min, lowestMinPorts, 10);
    parameter.SetAttribute<int>(xmldef::max, highestMinPorts, 10);
    parameter.SetAttribute<int>(xmldef::defaultValue, defaultMinPorts, 10);
    element.AddObject(std::move(parameter));
    return element;
}

int PortCountTest::GetMinPorts(const XmlObject& command) {
    const XmlAttribute* attribute = command.FindAttribute(firewirexml::minports);
    if (attribute == nullptr)
        return defaultMinPorts;
    // The whole text must be the number: a minimum that reads as 0 would pass every bus.
    const std::string& text = attribute->value;
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, status] = std::from_chars(text.data(), end, value);
    if (status != std::errc() || stop != end || value < lowestMinPorts || value > highestMinPorts)
        throw FrontendError(parameterOutOfRangeKey,
                            strprintf("%s \"%s\" is not a whole number from %d to %d",
                                      firewirexml::minports, text.c_str(), lowestMinPorts,
                                      highestMinPorts));
    return value;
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
