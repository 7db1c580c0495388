#include "firewire/node_reachability.h"

#include "firewire/firewire_device.h"
#include "firewire/firewire_errors.h"
#include "firewire/firewire_xml.h"
#include "firewire/sysfs_nodes.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/firewire_node_session.h"
#include "framework/hardware.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "fwformat/config_rom.h"
#include "fwformat/topology_map.h"
#include "fwformat/watch_record.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <linux/firewire-constants.h>

ClassRegistrar<NodeReachabilityTest> NodeReachabilityTestClassRegistrar;

const IntegerParameterDeclaration NodeReachabilityTest::readsParameter = {
    firewirexml::reads,      "Reads", "Reads of the bus information block", 1, 1000,
    reachabilityDefaultReads};

namespace {

// Where the bus information block begins.
constexpr std::uint64_t configRomAddress = CSR_REGISTER_BASE + CSR_CONFIG_ROM;
constexpr std::size_t busInfoBlockQuadlets = busInfoBlockReadQuadlets;

std::uint64_t Median(std::vector<std::uint64_t> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 != 0)
        return values[middle];
    return (values[middle - 1] + values[middle]) / 2;
}

// The bus information block of the kernel's copy of the ROM (host-endian quadlets).
std::vector<std::uint32_t> KernelBusInfoBlock(const std::string& nodeEntryPath) {
    const std::vector<std::uint8_t> bytes = RaisingAs(nodeNotReachableKey, [&] {
        return ReadFirewireNodeFile(nodeEntryPath, machinelayout::nodeConfigRom,
                                    busInfoBlockQuadlets * 4);
    });
    if (bytes.size() < busInfoBlockQuadlets * 4)
        throw OrvError(nodeNotReachableKey,
                       strprintf("%s/config_rom holds %zu bytes, less than the bus information "
                                 "block's %zu",
                                 nodeEntryPath.c_str(), bytes.size(), busInfoBlockQuadlets * 4),
                       "");
    return FirewireRomQuadlets(bytes);
}

struct Mismatch {
    std::size_t index;
    std::uint32_t read;
    std::uint32_t rom;
};

} // namespace

NodeReachabilityTest::NodeReachabilityTest() : Test() {}

NodeReachabilityTest::NodeReachabilityTest(FirewireDevice* testedDevice, std::string testName,
                                           std::string nodeEntry)
    : Test(testName, testedDevice), nodeEntryPath(std::move(nodeEntry)) {
    caption = Translate("Node Reachability Test");
    description = Translate("Reads the node's bus information block over the bus");
    quick = true;
    complete = true;
}

NodeReachabilityTest::NodeReachabilityTest(const NodeReachabilityTest& other) = default;

NodeReachabilityTest::~NodeReachabilityTest() = default;

void NodeReachabilityTest::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    Test::ReadAndWrite(stream, dir, 0);
    PersistString(stream, dir, nodeEntryPath);
}

void NodeReachabilityTest::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* NodeReachabilityTest::GetRealClassName() const {
    return "NodeReachabilityTest";
}

Persistent* NodeReachabilityTest::CreateCopy() const {
    return new NodeReachabilityTest(*this);
}

bool NodeReachabilityTest::LocksDevice() {
    return true;
}

std::string NodeReachabilityTest::GetXmlString() const {
    return GetXmlObject().GetXmlString();
}

XmlObject NodeReachabilityTest::GetXmlObject() const {
    XmlObject element = Test::GetXmlObject();
    element.MakeParsedForm();
    element.AddObject(readsParameter.CatalogElement());
    return element;
}

void NodeReachabilityTest::DoSetup(const XmlObject& command) {
    readsParameter.ValueIn(command);
}

bool NodeReachabilityTest::DoRun(const XmlObject& command) {
    const int reads = readsParameter.ValueIn(command);
    if (nodeEntryPath.empty())
        throw OrvError(nodeNotReachableKey, "the node has no entry in sysfs", "");
    const std::vector<std::uint32_t> rom = KernelBusInfoBlock(nodeEntryPath);
    const std::unique_ptr<FirewireNodeSession> session = RaisingAs(nodeNotReachableKey, [&] {
        return zulOpenFirewireNode(FirewireCharacterDevicePath(nodeEntryPath));
    });

    std::vector<std::uint64_t> times;
    int answered = 0;
    int unanswered = 0;
    std::uint32_t failedCode = RCODE_COMPLETE;
    std::optional<Mismatch> mismatch;
    for (int read = 0; read < reads; ++read) {
        if (cancelRequested)
            return false; // the run answers cancelled
        int resetsLeft = reachabilityResetRetries;
        bool whole = true;
        for (std::size_t index = 0; index < busInfoBlockQuadlets && whole; ++index) {
            const FirewireQuadletAnswer quadlet = RaisingAs(nodeNotReachableKey, [&] {
                return ReadFirewireQuadletAskingAgain(*session, configRomAddress + 4 * index,
                                                      resetsLeft, reachabilityBusyRetries);
            });
            if (!FirewireAnswerComplete(quadlet)) {
                whole = false;
                // A complete answer from before a reset that used up the re-asks counts as
                // overtaken.
                failedCode = quadlet.rcode == RCODE_COMPLETE ? std::uint32_t{RCODE_GENERATION}
                                                             : quadlet.rcode;
                break;
            }
            times.push_back(quadlet.microseconds);
            if (!mismatch && quadlet.quadlet != rom[index])
                mismatch = Mismatch{index, quadlet.quadlet, rom[index]};
        }
        if (whole)
            ++answered;
        else
            ++unanswered;
        SetProgress(static_cast<unsigned>(read + 1), static_cast<unsigned>(reads));
    }
    const std::uint64_t slowest = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
    output << strprintf("Reads = %d, Answered = %d, Median = %llu us, Max = %llu us\n", reads,
                        answered, static_cast<unsigned long long>(Median(times)),
                        static_cast<unsigned long long>(slowest));
    if (unanswered > 0)
        throw OrvError(nodeDidNotAnswerKey,
                       strprintf("%s on %d of %d reads",
                                 FirewireResponseCodeName(failedCode).c_str(), unanswered, reads),
                       "");
    if (mismatch)
        throw OrvError(busInfoBlockDiffersKey,
                       strprintf("quadlet %zu: read 0x%08X, ROM 0x%08X", mismatch->index,
                                 mismatch->read, mismatch->rom),
                       "");
    return true;
}
