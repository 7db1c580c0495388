// The bus in motion on a captured machine: the recorded bus reset events of dev/fwN/ played at
// their offsets, the recorded reads answered in their order, and recorded files that are not
// what a capture writes refused with where they went wrong.
#include "framework/errors.h"
#include "framework/firewire_node_session.h"
#include "framework/hardware.h"
#include "fwformat/watch_record.h"
#include "tests/support/scratch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// A captured machine of one node, /dev/fw0, in generation 6.
class CapturedNode : public testing::Test {
public:
    // Every test starts from the least that opens: a sysfs entry for the node and its bus reset
    // event. The record files are left to each test.
    CapturedNode() {
        fs::create_directories(root + "/sysfs/bus/firewire/devices/fw0");
        fs::create_directories(root + "/dev/fw0");
        fw_cdev_event_bus_reset event{};
        event.type = FW_CDEV_EVENT_BUS_RESET;
        event.node_id = 0xFFC0;
        event.local_node_id = 0xFFC0;
        event.generation = 6;
        // Just 36 bytes are written: an 8-byte closure and seven 4-byte fields. With 8-byte
        // alignment the struct itself is 40 bytes long, and its tail padding must stay out of the
        // file.
        Write("dev/fw0/bus-reset.bin", std::string(reinterpret_cast<const char*>(&event), 36));
    }

    // The parent folder must exist already, as the stream does not create it. The temporary stream
    // closes at the end of the statement, so the bytes are on disk before Open() runs.
    void Write(const std::string& relative, const std::string& bytes) const {
        std::ofstream(root + "/" + relative, std::ios::binary) << bytes;
    }

    // Each call builds a new backend over the same directory, so records have to be written first.
    // The tests hold the session alone, without the backend it came from.
    std::unique_ptr<FirewireNodeSession> Open() const {
        return CreateReplayBackend(root)->OpenFirewireNode("/dev/fw0");
    }

    // Declared before root, which is initialised from it; members are built in this order.
    const scratch::ScratchDirectory directory;
    const std::string root = directory.Path();
};

TEST_F(CapturedNode, PlaysTheRecordedResetsAtTheirOffsets) {
    // The expected node counts follow the last id of each record: 0xffc1 has 1 in its low six bits
    // and gives 2 nodes, 0xffc2 gives 3.
    Write("dev/fw0/bus-resets.txt", "# /dev/fw0: watched for 1000 ms\n"
                                    "20000 7 0xffc0 0xffc0 0xffc1\n"
                                    "60000 8 0xffc0 0xffc0 0xffc2\n");
    const std::unique_ptr<FirewireNodeSession> session = Open();
    EXPECT_EQ(session->BusState().generation, 6u);
    EXPECT_FALSE(session->NextBusReset(5)) << "the first comes 20 ms in";
    const std::optional<FirewireResetEvent> first = session->NextBusReset(1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->microseconds, 20000u);
    EXPECT_EQ(first->generation, 7u);
    EXPECT_EQ(FirewireResetNodeCount(*first), 2u);
    EXPECT_GE(session->ElapsedMicroseconds(), 20000u);
    const std::optional<FirewireResetEvent> second = session->NextBusReset(1000);
    ASSERT_TRUE(second);
    EXPECT_EQ(FirewireResetNodeCount(*second), 3u);
    // The state moves with the resets played: 6 from bus-reset.bin at the start, 8 after the
    // second record. With the records used up, a further wait ends empty instead of throwing.
    EXPECT_EQ(session->BusState().generation, 8u);
    EXPECT_FALSE(session->NextBusReset(1));
}

