// The rules that every backend's hardware access keeps, whatever machine it answers for, run
// as one suite over each backend: the replay backend on a captured fixture machine, and the
// programmable backend set up as the same machine from the same files. A backend that breaks
// one of them makes the code above behave differently on it than on the others.
#include "framework/errors.h"
#include "framework/firewire_node_session.h"
#include "framework/hardware.h"
#include "framework/pci_address.h"
#include "framework/programmable_backend.h"
#include "framework/replay_backend.h"
#include "framework/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testing::_;
using testing::AllOf;
using testing::HasSubstr;
using testing::Matcher;
using testing::Not;
using testing::Property;
using testing::Throws;
using testing::WhenDynamicCastTo;

// The machine every backend is set up as: the fixtures' OHCI controller in PCI domain 1, with
// its register window and self-ID buffer in memory; and the same controller on a machine that
// refuses physical memory, whose local node fw0 answers its topology map.
const std::string withMemoryMachine =
    std::string(TC_SOURCE_DIR) + "/tests/fixtures/machines/pci-domain-1";
const std::string withoutMemoryMachine =
    std::string(TC_SOURCE_DIR) + "/tests/fixtures/machines/pci-domain-1-sysfs";

const PciAddress controller = {1, 5, 4, 0};
constexpr std::uint32_t controllerIdentity = 0x8023104c; // device ID, vendor ID
constexpr std::uint64_t registerWindow = 0xfd6ff000;
constexpr std::uint64_t selfIdCountRegister = registerWindow + 0x68;
constexpr std::uint32_t selfIdCount = 0x00060014;
constexpr std::uint64_t selfIdBuffer = 0x1f7fe000;
constexpr std::uint64_t topologyMap = 0xFFFFF0001000ULL;
constexpr std::uint64_t topologyMapSize = 0x400;

std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> CapturedTopologyMap() {
    return FileBytes(withoutMemoryMachine + "/topology-map.bin");
}

struct BackendFactory {
    const char* name;
    std::function<std::shared_ptr<HardwareAccess>()> withMemory;
    std::function<std::shared_ptr<HardwareAccess>()> withoutMemory;
};

void PrintTo(const BackendFactory& factory, std::ostream* os) {
    *os << factory.name;
}

std::shared_ptr<ProgrammableBackend> ProgrammableController() {
    auto backend = std::make_shared<ProgrammableBackend>();
    PciFunctionInfo info;
    info.address = controller;
    info.vendorId = controllerIdentity & 0xffff;
    info.deviceId = controllerIdentity >> 16;
    info.baseClass = 0x0c;
    info.subClass = 0x00;
    info.progIf = 0x10;
    backend->AddPciFunction(info);
    backend->SetPciWord(controller, 0, controllerIdentity);
    return backend;
}

const BackendFactory factories[] = {
    {"Replay", [] { return std::make_shared<ReplayBackend>(withMemoryMachine); },
     [] { return std::make_shared<ReplayBackend>(withoutMemoryMachine); }},
    {"Programmable",
     [] {
         auto backend = ProgrammableController();
         backend->SetMemory(registerWindow, FileBytes(withMemoryMachine + "/memory/fd6ff000.bin"));
         backend->SetMemory(selfIdBuffer, FileBytes(withMemoryMachine + "/memory/1f7fe000.bin"));
         return backend;
     },
     [] {
         auto backend = ProgrammableController();
         // A kernel with a restricted /dev/mem, as the FireWire suites program one.
         backend->onMemoryRead = [](std::uint64_t, std::size_t) {
             throw PhysicalMemoryRefused("/dev/mem: Operation not permitted");
         };
         backend->SetFirewireBlock("/dev/fw0", topologyMap, CapturedTopologyMap());
         return backend;
     }},
};

// Raises an OrvError whose key matches key and whose detail holds detail, and that is not the
// refusal of physical memory.
Matcher<std::function<void()>> RaisesPlainError(const Matcher<const std::string&>& key,
                                                const std::string& detail) {
    return Throws<OrvError>(AllOf(Property("key", &OrvError::GetMessage, key),
                                  Property("detail", &OrvError::GetDetail, HasSubstr(detail)),
                                  Not(WhenDynamicCastTo<const PhysicalMemoryRefused&>(_))));
}

class HardwareAccessContract : public testing::TestWithParam<BackendFactory> {};

TEST_P(HardwareAccessContract, ListedFunctionsReadAtTheAddressTheyWereListedAt) {
    std::shared_ptr<HardwareAccess> access = GetParam().withMemory();
    const std::vector<PciFunctionInfo> functions = access->ListPciFunctions();
    ASSERT_EQ(functions.size(), 1u);
    const PciFunctionInfo& listed = functions[0];
    EXPECT_EQ(FormatPciAddress(listed.address), "0001:05:04.0");
    EXPECT_EQ(access->PciConfigRead32(listed.address, 0),
              static_cast<std::uint32_t>(listed.deviceId) << 16 | listed.vendorId);
}

