// The port count test on a programmable controller: where it finds the registers, what it
// reads and how much, the checks of what it read, how it counts nodes and ports, what it writes
// to the result, which minimums it takes, and what the run loop makes of its verdicts; and,
// where physical memory is refused, the same count from the local node's topology map. Real
// self-ID data of many buses goes through both ways of reading.
#include "firewire/firewire_device.h"
#include "firewire/port_count.h"
#include "framework/hardware.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "fwformat/ohci.h"
#include "fwformat/self_id_sequence.h"
#include "tests/support/firewire_support.h"
#include "tests/support/firewire_sysfs_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using fwsupport::CaseName;
using fwsupport::OhciController;
using fwsupport::RunTest;
using fwsupport::ScopedBackend;
using fwsupport::SelfIdBuffer;
using fwsupport::SelfIdPacket;
using S = SelfIdPortStatus;

// The packets of a real two-node bus: three ports on each node, none connected but one.
const std::vector<std::uint32_t> recordedBus = {0x0006f38b, 0x807fcc56, 0x7f8033a9, 0x8145cc5e,
                                                0x7eba33a1};
// A TSB41LV06A's sequence: six ports, the last three in an extended packet.
const std::vector<std::uint32_t> sixPortPhy = {0x803f8459, 0x80815000};

// Puts extra inside the tag, so it has to be whole attributes. Without a retries attribute the
// default of one retry holds: a failing run makes two tries and doubles the read counts.
std::string Command(const char* extra = "") {
    return std::string("<runTest device=\"fwDevice0\" test=\"PortCountTest\" ") + extra + "/>";
}

// Holds a controller whose fields a test changes before calling Run, and a record of the memory
// reads the run then made.
class FirewirePortCount : public testing::Test {
protected:
    FirewirePortCount() {
        // The default bus, two nodes with 6 ports in all, passes against the default minimum of 2.
        controller.selfIds = recordedBus;
        // A test that sets its own hook replaces this one, and has to add to memoryReads itself if
        // it wants Copies to work.
        backend->onMemoryRead = [this](std::uint64_t address, std::size_t count) {
            memoryReads.emplace_back(address, count);
        };
    }

    // Installs the controller and runs the test once with the command given.
    fwsupport::RunOutcome Run(const std::string& command) {
        // Installed here and not in the constructor, so that changes a test makes to the
        // controller beforehand reach the fake hardware.
        controller.Install(*backend);
        // A second Run replaces the device, and the earlier test is destroyed with it; test is set
        // anew right after.
        device = fwsupport::MakeDevice(controller);
        test = new PortCountTest(device.get(), "PortCountTest");
        device->AddTest(test);
        return RunTest(*test, command);
    }

    // The copies of physical memory made, register loads apart.
    std::vector<std::pair<std::uint64_t, std::size_t>> Copies() const {
        std::vector<std::pair<std::uint64_t, std::size_t>> copies;
        for (const auto& read : memoryReads) {
            // Both the size and the address have to match: a wider read that starts at a
            // register's address would still be listed as a copy.
            const bool registerLoad =
                read.second == 4 && (read.first == controller.registers + OHCI1394_SelfIDCount ||
                                     read.first == controller.registers + OHCI1394_SelfIDBuffer);
            if (!registerLoad)
                copies.push_back(read);
        }
        return copies;
    }

    ScopedBackend<> backend;
    OhciController controller;
    std::unique_ptr<FirewireDevice> device;
    PortCountTest* test = nullptr; // owned by device
    std::vector<std::pair<std::uint64_t, std::size_t>> memoryReads;
};

// A bus, the attributes of the command and the figures to expect. Failing cases set retries to 0,
// since a second try would copy the buffer again and break the check for one copy.
struct CountCase {
    const char* what;
    std::vector<std::uint32_t> selfIds;
    // Goes into the command unchanged; empty means the default minimum of 2 and one retry.
    const char* attributes;
    bool passes;
    const char* debugLine; // the count the test reports
    const char* output;    // the line the result carries
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewirePortCounting : public FirewirePortCount,
                             public testing::WithParamInterface<CountCase> {};

// Runs one bus against one minimum and checks the verdict, the figures, and that as much memory
// was copied as the count names.
TEST_P(FirewirePortCounting, CountsPresentPortsAgainstTheMinimum) {
    const CountCase& c = GetParam();
    // Has to come before Run, which installs the controller.
    controller.selfIds = c.selfIds;
    fwsupport::DebugCapture debug;
    const auto outcome = Run(Command(c.attributes));
    EXPECT_TRUE(debug.Contains(c.debugLine)) << debug.Text();
    // The figures reach the result on a pass and on a fail alike.
    EXPECT_EQ(outcome.output, c.output);
    if (c.passes) {
        EXPECT_EQ(outcome.state, xmldef::passed);
        EXPECT_FALSE(outcome.hasError);
        EXPECT_FALSE(debug.Contains("should fail! .. "));
    } else {
        // The error names the test as its cross reference, and its detail stays empty because the
        // figures are already in the output.
        EXPECT_EQ(outcome.state, xmldef::failed);
        EXPECT_EQ(outcome.errorKey, "Not Enough Ports");
        EXPECT_EQ(outcome.errorDetail, "");
        EXPECT_EQ(outcome.crossReference, "firewireDevice:PortCountTest");
        EXPECT_TRUE(debug.Contains("should fail! .. "));
    }
    // Exactly the quadlets the count names are copied, from the self-ID buffer.
    const auto copies = Copies();
    // With a count of 0 the buffer is not touched at all, whereas a header alone still costs a
    // copy of 4 bytes.
    if (c.selfIds.empty()) {
        EXPECT_TRUE(copies.empty());
    } else {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].first, controller.selfIdBufferAddress);
        // Quadlets are 4 bytes: the recorded bus of 5 quadlets makes a copy of 20.
        EXPECT_EQ(copies[0].second, c.selfIds.size() * 4);
    }
}

// SelfIdBuffer puts a header in front and the inverse after each packet, so two packets fill 1 + 2
// * 2 = 5 quadlets. A port counts unless it is NotPresent: Child, Parent, NotPresent gives 2,
// Parent alone gives 1, together 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirewirePortCounting,
    testing::Values(
        CountCase{"two nodes with ports 0 and 1, and port 0",
                  SelfIdBuffer({SelfIdPacket(0, S::Child, S::Parent, S::NotPresent),
                                SelfIdPacket(1, S::Parent, S::NotPresent, S::NotPresent)}),
                  "", true, "Ports = 3, MinPorts = 2\n", "Nodes = 2, Ports = 3, MinPorts = 2\n"},
        CountCase{"one node with one port",
                  SelfIdBuffer({SelfIdPacket(0, S::Parent, S::NotPresent, S::NotPresent)}),
                  "retries=\"0\"", false, "Ports = 1, MinPorts = 2\n",
                  "Nodes = 1, Ports = 1, MinPorts = 2\n"},
        CountCase{"one node with one port, minimum 1",
                  SelfIdBuffer({SelfIdPacket(0, S::Parent, S::NotPresent, S::NotPresent)}),
                  "minports=\"1\"", true, "Ports = 1, MinPorts = 1\n",
                  "Nodes = 1, Ports = 1, MinPorts = 1\n"},
        CountCase{"header alone",
                  {0x0006f38b},
                  "retries=\"0\"",
                  false,
                  "Nodes = 0\n",
                  "Nodes = 0, Ports = 0, MinPorts = 2\n"},
        CountCase{"no quadlets at all",
                  {},
                  "retries=\"0\"",
                  false,
                  "Ports = 0, MinPorts = 2\n",
                  "Nodes = 0, Ports = 0, MinPorts = 2\n"},
        CountCase{"ports present but not connected count",
                  SelfIdBuffer({SelfIdPacket(0, S::NotConnected, S::NotConnected, S::NotPresent)}),
                  "", true, "Ports = 2, MinPorts = 2\n", "Nodes = 1, Ports = 2, MinPorts = 2\n"},
        // A node of six ports is one node, and its extended packet's ports count.
        CountCase{"six-port PHY", SelfIdBuffer(sixPortPhy), "minports=\"6\"", true, "Nodes = 1\n",
                  "Nodes = 1, Ports = 6, MinPorts = 6\n"},
        CountCase{"six-port PHY, minimum 7", SelfIdBuffer(sixPortPhy),
                  "minports=\"7\" retries=\"0\"", false, "Ports = 6, MinPorts = 7\n",
                  "Nodes = 1, Ports = 6, MinPorts = 7\n"},
        CountCase{"recorded two-node bus", recordedBus, "", true, "Ports = 6, MinPorts = 2\n",
                  "Nodes = 2, Ports = 6, MinPorts = 2\n"},
        CountCase{"recorded two-node bus, minimum 10", recordedBus, "minports=\"10\" retries=\"0\"",
                  false, "Ports = 6, MinPorts = 10\n", "Nodes = 2, Ports = 6, MinPorts = 10\n"}),
    [](const testing::TestParamInfo<CountCase>& paramInfo) {
        // The descriptions hold blanks and commas, which GoogleTest does not take in a test name,
        // so they go through CaseName first.
        return CaseName(paramInfo.param.what);
    });

