// The live request code for /dev/fwN, run against a kernel of the tests' own that lays out
// GET_INFO and the events exactly as drivers/firewire/core-cdev.c does.
#include "framework/errors.h"
#include "framework/firewire_cdev.h"
#include "framework/hardware.h"
#include "tests/support/firewire_cdev_support.h"
#include "tests/support/firewire_sysfs_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <linux/firewire-constants.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

constexpr std::uint64_t topologyMapAddress = 0xFFFFF0001000ULL;
// The two-node sample's map: length 4, CRC 0xc201, generation 6, 2 self-IDs.
const std::vector<std::uint8_t> sampleMap =
    fwsysfs::BigEndianBytes(fwsysfs::TopologyMapQuadlets({0x807fcc56, 0x8145cc5e}));

std::vector<std::uint8_t> MapBytes(std::size_t from, std::size_t count) {
    std::vector<std::uint8_t> bytes(count, 0); // the map's register space beyond it reads zero
    for (std::size_t i = 0; i < count && from + i < sampleMap.size(); ++i)
        bytes[i] = sampleMap[from + i];
    return bytes;
}

class FirewireCdev : public testing::Test {
protected:
    FirewireCdev() {
        kernel.SetTopologyMap(sampleMap);
        kernel.AddNode("/dev/fw0", {});
    }

    fwcdev::FakeKernel kernel;
};

// GET_INFO writes the 36 bytes of the bus reset event's fields: the node's ID, the local
// node's and the generation.
TEST_F(FirewireCdev, BusStateIsTheBusResetEventOfGetInfo) {
    kernel.AddNode("/dev/fw1", {0xFFC1});
    kernel.generation = 9;
    for (const auto& [path, nodeId] :
         {std::pair<const char*, std::uint32_t>{"/dev/fw0", 0xFFC0}, {"/dev/fw1", 0xFFC1}}) {
        const FirewireBusState state = FirewireCdevBusState(kernel, path);
        EXPECT_EQ(state.generation, 9u) << path;
        EXPECT_EQ(state.nodeId, nodeId) << path;
        EXPECT_EQ(state.localNodeId, 0xFFC0u) << path;
    }
    ASSERT_EQ(kernel.clientVersions.size(), 2u);
    for (std::uint32_t version : kernel.clientVersions)
        EXPECT_LT(version, 6u);
    EXPECT_TRUE(kernel.requests.empty());
    try {
        FirewireCdevBusState(kernel, "/dev/fw9");
        ADD_FAILURE() << "no error";
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), firewireRequestFailedKey.text);
        EXPECT_EQ(error.GetDetail(), "/dev/fw9: No such file or directory");
    }
}

// A node whose speed is S100, the slowest: 512 bytes at the most in one request.
void NodeAtS100(fwcdev::FakeKernel& k) {
    k.AddNode("/dev/fw0", {0xFFC0, SCODE_100});
}

