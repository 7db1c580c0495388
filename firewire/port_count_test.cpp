/*
 * Counts FireWire ports by reading the OHCI controller's self-ID data straight from physical
 * memory. DoRun finds the register window through the adapter's PCI configuration, waits for the
 * self-ID count, copies the self-ID buffer into a local table of fixed size and adds up the ports
 * shown there. The sum is held against the minimum from the run command, a parameter that
 * GetXmlString publishes. Hardware problems and a missed minimum both leave DoRun as OrvError
 * exceptions. The other methods store and copy the test around one device pointer, which copies
 * share.
 */
#include "firewire/port_count_test.h"

#include "firewire/firewire_device.h"
#include "firewire/firewire_xml.h"
#include "firewire/ohci.h"
#include "firewire/self_id.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <new>

ClassRegistrar<PortCountTest> PortCountTestClassRegistrar;

namespace {
// Reads a configuration word of the adapter; any failure means no driver answers for it.
std::uint32_t ReadAdapterConfig(const FirewireDevice& device, std::uint8_t word) {
    try {
        return zulGetPciConfigDWORD(device.AdapterBus(), device.AdapterDevice(),
                                    device.AdapterFunction(), word);
    } catch (...) {
        throw OrvError("Driver not loaded", "", "");
    }
}

// The physical address of the OHCI register window, from the adapter's first BAR.
std::uint64_t ReadRegisterWindowAddress(const FirewireDevice& device) {
    const std::uint32_t bar0 = ReadAdapterConfig(device, PCI_CONFIG_WORD_BAR0);
    // The registers are read through physical memory later on, so a BAR that maps I/O space gives
    // no address to work with.
    if (pci_bar_is_io(bar0)) {
        dbgprintf("BAR0 = 0x%.8X maps I/O space\n", bar0);
        throw OrvError("Driver not loaded",
                       "the adapter's first base address register maps I/O space, not the "
                       "OHCI registers",
                       "");
    }
    // A 64-bit BAR spans two configuration words, the second holding the upper half of the
    // address. After a 32-bit BAR the next word is a separate register, so it is not read and the
    // upper half stays 0.
    const std::uint32_t bar1 =
        pci_bar_is_64bit(bar0) ? ReadAdapterConfig(device, PCI_CONFIG_WORD_BAR1) : 0;
    const std::uint64_t address = pci_bar_memory_address(bar0, bar1);
    dbgprintf("OHCI Address = 0x%.8X\n", static_cast<unsigned>(address & 0xFFFFFFFF));
    if (pci_bar_is_64bit(bar0))
        dbgprintf("OHCI Address (64-bit) = 0x%.16llX\n", static_cast<unsigned long long>(address));
    return address;
}

// Waits for the controller to finish its self-ID phase: a fresh register read per poll.
std::uint32_t ReadSelfIdCount(std::uint64_t registers) {
    std::uint32_t selfIdCount = 0;
    // The polls follow each other without a pause. The bound keeps a controller that never drops
    // the error flag from hanging the run.
    for (int poll = 0; poll < PortCountTest::selfIdCountPolls; ++poll) {
        selfIdCount = zulReadPhysicalDWORD(registers + OHCI1394_SelfIDCount);
        if (!self_id_count_is_error(selfIdCount))
            break;
    }
    return selfIdCount;
}

// Looks at three two-bit fields from bit 7 down to bit 2. A low byte of 0x90 holds 2, 1 and 0
// there, so ports 0 and 1 are present and the result is 2; a port counts even with nothing plugged
// in.
int PortsPresent(std::uint32_t packet) {
    int ports = 0;
    for (unsigned port = 0; port < SELF_ID_PORTS_PER_PACKET; ++port) {
        if (self_id_port_is_present(packet, port))
            ++ports;
    }
    return ports;
}
} // namespace

// With the device pointer null, DoRun stops at once with "Device not found".
PortCountTest::PortCountTest() : Test(), adapterDevice(nullptr) {}

PortCountTest::PortCountTest(FirewireDevice* device, std::string name)
    : Test(name, device), adapterDevice(device) {
    caption = Translate("Port Count Test");
    description = Translate("Counts the number of ports on the firewire adapter");
    quick = true;
    complete = true;
}

PortCountTest::PortCountTest(const PortCountTest& other)
    : Test(other), adapterDevice(other.adapterDevice) {}

PortCountTest::~PortCountTest() = default;

void PortCountTest::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    // Reading and writing share these two calls, so base part and device reference keep the same
    // order in both directions. The base gets version 0 whatever the caller passes.
    Test::ReadAndWrite(stream, dir, 0);
    PersistReference<FirewireDevice>(stream, dir, adapterDevice);
}

