// Helpers of the FireWire suites: a programmable machine with an OHCI controller on it, a
// component in pTestComponent for device naming and events, and a capture of debug lines.
#pragma once

#include "component/component_core.h"
#include "engine/test.h"
#include "firewire/firewire_device.h"
#include "framework/programmable_backend.h"
#include "framework/xml_object.h"
#include "fwformat/self_id.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fwsupport {

// Installs a backend for the scope and puts the one before it back at the end.
template <class Backend = ProgrammableBackend> class ScopedBackend {
public:
    ScopedBackend() : backend(std::make_shared<Backend>()), previous(SetHardwareBackend(backend)) {}
    ~ScopedBackend() { SetHardwareBackend(previous); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

    Backend* operator->() const { return backend.get(); }
    Backend& operator*() const { return *backend; }

private:
    std::shared_ptr<Backend> backend;
    std::shared_ptr<HardwareBackend> previous;
};

// A minimal component that owns devices, so that device names are made unique and events go
// to a callback that accepts them all (and keeps the event-log lines).
class SupportComponent : public TestComponent {
public:
    void CopyFromPointer(const Persistent*) override {}
    const char* GetRealClassName() const override { return "FirewireSupportComponent"; }
    Persistent* CreateCopy() const override { return nullptr; }
    std::string Catalog() override { return ""; }
    std::string ID() override { return ""; }
};

// Puts a SupportComponent into pTestComponent for the scope, with a callback registered.
class ScopedComponent {
public:
    ScopedComponent();
    ~ScopedComponent();
    ScopedComponent(const ScopedComponent&) = delete;
    ScopedComponent& operator=(const ScopedComponent&) = delete;

    TestComponent& operator*() const { return *component; }
    TestComponent* operator->() const { return component.get(); }

    // The event XML texts received so far.
    static std::vector<std::string> Events();

private:
    std::unique_ptr<TestComponent> component;
    TestComponent* previous;
};

// Collects debug lines while it exists; debug output is on for the scope.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::string Text() const;
    bool Contains(const std::string& text) const;

private:
    static void Sink(const char* text, void* context);
    mutable std::mutex mutex;
    std::string text;
    bool wasEnabled;
};

// A self-ID packet in the layout of a node's first packet.
std::uint32_t SelfIdPacket(unsigned phyId, SelfIdPortStatus port0, SelfIdPortStatus port1,
                           SelfIdPortStatus port2);
// One node's self-ID sequence made from a real first packet: its phy ID and the statuses of its
// ports put in (the other fields kept), with as many extended packets as the ports need and the
// "more packets" bit on every packet but the last.
std::vector<std::uint32_t> SelfIdSequencePackets(std::uint32_t firstPacket, unsigned phyId,
                                                 const std::vector<SelfIdPortStatus>& ports);
// The buffer a controller writes: a header quadlet, then each packet and its inverse.
std::vector<std::uint32_t> SelfIdBuffer(const std::vector<std::uint32_t>& packets,
                                        std::uint32_t header = 0x0006f38b);

// An OHCI controller as the tests see it through PCI configuration space and physical memory.
// The defaults are those of the TI TSB43AB22A capture.
struct OhciController {
    PciAddress address = {0, 5, 4, 0};
    std::uint16_t vendorId = 0x104c;
    std::uint16_t deviceId = 0x8023;
    std::uint32_t bar0 = 0xfd6ff000;
    std::uint32_t bar1 = 0;
    std::uint64_t registers = 0xfd6ff000; // where the register window answers
    // What the bus listing gives as BAR0's CPU address (libpci's base_addr[0], flags included);
    // 0: not known.
    std::uint64_t baseAddress0 = 0;
    std::uint32_t selfIdBufferAddress = 0x1f7fe000;
    std::vector<std::uint32_t> selfIds; // the self-ID buffer's contents
    // SelfIDCount; by default the size of selfIds, generation 6 and no error.
    std::int64_t selfIdCount = -1;

    std::uint32_t SelfIdCountValue() const;
    PciFunctionInfo Function() const;
    // Lists the function and answers its configuration words 0, 4 and 5.
    void InstallPci(ProgrammableBackend& backend) const;
    // Answers the two self-ID registers and the self-ID buffer.
    void InstallMemory(ProgrammableBackend& backend) const;
    void Install(ProgrammableBackend& backend) const;
    FirewireAdapter Adapter() const;
};

// A FirewireDevice whose adapter is controller (not inserted into any component).
std::unique_ptr<FirewireDevice> MakeDevice(const OhciController& controller,
                                           const std::string& name = "fwDevice0");

// What a run of a test answered.
struct RunOutcome {
    std::string state;
    bool hasError = false;
    std::string errorKey;
    std::string errorDetail;
    std::string crossReference;
    std::string output; // the text of the result's output element
    std::string xml;
};
// Runs test through its run loop with the command text given.
RunOutcome RunTest(Test& test, const std::string& commandXml);

// The properties of an identification record, by name: their values.
std::map<std::string, std::string> RecordProperties(const XmlObject& record);
// The properties with the "adapterName" that the PCI ID database of this machine gives the
// controller OhciController stands for, where the database names it.
std::map<std::string, std::string> WithAdapterName(std::map<std::string, std::string> properties);
// The interfaces of an identification record: "name|caption|role" each, in order.
std::vector<std::string> RecordInterfaces(const XmlObject& record);

// A test name made of a case's label: its letters and digits, words joined by capitals.
std::string CaseName(const std::string& label);

// Writes text to a file of that name in the run's scratch directory and returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);
// The path of a file under tests/fixtures/.
std::string FixturePath(const std::string& relative);

} // namespace fwsupport