// "minports" as the run command gives it: a decimal number within the catalog's range, or a
// refusal before anything is read.
struct MinimumCase {
    const char* what;
    const char* value;
    // 0 can mark a refusal because the range starts at 1 and 0 itself is refused.
    int accepted; // the minimum taken, 0 when refused
};

void PrintTo(const MinimumCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewirePortCountMinimum : public FirewirePortCount,
                                 public testing::WithParamInterface<MinimumCase> {};

// An accepted value has to show up as the MinPorts of the output; a refused one has to stop the
// run before the hardware is touched.
TEST_P(FirewirePortCountMinimum, IsANumberWithinTheCatalogsRange) {
    const MinimumCase& c = GetParam();
    fwsupport::DebugCapture debug;
    // The joined string is a temporary that lives until the end of this statement, so the pointer
    // passed to Command stays valid for as long as it is used.
    const auto outcome =
        Run(Command((std::string("retries=\"0\" minports=\"") + c.value + "\"").c_str()));
    if (c.accepted == 0) {
        EXPECT_EQ(outcome.state, xmldef::failed);
        EXPECT_EQ(outcome.errorKey, "Parameter outside acceptable range") << outcome.xml;
        // A bad parameter is charged to the front end that sent it and not to the test, unlike the
        // errors of a try.
        EXPECT_EQ(outcome.crossReference, "frontEnd:frontEnd");
        // The detail quotes the value as it was given, with its blanks and signs, so that the user
        // can see what was refused.
        EXPECT_NE(outcome.errorDetail.find("minports \"" + std::string(c.value) + "\""),
                  std::string::npos)
            << outcome.errorDetail;
        // No figures, since no count was made.
        EXPECT_EQ(outcome.output, "");
        // No try: the adapter is not even asked for its registers.
        EXPECT_EQ(backend->pciReads, 0);
        EXPECT_TRUE(memoryReads.empty());
        // What follows describes a run that did count, which a refused value never gets to.
        return;
    }
    // The recorded bus has 6 ports.
    EXPECT_EQ(outcome.state, c.accepted <= 6 ? xmldef::passed : xmldef::failed);
    // The number is printed as parsed, not as typed: "007" is accepted and gives MinPorts = 7,
    // which the bus of 6 ports then fails.
    EXPECT_EQ(outcome.output,
              "Nodes = 2, Ports = 6, MinPorts = " + std::to_string(c.accepted) + "\n");
}

// The accepted values include both ends of the range, 1 and 10. Among the refused are the nearest
// outside it, 0 and 11, and forms a lenient parser would let through: "7x" as 7, " 5" and "+5" as
// 5.
INSTANTIATE_TEST_SUITE_P(
    Values, FirewirePortCountMinimum,
    testing::Values(MinimumCase{"lowest", "1", 1}, MinimumCase{"highest", "10", 10},
                    MinimumCase{"at the bus's ports", "6", 6},
                    MinimumCase{"leading zeros", "007", 7}, MinimumCase{"letters", "abc", 0},
                    MinimumCase{"blank", "", 0}, MinimumCase{"zero", "0", 0},
                    MinimumCase{"negative", "-5", 0}, MinimumCase{"beyond the range", "11", 0},
                    MinimumCase{"beyond int", "99999999999", 0},
                    MinimumCase{"trailing letters", "7x", 0}, MinimumCase{"leading blank", " 5", 0},
                    MinimumCase{"trailing blank", "5 ", 0}, MinimumCase{"plus sign", "+5", 0},
                    MinimumCase{"hexadecimal", "0x5", 0}, MinimumCase{"fraction", "5.0", 0}),
    [](const testing::TestParamInfo<MinimumCase>& paramInfo) {
        return CaseName(paramInfo.param.what);
    });

// Both range errors of a run, the minimum's and the retries', read in the user's language and
// keep the source text as their key, so that a front end knows them in any language.
TEST_F(FirewirePortCount, RangeErrorsReadInGermanAndKeepTheirKey) {
    // LANGUAGE and the locale belong to the whole process, so the values found here are put back
    // at the end for the tests that follow.
    const char* language = std::getenv("LANGUAGE");
    // A copy, because the pointer from getenv may no longer be valid after setenv.
    const std::string savedLanguage = language != nullptr ? language : "";
    // gettext pays no attention to LANGUAGE in the plain C locale, so another one has to be set
    // first. The assertion stands before the first change to the environment.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    setenv("LANGUAGE", "de", 1);
    // Drops what the translator had loaded, so that the German catalogs are picked up under the
    // new LANGUAGE.
    TranslatorReset();
    TranslatorInitialize(TC_BINARY_DIR "/locale", false);
    TranslatorAddCatalog("tcfirewire");
    // 11 is just above the range of minports, and 9 is outside that of retries. They are two
    // different parameters, yet both give the same key and error code.
    for (const char* attributes : {"retries=\"0\" minports=\"11\"", "retries=\"9\""}) {
        const auto outcome = Run(Command(attributes));
        EXPECT_EQ(outcome.state, xmldef::failed) << attributes;
        // The key is compared in English although the text shown is German: code that tells errors
        // apart by key does not depend on the language.
        EXPECT_EQ(outcome.errorKey, "Parameter outside acceptable range") << outcome.xml;
        EXPECT_NE(outcome.xml.find("errorCode=\"7\""), std::string::npos) << outcome.xml;
        const XmlObject result(outcome.xml);
        const auto errors = result.FindObjects(xmldef::error);
        ASSERT_EQ(errors.size(), 1u) << outcome.xml;
        // The text is UTF-8 bytes. The literal is split after \x9F because a hexadecimal escape
        // takes in every hex digit that follows, and the "e" of "erhalb" is one.
        EXPECT_NE(errors[0]->text.find("Parameter au\xC3\x9F"
                                       "erhalb des zul\xC3\xA4ssigen Bereichs"),
                  std::string::npos)
            << errors[0]->text;
    }
    TranslatorReset();
    TranslatorInitialize(TC_BINARY_DIR "/locale", false);
    // An unset variable and an empty one are different states, so the pointer decides which of
    // them is restored.
    if (language != nullptr)
        setenv("LANGUAGE", savedLanguage.c_str(), 1);
    else
        unsetenv("LANGUAGE");
    std::setlocale(LC_ALL, "C");
}

// The registers exist in the fake memory only at the address each case expects. A wrong address
// would find nothing there, so a pass already shows that the window was worked out right; the
// debug lines show by which way.
TEST_F(FirewirePortCount, RegisterWindowComesFromTheFirstBar) {
    struct BarCase {
        const char* what;
        std::uint32_t bar0;
        std::uint32_t bar1;
        // Takes precedence over the BAR when it names a memory region.
        std::uint64_t baseAddress0; // what the kernel's resource file says; 0: nothing
        // Where the registers are installed, and so the address the run has to arrive at.
        std::uint64_t registers;
        std::vector<const char*> debugLines;
    };
    // The low four bits of a memory BAR are flags: 0xfd6ff008 gives 0xfd6ff000. When they say
    // 64-bit, BAR1 is the upper half: 0x1 and 0xfe40000c give 0x1fe400000. For a 32-bit BAR the
    // 0xdeadbeef in BAR1 must not be mixed in. In 0xe801 bit 0 marks an I/O region, so that
    // address is not used and the BAR's own is taken.
    const BarCase cases[] = {
        {"32-bit BAR",
         0xfd6ff000,
         0xdeadbeef,
         0,
         0xfd6ff000,
         {"the kernel names no address for BAR0; taking the BAR's own\n",
          "OHCI Address = 0xFD6FF000\n"}},
        {"32-bit prefetchable BAR", 0xfd6ff008, 0, 0, 0xfd6ff000, {"OHCI Address = 0xFD6FF000\n"}},
        {"64-bit BAR below 4 GiB", 0xfe400004, 0, 0, 0xfe400000, {"OHCI Address = 0xFE400000\n"}},
        {"64-bit BAR above 4 GiB",
         0xfe40000c,
         0x1,
         0,
         0x1fe400000,
         {"OHCI Address (64-bit) = 0x00000001FE400000\n"}},
        // Where the kernel says, its address is taken, flag bits masked.
        {"mapped one to one, as on x86",
         0xfd6ff000,
         0,
         0xfd6ff000,
         0xfd6ff000,
         {"OHCI Address = 0xFD6FF000\n"}},
        {"prefetchable, flags in the kernel's address",
         0xfd6ff008,
         0,
         0xfd6ff008,
         0xfd6ff000,
         {"OHCI Address = 0xFD6FF000\n"}},
        {"64-bit, as the kernel has it",
         0xfe40000c,
         0x1,
         0x1fe40000c,
         0x1fe400000,
         {"OHCI Address (64-bit) = 0x00000001FE400000\n"}},
        {"behind a host bridge that offsets the bus",
         0xfd6ff000,
         0,
         0x40fd6ff000,
         0x40fd6ff000,
         {"BAR0 holds bus address 0xFD6FF000; the kernel maps it at 0x40FD6FF000\n",
          "OHCI Address (64-bit) = 0x00000040FD6FF000\n"}},
        {"the kernel's region is I/O",
         0xfd6ff000,
         0,
         0xe801,
         0xfd6ff000,
         {"OHCI Address = 0xFD6FF000\n"}},
    };
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new backend for each case, so that registers left at an earlier case's address cannot
        // answer for a wrong one.
        ScopedBackend<> fresh;
        // The controller is shared by the cases, so these four fields are set on every pass, zeros
        // included.
        controller.bar0 = c.bar0;
        controller.bar1 = c.bar1;
        controller.baseAddress0 = c.baseAddress0;
        controller.registers = c.registers;
        controller.Install(*fresh);
        auto own = fwsupport::MakeDevice(controller);
        // Owned by the device from AddTest on, and destroyed with it at the end of the pass.
        auto* portCount = new PortCountTest(own.get(), "PortCountTest");
        own->AddTest(portCount);
        fwsupport::DebugCapture debug;
        EXPECT_EQ(RunTest(*portCount, Command()).state, xmldef::passed);
        for (const char* line : c.debugLines)
            EXPECT_TRUE(debug.Contains(line)) << debug.Text();
        // The blank after the newline belongs to the next line of the debug text, so the check
        // also shows that the text goes on there.
        EXPECT_TRUE(debug.Contains("firewire: bus=5 dev=4 func=0\n ")) << debug.Text();
    }
}

