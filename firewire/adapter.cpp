/*
 * Checks that a FireWire adapter responds by reading one DWORD of its PCI configuration space.
 * DoRun returns true or throws an OrvError whose key tells which step failed: no device, no
 * adapter found, or a failed read. The rest describes, copies and persists the test around its
 * device pointer.
 */
#include "firewire/adapter.h"

#include "engine/engine_errors.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_errors.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/translate.h"
#include "fwformat/ohci.h"

#include <cxxabi.h>

ClassRegistrar<AdapterTest> AdapterTestClassRegistrar;

// The device stays null until ReadAndWrite restores it, so DoRun has to check for it.
AdapterTest::AdapterTest() : Test(), adapterDevice(nullptr) {}

// The device is kept twice: the base's pointer serves events and blocking, adapterDevice gives
// access to the FireWire members.
AdapterTest::AdapterTest(FirewireDevice* testedDevice, std::string testName)
    : Test(testName, testedDevice), adapterDevice(testedDevice) {
    caption = Translate("Firewire Adapter Test");
    description = Translate("This tests the adapters ability to respond to a PCI config read");
    quick = true;
    complete = true;
    localOnly = true;
    singleThread = true;
    fieldtest = true;
    interactive = false;
    requiresMedia = false;
    requiresEquipment = false;
    requiresWindow = false;
    destructive = false;
}

AdapterTest::AdapterTest(const AdapterTest& other) = default;

AdapterTest::~AdapterTest() = default;

void AdapterTest::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    Test::ReadAndWrite(stream, dir, 0);
    // Comes after the base's fields; reading and writing share this order, so changing it breaks
    // state files already written.
    PersistReference<FirewireDevice>(stream, dir, adapterDevice);
}

void AdapterTest::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* AdapterTest::GetRealClassName() const {
    return "AdapterTest";
}

Persistent* AdapterTest::CreateCopy() const {
    return new AdapterTest(*this);
}

bool AdapterTest::LocksDevice() {
    return true;
}

// Built from the tree, so the text matches what GetXmlObject returns.
std::string AdapterTest::GetXmlString() const {
    return GetXmlObject().GetXmlString();
}

// The base's description as it reads back from its text.
XmlObject AdapterTest::GetXmlObject() const {
    XmlObject element = Test::GetXmlObject();
    element.MakeParsedForm();
    return element;
}

bool AdapterTest::DoRun(const XmlObject& /*command*/) {
    if (adapterDevice == nullptr)
        throw OrvError(deviceNotFoundKey, "", "");
    // Without a located adapter any address would be a guess.
    if (!adapterDevice->HasAdapter())
        throw OrvError(noFirewireAdapterKey, "", "");
    try {
        // Only whether the read completes matters; the value is not examined.
        (void)zulGetPciConfigDWORD(adapterDevice->AdapterAddress(), PCI_CONFIG_WORD_ID);
    } catch (abi::__forced_unwind&) {
        throw; // a cancelled thread must unwind, or the process ends
    } catch (...) {
        // Whatever else the read throws is reported under this one key, and the original error is
        // dropped.
        throw OrvError(driverNotLoadedKey, "", "");
    }
    return true;
}
