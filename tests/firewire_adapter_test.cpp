// The adapter test: one read of the adapter's first configuration word, at the address that
// discovery located, and its errors through the run loop.
#include "firewire/adapter.h"
#include "firewire/firewire_device.h"
#include "firewire/port_count.h"
#include "framework/pci_address.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "tests/support/firewire_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using fwsupport::OhciController;
using fwsupport::RunTest;
using fwsupport::ScopedBackend;

// Names the device and the test that the run is for. The test in domain 1 uses the same command
// for its own device.
const char* const runCommand = "<runTest device=\"fwDevice0\" test=\"AdapterTest\"/>";

// Sets up a programmable PCI backend with one controller at 0000:05:04.1 and a device with its
// adapter test. The members are destroyed in reverse order, so the device and its test go before
// the controller and the backend they were built on. Tests steer a run through the onPciRead hook,
// which may count, check, throw or wait.
class FirewireAdapterTest : public testing::Test {
protected:
    FirewireAdapterTest() {
        // Domain, bus, device and function. Function 1 instead of 0 makes a read that drops the
        // function number visible.
        controller.address = {0, 5, 4, 1};
        controller.InstallPci(*backend);
        device = fwsupport::MakeDevice(controller);
        test = new AdapterTest(device.get(), "AdapterTest");
        device->AddTest(test);
    }

    ScopedBackend<> backend;
    OhciController controller;
    std::unique_ptr<FirewireDevice> device;
    AdapterTest* test; // owned by device
};

TEST_F(FirewireAdapterTest, PassesWhateverTheWordHolds) {
    int reads = 0;
    backend->onPciRead = [&](const PciAddress& address, std::uint8_t reg) {
        ++reads;
        EXPECT_EQ(address.domain, 0);
        EXPECT_EQ(address.bus, 5);
        EXPECT_EQ(address.device, 4);
        EXPECT_EQ(address.function, 1); // the controller's own function, not 0
        EXPECT_EQ(reg, 0);
    };
    // A read of all ones is still a read that came back. The test judges whether the access worked
    // and not what it returned, so this value has to pass.
    backend->SetPciWord(controller.address, 0, 0xFFFFFFFF); // what an absent function answers
    const auto outcome = RunTest(*test, runCommand);
    EXPECT_EQ(outcome.state, xmldef::passed);
    EXPECT_FALSE(outcome.hasError);
    // One read means the first try was enough and no retry was made.
    EXPECT_EQ(reads, 1);
}

TEST_F(FirewireAdapterTest, UsesTheLowBytesOfTheLocation) {
    // Each location word is wider than the byte that counts: 0x1205 & 0xFF gives bus 5 and 0x7704
    // & 0xFF gives device 4, which is where the fixture put the controller.
    device->adapterLocation[adapterBusWord] = 0x1205;
    device->adapterLocation[adapterDeviceWord] = 0x7704;
    // Carries the changed words over into the adapter's address, so it has to follow both
    // assignments.
    device->RebuildAdapterAddress();
    EXPECT_EQ(RunTest(*test, runCommand).state, xmldef::passed);
}

// A card in another PCI domain is read in its own domain, not at the same bus, device and
// function of domain 0.
TEST_F(FirewireAdapterTest, ReadsTheAdapterInItsOwnDomain) {
    // Differs from the fixture's controller in the domain alone. That one stays installed at the
    // same bus, device and function of domain 0, so a read in the wrong domain would find
    // something there, and the state alone would not reveal it.
    OhciController inDomain1 = controller;
    inDomain1.address.domain = 1;
    inDomain1.InstallPci(*backend);
    auto device1 = fwsupport::MakeDevice(inDomain1);
    auto* test1 = new AdapterTest(device1.get(), "AdapterTest");
    device1->AddTest(test1);
    std::vector<std::string> read;
    // Set after the device is made, so the list holds just the addresses read during the run.
    backend->onPciRead = [&read](const PciAddress& address, std::uint8_t) {
        read.push_back(FormatPciAddress(address));
    };
    EXPECT_EQ(RunTest(*test1, runCommand).state, xmldef::passed);
    EXPECT_EQ(read, (std::vector<std::string>{"0001:05:04.1"}));
}

// Whatever the read throws, the run has to end as a failed test with the same error. The three
// cases cover the framework's own type, a standard exception and a thrown int, which only a
// catch-all handler can stop.
TEST_F(FirewireAdapterTest, FailingReadOnEveryTryIsDriverNotLoaded) {
    struct Failure {
        const char* what;
        std::function<void()> raise;
    };
    const Failure failures[] = {
        {"framework error", [] { throw OrvError("Hardware read failed", "gone", ""); }},
        {"standard exception", [] { throw std::runtime_error("gone"); }},
        {"anything else", [] { throw 42; }},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.what);
        // The counter belongs to the backend and would otherwise add up over the three rounds.
        backend->pciReads = 0;
        backend->onPciRead = [&](const PciAddress&, std::uint8_t) { failure.raise(); };
        const auto outcome = RunTest(*test, runCommand);
        EXPECT_EQ(outcome.state, xmldef::failed);
        EXPECT_EQ(outcome.errorKey, "Driver not loaded");
        // The reason given by the read, such as "gone", does not reach the reported error.
        EXPECT_EQ(outcome.errorDetail, "");
        EXPECT_EQ(outcome.crossReference, "firewireDevice:AdapterTest");
        EXPECT_EQ(backend->pciReads, 2) << "one retry by default";
    }
}