// What discovery found of the kernel's mapping of BAR0 travels with the device: the run takes
// it without listing the PCI bus again, whose listing here would name no mapping.
TEST_F(FirewirePortCount, KernelMappingFoundAtDiscoveryIsTheRunsOwn) {
    ScopedBackend<> fresh;
    // The BAR and the registers differ on purpose: a run that went by the BAR alone would look at
    // 0xfd6ff000, where nothing answers.
    controller.bar0 = 0xfd6ff000;
    // The PCI listing says nothing of a mapping, which leaves adapterBar0 as the only source of
    // the right address.
    controller.baseAddress0 = 0;
    controller.registers = 0x40fd6ff000;
    controller.Install(*fresh);
    auto own = fwsupport::MakeDevice(controller);
    // Stands for what discovery stored; it is set before the test is run.
    own->adapterBar0 = 0x40fd6ff000;
    auto* portCount = new PortCountTest(own.get(), "PortCountTest");
    own->AddTest(portCount);
    fwsupport::DebugCapture debug;
    EXPECT_EQ(RunTest(*portCount, Command()).state, xmldef::passed) << debug.Text();
    EXPECT_TRUE(debug.Contains("BAR0 holds bus address 0xFD6FF000; the kernel maps it at "
                               "0x40FD6FF000\n"))
        << debug.Text();
}

// The BARs of a controller in PCI domain 1 come from that domain; domain 0 has nothing there.
TEST_F(FirewirePortCount, ControllerInAnotherDomainIsReadWhereItSits) {
    // Set before Run, which both installs the controller at this address and makes the device from
    // it.
    controller.address.domain = 1;
    std::vector<std::string> read;
    // Keeps the address of each configuration read in text form, so that a failure shows the
    // domain that was asked.
    backend->onPciRead = [&read](const PciAddress& address, std::uint8_t) {
        read.push_back(FormatPciAddress(address));
    };
    const auto outcome = Run(Command());
    EXPECT_EQ(outcome.state, xmldef::passed) << outcome.xml;
    // Without this the loop below would pass over an empty list and prove nothing.
    ASSERT_FALSE(read.empty());
    for (const std::string& address : read)
        EXPECT_EQ(address, "0001:05:04.0");
}

TEST_F(FirewirePortCount, IoBarIsRefusedBeforeAnyRegisterIsRead) {
    // Bit 0 set marks an I/O BAR, which has no physical address to load registers from.
    controller.bar0 = 0x0000e001;
    const auto outcome = Run(Command("retries=\"0\""));
    EXPECT_EQ(outcome.state, xmldef::failed);
    EXPECT_EQ(outcome.errorKey, "Driver not loaded");
    EXPECT_NE(outcome.errorDetail.find("I/O space"), std::string::npos) << outcome.errorDetail;
    // Refused by the BAR's value alone, before an address is put to use.
    EXPECT_EQ(backend->register32Reads, 0);
    EXPECT_TRUE(memoryReads.empty());
}

TEST_F(FirewirePortCount, FailingConfigurationReadIsDriverNotLoaded) {
    // An exception that is not about physical memory, thrown at the first configuration read.
    backend->onPciRead = [](const PciAddress&, std::uint8_t) {
        throw std::runtime_error("no such function");
    };
    const auto outcome = Run(Command());
    EXPECT_EQ(outcome.state, xmldef::failed);
    EXPECT_EQ(outcome.errorKey, "Driver not loaded");
    // The text of the exception does not reach the result; the key alone tells the user what
    // failed.
    EXPECT_EQ(outcome.errorDetail, "");
    // One failed read in each of the two tries: a try ends at its first failing read, and the
    // failure is retried like any other.
    EXPECT_EQ(backend->pciReads, 2);
    EXPECT_TRUE(memoryReads.empty());
}

TEST_F(FirewirePortCount, WithoutALocatedAdapterNothingIsRead) {
    controller.Install(*backend);
    // Built from the name alone, so it has no PCI address. Run is not used because it would make a
    // device that has one.
    device = std::make_unique<FirewireDevice>("fwDevice0");
    test = new PortCountTest(device.get(), "PortCountTest");
    device->AddTest(test);
    const auto outcome = RunTest(*test, Command());
    EXPECT_EQ(outcome.errorKey, "No FireWire adapter found");
    // The missing adapter is noticed before the bus is read, though a working controller is
    // installed there.
    EXPECT_EQ(backend->pciReads, 0);
    EXPECT_TRUE(memoryReads.empty());
}

TEST_F(FirewirePortCount, WholeBufferIsReadAndCounted) {
    // 511 quadlets reported, as many as SelfIDCount can name: the header and 255 packets, each
    // a node of three present ports.
    std::vector<std::uint32_t> packets(255, SelfIdPacket(0, S::Child, S::Child, S::Child));
    // SelfIdBuffer adds the header and 255 check quadlets: 1 + 2 * 255 = 511.
    controller.selfIds = SelfIdBuffer(packets);
    // Guards the premise of the test: with a shorter buffer the checks below would not be about
    // the largest count.
    ASSERT_EQ(controller.selfIds.size(), 511u);
    fwsupport::DebugCapture debug;
    const auto outcome = Run(Command());
    EXPECT_TRUE(debug.Contains("Self ID packet count = 511\n"));
    EXPECT_TRUE(debug.Contains("Nodes = 255\n"));
    // All 255 packets carry phy ID 0 and still count as 255 nodes, so nodes are counted by
    // sequence and not by distinct ID. The ports are 255 * 3 = 765.
    EXPECT_EQ(outcome.output, "Nodes = 255, Ports = 765, MinPorts = 2\n");
    EXPECT_EQ(outcome.state, xmldef::passed);
    const auto copies = Copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].second, 511u * 4);
    // Register loads are counted apart in register32Reads, so this total is the single copy and
    // nothing else.
    EXPECT_EQ(backend->memoryBytesRead, 511u * 4);
}

