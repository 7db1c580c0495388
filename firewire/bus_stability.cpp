/*
 * Counts bus resets over a set time by waiting on an open session of the card's local node. DoRun
 * reads the parameters, opens the node and loops in short waits until the session's clock reaches
 * the end; only then does it hold the count against the limit. That one clock times both the loop
 * and the resets, so the two can be compared directly. The other methods let the test be stored,
 * copied and described in the catalog, with the device pointer as the one member they carry beyond
 * the base class.
 */
#include "firewire/bus_stability.h"

#include "engine/engine_errors.h"
#include "firewire/bus_self_ids.h"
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

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

ClassRegistrar<BusStabilityTest> BusStabilityTestClassRegistrar;

const IntegerParameterDeclaration BusStabilityTest::secondsParameter = {
    firewirexml::seconds, "Seconds", "Seconds to watch the bus", 1, 3600, 10};
const IntegerParameterDeclaration BusStabilityTest::maxResetsParameter = {
    firewirexml::maxresets,
    "Maximum Resets",
    "Bus resets allowed while the bus is watched",
    0,
    1000,
    0};

namespace {

// How long one wait for a bus reset lasts at most: a cancel is seen this soon.
constexpr std::uint64_t waitSliceMicroseconds = 20000;
// Progress goes to the front end at least this often.
constexpr std::uint64_t progressMicroseconds = 1000000;

// The card's local node, held open; raises the test's failure where the machine has none.
std::unique_ptr<FirewireNodeSession> OpenCardLocalNode(const FirewireDevice& device) {
    // A missing local node and a failed open both end under busEventsNotAvailableKey, as do failed
    // waits in DoRun, so the run has one kind of failure for them.
    const std::optional<std::string> local = CardLocalNode(device);
    if (!local)
        throw OrvError(busEventsNotAvailableKey,
                       strprintf("no entry of %s is the local node of the device's card (the "
                                 "FireWire stack of old kernels has no character devices)",
                                 firewireSysfsDevicesPath),
                       "");
    return RaisingAs(busEventsNotAvailableKey, [&] { return zulOpenFirewireNode(*local); });
}

} // namespace

// The device stays null until ReadAndWrite or a copy fills it in; DoRun refuses to start before
// that.
BusStabilityTest::BusStabilityTest() : Test(), adapterDevice(nullptr) {}

BusStabilityTest::BusStabilityTest(FirewireDevice* testedDevice, std::string testName)
    : Test(testName, testedDevice), adapterDevice(testedDevice) {
    caption = Translate("Bus Stability Test");
    description = Translate("Counts the bus resets over a time");
    complete = true;
}

BusStabilityTest::BusStabilityTest(const BusStabilityTest& other) = default;

BusStabilityTest::~BusStabilityTest() = default;

void BusStabilityTest::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    // Reading and writing share this sequence, base first and then the device, so a change of
    // order breaks data already stored.
    Test::ReadAndWrite(stream, dir, 0);
    PersistReference<FirewireDevice>(stream, dir, adapterDevice);
}

void BusStabilityTest::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* BusStabilityTest::GetRealClassName() const {
    return "BusStabilityTest";
}

Persistent* BusStabilityTest::CreateCopy() const {
    return new BusStabilityTest(*this);
}

bool BusStabilityTest::LocksDevice() {
    return true;
}

std::string BusStabilityTest::GetXmlString() const {
    return GetXmlObject().GetXmlString();
}

XmlObject BusStabilityTest::GetXmlObject() const {
    XmlObject element = Test::GetXmlObject();
    element.MakeParsedForm();
    element.AddObject(secondsParameter.CatalogElement());
    element.AddObject(maxResetsParameter.CatalogElement());
    return element;
}

void BusStabilityTest::DoSetup(const XmlObject& command) {
    // The values are dropped: the calls are made for their range check, and DoRun reads both
    // again.
    secondsParameter.ValueIn(command);
    maxResetsParameter.ValueIn(command);
}

bool BusStabilityTest::DoRun(const XmlObject& command) {
    if (adapterDevice == nullptr)
        throw OrvError(deviceNotFoundKey, "", "");
    const int seconds = secondsParameter.ValueIn(command);
    const int maxResets = maxResetsParameter.ValueIn(command);
    const std::unique_ptr<FirewireNodeSession> session = OpenCardLocalNode(*adapterDevice);
    const FirewireResetEvent start = session->BusState();
    dbgprintf("firewire: watching the bus for %d s from generation %u\n", seconds,
              start.generation);

    // The cast comes before the multiplication because 3600 s is 3,600,000,000 microseconds, more
    // than a 32-bit int holds.
    const std::uint64_t watched = static_cast<std::uint64_t>(seconds) * 1000000;
    std::uint64_t progressDue = progressMicroseconds;
    int resets = 0;
    for (;;) {
        // Asked on each turn, also right after a reset, so a bus that resets without pause cannot
        // hold off a cancel.
        if (cancelRequested)
            return false; // the run answers cancelled
        const std::uint64_t now = session->ElapsedMicroseconds();
        if (now >= watched)
            break;
        if (now >= progressDue) {
            SetProgress(static_cast<unsigned>(now / 1000), static_cast<unsigned>(watched / 1000));
            // Counted from now, so a late turn sends one report and not several to catch up. It
            // also keeps progressDue above now, which the unsigned subtraction below relies on.
            progressDue = now + progressMicroseconds;
        }
        // None of the three is zero here. The wait is then rounded up to milliseconds: 400
        // microseconds left give (400 + 999) / 1000 = 1, where rounding down would ask for a wait
        // of 0.
        const std::uint64_t wait =
            std::min({waitSliceMicroseconds, watched - now, progressDue - now});
        const std::optional<FirewireResetEvent> reset = RaisingAs(busEventsNotAvailableKey, [&] {
            return session->NextBusReset(static_cast<int>((wait + 999) / 1000));
        });
        // The rounding lets a reset arrive just past the end, and such a one is not counted. After
        // it, or after a wait without a reset, the clock at the top of the loop decides whether to
        // go on.
        if (!reset || reset->microseconds >= watched)
            continue;
        ++resets;
        const unsigned nodeCount = FirewireResetNodeCount(*reset);
        adapterDevice->WriteEventLog(
            Translate("Bus reset"),
            strprintf(Translate("generation %u, %u nodes").c_str(), reset->generation, nodeCount));
        const std::string line =
            strprintf("Reset at %.3f s: generation %u, %u nodes",
                      static_cast<double>(reset->microseconds) / 1e6, reset->generation, nodeCount);
        output << line << '\n';
        // The last reset is the operation in progress: the front end sees it at once, with the
        // time on the watch's clock.
        SetOperationCaption(line);
    }
    // Written before the limit is applied, so a failed run shows its totals too. The limit itself
    // still passes: with 2 allowed, two resets are fine and three fail; with 0, one is enough to
    // fail.
    output << strprintf("Resets = %d, Seconds = %d, MaxResets = %d\n", resets, seconds, maxResets);
    if (resets > maxResets)
        throw OrvError(
            tooManyBusResetsKey,
            strprintf("%d resets in %d s; at most %d allowed", resets, seconds, maxResets), "");
    return true;
}
