/*
 * Supplies the FireWire tests with input and reads back their results. Self-ID packets are built
 * bit by bit, paired with their inverses in a buffer, and placed by OhciController in a
 * programmable backend's memory beside its PCI configuration words. RunTest then runs a test on
 * command XML and picks the state, first output and first error out of the result. Two scope
 * guards redirect global state, the current test component and the debug sink, for as long as they
 * live.
 */
#include "tests/support/firewire_support.h"

#include "framework/pci_bus.h"

#include "framework/debug.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "fwformat/ohci.h"
#include "tests/support/scratch_directory.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

namespace fwsupport {

namespace {
// AcceptEvent is a plain function without a context argument, so the events live at namespace
// scope and all ScopedComponents share them; the mutex guards each access.
std::mutex eventsMutex;
std::vector<std::string> events;

char* AcceptEvent(const char* eventXml) {
    std::lock_guard<std::mutex> hold(eventsMutex);
    // A null event still adds an entry, so the number of events stays right.
    events.emplace_back(eventXml == nullptr ? "" : eventXml);
    return nullptr;
}
} // namespace

ScopedComponent::ScopedComponent()
    : component(std::make_unique<SupportComponent>()), previous(pTestComponent) {
    {
        // Clearing comes before the callback is set, so events of an earlier scope don't show up
        // in this one. A nested scope also empties the list of the outer one.
        std::lock_guard<std::mutex> hold(eventsMutex);
        events.clear();
    }
    component->SetEventCallback(&AcceptEvent);
    pTestComponent = component.get();
}

ScopedComponent::~ScopedComponent() {
    // The global pointer is put back before the members are destroyed, so it doesn't point at a
    // dead component.
    pTestComponent = previous;
}

std::vector<std::string> ScopedComponent::Events() {
    std::lock_guard<std::mutex> hold(eventsMutex);
    return events;
}

DebugCapture::DebugCapture() : wasEnabled(IsDebugOutputEnabled()) {
    // The sink is in place before output is switched on, so the first line enabled here already
    // reaches the capture. The destructor goes the other way round.
    SetDebugSink(&DebugCapture::Sink, this);
    EnableDebugOutput(true);
}

DebugCapture::~DebugCapture() {
    EnableDebugOutput(wasEnabled);
    SetDebugSink(nullptr, nullptr);
}

void DebugCapture::Sink(const char* line, void* context) {
    auto* capture = static_cast<DebugCapture*>(context);
    std::lock_guard<std::mutex> hold(capture->mutex);
    capture->text += line;
}

std::string DebugCapture::Text() const {
    std::lock_guard<std::mutex> hold(mutex);
    return text;
}

bool DebugCapture::Contains(const std::string& wanted) const {
    // Text() takes the mutex itself; locking it here as well would deadlock. The search runs over
    // all captured lines joined, so a match may span several.
    return Text().find(wanted) != std::string::npos;
}

std::uint32_t SelfIdPacket(unsigned phyId, SelfIdPortStatus port0, SelfIdPortStatus port1,
                           SelfIdPortStatus port2) {
    // Packet identifier 0b10, the PHY ID, link active; the ports at bits 7-6, 5-4 and 3-2.
    return 0x80000000u | ((phyId & 0x3Fu) << 24) | 0x00400000u |
           (static_cast<std::uint32_t>(port0) << 6) | (static_cast<std::uint32_t>(port1) << 4) |
           (static_cast<std::uint32_t>(port2) << 2);
}

// Rewrites a recorded packet for another phy ID and port list, keeping fields such as speed and
// gap count. For example 0x8145cc5e with phy ID 3 and ports Child, NotConnected, Child keeps
// 0x8045cc02, and becomes 0x8345ccde. An empty port list gives one packet with its port bits zero.
std::vector<std::uint32_t> SelfIdSequencePackets(std::uint32_t firstPacket, unsigned phyId,
                                                 const std::vector<SelfIdPortStatus>& ports) {
    const std::uint32_t phy = (phyId << SELF_ID_PHY_ID_SHIFT) & SELF_ID_PHY_ID_MASK;
    const std::uint32_t firstPorts = 0xFC; // bits 7-2
    const std::uint32_t kept =
        firstPacket & ~(SELF_ID_PHY_ID_MASK | SELF_ID_EXTENDED | SELF_ID_MORE_PACKETS | firstPorts);
    std::vector<std::uint32_t> packets{kept | phy};
    for (std::size_t port = 0; port < ports.size(); ++port) {
        const auto status = static_cast<std::uint32_t>(ports[port]);
        if (port < SELF_ID_PORTS_PER_PACKET) {
            packets[0] |= status << (SELF_ID_PORT0_STATUS_SHIFT - 2 * port);
            continue;
        }
        // With three ports in the first packet and eight in each extended one, port 3 is slot 0,
        // port 10 slot 7 and port 11 slot 0 of the next packet.
        const std::size_t slot =
            (port - SELF_ID_PORTS_PER_PACKET) % SELF_ID_PORTS_PER_EXTENDED_PACKET;
        if (slot == 0) {
            // The sequence number is taken before the push, so the first extended packet gets 0.
            // The more-packets bit must also be set first, while back() is still the preceding
            // packet.
            const auto sequence = static_cast<std::uint32_t>(packets.size() - 1);
            packets.back() |= SELF_ID_MORE_PACKETS;
            packets.push_back(SELF_ID_PACKET_IDENTIFIER_SELF_ID << SELF_ID_PACKET_IDENTIFIER_SHIFT |
                              phy | SELF_ID_EXTENDED | sequence << SELF_ID_EXTENDED_SEQUENCE_SHIFT);
        }
        packets.back() |= status << (SELF_ID_EXTENDED_PORT0_STATUS_SHIFT - 2 * slot);
    }
    return packets;
}

std::map<std::string, std::string> WithAdapterName(std::map<std::string, std::string> properties) {
    const OhciController controller;
    // When the lookup finds no name the key is left out, not set to an empty value.
    const std::string name = PciDeviceName(controller.vendorId, controller.deviceId);
    if (!name.empty())
        properties["adapterName"] = name;
    return properties;
}

std::map<std::string, std::string> RecordProperties(const XmlObject& record) {
    std::map<std::string, std::string> properties;
    // A property name that occurs twice keeps its last value.
    for (const XmlObject* property : record.FindObjects(xmldef::property))
        properties[property->GetAttributeValue(xmldef::name, "")] =
            property->GetAttributeValue(xmldef::value, "");
    return properties;
}

std::vector<std::string> RecordInterfaces(const XmlObject& record) {
    std::vector<std::string> interfaces;
    for (const XmlObject* connection : record.FindObjects(xmldef::interface_x))
        interfaces.push_back(connection->GetAttributeValue(xmldef::name, "") + "|" +
                             connection->GetAttributeValue(xmldef::caption, "") + "|" +
                             connection->GetAttributeValue(xmldef::role, ""));
    return interfaces;
}

// Joins the words of a label in camel case, letters and digits only: "a bus's 2nd reset" becomes
// "ABuss2ndReset". Labels that differ only in spaces or punctuation give the same name.
std::string CaseName(const std::string& label) {
    std::string name;
    bool wordStart = true;
    for (char c : label) {
        // std::isalnum and std::toupper are undefined for negative values, which a plain char may
        // hold.
        const auto letter = static_cast<unsigned char>(c);
        if (c == '\'')
            continue; // "bus's" is one word
        if (!std::isalnum(letter)) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(letter)) : c;
        wordStart = false;
    }
    return name;
}