TEST_F(FirewireAdapterTest, ReadFailingOnceThenAnsweringPasses) {
    backend->onPciRead = [&](const PciAddress&, std::uint8_t) {
        // The backend counts a read before it calls the hook, so the first call sees 1 and throws,
        // and the retry sees 2 and gets its answer.
        if (backend->pciReads == 1)
            throw OrvError("Hardware read failed", "", "");
    };
    const auto outcome = RunTest(*test, runCommand);
    EXPECT_EQ(outcome.state, xmldef::passed);
    EXPECT_FALSE(outcome.hasError);
    EXPECT_EQ(backend->pciReads, 2);
}

TEST_F(FirewireAdapterTest, WithoutALocatedAdapterNothingIsRead) {
    // A default-made adapter has no location. The run has to notice this before it touches PCI,
    // which the read count of 0 confirms.
    device->SetAdapter(FirewireAdapter());
    const auto outcome = RunTest(*test, runCommand);
    EXPECT_EQ(outcome.state, xmldef::failed);
    EXPECT_EQ(outcome.errorKey, "No FireWire adapter found");
    EXPECT_EQ(backend->pciReads, 0);
}

TEST_F(FirewireAdapterTest, CatalogEntryCarriesItsFlagsAndOnlyTheRetriesParameter) {
    const XmlObject entry(test->GetXmlString());
    // The qualified call skips the override and runs the base class version, so equality means the
    // adapter test adds nothing to the plain entry. Both sides are parsed and written again, which
    // evens out mere formatting.
    EXPECT_EQ(entry.GetXmlString(), XmlObject(test->Test::GetXmlString()).GetXmlString());
    EXPECT_EQ(entry.GetAttributeValue(xmldef::name, ""), "AdapterTest");
    EXPECT_EQ(entry.GetAttributeValue(xmldef::caption, ""), "Firewire Adapter Test");
    EXPECT_EQ(entry.GetAttributeValue(xmldef::description, ""),
              "This tests the adapters ability to respond to a PCI config read");
    const struct {
        const char* flag;
        const char* value;
    } flags[] = {
        {xmldef::quick, "1"},          {xmldef::complete, "1"},
        {xmldef::localOnly, "1"},      {xmldef::singleThread, "1"},
        {xmldef::fieldtest, "1"},      {xmldef::interactive, "0"},
        {xmldef::requiresMedia, "0"},  {xmldef::requiresEquipment, "0"},
        {xmldef::requiresWindow, "0"}, {xmldef::destructive, "0"},
        {xmldef::romTest, "0"},
    };
    // The fallback "absent" keeps a flag that is missing apart from one that is written as "0".
    for (const auto& f : flags)
        EXPECT_EQ(entry.GetAttributeValue(f.flag, "absent"), f.value) << f.flag;
    EXPECT_EQ(entry.FindAttribute(xmldef::runMeNow), nullptr);
    const auto parameters = entry.FindObjects(xmldef::parameter);
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(parameters[0]->GetAttributeValue(xmldef::name, ""), xmldef::retries);
    // The lock is what makes a second test of the same device answer blocked, as the next test
    // shows.
    EXPECT_TRUE(test->LocksDevice());
}

// While one test of a device runs, the other one answers blocked and reads nothing.
TEST_F(FirewireAdapterTest, OtherTestOfTheDeviceIsBlockedWhileItRuns) {
    auto* portCount = new PortCountTest(device.get(), "PortCountTest");
    device->AddTest(portCount);
    backend->SetPciWord(controller.address, 0, 0x8023104c);

    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool released = false;
    // Runs on the thread of the adapter test. It reports that the read has begun and then holds it
    // there until released is set, so the device stays locked for as long as the main thread
    // needs. Waiting gives up the mutex, so the main thread can take it.
    backend->onPciRead = [&](const PciAddress&, std::uint8_t) {
        std::unique_lock<std::mutex> hold(mutex);
        reading = true;
        changed.notify_all();
        changed.wait(hold, [&] { return released; });
    };
    fwsupport::RunOutcome adapterOutcome;
    std::thread running([&] { adapterOutcome = RunTest(*test, runCommand); });
    {
        std::unique_lock<std::mutex> hold(mutex);
        // Waits until the read is under way. Without this the second run could start before the
        // first has locked the device. The predicate also covers a notification that came before
        // the wait.
        changed.wait(hold, [&] { return reading; });
    }
    // Runs on the main thread while the lock is held. It must return without a read, as a read
    // would wait in the hook for a release that comes only afterwards.
    const auto blocked =
        RunTest(*portCount, "<runTest device=\"fwDevice0\" test=\"PortCountTest\"/>");
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Set under the mutex, so the change cannot slip in between the hook's check of the flag
        // and its going to sleep.
        released = true;
    }
    changed.notify_all();
    // The outcome is written by the other thread and may be looked at only after the join.
    running.join();

    EXPECT_EQ(blocked.state, xmldef::blocked);
    EXPECT_EQ(adapterOutcome.state, xmldef::passed);
    // The single read is the adapter test's; the blocked run added none.
    EXPECT_EQ(backend->pciReads, 1);
    EXPECT_FALSE(device->IsLocked());
}

} // namespace
