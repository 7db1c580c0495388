#include "firewire/config_rom_verify.h"

#include "firewire/config_rom_check.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_errors.h"
#include "firewire/sysfs_nodes.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "fwformat/config_rom.h"
#include "fwformat/machine_layout.h"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

ClassRegistrar<ConfigRomTest> ConfigRomTestClassRegistrar;

namespace {

// The node's GUID as the kernel reports it: "0x" and 16 hex digits.
struct KernelGuid {
    std::optional<std::uint64_t> value; // none when the entry has no guid attribute
    std::string unreadable;             // the text, when it is not a GUID
};

KernelGuid ReadKernelGuid(const std::string& nodeEntryPath) {
    KernelGuid guid;
    std::string line;
    if (!ReadFirewireNodeAttribute(nodeEntryPath, machinelayout::nodeGuid, line))
        return guid;
    std::uint64_t value = 0;
    if (ParseKernelGuid(line, value)) {
        guid.value = value;
        return guid;
    }
    const std::size_t end = line.find_last_not_of(" \t\r\n");
    guid.unreadable = end == std::string::npos ? std::string("(empty)") : line.substr(0, end + 1);
    return guid;
}

} // namespace

ConfigRomTest::ConfigRomTest() : Test() {}

ConfigRomTest::ConfigRomTest(FirewireDevice* testedDevice, std::string testName,
                             std::string nodeEntry)
    : Test(testName, testedDevice), nodeEntryPath(std::move(nodeEntry)) {
    caption = Translate("Configuration ROM Test");
    description = Translate("Checks the node's configuration ROM");
    quick = true;
    complete = true;
}

ConfigRomTest::ConfigRomTest(const ConfigRomTest& other) = default;

ConfigRomTest::~ConfigRomTest() = default;

void ConfigRomTest::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    Test::ReadAndWrite(stream, dir, 0);
    PersistString(stream, dir, nodeEntryPath);
}

void ConfigRomTest::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* ConfigRomTest::GetRealClassName() const {
    return "ConfigRomTest";
}

Persistent* ConfigRomTest::CreateCopy() const {
    return new ConfigRomTest(*this);
}

// As its siblings: a run holds the device, so that one test object never runs twice at once.
bool ConfigRomTest::LocksDevice() {
    return true;
}

std::string ConfigRomTest::GetXmlString() const {
    return GetXmlObject().GetXmlString();
}

// The base's description as it reads back from its text.
XmlObject ConfigRomTest::GetXmlObject() const {
    XmlObject element = Test::GetXmlObject();
    element.MakeParsedForm();
    return element;
}

bool ConfigRomTest::DoRun(const XmlObject& /*command*/) {
    if (nodeEntryPath.empty())
        throw OrvError(configRomNotAvailableKey,
                       "the node was found in the kernel's device list, which holds no "
                       "configuration ROM; only a node in sysfs has one",
                       "");
    const std::vector<std::uint8_t> bytes = RaisingAs(configRomNotAvailableKey, [&] {
        return ReadFirewireNodeFile(nodeEntryPath, machinelayout::nodeConfigRom,
                                    firewireRomReadLimit);
    });
    dbgprintf("%s/config_rom: %zu bytes\n", nodeEntryPath.c_str(), bytes.size());
    const KernelGuid kernelGuid = ReadKernelGuid(nodeEntryPath);

    const std::vector<std::uint32_t> rom = FirewireRomQuadlets(bytes);
    ConfigRomCheck check = CheckConfigRom(rom.data(), rom.size(), kernelGuid.value);
    // The kernel hands out whole quadlets; a file that ends inside one is not a ROM it made.
    if (!check.fault && bytes.size() % 4 != 0)
        check.fault = ConfigRomFault{
            &configRomOutOfBoundsKey, rom.size(),
            strprintf("quadlet %zu: the ROM ends %zu bytes into it", rom.size(), bytes.size() % 4)};
    // A guid the kernel did not write cannot confirm the ROM's.
    if (!check.fault && !kernelGuid.unreadable.empty())
        check.fault =
            ConfigRomFault{&configRomGuidMismatchKey, BUS_INFO_GUID_HI,
                           strprintf("quadlet %u: ", BUS_INFO_GUID_HI) + nodeEntryPath +
                               "/guid reads \"" + kernelGuid.unreadable + "\", not a GUID"};
    for (const std::string& line : DescribeConfigRom(check.summary))
        output << line << '\n';
    if (check.fault)
        throw OrvError(*check.fault->key, check.fault->detail, "");
    return true;
}