std::vector<std::uint32_t> SelfIdBuffer(const std::vector<std::uint32_t>& packets,
                                        std::uint32_t header) {
    // The header stands alone, without an inverse, so n packets take 1 + 2n quadlets.
    std::vector<std::uint32_t> buffer{header};
    for (std::uint32_t packet : packets) {
        buffer.push_back(packet);
        buffer.push_back(~packet);
    }
    return buffer;
}

std::uint32_t OhciController::SelfIdCountValue() const {
    // A selfIdCount of zero or more replaces the whole register value, so a test can make it
    // disagree with the buffer.
    if (selfIdCount >= 0)
        return static_cast<std::uint32_t>(selfIdCount);
    // The size counts quadlets, not bytes or packets: five quadlets at generation 6 give
    // 0x00060014. The mask keeps an oversized count out of the generation field.
    return (6u << OHCI1394_SelfIDCount_selfIDGeneration_SHIFT) |
           ((static_cast<std::uint32_t>(selfIds.size()) << OHCI1394_SelfIDCount_selfIDSize_SHIFT) &
            OHCI1394_SelfIDCount_selfIDSize_MASK);
}

PciFunctionInfo OhciController::Function() const {
    PciFunctionInfo info;
    info.address = address;
    info.vendorId = vendorId;
    info.deviceId = deviceId;
    info.baseClass = PCI_CLASS_SERIAL_BUS;
    info.subClass = PCI_SUBCLASS_FIREWIRE;
    info.progIf = PCI_PROG_IF_FIREWIRE_OHCI;
    // This comes from baseAddress0, while InstallPci writes the configuration word from bar0; the
    // two are set separately.
    info.baseAddresses[0] = baseAddress0;
    return info;
}