TEST_P(HardwareAccessContract, AbsentPciFunctionRaises) {
    std::shared_ptr<HardwareAccess> access = GetParam().withMemory();
    const PciAddress absent[] = {
        {0, 5, 4, 0}, // the controller's place in domain 0
        {1, 5, 4, 1},
        {1, 0, 0, 0},
        {2, 5, 4, 0},
    };
    for (const PciAddress& address : absent) {
        EXPECT_THAT([&] { access->PciConfigRead32(address, 0); },
                    RaisesPlainError(_, PciFunctionName(address)))
            << FormatPciAddress(address);
    }
}

TEST_P(HardwareAccessContract, RefusedMemoryRaisesTheRefusal) {
    std::shared_ptr<HardwareAccess> access = GetParam().withoutMemory();
    const Matcher<std::function<void()>> refused = Throws<PhysicalMemoryRefused>(
        Property("key", &OrvError::GetMessage, physicalMemoryRefusedKey.text));
    EXPECT_THAT([&] { access->ReadPhysical32(selfIdCountRegister); }, refused);
    std::vector<std::uint8_t> destination(20, 0xa5);
    EXPECT_THAT([&] { access->CopyPhysicalMemory(destination.data(), selfIdBuffer, 20); }, refused);
    EXPECT_EQ(destination, std::vector<std::uint8_t>(20, 0xa5)) << "partly written";
}

// Misalignment is the read's own fault, so it is said as such even where memory is refused.
TEST_P(HardwareAccessContract, MisalignedRegisterReadRaises) {
    for (const bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "with memory" : "memory refused");
        std::shared_ptr<HardwareAccess> access =
            memory ? GetParam().withMemory() : GetParam().withoutMemory();
        if (memory) {
            EXPECT_EQ(access->ReadPhysical32(selfIdCountRegister), selfIdCount);
        }
        for (const std::uint64_t offset : {1, 2, 3}) {
            const std::uint64_t address = selfIdCountRegister - 4 + offset;
            EXPECT_THAT([&] { access->ReadPhysical32(address); },
                        RaisesPlainError("Physical memory cannot be read",
                                         strprintf("0x%llx (4 bytes): not aligned to 4 bytes",
                                                   static_cast<unsigned long long>(address))));
        }
    }
}

TEST_P(HardwareAccessContract, BlockReadOutsideTheTopologyMapFails) {
    std::shared_ptr<HardwareAccess> access = GetParam().withoutMemory();
    EXPECT_EQ(access->FirewireReadBlock("/dev/fw0", topologyMap, 20), CapturedTopologyMap());
    struct Read {
        const char* what;
        const char* device;
        std::uint64_t offset;
        std::size_t length;
    };
    const Read reads[] = {
        {"before the map", "/dev/fw0", topologyMap - 4, 4},
        {"after the map", "/dev/fw0", topologyMap + topologyMapSize, 4},
        {"across the map's end", "/dev/fw0", topologyMap + topologyMapSize - 4, 8},
        {"the configuration ROM", "/dev/fw0", 0xFFFFF0000400ULL, 4},
        {"a node that is not local", "/dev/fw1", topologyMap, 4},
        {"a node that is absent", "/dev/fw7", topologyMap, 4},
    };
    for (const Read& read : reads) {
        EXPECT_THAT([&] { access->FirewireReadBlock(read.device, read.offset, read.length); },
                    RaisesPlainError(firewireRequestFailedKey.text, read.device))
            << read.what;
    }
}

// A node whose character device cannot be asked (no bus state captured or set, or no node
// there at all) fails as a request to it does.
TEST_P(HardwareAccessContract, BusStateOfANodeThatCannotBeAskedFails) {
    std::shared_ptr<HardwareAccess> access = GetParam().withoutMemory();
    for (const char* device : {"/dev/fw0", "/dev/fw7"}) {
        EXPECT_THAT([&] { access->GetFirewireBusState(device); },
                    RaisesPlainError(firewireRequestFailedKey.text, device));
    }
}

// Nor can such a node be held open to watch the bus or read it.
TEST_P(HardwareAccessContract, NodeThatCannotBeAskedCannotBeOpened) {
    std::shared_ptr<HardwareAccess> access = GetParam().withoutMemory();
    for (const char* device : {"/dev/fw0", "/dev/fw7"}) {
        EXPECT_THAT([&] { access->OpenFirewireNode(device); },
                    RaisesPlainError(firewireRequestFailedKey.text, device));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, HardwareAccessContract, testing::ValuesIn(factories),
                         [](const testing::TestParamInfo<BackendFactory>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

} // namespace