TEST_F(FirewirePortCount, SelfIdCountIsReadAfreshUntilItsErrorBitClears) {
    // The hook tells the polled register from the others by this address.
    const std::uint64_t countAddress = controller.registers + OHCI1394_SelfIDCount;
    // Taken before the hook starts to change the register, to be put back once the bus has
    // settled.
    const std::uint32_t clean = controller.SelfIdCountValue();
    int countReads = 0;
    // Runs before the load is answered, so a value set in it is what that same load returns. It
    // takes the place of the fixture's hook and therefore records the read itself.
    backend->onMemoryRead = [&](std::uint64_t address, std::size_t count) {
        memoryReads.emplace_back(address, count);
        if (address != countAddress)
            return;
        // Loads 1 to 3 return the error bit and the fourth a valid count of 5 quadlets. The fifth
        // comes after the copy and compares the generation.
        ++countReads;
        // Still in the self-ID phase for the first three loads; only one quadlet there.
        backend->SetMemory32(countAddress,
                             countReads <= 3 ? (OHCI1394_SelfIDCount_selfIDError | 0x4) : clean);
    };
    fwsupport::DebugCapture debug;
    EXPECT_EQ(Run(Command()).state, xmldef::passed);
    EXPECT_EQ(countReads, 5);               // four polls, and once more after the copy
    EXPECT_EQ(backend->register32Reads, 6); // and SelfIDBuffer
    // The size comes from the load that ended the polling and not from an earlier one, which named
    // a single quadlet.
    EXPECT_TRUE(debug.Contains("Self ID packet count = 5\n"));
}

TEST_F(FirewirePortCount, EachTryReadsTheControllerAgain) {
    // One port against the default minimum of 2, so both tries fail and the read counts cover two
    // full tries.
    controller.selfIds = SelfIdBuffer({SelfIdPacket(0, S::Parent, S::NotPresent, S::NotPresent)});
    const auto failed = Run(Command());
    EXPECT_EQ(failed.errorKey, "Not Enough Ports");
    // One read of BAR0 per try: the address is not kept from the first try to the second.
    EXPECT_EQ(backend->pciReads, 2);
    EXPECT_EQ(backend->register32Reads, 6); // per try SelfIDCount twice and SelfIDBuffer
    // Two tries of 3 quadlets, header, packet and inverse, at 4 bytes: 24 bytes.
    EXPECT_EQ(backend->memoryBytesRead, 2 * 3 * 4u);
}

TEST_F(FirewirePortCount, BusThatGainsPortsBetweenTriesPasses) {
    // The first try finds 1 port and fails.
    controller.selfIds = SelfIdBuffer({SelfIdPacket(0, S::Parent, S::NotPresent, S::NotPresent)});
    // A copy, so it has the same PCI address and registers and differs only in the bus it reports.
    OhciController grown = controller;
    grown.selfIds = recordedBus;
    // The counter already includes the read under way, so 2 means the second try's read of BAR0.
    // The new bus is in place before that try loads a register, and the first try is not
    // disturbed.
    backend->onPciRead = [&](const PciAddress&, std::uint8_t reg) {
        if (reg == PCI_CONFIG_WORD_BAR0 && backend->pciReads == 2)
            grown.InstallMemory(*backend); // a bus reset after a node was plugged in
    };
    const auto outcome = Run(Command());
    EXPECT_EQ(outcome.state, xmldef::passed);
    // A pass on a retry leaves no trace of the failed try's error in the result.
    EXPECT_FALSE(outcome.hasError);
    EXPECT_EQ(backend->pciReads, 2);
}

// ---- the checks of what was read from the controller ----

// Opens the fixture to the table cases that arrange a controller.
class FirewireSelfIdChecks : public FirewirePortCount {
public:
    using FirewirePortCount::backend;
    using FirewirePortCount::controller;
    using FirewirePortCount::memoryReads;

    // A bus reset during each of the first tries' copies of the self-ID buffer: SelfIDCount
    // then shows the next generation, from generation on, and the same five quadlets.
    void ResetDuringCopy(unsigned generation, int tries = 1) {
        // The hook has to be set before Run. It changes SelfIDCount when the buffer is copied,
        // which is after the polling and before the second load of the register: the two loads
        // then name different generations.
        backend->onMemoryRead = [this, generation, tries](std::uint64_t address,
                                                          std::size_t count) {
            memoryReads.emplace_back(address, count);
            // The order of the two conditions matters: the counter goes up only for reads of the
            // buffer. Once it is past tries the register is left alone and the run can succeed.
            if (address != controller.selfIdBufferAddress || ++bufferCopies > tries)
                return;
            // With generation 7 the first copy leaves 7 and the second leaves 8, so each disturbed
            // try sees a change: 6 to 7, then 7 to 8.
            const std::uint32_t next = generation + static_cast<unsigned>(bufferCopies) - 1;
            backend->SetMemory32(controller.registers + OHCI1394_SelfIDCount,
                                 next << OHCI1394_SelfIDCount_selfIDGeneration_SHIFT |
                                     5u << OHCI1394_SelfIDCount_selfIDSize_SHIFT);
        };
    }

    // Stays readable after the run, so a test can tell how many tries got as far as the copy.
    int bufferCopies = 0;
};

// A fault in the self-ID data, the error it should give, and how far the reading got before it was
// noticed.
struct CheckCase {
    const char* what;
    std::function<void(FirewireSelfIdChecks&)> arrange;
    const char* errorKey;
    // A part of the error's detail, not the whole.
    const char* detail;
    unsigned copied;   // quadlets copied from the self-ID buffer
    // Three for a try that gets through the copy: SelfIDCount, SelfIDBuffer, and SelfIDCount again
    // for the generation.
    int registerReads; // of SelfIDCount and SelfIDBuffer
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireSelfIdCheckFaults : public FirewireSelfIdChecks,
                                  public testing::WithParamInterface<CheckCase> {};

// A failed check has to end the try with its own error, before any count is reported: data that
// cannot be relied on must not turn into a verdict on the ports.
TEST_P(FirewireSelfIdCheckFaults, FailTheTryAndCountNothing) {
    const CheckCase& c = GetParam();
    // Comes before Run because Run installs the controller as the case left it.
    c.arrange(*this);
    fwsupport::DebugCapture debug;
    const auto outcome = Run(Command("retries=\"0\""));
    EXPECT_EQ(outcome.state, xmldef::failed);
    EXPECT_EQ(outcome.errorKey, c.errorKey) << outcome.xml;
    EXPECT_NE(outcome.errorDetail.find(c.detail), std::string::npos) << outcome.errorDetail;
    EXPECT_EQ(outcome.crossReference, "firewireDevice:PortCountTest");
    // Nothing counted, nothing reported as counted.
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(debug.Contains("Nodes = ")) << debug.Text();
    // Nothing read past the quadlets SelfIDCount names (the buffer holds no more).
    const auto copies = Copies();
    // Zero stands for a fault found in SelfIDCount itself, where the buffer must stay unread.
    if (c.copied == 0) {
        EXPECT_TRUE(copies.empty());
    } else {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].first, controller.selfIdBufferAddress);
        EXPECT_EQ(copies[0].second, c.copied * 4);
    }
    EXPECT_EQ(backend->register32Reads, c.registerReads);
}