struct ReadCase {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
    std::function<void(fwcdev::FakeKernel&)> arrange;
    std::vector<std::uint8_t> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class FirewireCdevReads : public FirewireCdev, public testing::WithParamInterface<ReadCase> {};

TEST_P(FirewireCdevReads, AnswerThePayloadAsTheNodeSentIt) {
    const ReadCase& c = GetParam();
    if (c.arrange)
        c.arrange(kernel);
    const std::uint32_t generation = kernel.generation;
    EXPECT_EQ(FirewireCdevReadBlock(kernel, "/dev/fw0", c.offset, c.length), c.expected);

    // Opened for reading only: the kernel asks no write permission of a reader.
    EXPECT_EQ(kernel.openAccessModes, std::vector<int>{O_RDONLY});
    // Pieces of at most 512 bytes, which a path of any speed carries, in one generation.
    const std::size_t pieces = (c.length + 511) / 512;
    ASSERT_EQ(kernel.requests.size(), pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
        const fwcdev::SentRequest& sent = kernel.requests[i];
        EXPECT_EQ(sent.devicePath, "/dev/fw0");
        EXPECT_EQ(sent.tcode, static_cast<std::uint32_t>(TCODE_READ_BLOCK_REQUEST));
        EXPECT_EQ(sent.offset, c.offset + 512 * i);
        EXPECT_EQ(sent.length, std::min<std::size_t>(c.length - 512 * i, 512));
        EXPECT_EQ(sent.generation, generation); // what GET_INFO reported just before
    }
    // Below ABI version 6, so that responses come as fw_cdev_event_response on every kernel.
    ASSERT_EQ(kernel.clientVersions.size(), 1u);
    EXPECT_LT(kernel.clientVersions[0], 6u);
    EXPECT_EQ(kernel.pollTimeoutMs, 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, FirewireCdevReads,
    testing::Values(
        // Up to 4 bytes: the payload at data[] and again, for old clients, right after the
        // struct.
        ReadCase{"HeaderQuadlet", topologyMapAddress, 4, nullptr, MapBytes(0, 4)},
        ReadCase{"LastQuadlet", topologyMapAddress + 16, 4, nullptr, MapBytes(16, 4)},
        ReadCase{"ResetAfterTheResponse", topologyMapAddress, 4,
                 [](fwcdev::FakeKernel& k) {
                     k.afterRequest = [](fwcdev::FakeKernel& again, std::size_t) {
                         again.BusReset(sampleMap); // queued behind the response, never read
                     };
                 },
                 MapBytes(0, 4)},
        // Longer: the payload from data[] on, then 4 bytes the kernel never wrote.
        ReadCase{"WholeMap", topologyMapAddress, 20, nullptr, sampleMap},
        ReadCase{"TwoQuadlets", topologyMapAddress + 4, 8, nullptr, MapBytes(4, 8)},
        ReadCase{"AllTheMapsRegisters", topologyMapAddress, 1024, nullptr, MapBytes(0, 1024)},
        ReadCase{"AsMuchAsS100Allows", topologyMapAddress, 512, NodeAtS100, MapBytes(0, 512)},
        // The path's speed bounds a payload, 512 bytes at S100: a longer read goes in pieces.
        ReadCase{"InPiecesBeyondWhatS100Allows", topologyMapAddress, 1024, NodeAtS100,
                 MapBytes(0, 1024)}),
    [](const testing::TestParamInfo<ReadCase>& paramInfo) {
        return std::string(paramInfo.param.name);
    });

struct FailureCase {
    const char* name;
    std::string devicePath;
    std::uint64_t offset;
    std::size_t length;
    std::function<void(fwcdev::FakeKernel&)> arrange;
    const char* detail;
    int opens; // how often the device was opened
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FirewireCdevFailures : public FirewireCdev,
                             public testing::WithParamInterface<FailureCase> {};

TEST_P(FirewireCdevFailures, RaiseTheRequestErrorNamingTheDevice) {
    const FailureCase& c = GetParam();
    if (c.arrange)
        c.arrange(kernel);
    try {
        FirewireCdevReadBlock(kernel, c.devicePath, c.offset, c.length);
        ADD_FAILURE() << "no error";
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), firewireRequestFailedKey.text);
        EXPECT_THAT(error.GetDetail(), HasSubstr(c.detail));
    }
    EXPECT_EQ(kernel.opens, c.opens);
}

void LocalNodeElsewhere(fwcdev::FakeKernel& k) {
    k.localNodeId = 0xFFC1; // /dev/fw0 is now a remote node, which keeps no map here
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FirewireCdevFailures,
    testing::Values(FailureCase{"NotAFirewireName", "/dev/null", topologyMapAddress, 4, nullptr,
                                "/dev/null: not a FireWire character device", 0},
                    FailureCase{"NoSuchNode", "/dev/fw7", topologyMapAddress, 4, nullptr,
                                "/dev/fw7: No such file or directory", 0},
                    FailureCase{"NoRights", "/dev/fw0", topologyMapAddress, 4,
                                [](fwcdev::FakeKernel& k) {
                                    k.AddNode("/dev/fw0", {0xFFC0, 2, true, EACCES});
                                },
                                "/dev/fw0: Permission denied", 0},
                    FailureCase{"NotACharacterDevice", "/dev/fw0", topologyMapAddress, 4,
                                [](fwcdev::FakeKernel& k) {
                                    k.AddNode("/dev/fw0", {0xFFC0, 2, false});
                                },
                                "/dev/fw0: not a FireWire character device", 1},
                    FailureCase{"NothingAsked", "/dev/fw0", topologyMapAddress, 0, nullptr,
                                "a block read of 0 bytes", 1},
                    FailureCase{"BeyondTheLargestPayload", "/dev/fw0", topologyMapAddress, 4100,
                                nullptr, "a block read of 4100 bytes", 1},
                    // A reset between GET_INFO and the request: its event comes first, then the
                    // response to the request sent in the old generation.
                    FailureCase{"BusResetBeforeTheRequest", "/dev/fw0", topologyMapAddress, 20,
                                [](fwcdev::FakeKernel& k) {
                                    k.beforeRequest = [](fwcdev::FakeKernel& again, std::size_t) {
                                        again.BusReset(sampleMap);
                                    };
                                },
                                "/dev/fw0: bus reset during the request (response code 19)", 1},
                    FailureCase{"MisalignedAddress", "/dev/fw0", topologyMapAddress + 2, 4, nullptr,
                                "/dev/fw0: address error (response code 7)", 1},
                    FailureCase{"PastTheMapsRegisters", "/dev/fw0", topologyMapAddress + 0x3fc, 8,
                                nullptr, "/dev/fw0: address error (response code 7)", 1},
                    FailureCase{"RemoteNodeWithoutTheMap", "/dev/fw0", topologyMapAddress, 4,
                                LocalNodeElsewhere, "/dev/fw0: address error (response code 7)",
                                1}),
    [](const testing::TestParamInfo<FailureCase>& paramInfo) {
        return std::string(paramInfo.param.name);
    });

} // namespace