TEST_F(CapturedNode, AnswersTheRecordedReadsInTheirOrder) {
    // The fields are address, response code, quadlet and microseconds. The code is decimal: 18 is
    // 0x12, RCODE_BUSY. The second address has two records, so its answers show the order.
    Write("dev/fw0/reads.txt", "# reads\n"
                               "0xfffff0000400 0 0x04041234 120\n"
                               "0xfffff0000404 18 0x00000000 30\n"
                               "0xfffff0000404 0 0x31333934 95\n");
    const std::unique_ptr<FirewireNodeSession> session = Open();
    const std::uint64_t base = 0xFFFFF0000400ULL;
    EXPECT_EQ(session->ReadQuadlet(base).quadlet, 0x04041234u);
    const FirewireQuadletAnswer busy = session->ReadQuadlet(base + 4);
    EXPECT_EQ(busy.rcode, static_cast<std::uint32_t>(RCODE_BUSY));
    const FirewireQuadletAnswer asked = session->ReadQuadlet(base + 4);
    EXPECT_EQ(asked.rcode, static_cast<std::uint32_t>(RCODE_COMPLETE));
    EXPECT_EQ(asked.quadlet, 0x31333934u);
    EXPECT_EQ(asked.microseconds, 95u);
    EXPECT_EQ(session->ReadQuadlet(base).microseconds, 120u) << "from the first again";
    EXPECT_EQ(session->ReadQuadlet(base + 8).rcode, static_cast<std::uint32_t>(RCODE_ADDRESS_ERROR))
        << "never asked when captured";
}

TEST_F(CapturedNode, SaysWhatItWasNotGiven) {
    const std::unique_ptr<FirewireNodeSession> session = Open();
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one braced list.
    for (const auto& ask : {+[](FirewireNodeSession& s) { s.NextBusReset(1); },
                            +[](FirewireNodeSession& s) { s.ReadQuadlet(0xFFFFF0000400ULL); }}) {
        try {
            ask(*session);
            ADD_FAILURE() << "answered without a record";
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), firewireRequestFailedKey.text);
            EXPECT_THAT(error.GetDetail(), HasSubstr("the capture holds no"));
        }
    }
}

TEST_F(CapturedNode, RefusesRecordsNoCaptureWrites) {
    const struct {
        const char* file;
        std::string bytes;
        const char* detail;
    } cases[] = {
        {"bus-resets.txt", "20000 7 0xffc0 0xffc0\n", "line 1 is not a record"},
        {"bus-resets.txt", "# ok\n-5 7 0xffc0 0xffc0 0xffc1\n", "line 2 is not a record"},
        {"bus-resets.txt", "20000 7 0x1ffc0 0xffc0 0xffc1\n", "line 1 is not a record"},
        {"reads.txt", "0xfffff0000400 0 0x04041234 120 9\n", "line 1 is not a record"},
        {"reads.txt", std::string(readAnswersFileLimit + 1, '#'), "longer than the"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        // Cases alternate between the two files, and a bad one left by the previous case could be
        // refused in place of the new one. Removing an absent file is no error.
        fs::remove(root + "/dev/fw0/bus-resets.txt");
        fs::remove(root + "/dev/fw0/reads.txt");
        Write(std::string("dev/fw0/") + c.file, c.bytes);
        try {
            Open();
            ADD_FAILURE() << "opened";
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), capturedMachineUnreadableKey.text);
            EXPECT_THAT(error.GetDetail(), HasSubstr(c.detail));
        }
    }
}

TEST_F(CapturedNode, ReadsNoRecordOutsideTheCapture) {
    const scratch::ScratchDirectory outside;
    // The record is well formed, so a refusal can only come from where the link leads.
    std::ofstream(outside.File("bus-resets.txt")) << "20000 7 0xffc0 0xffc0 0xffc1\n";
    fs::create_symlink(outside.File("bus-resets.txt"), root + "/dev/fw0/bus-resets.txt");
    try {
        Open();
        ADD_FAILURE() << "followed the link out";
    } catch (const OrvError& error) {
        EXPECT_THAT(error.GetDetail(), HasSubstr("resolves outside the captured machine"));
    }
}

} // namespace