// Takes the quadlets by value, so the shared recorded bus stays as it is. The index is not checked
// and has to lie within the vector.
std::vector<std::uint32_t> WithQuadlet(std::vector<std::uint32_t> quadlets, std::size_t index,
                                       std::uint32_t value) {
    quadlets[index] = value;
    return quadlets;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirewireSelfIdCheckFaults,
    testing::Values(
        CheckCase{"a flipped check quadlet",
                  [](FirewireSelfIdChecks& fixture) {
                      // Quadlet 4 should be the inverse of quadlet 3: ~0x8145CC5E is 0x7EBA33A1.
                      // One flipped bit is enough to break the pair. Packet 1 sits at quadlet 1 +
                      // 2 * 1 = 3, as the message says.
                      fixture.controller.selfIds = WithQuadlet(recordedBus, 4, 0x7eba33a0);
                  },
                  "Self-ID packet check failed",
                  "packet 1 (quadlet 3): 0x8145CC5E with check 0x7EBA33A0, not its inverse", 5, 3},
        CheckCase{"a packet without its check quadlet",
                  [](FirewireSelfIdChecks& fixture) {
                      // Four quadlets are a header, one full pair and a packet left alone. An
                      // intact buffer has an odd size, which is why an even selfIDSize gives the
                      // fault away.
                      fixture.controller.selfIds = recordedBus;
                      fixture.controller.selfIds.pop_back();
                  },
                  "Self-ID packet check failed",
                  "packet 1 (quadlet 3): 0x8145CC5E without its check quadlet, as selfIDSize 4 "
                  "is even",
                  4, 3},
        CheckCase{"the error bit stuck",
                  [](FirewireSelfIdChecks& fixture) {
                      // The fixed value overrides the computed one and is not cleared by polling.
                      // It is 0x80060014: the error bit, generation 6, and 5 quadlets shifted left
                      // by 2. SelfIDBuffer is never loaded, so the register reads equal the polls.
                      fixture.controller.selfIdCount =
                          OHCI1394_SelfIDCount_selfIDError | fixture.controller.SelfIdCountValue();
                  },
                  "Self-ID data has errors",
                  "selfIDError still set after 999 reads of SelfIDCount (0x80060014)", 0,
                  PortCountTest::selfIdCountPolls},
        CheckCase{"a generation that changes between the reads",
                  [](FirewireSelfIdChecks& fixture) { fixture.ResetDuringCopy(7); },
                  "Bus reset during self-ID read", "generation 6 before the copy, 7 after", 5, 3},
        CheckCase{"an extended packet without its first packet",
                  [](FirewireSelfIdChecks& fixture) {
                      // Its check quadlet is right, so the packet check passes and the fault lies
                      // in the sequence: 1 + 2 = 3 quadlets are copied.
                      fixture.controller.selfIds = SelfIdBuffer({sixPortPhy[1]});
                  },
                  "Self-ID sequence is malformed",
                  "packet 0 (0x80815000): an extended packet without its first packet", 3, 3},
        CheckCase{"more packets announced by the last packet",
                  [](FirewireSelfIdChecks& fixture) {
                      // The last bit of a packet announces another one. It is set in 0x803F8459,
                      // and the buffer ends there.
                      fixture.controller.selfIds = SelfIdBuffer({recordedBus[1], sixPortPhy[0]});
                  },
                  "Self-ID sequence is malformed",
                  "packet 1 (0x803F8459): more packets announced, but no extended packet follows",
                  5, 3},
        CheckCase{"an extended packet out of order",
                  [](FirewireSelfIdChecks& fixture) {
                      // The PHY's own extended packet is 0x80815000, the first in order;
                      // 0x80915000 is the second, and here it follows the first packet directly.
                      fixture.controller.selfIds = SelfIdBuffer({sixPortPhy[0], 0x80915000});
                  },
                  "Self-ID sequence is malformed",
                  "packet 1 (0x80915000): an extended packet out of order", 5, 3},
        CheckCase{"an extended packet of another node",
                  [](FirewireSelfIdChecks& fixture) {
                      // Right in its order but sent by phy ID 1, while the sequence was opened by
                      // phy ID 0.
                      fixture.controller.selfIds = SelfIdBuffer({sixPortPhy[0], 0x81815000});
                  },
                  "Self-ID sequence is malformed",
                  "packet 1 (0x81815000): a packet of another phy ID inside a sequence", 5, 3}),
    [](const testing::TestParamInfo<CheckCase>& paramInfo) {
        return CaseName(paramInfo.param.what);
    });

TEST_F(FirewireSelfIdChecks, RetriesReadTheControllerAgainAfterAFailedCheck) {
    // The count goes from 6 to 7 during the first copy and then stays at 7, so both loads of the
    // second try agree.
    ResetDuringCopy(7); // on the first try only
    const auto outcome = Run(Command());
    EXPECT_EQ(outcome.state, xmldef::passed) << outcome.xml;
    EXPECT_FALSE(outcome.hasError);
    EXPECT_EQ(bufferCopies, 2);
    // Three loads in each of two tries; nothing is carried over from the try that failed.
    EXPECT_EQ(backend->register32Reads, 6);
    EXPECT_EQ(outcome.output, "Nodes = 2, Ports = 6, MinPorts = 2\n");
}

TEST_F(FirewireSelfIdChecks, ACheckThatFailsEveryTryIsTheResultsError) {
    // Both tries are disturbed, the second with a change from 7 to 8.
    ResetDuringCopy(7, 2);
    const auto outcome = Run(Command()); // one retry
    EXPECT_EQ(outcome.errorKey, "Bus reset during self-ID read");
    // These are the second try's generations: the result keeps the error of the last try and not
    // the first, which said 6 and 7.
    EXPECT_EQ(outcome.errorDetail, "generation 7 before the copy, 8 after");
    EXPECT_EQ(bufferCopies, 2);
}

TEST_F(FirewirePortCount, CatalogEntryAddsTheMinimumPortsParameter) {
    // Run for its side effect, as it creates the test object; its outcome does not matter here.
    Run(Command());
    const XmlObject entry(test->GetXmlString());
    EXPECT_EQ(entry.GetAttributeValue(xmldef::caption, ""), "Port Count Test");
    EXPECT_EQ(entry.GetAttributeValue(xmldef::description, ""),
              "Counts the number of ports on the firewire adapter");
    // The two lists below sort the flags by value. A flag missing from the entry would read as ""
    // and fail either check.
    const char* const set[] = {xmldef::quick, xmldef::complete};
    const char* const clear[] = {
        xmldef::interactive,    xmldef::requiresMedia, xmldef::requiresEquipment,
        xmldef::requiresWindow, xmldef::localOnly,     xmldef::singleThread,
        xmldef::destructive,    xmldef::romTest,       xmldef::fieldtest};
    for (const char* flag : set)
        EXPECT_EQ(entry.GetAttributeValue(flag, ""), "1") << flag;
    for (const char* flag : clear)
        EXPECT_EQ(entry.GetAttributeValue(flag, ""), "0") << flag;

    // back() on an empty list is undefined, so the test stops here if the entry has no parameters.
    ASSERT_FALSE(entry.children.empty());
    const XmlObject& minports = entry.children.back();
    EXPECT_EQ(minports.name, xmldef::parameter);
    const std::pair<const char*, const char*> attributes[] = {
        {xmldef::name, "minports"},
        {xmldef::caption, "Minimum Ports"},
        {xmldef::description, "Minimum Ports to Pass"},
        {xmldef::type, xmldef::int_x},
        {xmldef::min, "1"},
        {xmldef::max, "10"},
        {xmldef::defaultValue, "2"},
    };
    // Together with the comparison by index this pins the exact attributes and their order: an
    // extra one would fail the count.
    ASSERT_EQ(minports.GetAttributes().size(), std::size(attributes));
    for (std::size_t i = 0; i < std::size(attributes); ++i) {
        EXPECT_EQ(minports.GetAttributes()[i].name, attributes[i].first);
        EXPECT_EQ(minports.GetAttributes()[i].value, attributes[i].second);
    }
    // The retries parameter comes first, as for every test.
    const auto parameters = entry.FindObjects(xmldef::parameter);
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters[0]->GetAttributeValue(xmldef::name, ""), xmldef::retries);
    // Asking twice gives the same text, so building the entry does not add the minports parameter
    // again on each call.
    EXPECT_EQ(test->GetXmlString(), test->GetXmlString());
    EXPECT_TRUE(test->LocksDevice());
}

// ---- the topology map, where physical memory is refused ----

using fwsysfs::Node;
using fwsysfs::PciForm;

// The register space of a node starts at 0xFFFFF0000000, and the topology map lies 0x1000 into it.
constexpr std::uint64_t topologyMapAddress = 0xFFFFF0001000ULL;
// The recorded bus without its header and check quadlets, which belong to the controller's buffer
// and not to the map.
const std::vector<std::uint32_t> recordedPackets = {0x807fcc56, 0x8145cc5e};