void PortCountTest::CopyFromPointer(const Persistent* other) {
    const auto* source = dynamic_cast<const PortCountTest*>(other);
    if (source == nullptr || source == this)
        return;
    // The copy is made while this object is still whole, so an exception here leaves it unchanged.
    PortCountTest copy(*source);
    this->~PortCountTest();
    try {
        new (this) PortCountTest(copy);
    } catch (...) {
        new (this) PortCountTest(); // never leave a destroyed object behind
        throw;
    }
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
    XmlObject element(Test::GetXmlString());
    XmlObject parameter;
    parameter.name = xmldef::parameter;
    parameter.SetAttribute(xmldef::name, firewirexml::minports);
    parameter.SetAttribute(xmldef::caption, Translate("Minimum Ports"));
    parameter.SetAttribute(xmldef::description, Translate("Minimum Ports to Pass"));
    parameter.SetAttribute(xmldef::type, xmldef::int_x);
    parameter.SetAttribute<int>(xmldef::min, 1, 10);
    parameter.SetAttribute<int>(xmldef::max, 10, 10);
    // The same constant is what GetMinPorts returns when the command has no such attribute, so the
    // published default and the applied one agree.
    parameter.SetAttribute<int>(xmldef::defaultValue, defaultMinPorts, 10);
    element.AddObject(parameter);
    return element.GetXmlString();
}

int PortCountTest::GetMinPorts(const XmlObject& command) {
    const XmlAttribute* attribute = command.FindAttribute(firewirexml::minports);
    if (attribute == nullptr)
        return defaultMinPorts;
    // As atoi, but a number beyond the range of int saturates instead of being undefined.
    const long value = std::strtol(attribute->value.c_str(), nullptr, 10);
    // Where long has 64 bits, "3000000000" arrives whole and becomes INT_MAX; where it has 32
    // bits, strtol has already stopped at that limit.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

bool PortCountTest::DoRun(const XmlObject& command) {
    if (adapterDevice == nullptr)
        throw OrvError("Device not found", "", "");
    // Without a located adapter any address would be a guess.
    if (!adapterDevice->HasAdapter())
        throw OrvError("No FireWire adapter found", "", "");

    dbgprintf("firewire: bus=%d dev=%d func=%d\n ", adapterDevice->AdapterBus(),
              adapterDevice->AdapterDevice(), adapterDevice->AdapterFunction());
    const std::uint64_t registers = ReadRegisterWindowAddress(*adapterDevice);

    const std::uint32_t selfIdCount = ReadSelfIdCount(registers);
    unsigned size = self_id_count_get_size(selfIdCount);
    dbgprintf("Self ID packet count = %d\n", static_cast<int>(size));
    // The size comes from hardware and sets the length of the copy below, so it must not exceed
    // the table: 200 quadlets become 128.
    if (size > SELF_ID_TABLE_QUADLETS) {
        dbgprintf("Self ID size %u exceeds the table of %u quadlets; using %u\n", size,
                  SELF_ID_TABLE_QUADLETS, SELF_ID_TABLE_QUADLETS);
        size = SELF_ID_TABLE_QUADLETS;
    }

    // Zero-filled, so the log line for table[0] prints 0 when the size is 0 and nothing is copied.
    std::array<std::uint32_t, SELF_ID_TABLE_QUADLETS> table{};
    const std::uint32_t selfIdBuffer = zulReadPhysicalDWORD(registers + OHCI1394_SelfIDBuffer);
    if (size > 0)
        CopyPhysicalMemory(table.data(), selfIdBuffer, size * sizeof(std::uint32_t));
    dbgprintf("First packet = %.8X\n", table[0]);

    // A size of 7 gives (7 - 1) / 2 = 3 packets, at indexes 1, 3 and 5. The full 128 quadlets give
    // 63 packets and so at most 189 ports.
    const unsigned packets = self_id_buffer_packet_count(size);
    dbgprintf("Nodes = %d\n", static_cast<int>(packets));
    // Every packet counts as a node, extended packets too, as the test has always counted.
    int ports = 0;
    for (unsigned packet = 0; packet < packets; ++packet)
        ports += PortsPresent(table[self_id_buffer_packet_index(packet)]);

    const int minPorts = GetMinPorts(command);
    dbgprintf("Ports = %d, MinPorts = %d\n", ports, minPorts);
    // A run ends in true or in an exception; DoRun has no path that returns false.
    if (ports >= minPorts)
        return true;
    dbgprintf("should fail! .. ");
    throw OrvError("Not Enough Ports", "", "");
}
