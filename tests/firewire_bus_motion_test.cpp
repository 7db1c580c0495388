// The bus in motion on a machine of today's kind, through the live request code and a kernel of
// the tests' own (drivers/firewire/core-cdev.c, core-transaction.c): the bus stability test
// counting resets as they come, and the node reachability test reading a remote node's bus
// information block with the answers, busy acks, missing acks and bus resets a bus gives.
#include "firewire/bus_stability.h"
#include "firewire/firewire_device.h"
#include "firewire/node_reachability.h"
#include "framework/persistence.h"
#include "framework/replay_backend.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "tests/support/firewire_cdev_support.h"
#include "tests/support/firewire_support.h"
#include "tests/support/firewire_sysfs_support.h"
#include "tests/support/state_bytes.h"
#include "tools/tchost/capture/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/firewire-constants.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;

namespace {

// The sample disk's bus information block, as the kernel's config_rom has it.
std::vector<std::uint32_t> SampleBusInfoBlock() {
    std::ifstream file(std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus-sysfs/sysfs/"
                                                    "bus/firewire/devices/fw1/config_rom",
                       std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
    // The vector has five quadlets whatever the file holds, so callers may index rom[3] even when
    // the sample is missing or shorter than 20 bytes; it then stays all zero.
    std::vector<std::uint32_t> quadlets(5);
    // The first 20 bytes are copied without swapping, so each quadlet takes the byte order of the
    // host. HostBytes is the exact reverse, and the two must stay in step.
    if (bytes.size() >= 20)
        std::memcpy(quadlets.data(), bytes.data(), 20);
    return quadlets;
}

std::string HostBytes(const std::vector<std::uint32_t>& quadlets) {
    // Sized before the copy, four bytes to a quadlet: the five quadlets of the sample give 20
    // bytes.
    std::string bytes(quadlets.size() * 4, '\0');
    std::memcpy(bytes.data(), quadlets.data(), bytes.size());
    return bytes;
}

// A node of the kernel: its ID, and whether it is a character device and opens.
fwcdev::Node KernelNode(std::uint32_t nodeId, bool characterDevice = true, int openError = 0) {
    fwcdev::Node node;
    node.nodeId = nodeId;
    node.characterDevice = characterDevice;
    // An errno value that opening the node gives, such as EACCES; 0 lets it open.
    node.openError = openError;
    return node;
}

// The detail of a bus information block whose quadlet 3 changed by one bit.
std::string ChangedQuadletDetail() {
    // Runs while the parameterized cases are being built, before any fixture exists, so it reads
    // the sample itself instead of taking a fixture's rom.
    const std::vector<std::uint32_t> rom = SampleBusInfoBlock();
    char detail[64];
    // The index 3 and the mask 0x100 must match the change made in the
    // ChangedQuadletFailsWithItsIndex case. The text needs 42 characters and its terminator, which
    // fits the 64 bytes.
    std::snprintf(detail, sizeof detail, "quadlet 3: read 0x%08X, ROM 0x%08X", rom[3] ^ 0x100,
                  rom[3]);
    return detail;
}

// The texts of the event-log lines of that caption, in the order they were sent.
std::vector<std::string> EventLogLines(const std::string& caption) {
    std::vector<std::string> lines;
    // Each event is an XML text. Progress events and events with another caption are passed over,
    // and a missing caption reads as empty, so it does not match "Bus reset".
    for (const std::string& text : fwsupport::ScopedComponent::Events()) {
        const XmlObject event(text);
        if (event.name == "diagEvent" && event.GetAttributeValue(xmldef::caption, "") == caption)
            lines.push_back(caption + ": " + event.GetAttributeValue(xmldef::description, ""));
    }
    return lines;
}

// A card whose local node is fw0 and a disk at fw1 whose ROM the kernel read.
class BusInMotion : public testing::Test {
public:
    // The members are public because the lambdas of the parameterized cases, which stand outside
    // the fixture, change the sysfs tree, the kernel and the tests through a reference to it.
    BusInMotion() {
        sysfs.AddNode({0, "Linux OHCI-1394", true});
        sysfs.AddNode({1, "Maxtor", false});
        // The sysfs file and the kernel's node start from the same rom, so a read compares equal
        // until a case changes one side. The changed-quadlet case replaces the kernel's copy and
        // leaves this file as it is.
        sysfs.Write("bus/firewire/devices/fw1/config_rom", HostBytes(rom));
        kernel().AddNode("/dev/fw0", KernelNode(0xFFC0));
        kernel().AddNode("/dev/fw1", KernelNode(0xFFC1));
        kernel().SetConfigRom("/dev/fw1", rom);
        // The low six bits of a node ID are its number on the bus, counted from 0, and the root
        // has the highest. Root 0xFFC1 is number 1, which makes a bus of two nodes, fw0 and fw1.
        kernel().rootNodeId = 0xFFC1;
        controller.InstallPci(*backend);
        device = fwsupport::MakeDevice(controller);
        // Set before the reachability test is built, because that test is handed the path in its
        // constructor below.
        device->nodeEntryPath = "/sys/bus/firewire/devices/fw1";
        stability = new BusStabilityTest(device.get(), "BusStabilityTest");
        device->AddTest(stability);
        reachability =
            new NodeReachabilityTest(device.get(), "NodeReachabilityTest", device->nodeEntryPath);
        device->AddTest(reachability);
    }

    fwcdev::FakeKernel& kernel() { return backend->kernel; }

    // The attributes are pasted into the XML as they stand, so the caller writes them with their
    // quotes, as in seconds="2". With retries at 0 a failing case is not asked for a second run
    // that would add to the request counts and log lines.
    fwsupport::RunOutcome Run(::Test& test, const std::string& attributes) {
        return fwsupport::RunTest(test, "<runTest device=\"fwDevice0\" test=\"" + test.name +
                                            "\" retries=\"0\" " + attributes + "/>");
    }

    // Members are built in this order and destroyed in reverse. The constructor needs rom filled,
    // sysfs needs the backend it is bound to, and the device goes before the controller and the
    // backend it was made with.
    std::vector<std::uint32_t> rom = SampleBusInfoBlock();
    fwsupport::ScopedComponent component;
    fwsupport::ScopedBackend<fwcdev::SeamBackend> backend;
    fwsysfs::ScratchSysfs sysfs{*backend};
    fwsupport::OhciController controller;
    std::unique_ptr<FirewireDevice> device;
    BusStabilityTest* stability = nullptr;        // owned by device
    NodeReachabilityTest* reachability = nullptr; // owned by device
};

// Three resets in the two seconds from now, each with the bus's node count as its root node
// gives it.
void ThreeResetsInTwoSeconds(fwcdev::FakeKernel& kernel) {
    // The times are relative to the kernel's clock now, not to zero, because a test may call this
    // again after an earlier run has moved the clock on. The roots 0xFFC1, 0xFFC2 and 0xFFC1 stand
    // for 2, 3 and 2 nodes.
    const std::uint64_t now = kernel.MonotonicMicroseconds();
    kernel.ScheduleBusReset(now + 250000, 0xFFC1);
    kernel.ScheduleBusReset(now + 900000, 0xFFC2);
    kernel.ScheduleBusReset(now + 1600000, 0xFFC1);
}

// The same three resets are judged against both limits: 3 is more than 2 and fails, while 3
// against 3 passes, so the limit itself is still allowed. The output ends with the same totals
// line in both runs.
TEST_F(BusInMotion, ThreeResetsInTwoSecondsFailTwoAllowedAndPassThree) {
    for (const int allowed : {2, 3}) {
        SCOPED_TRACE(allowed);
        const fwsupport::ScopedComponent events; // the lines of this run only
        ThreeResetsInTwoSeconds(kernel());
        const std::uint64_t started = kernel().MonotonicMicroseconds();
        const fwsupport::RunOutcome outcome =
            Run(*stability, "seconds=\"2\" maxresets=\"" + std::to_string(allowed) + "\"");
        // Read after the run, when the three resets have each raised the generation by one. The
        // last reset therefore has g and the first g - 2, whatever the generation was when this
        // turn of the loop began.
        const std::uint32_t g = kernel().generation;
        EXPECT_EQ(EventLogLines("Bus reset"),
                  (std::vector<std::string>{
                      "Bus reset: generation " + std::to_string(g - 2) + ", 2 nodes",
                      "Bus reset: generation " + std::to_string(g - 1) + ", 3 nodes",
                      "Bus reset: generation " + std::to_string(g) + ", 2 nodes"}));
        EXPECT_EQ(outcome.output,
                  "Reset at 0.250 s: generation " + std::to_string(g - 2) + ", 2 nodes\n" +
                      "Reset at 0.900 s: generation " + std::to_string(g - 1) + ", 3 nodes\n" +
                      "Reset at 1.600 s: generation " + std::to_string(g) + ", 2 nodes\n" +
                      "Resets = 3, Seconds = 2, MaxResets = " + std::to_string(allowed) + "\n");
        if (allowed == 2) {
            EXPECT_EQ(outcome.state, xmldef::failed) << outcome.xml;
            EXPECT_EQ(outcome.errorKey, "Too many bus resets");
            EXPECT_EQ(outcome.errorDetail, "3 resets in 2 s; at most 2 allowed");
        } else {
            EXPECT_EQ(outcome.state, xmldef::passed) << outcome.xml;
        }
        // The watch took the seconds asked on the kernel's clock, and said how far it was.
        EXPECT_EQ(kernel().MonotonicMicroseconds() - started, 2000000u);
        // Half of a two-second watch is the step after its first second, so 50 percent must turn
        // up among the events, still with the state running.
        bool halfWay = false;
        for (const std::string& text : fwsupport::ScopedComponent::Events())
            halfWay |=
                text.find("percentComplete=\"50\" currentState=\"running\"") != std::string::npos;
        EXPECT_TRUE(halfWay) << "no progress after the first second";
    }
}

TEST_F(BusInMotion, StableBusPassesWithNoResets) {
    // No maxresets is given here, and the output shows that it then counts as 0: without the
    // attribute a single reset is already too many.
    const fwsupport::RunOutcome outcome = Run(*stability, "seconds=\"1\"");
    EXPECT_EQ(outcome.state, xmldef::passed) << outcome.xml;
    EXPECT_EQ(outcome.output, "Resets = 0, Seconds = 1, MaxResets = 0\n");
    EXPECT_TRUE(EventLogLines("Bus reset").empty());
}

TEST_F(BusInMotion, CancelEndsTheWatchAtOnce) {
    // The cancel comes from this thread after a sleep in real time, so the kernel's clock has to
    // run in real time too. The 3600 seconds asked are the longest watch accepted, far longer than
    // the test itself should take.
    kernel().realClock = true;
    // Tells this thread that the other one is running; the sleep below then gives the run time to
    // get into its watch. The outcome and the end time are not atomic, so they are read after the
    // join.
    std::atomic<bool> started{false};
    fwsupport::RunOutcome outcome;
    std::chrono::steady_clock::time_point ended;
    std::thread run([&] {
        started = true;
        outcome = Run(*stability, "seconds=\"3600\"");
        ended = std::chrono::steady_clock::now();
    });
    while (!started)
        std::this_thread::yield();
    // A little past the second, so that the cancel does not meet the watch's progress step.
    std::this_thread::sleep_for(std::chrono::milliseconds(1007));
    const auto cancelled = std::chrono::steady_clock::now();
    stability->cancelRequested = true; // as Device::CancelTest sets it
    run.join();
    // Measured from just before the flag is set to the moment the run returned, as noted by the
    // running thread, so the cost of the join is not counted.
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(ended - cancelled);
    std::cout << "cancel to result: " << took.count() << " us\n";
    RecordProperty("CancelToResultMicroseconds", static_cast<int>(took.count()));
    EXPECT_EQ(outcome.state, xmldef::canceled) << outcome.xml;
    // A generous bound: the watch looks at the cancel between waits of 20 ms.
    EXPECT_LT(took.count(), 1000000);
}

// Works for any case type with a name member. GoogleTest accepts letters, digits and underscores
// in these labels and wants each one unique within its suite, so case names have no spaces.
template <class Case> std::string CaseLabel(const testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

struct Unavailable {
    const char* name;
    std::function<void(BusInMotion&)> arrange;
    // Matched as a part of the error detail, so a case can give the telling words and leave out
    // the text around them.
    const char* detail;
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages; without
// it, the raw bytes of the struct would be shown. It must stay in the namespace of the type.
void PrintTo(const Unavailable& c, std::ostream* os) {
    *os << c.name;
}

class BusEventsUnavailable : public BusInMotion, public testing::WithParamInterface<Unavailable> {};

TEST_P(BusEventsUnavailable, FailsWithTheReason) {
    // Runs after the fixture's constructor, so it changes a bus that is already complete, and
    // before the run that has to notice the change.
    GetParam().arrange(*this);
    const fwsupport::RunOutcome outcome = Run(*stability, "seconds=\"1\"");
    EXPECT_EQ(outcome.state, xmldef::failed) << outcome.xml;
    EXPECT_EQ(outcome.errorKey, "Bus events not available");
    EXPECT_THAT(outcome.errorDetail, HasSubstr(GetParam().detail));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusEventsUnavailable,
    testing::Values(Unavailable{"NoLocalNode",
                                [](BusInMotion& m) {
                                    // Overwrites the mark on fw0. As fw1 was added as a remote
                                    // node, no node of the card is local any more, and the watch
                                    // has no node to take bus events from.
                                    m.sysfs.Write("bus/firewire/devices/fw0/is_local", "0");
                                },
                                "is the local node of the device's card"},
                    Unavailable{"DeviceRefused",
                                [](BusInMotion& m) {
                                    // Registers the same path again with an open error. The test
                                    // must pass on both the path and the system's text for EACCES,
                                    // "Permission denied".
                                    m.kernel().AddNode("/dev/fw0",
                                                       KernelNode(0xFFC0, true, EACCES));
                                },
                                "/dev/fw0: Permission denied"}),
    CaseLabel<Unavailable>);

// Each value lies one step outside its range: seconds run from 1 to 3600 and maxresets from 0 to
// 1000. Other tests here use 1 and 3600 seconds, which are accepted.
TEST_F(BusInMotion, ValuesOutsideTheCatalogsRangeAreRefusedBeforeAnyWatch) {
    for (const char* attributes :
         {"seconds=\"0\"", "seconds=\"3601\"", "maxresets=\"-1\"", "maxresets=\"1001\""}) {
        const fwsupport::RunOutcome outcome = Run(*stability, attributes);
        EXPECT_EQ(outcome.errorKey, "Parameter outside acceptable range") << attributes;
    }
    EXPECT_EQ(Run(*reachability, "reads=\"0\"").errorKey, "Parameter outside acceptable range");
    // Counts the opens over all five refused runs, which shows that the parameters are checked
    // before a device node is touched.
    EXPECT_EQ(kernel().opens, 0);
}

// One case of the reachability test: how the bus behaves, what the run answers.
struct Reach {
    const char* name;
    const char* attributes;
    std::function<void(BusInMotion&)> arrange;
    const char* state;
    const char* errorKey;
    // A std::string where the neighbouring texts are plain pointers, because the changed-quadlet
    // case builds its detail at run time and the case has to own it.
    std::string detail;
    const char* output;
    // Includes the requests that were sent again. An undisturbed read asks for five quadlets one
    // by one, so three reads make 15.
    std::size_t requests; // sent in all
};

void PrintTo(const Reach& c, std::ostream* os) {
    *os << c.name;
}

// Answers whose times are 10, 20, ... 150 us: a median of 80 us.
void SpreadTimes(BusInMotion& m) {
    std::vector<fwcdev::Answer> answers;
    for (std::uint64_t i = 1; i <= 15; ++i)
        answers.push_back({ACK_PENDING, RCODE_COMPLETE, i * 10});
    // Fifteen answers serve three reads of five quadlets. The eighth of the sorted times is the
    // median, 80 us, which is also what an answer takes when nothing is queued, so it is the
    // maximum of 150 us that shows these times were used.
    m.kernel().QueueAnswers("/dev/fw1", answers);
}

class Reachability : public BusInMotion, public testing::WithParamInterface<Reach> {};

TEST_P(Reachability, Cases) {
    const Reach& c = GetParam();
    // Calling an empty std::function throws, so the check lets a case do without an arrangement.
    if (c.arrange)
        c.arrange(*this);
    const fwsupport::RunOutcome outcome = Run(*reachability, c.attributes);
    EXPECT_EQ(outcome.state, c.state) << outcome.xml;
    EXPECT_EQ(outcome.errorKey, c.errorKey);
    EXPECT_EQ(outcome.errorDetail, c.detail);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(kernel().requests.size(), c.requests);
    for (const fwcdev::SentRequest& sent : kernel().requests) {
        // Checked for each request, repeated ones included: the block is read from the remote node
        // at fw1, one quadlet of four bytes at a time, and not from the local node.
        EXPECT_EQ(sent.devicePath, "/dev/fw1");
        EXPECT_EQ(sent.tcode, static_cast<std::uint32_t>(TCODE_READ_QUADLET_REQUEST));
        EXPECT_EQ(sent.length, 4u);
    }
    // A read that passed was last asked in the generation the bus had by then.
    if (outcome.state == xmldef::passed) {
        // The state check also guards back(), which must not be called on an empty list; cases
        // that end before sending anything have failed.
        EXPECT_EQ(kernel().requests.back().generation, kernel().generation);
    }
}

// The request counts follow from two rules. A quadlet met by a busy ack, a stale generation or a
// split time-out is asked again, up to four tries in all; a missing ack ends the read at once.
// After a failed quadlet the rest of that read is skipped, and the next read starts afresh.
INSTANTIATE_TEST_SUITE_P(
    Bus, Reachability,
    testing::Values(
        Reach{"AnswersEveryRead", "reads=\"3\"", SpreadTimes, xmldef::passed, "", "",
              "Reads = 3, Answered = 3, Median = 80 us, Max = 150 us\n", 15},
        Reach{"StopsAnswering", "reads=\"4\"",
              [](BusInMotion& m) {
                  // Ten default answers complete in 80 us each and serve the first two reads.
                  // Reads three and four each stop at their first missing ack, so 10 + 1 + 1 = 12
                  // requests are sent and the other queued answers stay unused.
                  std::vector<fwcdev::Answer> answers(10);
                  answers.resize(20, {fwcdev::ackMissing, 0, 5});
                  m.kernel().QueueAnswers("/dev/fw1", answers);
              },
              xmldef::failed, "Node did not answer", "RCODE_NO_ACK on 2 of 4 reads",
              "Reads = 4, Answered = 2, Median = 80 us, Max = 80 us\n", 12},
        Reach{"ResetBetweenReadsIsAskedAgain", "reads=\"2\"",
              [](BusInMotion& m) {
                  // Between GET_INFO and the seventh request: it goes out in a stale generation.
                  m.kernel().beforeRequest = [](fwcdev::FakeKernel& kernel, std::size_t sent) {
                      // Six sent means the first read's five quadlets and one of the second. The
                      // condition holds once, since the stale request is itself counted: ten
                      // quadlets and one repeat make 11.
                      if (sent == 6)
                          kernel.BusReset({});
                  };
              },
              xmldef::passed, "", "", "Reads = 2, Answered = 2, Median = 80 us, Max = 80 us\n", 11},
        Reach{"ResetBeforeTheResponseIsAskedAgain", "reads=\"1\"",
              [](BusInMotion& m) {
                  m.kernel().afterRequest = [](fwcdev::FakeKernel& kernel, std::size_t sent) {
                      // Here the request is already out when the bus resets, so its answer is lost
                      // and not its sending. That one quadlet is asked again: 5 + 1 = 6 requests,
                      // and the read still counts as answered.
                      if (sent == 2)
                          kernel.BusReset({});
                  };
              },
              xmldef::passed, "", "", "Reads = 1, Answered = 1, Median = 80 us, Max = 80 us\n", 6},
        Reach{"ResetsWithoutEndFail", "reads=\"2\"",
              [](BusInMotion& m) {
                  // The reset comes before every send, repeats included, so a generation just
                  // fetched is old again by the time it is used. Each read gives up after four
                  // tries, 2 x 4 = 8 requests, and with no answer to time, median and maximum are
                  // printed as 0.
                  m.kernel().beforeRequest = [](fwcdev::FakeKernel& kernel, std::size_t) {
                      kernel.BusReset({});
                  };
              },
              xmldef::failed, "Node did not answer", "RCODE_GENERATION on 2 of 2 reads",
              "Reads = 2, Answered = 0, Median = 0 us, Max = 0 us\n", 8},
        Reach{"SplitTimeoutsAreAskedAgainThenFail", "reads=\"1\"",
              [](BusInMotion& m) {
                  // Acked as pending, never answered: the kernel's split time-out cancels each.
                  m.kernel().QueueAnswers(
                      "/dev/fw1",
                      std::vector<fwcdev::Answer>(4, {ACK_PENDING, RCODE_CANCELLED, 100000}));
              },
              xmldef::failed, "Node did not answer", "RCODE_CANCELLED on 1 of 1 reads",
              "Reads = 1, Answered = 0, Median = 0 us, Max = 0 us\n", 4},
        Reach{"BusyIsAskedAgain", "reads=\"1\"",
              [](BusInMotion& m) {
                  // The first quadlet is answered and the second meets a busy ack, so it is asked
                  // again and answered by default: six requests for five quadlets.
                  m.kernel().QueueAnswers("/dev/fw1",
                                          {{ACK_PENDING, RCODE_COMPLETE, 80}, {ACK_BUSY_X, 0, 30}});
              },
              xmldef::passed, "", "", "Reads = 1, Answered = 1, Median = 80 us, Max = 80 us\n", 6},
        Reach{"ChangedQuadletFailsWithItsIndex", "reads=\"2\"",
              [](BusInMotion& m) {
                  // Works on a copy, so the fixture's rom and the sysfs file keep the block the
                  // kernel read earlier. Both reads are still made in full and count as answered,
                  // ten requests, because a differing block is not a missing answer.
                  std::vector<std::uint32_t> changed = m.rom;
                  changed[3] ^= 0x00000100;
                  m.kernel().SetConfigRom("/dev/fw1", changed);
              },
              xmldef::failed, "Bus information block differs", ChangedQuadletDetail(),
              "Reads = 2, Answered = 2, Median = 80 us, Max = 80 us\n", 10},
        Reach{"NoNodeEntry", "", [](BusInMotion& m) { m.reachability->nodeEntryPath.clear(); },
              xmldef::failed, "Node not reachable through the kernel",
              "the node has no entry in sysfs", "", 0},
        Reach{"NoCharacterDevice", "",
              [](BusInMotion& m) { m.kernel().AddNode("/dev/fw1", KernelNode(0xFFC1, false)); },
              xmldef::failed, "Node not reachable through the kernel",
              "/dev/fw1: not a FireWire character device", "", 0}),
    CaseLabel<Reach>);

// Saved with their device and read again, as every test of the device is: the stability test
// still points at its device, the reachability test still knows its node's entry.
TEST_F(BusInMotion, BothTestsPersistWithTheirDevice) {
    // Written through the base class pointer, since the reading below also goes through Persistent
    // and finds the concrete type from the bytes.
    const std::string bytes = statebytes::Written(static_cast<const Persistent*>(device.get()));
    Persistent* read = nullptr;
    iptstream in(bytes.data(), bytes.size());
    in >> read;
    EXPECT_TRUE(in.AtEnd());
    // Takes ownership before the first ASSERT, which leaves the function when it fails and would
    // otherwise leak the restored device. The pointers below merely look into it.
    std::unique_ptr<Persistent> owned(read);
    auto* restoredDevice = dynamic_cast<FirewireDevice*>(read);
    ASSERT_NE(restoredDevice, nullptr);
    auto* restoredStability =
        dynamic_cast<BusStabilityTest*>(restoredDevice->FindTest("BusStabilityTest"));
    auto* restoredReachability =
        dynamic_cast<NodeReachabilityTest*>(restoredDevice->FindTest("NodeReachabilityTest"));
    ASSERT_NE(restoredStability, nullptr);
    ASSERT_NE(restoredReachability, nullptr);
    // The pointer must lead to the restored device. One that still led to the original would pass
    // a simple null check and dangle once that device is gone.
    EXPECT_EQ(restoredStability->adapterDevice, restoredDevice);
    EXPECT_EQ(restoredStability->caption, "Bus Stability Test");
    EXPECT_FALSE(restoredStability->quick);
    EXPECT_TRUE(restoredStability->complete);
    EXPECT_EQ(restoredReachability->nodeEntryPath, "/sys/bus/firewire/devices/fw1");
    EXPECT_EQ(restoredReachability->device, restoredDevice);
    EXPECT_TRUE(restoredReachability->quick);

    // A copy made without its device differs from one read back: it keeps pointing at the
    // original's device. The cast to a reference throws if the copy is of another type.
    std::unique_ptr<Persistent> copy(stability->CreateCopy());
    EXPECT_EQ(dynamic_cast<BusStabilityTest&>(*copy).adapterDevice, device.get());
}

// What a capture with --watch records replays to what the bus gave: the same verdicts, errors
// and output, the resets at their recorded offsets and the reads with their recorded times.
TEST_F(BusInMotion, ACaptureWithWatchReplaysBothTestsToTheSameResults) {
    // The generation numbers are part of the stability test's output, so the live run and the
    // capture must start from the same one for their texts to compare equal.
    const std::uint32_t generation = kernel().generation;
    const auto arrange = [&] {
        kernel().generation = generation; // the same bus again
        ThreeResetsInTwoSeconds(kernel());
        SpreadTimes(*this);
        kernel().QueueAnswers("/dev/fw1", {{ACK_BUSY_X, 0, 30}});
    };
    const auto runBoth = [&] {
        // A braced list is evaluated from left to right, so the stability test runs first and is
        // element 0, and the reachability test is element 1. The checks below rely on these
        // places.
        return std::vector<fwsupport::RunOutcome>{Run(*stability, "seconds=\"2\" maxresets=\"2\""),
                                                  Run(*reachability, "reads=\"3\"")};
    };
    arrange();
    const std::vector<fwsupport::RunOutcome> live = runBoth();
    // The live results are pinned down first; otherwise two runs that went wrong in the same way
    // would compare equal and the test would prove nothing.
    ASSERT_EQ(live[0].errorKey, "Too many bus resets") << live[0].xml;
    ASSERT_EQ(live[1].state, xmldef::passed) << live[1].xml;

    // The live run has used up the scheduled resets and moved the generation on, so the bus is set
    // up once more for the capture to watch.
    arrange();
    // Points the device list of the older ieee1394 drivers into the scratch tree, so that the
    // capture does not pick up the list of the machine the tests run on.
    backend->SetPath("/proc/bus/ieee1394/devices", sysfs.root + "/no-device-list");
    tchost::CaptureOptions options;
    options.directory = sysfs.root + "/capture";
    // As long as the stability test's own two seconds, so the last reset, at 1.600 s, falls within
    // the recording.
    options.watchSeconds = 2;
    tchost::CaptureMachine(*backend, options);

    const std::shared_ptr<HardwareBackend> seam =
        SetHardwareBackend(CreateReplayBackend(options.directory));
    const std::vector<fwsupport::RunOutcome> replayed = runBoth();
    // Puts the fixture's backend back before anything is compared, so the replay backend does not
    // stay in place for the teardown or for later tests.
    SetHardwareBackend(seam);
    for (std::size_t i = 0; i < live.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replayed[i].state, live[i].state) << replayed[i].xml;
        EXPECT_EQ(replayed[i].errorKey, live[i].errorKey);
        EXPECT_EQ(replayed[i].errorDetail, live[i].errorDetail);
        EXPECT_EQ(replayed[i].output, live[i].output);
    }
}

// A capture that watched nothing replays no stable bus: the stability test says so.
TEST_F(BusInMotion, ACaptureWithoutWatchHoldsNoBusEvents) {
    backend->SetPath("/proc/bus/ieee1394/devices", sysfs.root + "/no-device-list");
    // watchSeconds is left at its default here, and that is the one difference in options from the
    // capture above.
    tchost::CaptureOptions options;
    options.directory = sysfs.root + "/capture";
    tchost::CaptureMachine(*backend, options);
    const std::shared_ptr<HardwareBackend> seam =
        SetHardwareBackend(CreateReplayBackend(options.directory));
    const fwsupport::RunOutcome stable = Run(*stability, "seconds=\"1\"");
    const fwsupport::RunOutcome reached = Run(*reachability, "");
    SetHardwareBackend(seam);
    // An absent recording must not be taken for a quiet bus. With no resets to count, the test
    // would otherwise pass with Resets = 0, as StableBusPassesWithNoResets does.
    EXPECT_EQ(stable.errorKey, "Bus events not available") << stable.xml;
    EXPECT_EQ(stable.errorDetail, "the capture holds no bus events");
    EXPECT_EQ(reached.state, xmldef::passed) << reached.xml; // the reads are always captured
}

} // namespace