// The line of the debug text that starts with prefix, without its newline.
std::string DebugLine(const std::string& text, const std::string& prefix) {
    // Takes the first match in the text, wherever it stands, so a prefix should not also turn up
    // inside an earlier line.
    const std::size_t start = text.find(prefix);
    // An empty answer means the line was never written; the malformed cases rely on this to show
    // that nothing was counted.
    if (start == std::string::npos)
        return "";
    // When no newline follows, the length comes out larger than what is left, and substr stops at
    // the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

// One machine of today's kind: the controller's registers refused, its nodes in sysfs.
class FirewireTopologyMap : public FirewirePortCount {
public:
    // Open to the table cases that arrange a machine.
    using FirewirePortCount::backend;

    // Runs after the base constructor and replaces its hook. A test that arranges nothing more
    // gets the recorded bus through the map of fw0.
    FirewireTopologyMap() {
        sysfs.AddNode({0, "Linux OHCI-1394", true});
        sysfs.AddNode({1, "Maxtor  ", false});
        // Records the read before it throws, so a refused read still shows in memoryReads.
        backend->onMemoryRead = [this](std::uint64_t address, std::size_t count) {
            memoryReads.emplace_back(address, count);
            throw PhysicalMemoryRefused("/dev/mem: Operation not permitted");
        };
        SetMap(fwsysfs::TopologyMapQuadlets(recordedPackets));
    }

    // Replaces the block the device answers with. It may be called from a read hook during a run,
    // which is how a bus reset is played.
    void SetMap(const std::vector<std::uint32_t>& quadlets,
                const std::string& devicePath = "/dev/fw0") {
        backend->SetFirewireBlock(devicePath, topologyMapAddress,
                                  fwsysfs::BigEndianBytes(quadlets));
    }

    // Built on the base class's backend, which is complete by the time this member is initialised.
    fwsysfs::ScratchSysfs sysfs{*backend};
};

// ---- real buses through both ways of reading ----

// The self-ID packets of a bus, as recorded or built from recorded packets, with the nodes and
// ports it has.
struct BusCase {
    // Also the source of the test's name, so no two cases may share it.
    const char* what;
    std::vector<std::uint32_t> packets;
    int nodes;
    int ports;
};

void PrintTo(const BusCase& c, std::ostream* os) {
    *os << c.what;
}

// A port count test whose minimum the suite sets, so that a bus of any size is tried just at
// and just above its port total (the catalog's range ends at 10).
class FixedMinimumPortCount : public PortCountTest {
public:
    // Only the minimum differs from the real test; reading, checks and counting stay those of
    // PortCountTest.
    FixedMinimumPortCount(FirewireDevice* adapter, int fixedMinimum)
        : PortCountTest(adapter, "PortCountTest"), minimum(fixedMinimum) {}
    // Ignores the command and with it the range check, which is what allows a minimum of 0 for a
    // bus without ports or 253 for the full one.
    int GetMinPorts(const XmlObject&) override { return minimum; }

private:
    int minimum;
};

// What a run leaves behind, copied out because the backend and the device are gone when RunOnBus
// returns.
struct PathOutcome {
    fwsupport::RunOutcome run;
    std::string nodes; // the debug lines of the count
    std::string ports;
    // Number of reads from FireWire nodes; it stays 0 when the self-ID buffer was used.
    std::size_t firewireReads = 0;
    std::vector<std::pair<std::uint64_t, std::size_t>> copies; // of the self-ID buffer
};

// Runs the test on a machine whose bus holds packets, read through the self-ID buffer or,
// with physical memory refused, through the topology map.
PathOutcome RunOnBus(bool throughMap, const std::vector<std::uint32_t>& packets, int minimum,
                     const std::string& attributes = "retries=\"0\"") {
    // Everything is local, so one test can make several runs that cannot see each other's memory,
    // sysfs tree or reads.
    ScopedBackend<> backend;
    fwsysfs::ScratchSysfs sysfs(*backend);
    sysfs.AddNode({0, "Linux OHCI-1394", true});
    OhciController controller;
    // Filled on both ways; on the map's way the refusal keeps it from being read.
    controller.selfIds = fwsupport::SelfIdBuffer(packets);
    controller.Install(*backend);
    PathOutcome outcome;
    // Holds references to locals of this function, which all live until the run below is over.
    backend->onMemoryRead = [&](std::uint64_t address, std::size_t count) {
        if (throughMap)
            throw PhysicalMemoryRefused("/dev/mem: Operation not permitted");
        if (address == controller.selfIdBufferAddress)
            outcome.copies.emplace_back(address, count);
    };
    // Installed on the map's way only: a run through the self-ID buffer that strayed to the map
    // would find no block there.
    if (throughMap)
        backend->SetFirewireBlock("/dev/fw0", topologyMapAddress,
                                  fwsysfs::BigEndianBytes(fwsysfs::TopologyMapQuadlets(packets)));
    auto device = fwsupport::MakeDevice(controller);
    auto* test = new FixedMinimumPortCount(device.get(), minimum);
    device->AddTest(test);
    fwsupport::DebugCapture debug;
    outcome.run = RunTest(*test, Command(attributes.c_str()));
    // Picked up after the run and while the capture still exists; empty if the count was never
    // reached.
    outcome.nodes = DebugLine(debug.Text(), "Nodes = ");
    outcome.ports = DebugLine(debug.Text(), "Ports = ");
    outcome.firewireReads = backend->firewireReads.size();
    return outcome;
}

// The first packets of the hub bus's nodes, from which bigger buses are built.
constexpr std::uint32_t hubBusDisk = 0x817fcc96; // three ports, parent on port 0
constexpr std::uint32_t hubBusHub = 0x823f84f5;  // six ports, two children, no link

// A full bus of 63 nodes: a chain of 21 six-port hubs under one another, each with two nodes of
// three ports below it, numbered as the bus numbers them (children before their parent, in
// port order). 84 packets: 169 quadlets of self-ID buffer.
std::vector<std::uint32_t> FullBus() {
    // Goes from the bottom of the chain to its top, so that each node is numbered after its
    // children.
    std::vector<std::uint32_t> packets;
    // One number for each node across hubs and leaves: 21 * (2 + 1) = 63 nodes take the IDs 0 to
    // 62.
    unsigned phyId = 0;
    const unsigned hubs = 21;
    for (unsigned hub = 0; hub < hubs; ++hub) {
        // A leaf fits in one packet and a six-port hub needs two, so a hub with its leaves adds 2
        // + 2 = 4 packets, and 21 of them make 84.
        for (int leaf = 0; leaf < 2; ++leaf) {
            const auto node = fwsupport::SelfIdSequencePackets(
                hubBusDisk, phyId++, {S::Parent, S::NotConnected, S::NotConnected});
            packets.insert(packets.end(), node.begin(), node.end());
        }
        // Port 0 leads upwards except on the last hub, which has no parent.
        const S up = hub + 1 == hubs ? S::NotConnected : S::Parent; // the top hub is the root
        // The hub below hangs on port 1. The first hub has none below it, so that port is left
        // unconnected; it is still present and counts.
        const S down = hub == 0 ? S::NotConnected : S::Child;
        const auto node = fwsupport::SelfIdSequencePackets(
            hubBusHub, phyId++, {up, down, S::Child, S::Child, S::NotConnected, S::NotConnected});
        packets.insert(packets.end(), node.begin(), node.end());
    }
    return packets;
}

const std::vector<BusCase>& RealBuses() {
    // Built once, on the first call, and shared from then on. For the 27 ports: 3 in the first
    // packet and 8 in each of three extended ones, 3 + 3 * 8. For the full bus: 21 * 6 + 42 * 3 =
    // 252.
    static const std::vector<BusCase> buses = {
        // The samples' bus (the kernel's OHCI deserialisation test holds the same packets).
        {"samples two node bus", recordedPackets, 2, 6},
        {"fixture one port", {0x807fcc42}, 1, 1},
        // PHYs recorded in the kernel's packet serialisation test.
        {"TSB41AB1 one port PHY", {0x80458c80}, 1, 1},
        {"XIO2213 three port PHY", {0x817fcc5e}, 1, 3},
        {"TSB41LV06A six port PHY", sixPortPhy, 1, 6},
        // The kernel's self-ID sequence tests: a sequence of 27 ports, and sequences of one,
        // two, three and one packets with no port at all.
        {"27 port sequence", {0x000000e5, 0x00839e79, 0x0091e79d, 0x00a279e4}, 1, 27},
        {"kernel enumerator sequences",
         {0x00000000, 0x00000001, 0x00800000, 0x00000001, 0x00800001, 0x00900000, 0x00000000},
         4,
         0},
        // The hub-bus fixture: the adapter and the disk on a six-port hub, the root.
        {"hub between two nodes", {0x807fcc94, hubBusDisk, hubBusHub, 0x82815000}, 3, 12},
        {"full bus of 63 nodes", FullBus(), 63, 21 * 6 + 42 * 3},
    };
    return buses;
}

class FirewireBothPaths : public testing::TestWithParam<BusCase> {};

// Four runs for each bus, two ways of reading with two minimums. A count that is off by one either
// way changes a verdict, and a difference between the ways shows in the trace.
TEST_P(FirewireBothPaths, GiveTheSameFiguresAndVerdictJustAtAndAboveThePorts) {
    const BusCase& c = GetParam();
    const std::string figures = "Nodes = " + std::to_string(c.nodes) +
                                ", Ports = " + std::to_string(c.ports) + ", MinPorts = ";
    for (const bool throughMap : {false, true}) {
        // The minimum equal to the ports has to pass and the next one has to fail, so the
        // comparison is "at least".
        for (const int minimum : {c.ports, c.ports + 1}) {
            SCOPED_TRACE(testing::Message() << (throughMap ? "topology map" : "self-ID buffer")
                                            << ", minimum " << minimum);
            const PathOutcome outcome = RunOnBus(throughMap, c.packets, minimum);
            const bool passes = minimum == c.ports;
            EXPECT_EQ(outcome.run.state, passes ? xmldef::passed : xmldef::failed);
            EXPECT_EQ(outcome.run.errorKey, passes ? "" : "Not Enough Ports") << outcome.run.xml;
            // The same text is expected on both ways and on a fail too: the result does not show
            // where the figures came from.
            EXPECT_EQ(outcome.run.output, figures + std::to_string(minimum) + "\n");
            EXPECT_EQ(outcome.nodes, "Nodes = " + std::to_string(c.nodes));
            EXPECT_EQ(outcome.ports, "Ports = " + std::to_string(c.ports) +
                                         ", MinPorts = " + std::to_string(minimum));
            if (throughMap) {
                EXPECT_EQ(outcome.firewireReads, 2u); // the header, then the whole map
            } else {
                // Where memory can be read the nodes are left alone, even though sysfs lists a
                // local one.
                EXPECT_EQ(outcome.firewireReads, 0u);
                ASSERT_EQ(outcome.copies.size(), 1u);
                // Header plus a packet and its inverse for each entry: the full bus of 84 packets
                // makes 169 quadlets, 676 bytes.
                EXPECT_EQ(outcome.copies[0].second, (1 + 2 * c.packets.size()) * 4);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, FirewireBothPaths, testing::ValuesIn(RealBuses()),
                         [](const testing::TestParamInfo<BusCase>& paramInfo) {
                             return CaseName(paramInfo.param.what);
                         });

TEST(FirewireBusBuilder, ReproducesTheRecordedSixPortPhy) {
    // The builder of the suites' buses gives the TSB41LV06A's own packets from its first.
    const S n = S::NotConnected;
    // The buses above are only as good as the builder, so it is held against a PHY whose two
    // packets were recorded.
    EXPECT_EQ(fwsupport::SelfIdSequencePackets(sixPortPhy[0], 0, {n, n, S::Parent, n, n, n}),
              sixPortPhy);
    // Phy ID 2 has to show in the extended packet as well: 0x82815000, not 0x80815000.
    EXPECT_EQ(fwsupport::SelfIdSequencePackets(hubBusHub, 2, {S::Child, S::Child, n, n, n, n}),
              (std::vector<std::uint32_t>{hubBusHub, 0x82815000}));
    const std::vector<std::uint32_t> bus = FullBus();
    EXPECT_EQ(1 + 2 * bus.size(), 169u); // more than the 128 quadlets the table once held
}

// Packets that do not form sequences fail the try on either way of reading, saying where.
struct MalformedCase {
    const char* what;
    // Packets alone; RunOnBus adds a valid header and check quadlets, or a valid length and CRC,
    // so the sequence is the sole fault.
    std::vector<std::uint32_t> packets;
    const char* detail;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireBothPathsMalformed : public testing::TestWithParam<MalformedCase> {};

// Both ways have to refuse the same packets with the same words, numbered from the first packet
// and not from the start of the buffer or map.
TEST_P(FirewireBothPathsMalformed, FailTheTryWithWhereItBroke) {
    const MalformedCase& c = GetParam();
    for (const bool throughMap : {false, true}) {
        SCOPED_TRACE(throughMap ? "topology map" : "self-ID buffer");
        // The low minimum keeps the ports out of it: what fails here is the sequence.
        const PathOutcome outcome = RunOnBus(throughMap, c.packets, 1);
        EXPECT_EQ(outcome.run.state, xmldef::failed);
        EXPECT_EQ(outcome.run.errorKey, "Self-ID sequence is malformed");
        // Compared in full, not as a part. On the map's way the path of the node is put in front,
        // since there may be several to choose from.
        EXPECT_EQ(outcome.run.errorDetail,
                  (throughMap ? "/dev/fw0: " : "") + std::string(c.detail));
        EXPECT_EQ(outcome.run.output, "");
        EXPECT_EQ(outcome.nodes, "");
    }
}

// In the last case packet 3 is already the third extended packet, and its last bit announces a
// fourth. It is 0x00A279E5 where the valid 27-port sequence ends in 0x00A279E4.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirewireBothPathsMalformed,
    testing::Values(
        MalformedCase{"extended packet first",
                      {0x80815000},
                      "packet 0 (0x80815000): an extended packet without its first packet"},
        MalformedCase{"six-port PHY without its extended packet",
                      {recordedPackets[0], sixPortPhy[0]},
                      "packet 1 (0x803F8459): more packets announced, but no extended packet "
                      "follows"},
        MalformedCase{"extended packet 1 first",
                      {sixPortPhy[0], 0x80915000},
                      "packet 1 (0x80915000): an extended packet out of order"},
        MalformedCase{"extended packet of node 1 after node 0's first",
                      {sixPortPhy[0], 0x81815000},
                      "packet 1 (0x81815000): a packet of another phy ID inside a sequence"},
        MalformedCase{"four extended packets",
                      {0x000000e5, 0x00839e79, 0x0091e79d, 0x00a279e5, 0x00b00000},
                      "packet 3 (0x00A279E5): more than three extended packets"}),
    [](const testing::TestParamInfo<MalformedCase>& paramInfo) {
        return CaseName(paramInfo.param.what);
    });

TEST_F(FirewireTopologyMap, ReadsTheLocalNodeOfTheDevicesOwnAdapter) {
    // fw0 is now the local node of a second card, with a bus of its own; ours is fw3.
    sysfs.Write("bus/firewire/devices/fw0/pci-address", "0000:06:00.0\n");
    // One port is below the minimum of 2, so reading fw0 by mistake would fail the run and not
    // just the check of the path.
    SetMap(
        fwsysfs::TopologyMapQuadlets({SelfIdPacket(0, S::Parent, S::NotPresent, S::NotPresent)}));
    // Local like fw0 but on the adapter's own PCI address, which is what has to decide between the
    // two.
    sysfs.AddNode({3, "Linux OHCI-1394", true, "0000:05:04.0", PciForm::LiveLink});
    SetMap(fwsysfs::TopologyMapQuadlets(recordedPackets), "/dev/fw3");
    fwsupport::DebugCapture debug;
    const auto outcome = Run(Command());
    EXPECT_EQ(outcome.state, xmldef::passed) << outcome.xml;
    using Read = std::tuple<std::string, std::uint64_t, std::size_t>;
    // Compared as a whole: first the 8 bytes of header and generation, then (1 + 4) * 4 = 20
    // bytes, and nothing from fw0.
    EXPECT_EQ(backend->firewireReads, (std::vector<Read>{{"/dev/fw3", topologyMapAddress, 8},
                                                         {"/dev/fw3", topologyMapAddress, 20}}));
    const std::string text = debug.Text();
    EXPECT_TRUE(debug.Contains("OHCI Address = 0xFD6FF000\n")) << text; // the BAR still first
    EXPECT_TRUE(debug.Contains("Physical memory access refused: /dev/mem: Operation not "
                               "permitted\n"))
        << text;
    EXPECT_TRUE(debug.Contains("Topology map: generation 6, node_count 2, self_id_count 2\n"))
        << text;
    EXPECT_TRUE(debug.Contains("Ports = 6, MinPorts = 2\n")) << text;
}

TEST_F(FirewireTopologyMap, IsReadOnlyWhenMemoryIsRefused) {
    // Registers that answer, a self-ID buffer that is refused: the map is read.
    backend->onMemoryRead = [this](std::uint64_t address, std::size_t count) {
        // The registers answer here, so the refusal comes later than in the fixture's own setup,
        // at the copy. The fallback has to work from there too.
        memoryReads.emplace_back(address, count);
        if (address == controller.selfIdBufferAddress)
            throw PhysicalMemoryRefused("/dev/mem: Bad address");
    };
    EXPECT_EQ(Run(Command()).state, xmldef::passed);
    EXPECT_EQ(backend->firewireReads.size(), 2u);

    // Any other failure of the memory read is the try's own, the map is not asked.
    ScopedBackend<> plain;
    // Only the PCI side is installed, so the register loads fail for want of memory there and not
    // because access is refused.
    controller.InstallPci(*plain); // registers nowhere in memory
    fwsysfs::ScratchSysfs ownSysfs(*plain);
    ownSysfs.AddNode({0, "Linux OHCI-1394", true});
    // The map is there and readable. That firewireReads stays empty therefore shows that it was
    // not asked, not that it could not be.
    plain->SetFirewireBlock("/dev/fw0", topologyMapAddress,
                            fwsysfs::BigEndianBytes(fwsysfs::TopologyMapQuadlets(recordedPackets)));
    auto own = fwsupport::MakeDevice(controller);
    auto* portCount = new PortCountTest(own.get(), "PortCountTest");
    own->AddTest(portCount);
    const auto failed = RunTest(*portCount, Command("retries=\"0\""));
    EXPECT_EQ(failed.errorKey, "Hardware read failed");
    EXPECT_TRUE(plain->firewireReads.empty());
}

TEST_F(FirewireTopologyMap, FailingConfigurationReadIsDriverNotLoadedWithoutTheMap) {
    // Fails one step earlier than the memory access, so the refusal that leads to the map never
    // comes up.
    backend->onPciRead = [](const PciAddress&, std::uint8_t) {
        throw std::runtime_error("refused");
    };
    const auto outcome = Run(Command("retries=\"0\""));
    EXPECT_EQ(outcome.errorKey, "Driver not loaded");
    EXPECT_TRUE(backend->firewireReads.empty());
    EXPECT_TRUE(memoryReads.empty());
}

TEST_F(FirewireTopologyMap, EachTryReadsTheMapAgain) {
    // The first try reads one port and fails against the minimum of 2.
    SetMap(
        fwsysfs::TopologyMapQuadlets({SelfIdPacket(0, S::Parent, S::NotPresent, S::NotPresent)}));
    // The list already holds the read under way, so a size of 3 is the header read of the second
    // try. The new map is in place before that read is answered, so the try sees one consistent
    // map.
    backend->onFirewireRead = [this](const std::string&, std::uint64_t, std::size_t) {
        if (backend->firewireReads.size() == 3) // the second try: a node was plugged in
            SetMap(fwsysfs::TopologyMapQuadlets(recordedPackets));
    };
    const auto outcome = Run(Command());
    EXPECT_EQ(outcome.state, xmldef::passed);
    EXPECT_FALSE(outcome.hasError);
    // A header and a whole map for each of the two tries.
    EXPECT_EQ(backend->firewireReads.size(), 4u);
}

// A fault on the way to the map or in the map itself, with the key and a part of the detail it
// should give.
struct MapFaultCase {
    const char* what;
    std::function<void(FirewireTopologyMap&)> arrange;
    const char* errorKey;
    const char* detail;
};

void PrintTo(const MapFaultCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireTopologyMapFaults : public FirewireTopologyMap,
                                  public testing::WithParamInterface<MapFaultCase> {};

// Arranges one fault on a machine that would otherwise pass, and checks that the user is told
// which it was.
TEST_P(FirewireTopologyMapFaults, FailTheTryWithAClearError) {
    // The fixture already holds a good map, so a case changes only the part it is about.
    GetParam().arrange(*this);
    const auto outcome = Run(Command("retries=\"0\""));
    EXPECT_EQ(outcome.state, xmldef::failed);
    EXPECT_EQ(outcome.errorKey, GetParam().errorKey) << outcome.xml;
    EXPECT_NE(outcome.errorDetail.find(GetParam().detail), std::string::npos)
        << outcome.errorDetail;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirewireTopologyMapFaults,
    testing::Values(
        MapFaultCase{"no node is local",
                     [](FirewireTopologyMap& fixture) {
                         // The node is on the right adapter but not local; the message names the
                         // adapter that was searched for.
                         fixture.sysfs.Write("bus/firewire/devices/fw0/is_local", "0\n");
                     },
                     "No local FireWire node", "sits on the adapter at 0000:05:04.0"},
        MapFaultCase{"the local node is on another card",
                     [](FirewireTopologyMap& fixture) {
                         // The other half of the rule: is_local stays 1, but the PCI address is
                         // not the device's, so the node is not taken.
                         fixture.sysfs.Write("bus/firewire/devices/fw0/pci-address",
                                             "0000:06:00.0\n");
                     },
                     "No local FireWire node", "is_local 1"},
        MapFaultCase{"no FireWire subsystem in sysfs",
                     [](FirewireTopologyMap& fixture) {
                         // Points the paths under /sys/ at a directory that does not exist, while
                         // the message still names the real path.
                         fixture.backend->SetPathPrefix("/sys/", fixture.sysfs.root + "/absent/");
                     },
                     "No local FireWire node", "/sys/bus/firewire/devices"},
        MapFaultCase{"the request fails",
                     [](FirewireTopologyMap& fixture) {
                         // An error from the request itself has to come through with its key and
                         // detail unchanged.
                         fixture.backend->onFirewireRead = [](const std::string&, std::uint64_t,
                                                              std::size_t) {
                             throw OrvError("FireWire request failed", "/dev/fw0: busy", "");
                         };
                     },
                     "FireWire request failed", "/dev/fw0: busy"},
        MapFaultCase{
            "the header read is short",
            [](FirewireTopologyMap& fixture) {
                // Two bytes where eight are asked for: the header has to be checked for size
                // before a length is taken from it.
                fixture.backend->SetFirewireBlock("/dev/fw0", topologyMapAddress, {0x00, 0x04});
            },
            "Topology map read short", "/dev/fw0: 2 of 8 bytes answered"},
        MapFaultCase{"the map is shorter than its length",
                     [](FirewireTopologyMap& fixture) {
                         // The header still says 4 quadlets, so 20 bytes are asked for, but only
                         // four quadlets, 16 bytes, are left to answer.
                         auto map = fwsysfs::TopologyMapQuadlets(recordedPackets);
                         map.pop_back();
                         fixture.SetMap(map);
                     },
                     "Topology map read short", "/dev/fw0: 16 of 20 bytes answered"},
        MapFaultCase{"a length without the counts",
                     [](FirewireTopologyMap& fixture) {
                         // The length stands in the upper half of the first quadlet, here 1. That
                         // leaves room for the generation but not for the quadlet of counts, so
                         // the least valid length is 2.
                         fixture.SetMap({0x00010000, 6});
                     },
                     "Topology map length is invalid", "1 quadlets after the header, not 2 to 255"},
        MapFaultCase{"a length beyond the map's registers",
                     [](FirewireTopologyMap& fixture) {
                         // Length 0x0100 is 256, one more than allowed. 257 quadlets are supplied,
                         // enough for the header and all it names, so the length is refused for
                         // itself and not because data ran out.
                         fixture.SetMap(std::vector<std::uint32_t>(257, 0x01000000));
                     },
                     "Topology map length is invalid", "256 quadlets after the header"},
        MapFaultCase{"a self-ID count that disagrees with the length",
                     [](FirewireTopologyMap& fixture) {
                         // Length covers the generation, the counts and the self-IDs: 2 + 2 = 4 is
                         // right, while a count of 3 would need 5.
                         fixture.SetMap(WithQuadlet(fwsysfs::TopologyMapQuadlets(recordedPackets),
                                                    2, 0x00020003));
                     },
                     "Topology map length is invalid", "length 4 with 3 self-IDs"},
        MapFaultCase{"a wrong CRC",
                     [](FirewireTopologyMap& fixture) {
                         // Length 4 is kept and the CRC is one below the right 0xC201, so nothing
                         // but the CRC can be at fault.
                         fixture.SetMap(WithQuadlet(fwsysfs::TopologyMapQuadlets(recordedPackets),
                                                    0, 0x0004c200));
                     },
                     "Topology map CRC mismatch", "CRC 0xC200, computed 0xC201"},
        MapFaultCase{"a changed packet under a kept CRC",
                     [](FirewireTopologyMap& fixture) {
                         // One bit of the second packet differs while the CRC stays that of the
                         // old contents.
                         fixture.SetMap(WithQuadlet(fwsysfs::TopologyMapQuadlets(recordedPackets),
                                                    4, 0x8145cc5f));
                     },
                     "Topology map CRC mismatch", "CRC 0xC201"},
        // A map that grows between the reads of every attempt, as under a burst of resets.
        MapFaultCase{
            "a bus reset between the two reads of every attempt",
            [](FirewireTopologyMap& fixture) {
                // Counts the read under way and acts on the even ones, which are the reads of the
                // whole map, before they are answered.
                fixture.backend->onFirewireRead = [&fixture](const std::string&, std::uint64_t,
                                                             std::size_t) {
                    const std::size_t reads = fixture.backend->firewireReads.size();
                    // Reads 2, 4 and 6 install 3, 4 and 5 packets, that is lengths 5, 6 and 7. The
                    // header of the third attempt, read 5, therefore sees length 6 and the map
                    // after it 7, which is the "from length 6" in the expected detail.
                    if (reads % 2 == 0)
                        fixture.SetMap(fwsysfs::TopologyMapQuadlets(
                            std::vector<std::uint32_t>(reads / 2 + 2, recordedPackets[0])));
                };
            },
            "Topology map length is invalid", "changed between the reads, from length 6, CRC"}),
    [](const testing::TestParamInfo<MapFaultCase>& paramInfo) {
        // Named by position, so a case inserted in the middle renames those after it; PrintTo
        // still shows the description.
        return "Case" + std::to_string(paramInfo.index);
    });

} // namespace