void OhciController::InstallPci(ProgrammableBackend& backend) const {
    backend.AddPciFunction(Function());
    // Device ID in the upper half, vendor ID in the lower: device 0x1234 of vendor 0x5678 reads
    // 0x12345678. The tag in Adapter() has them the other way round.
    backend.SetPciWord(address, PCI_CONFIG_WORD_ID,
                       (static_cast<std::uint32_t>(deviceId) << 16) | vendorId);
    backend.SetPciWord(address, PCI_CONFIG_WORD_BAR0, bar0);
    backend.SetPciWord(address, PCI_CONFIG_WORD_BAR1, bar1);
}

void OhciController::InstallMemory(ProgrammableBackend& backend) const {
    // The registers are placed at the address in registers, which isn't derived from bar0; a test
    // that moves one has to move the other.
    backend.SetMemory32(registers + OHCI1394_SelfIDBuffer, selfIdBufferAddress);
    backend.SetMemory32(registers + OHCI1394_SelfIDCount, SelfIdCountValue());
    // The quadlets are copied in the host's byte order. The copy is skipped for an empty buffer,
    // whose data() may be null.
    std::vector<std::uint8_t> bytes(selfIds.size() * sizeof(std::uint32_t));
    if (!bytes.empty())
        std::memcpy(bytes.data(), selfIds.data(), bytes.size());
    backend.SetMemory(selfIdBufferAddress, bytes);
}

void OhciController::Install(ProgrammableBackend& backend) const {
    InstallPci(backend);
    InstallMemory(backend);
}

FirewireAdapter OhciController::Adapter() const {
    FirewireAdapter adapter;
    adapter.location = {address.domain, 0, address.bus, address.device, address.function};
    adapter.tag = (static_cast<std::uint32_t>(vendorId) << 16) | deviceId;
    return adapter;
}

std::unique_ptr<FirewireDevice> MakeDevice(const OhciController& controller,
                                           const std::string& name) {
    auto device = std::make_unique<FirewireDevice>(name);
    device->name = name; // keep the given name whatever the naming rule made of it
    device->SetAdapter(controller.Adapter());
    return device;
}

RunOutcome RunTest(Test& test, const std::string& commandXml) {
    XmlObject command(commandXml);
    RunOutcome outcome;
    outcome.xml = test.Run(command);
    XmlObject result(outcome.xml);
    outcome.state = result.GetAttributeValue(xmldef::currentState, "");
    // The found elements belong to result, so their text is copied into outcome before result goes
    // out of scope. Further outputs and errors can be seen only in outcome.xml.
    std::vector<const XmlObject*> outputs = result.FindObjects(xmldef::output);
    if (!outputs.empty())
        outcome.output = outputs.front()->text;
    std::vector<const XmlObject*> errors = result.FindObjects(xmldef::error);
    if (!errors.empty()) {
        outcome.hasError = true;
        outcome.errorKey = errors.front()->GetAttributeValue(xmldef::key, "");
        outcome.errorDetail = errors.front()->GetAttributeValue(xmldef::detail, "");
        outcome.crossReference = errors.front()->GetAttributeValue(xmldef::crossReference, "");
    }
    return outcome;
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
    const std::string path = scratch::Path(name);
    // Binary mode keeps line ends as given, and an existing file of that name is replaced. The
    // stream closes on return, so the caller can read the file at once.
    std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    file << text;
    return path;
}

std::string FixturePath(const std::string& relative) {
    // The path starts from the source directory set at compile time, not from the working
    // directory.
    return std::string(TC_SOURCE_DIR) + "/tests/fixtures/" + relative;
}

} // namespace fwsupport
