// Device object: naming rule, natural order of the device set, containers, copies and the
// persisted form, SearchDevice and Interface.

#include "tests/support/engine_support.h"

#include "framework/xmldef.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

using namespace engine;

namespace {

// A test that reports its own deletion.
class TrackedTest : public EngineTest {
public:
    // The flag belongs to the caller and is written from the destructor, so it has to outlive this
    // object.
    TrackedTest(const std::string& testName, Device* testDevice, bool* deletedFlag)
        : EngineTest(testName, testDevice), deleted(deletedFlag) {}
    ~TrackedTest() override {
        // A null flag is allowed and means that the deletion goes unreported.
        if (deleted != nullptr)
            *deleted = true;
    }
    bool* deleted;
};

// Counterpart of TrackedTest for diagnoses, with the same rule for the flag: it may be null, and
// otherwise must outlive the object.
class TrackedDiagnosis : public EngineDiagnosis {
public:
    TrackedDiagnosis(const std::string& diagnosisName, Device* diagnosisDevice, bool* deletedFlag)
        : EngineDiagnosis(diagnosisName, diagnosisDevice), deleted(deletedFlag) {}
    ~TrackedDiagnosis() override {
        if (deleted != nullptr)
            *deleted = true;
    }
    bool* deleted;
};

// Unlike the two classes above, this one writes its flag without a check, so the flag must not be
// null.
class TrackedProperty : public Property {
public:
    explicit TrackedProperty(bool* deletedFlag) : Property("n", "c", "v"), deleted(deletedFlag) {}
    ~TrackedProperty() override { *deleted = true; }
    bool* deleted;
};

// Gives the names in list order, so that one comparison covers both content and order. A null
// entry shows up as "<null>" in the failure text instead of being dereferenced.
std::vector<std::string> TestNames(const Device& device) {
    std::vector<std::string> names;
    for (const Test* test : device.tests)
        names.push_back(test != nullptr ? test->name : "<null>");
    return names;
}

// --- Naming --------------------------------------------------------------------------------

enum class World { noComponent, component, buildingCatalog };

// One row of the naming table. An expected name equal to the requested one also means that nothing
// may be logged.
struct NamingCase {
    const char* label;
    World world;
    std::vector<std::string> held; // device names already in the component
    std::string requested;
    // Passed on as the second constructor argument; with false the requested name is kept as it
    // is, whatever the component holds.
    bool renaming;
    std::string expected;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const NamingCase& c) {
    return out << c.label;
}

class DeviceNaming : public ::testing::TestWithParam<NamingCase> {};

// Builds the world of the case, names one device in it, then checks the name and the debug output
// together.
TEST_P(DeviceNaming, GivesTheLowestFreeNumberAndLogsEveryChange) {
    const NamingCase& c = GetParam();
    // Held by pointer because one of the three worlds has no component at all, while in the other
    // two it must live until the device has been named.
    std::unique_ptr<ScopedComponent> scope;
    if (c.world != World::noComponent) {
        scope = std::make_unique<ScopedComponent>();
        // Renaming is off for the held devices, so gaps such as "fw0", "fw2" are kept exactly as
        // the case lists them.
        for (const std::string& heldName : c.held)
            scope->Insert(new EngineDevice(heldName, false));
        scope->Component().buildingCatalog = c.world == World::buildingCatalog;
    }

    // Opened only after the held devices are in place, so the captured lines come from naming the
    // device under test.
    ScopedDebugCapture debug;
    EngineDevice device(c.requested, c.renaming);

    EXPECT_EQ(device.name, c.expected);
    const std::vector<std::string> lines = debug.Lines();
    // For the case "fw5" to "fw1" this is "Device name changed from fw5 to fw1" with a newline,
    // and it must be the only line.
    const std::string changed =
        "Device name changed from " + c.requested + " to " + c.expected + "\n";
    if (c.expected == c.requested) {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{changed});
    }
}

// With fw0 and fw2 held, "fw5" loses its digits to give "fw"; 0 is taken and 1 is free, so the
// result is "fw1". "123" has no other character to keep, so it stays whole and 0 is appended,
// giving "1230". "disk0" is stripped and numbered back to itself, which counts as no change.
// Without a component, or while the catalog is built, the digits are stripped but no number
// follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceNaming,
    ::testing::Values(
        NamingCase{
            "NoDigitsAfterTwoHeld", World::component, {"disk0", "disk1"}, "disk", true, "disk2"},
        NamingCase{"DigitsOnlyKeepTheirDigits", World::component, {}, "123", true, "1230"},
        NamingCase{"RenamingOffKeepsTheName",
                   World::component,
                   {"fwDevice0"},
                   "fwDevice7",
                   false,
                   "fwDevice7"},
        NamingCase{"NoComponentOnlyStrips", World::noComponent, {}, "fwDevice12", true, "fwDevice"},
        NamingCase{"FirstOfEmptyComponent", World::component, {}, "fwDevice1", true, "fwDevice0"},
        NamingCase{"LowestFreeFillsAGap", World::component, {"fw0", "fw2"}, "fw5", true, "fw1"},
        NamingCase{"CatalogBuildOnlyStrips",
                   World::buildingCatalog,
                   {"firewireDevice0"},
                   "firewireDevice1",
                   true,
                   "firewireDevice"},
        NamingCase{"NameNotEndingInDigitUnchanged", World::noComponent, {}, "disk", true, "disk"},
        NamingCase{"OnlyTrailingDigitsGo", World::component, {}, "a1b22", true, "a1b0"},
        NamingCase{"UnchangedNameLogsNothing", World::component, {}, "disk0", true, "disk0"}),
    [](const ::testing::TestParamInfo<NamingCase>& paramInfo) { return paramInfo.param.label; });

// Only insertion reserves a number. The device in the middle is named "fwDevice1" but never joins
// the set, so the next one receives the same name.
TEST(DeviceNamingSequence, EachDeviceInsertedCountsForTheNext) {
    ScopedComponent scope;
    Device* first = scope.Insert(new EngineDevice("fwDevice1", true));
    EngineDevice notInserted("fwDevice1", true);
    Device* second = scope.Insert(new EngineDevice("fwDevice2", true));
    EXPECT_EQ(first->name, "fwDevice0");
    EXPECT_EQ(notInserted.name, "fwDevice1"); // the set held fwDevice0 only
    EXPECT_EQ(second->name, "fwDevice1");
}

// The constructor with a name fills caption and description with "Device", while the default
// constructor leaves name, caption and description empty.
TEST(DeviceConstruction, InitialValuesOfBothConstructors) {
    EngineDevice made("disk", false);
    EXPECT_EQ(made.caption, "Device");
    EXPECT_EQ(made.description, "Device");
    EXPECT_TRUE(made.className.empty());
    EXPECT_FALSE(made.IsLocked());
    // An empty className makes GetClassName fall back to the general device name; once className
    // is set, as further down, that value is returned instead.
    EXPECT_STREQ(made.GetClassName(), xmldef::device);

    EngineDevice blank;
    EXPECT_TRUE(blank.name.empty());
    EXPECT_TRUE(blank.caption.empty());
    EXPECT_TRUE(blank.description.empty());

    made.className = "storage";
    EXPECT_STREQ(made.GetClassName(), "storage");
}

// --- Ordering ------------------------------------------------------------------------------

TEST(DeviceOrdering, NumbersCompareByValue) {
    struct Pair {
        const char* a;
        const char* b;
        bool aBeforeB;
    };
    // Comparing character by character would put "fwDevice10" before "fwDevice2", because '1'
    // sorts before '2'; by value 2 comes before 10. Equal names must give false, since a strict
    // ordering never places an element before itself.
    const Pair pairs[] = {
        {"fwDevice2", "fwDevice10", true},
        {"fwDevice10", "fwDevice2", false},
        {"fwDevice1", "fwDevice1", false},
        {"disk", "fwDevice0", true},
    };
    for (const Pair& p : pairs) {
        EngineDevice a(p.a, false);
        EngineDevice b(p.b, false);
        EXPECT_EQ(a < b, p.aBeforeB) << p.a << " < " << p.b;
    }
}

TEST(DeviceOrdering, SetListsNaturalOrderAndRefusesASecondDeviceOfOneName) {
    DeviceSet set;
    // The vector owns all four devices, including the one that the set refuses, so none of them
    // depends on the set for its deletion.
    std::vector<std::unique_ptr<Device>> owned;
    for (const char* deviceName : {"fwDevice10", "fwDevice2", "fwDevice1", "fwDevice2"}) {
        owned.push_back(std::make_unique<EngineDevice>(deviceName, false));
        set.insert(owned.back().get());
    }
    std::vector<std::string> order;
    for (const Device* device : set)
        order.push_back(device->name);
    // Four devices were offered but three are listed: the second "fwDevice2" compares equal to the
    // first and is not inserted.
    EXPECT_EQ(order, (std::vector<std::string>{"fwDevice1", "fwDevice2", "fwDevice10"}));

    // The set orders by name, so a search key that carries nothing but a name finds the stored
    // device, here the first one created.
    SearchDevice key("fwDevice10");
    ASSERT_NE(set.find(&key), set.end());
    EXPECT_EQ(*set.find(&key), owned[0].get());

    deref_compare<Device> compare;
    // Null pointers are ordered too: null is not before null, and between null and a device
    // exactly one direction holds. Which of the two comes first is left open.
    EXPECT_FALSE(compare(nullptr, nullptr));
    EXPECT_NE(compare(nullptr, owned[0].get()), compare(owned[0].get(), nullptr));
}

// --- Containers ----------------------------------------------------------------------------

TEST(DeviceContainers, AddTestReplacesTheFirstOtherTestOfTheSameName) {
    EngineDevice device("d", false);
    bool oldDeleted = false;
    auto* old = new TrackedTest("A", &device, &oldDeleted);
    device.AddTest(old);
    device.AddTest(new EngineTest("B", &device));
    auto* replacement = new EngineTest("A", &device);
    // The list is A, B at this point. The old A is deleted and the new one goes to the end, which
    // gives B, A rather than a swap in place.
    device.AddTest(replacement);

    EXPECT_TRUE(oldDeleted);
    EXPECT_EQ(TestNames(device), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(device.tests.back(), replacement);
    // AddTest also has the test set its parameters, once for each test added.
    EXPECT_EQ(replacement->setParametersCalls, 1);
    EXPECT_EQ(device.FindTest("A"), replacement);
    EXPECT_EQ(device.FindTest("C"), nullptr);
}

TEST(DeviceContainers, OnlyTheFirstSameNamedTestIsRemoved) {
    EngineDevice device("d", false);
    // The list is filled directly because AddTest would replace the first A with the second and
    // never leave two of one name.
    device.tests = {new EngineTest("A", &device), new EngineTest("A", &device)};
    ::Test* second = device.tests[1];
    // From the two held tests only the first is removed, so the former second moves to index 0 and
    // the new test takes index 1.
    device.AddTest(new EngineTest("A", &device));
    ASSERT_EQ(device.tests.size(), 2u);
    EXPECT_EQ(device.tests[0], second);
}

// A test that is already held has the same name as itself. It must be recognised by its address,
// or adding it again would delete the object being added.
TEST(DeviceContainers, AddingAHeldObjectOrNullLeavesTheListsAlone) {
    EngineDevice device("d", false);
    auto* test = new EngineTest("A", &device);
    device.AddTest(test);
    device.AddTest(test);
    device.AddTest(nullptr);
    EXPECT_EQ(device.tests, std::vector<::Test*>{test});
    EXPECT_EQ(test->setParametersCalls, 1); // prepared once, when first added

    auto* diagnosis = new EngineDiagnosis("X", &device);
    device.AddDiagnosis(diagnosis);
    device.AddDiagnosis(diagnosis);
    device.AddDiagnosis(nullptr);
    EXPECT_EQ(device.diagnoses, std::vector<Diagnosis*>{diagnosis});
    // The device deletes each exactly once (the sanitizer build would report a second delete).
}

// Same rule as for tests: X, Y becomes Y, X, with the old X deleted and the replacement at the
// end.
TEST(DeviceContainers, AddDiagnosisReplacesTheSameName) {
    EngineDevice device("d", false);
    bool oldDeleted = false;
    device.AddDiagnosis(new TrackedDiagnosis("X", &device, &oldDeleted));
    device.AddDiagnosis(new EngineDiagnosis("Y", &device));
    auto* replacement = new EngineDiagnosis("X", &device);
    device.AddDiagnosis(replacement);
    EXPECT_TRUE(oldDeleted);
    ASSERT_EQ(device.diagnoses.size(), 2u);
    EXPECT_EQ(device.diagnoses[0]->name, "Y");
    EXPECT_EQ(device.FindDiagnosis("X"), replacement);
    EXPECT_EQ(device.FindDiagnosis("Z"), nullptr);
}

TEST(DeviceContainers, AddTestAndIdAppendsTheCatalogDescription) {
    EngineDevice device("d", false);
    XmlObject record;
    record.name = "record";
    auto* test = new EngineTest("A", &device);
    // Adds the test to the device and its description to the record in one step. The null in the
    // next call does neither, so one child and one test remain.
    device.AddTestAndId(test, record);
    device.AddTestAndId(nullptr, record);
    ASSERT_EQ(record.children.size(), 1u);
    // The expected text is passed through an XmlObject as well, so both sides are compared in the
    // form that XmlObject writes.
    EXPECT_EQ(record.children[0].GetXmlString(), XmlObject(test->GetXmlString()).GetXmlString());
    EXPECT_EQ(device.tests, std::vector<::Test*>{test});
}

TEST(DeviceContainers, PropertiesAndInterfacesAreKeptInOrder) {
    // Declared outside the inner block because the property writes to it when the device is
    // destroyed at the end of that block.
    bool propertyDeleted = false;
    {
        EngineDevice device("d", false);
        auto* property = new TrackedProperty(&propertyDeleted);
        // AddProperty hands back the pointer it was given, while the device takes over its
        // deletion.
        EXPECT_EQ(device.AddProperty(property), property);
        device.AddInterface("up", "Up", "The parent", parentRole);
        device.AddInterface("side", "Side", "A sibling", siblingRole);
        ASSERT_EQ(device.interfaces.size(), 2u);
        EXPECT_EQ(device.interfaces[1].name, "side");
        EXPECT_EQ(device.interfaces[1].caption, "Side");
        EXPECT_EQ(device.interfaces[1].description, "A sibling");
        EXPECT_EQ(device.interfaces[1].role, siblingRole);
    }
    EXPECT_TRUE(propertyDeleted);
}

TEST(DeviceContainers, WriteEventLogForwardsToTheComponentWhenThereIsOne) {
    EngineDevice device("d", false);
    device.WriteEventLog("no", "component"); // nothing to send to, nothing happens

    ScopedComponent scope;
    scope.Component().componentName = "comp";
    // This device was built before the component existed and was never inserted into it, so the
    // component has to be looked up at the time of the call.
    device.WriteEventLog("Cap", "");
    const std::vector<XmlObject> lines = EventRecorder::Instance().EventsNamed("diagEvent");
    ASSERT_EQ(lines.size(), 1u);
    // The default "?" would reveal a missing attribute. The empty description must still be
    // written as an attribute, which the next check shows.
    EXPECT_EQ(lines[0].GetAttributeValue(xmldef::caption, "?"), "Cap");
    EXPECT_NE(lines[0].FindAttribute(xmldef::description), nullptr);
}

// --- Copies --------------------------------------------------------------------------------

TEST(DeviceCopy, CopiesTestsAndDiagnosesButNotPropertiesOrClassName) {
    // Every kind of member is filled first, so that the copy shows which ones are carried over and
    // which start empty.
    EngineDevice original("d", false);
    original.caption = "Cap";
    original.description = "Desc";
    original.className = "special";
    original.TryLock();
    original.AddTest(new EngineTest("A", &original));
    original.AddDiagnosis(new EngineDiagnosis("X", &original));
    original.AddInterface("i", "I", "Iface", childRole);
    bool propertyDeleted = false;
    original.AddProperty(new TrackedProperty(&propertyDeleted));

    {
        // The copy lives in its own block, so its destruction can be checked against the original,
        // which has to keep its property and its test.
        EngineDevice copy(original);
        EXPECT_EQ(copy.name, "d");
        EXPECT_EQ(copy.caption, "Cap");
        EXPECT_EQ(copy.description, "Desc");
        EXPECT_TRUE(copy.IsLocked());
        EXPECT_TRUE(copy.className.empty());
        EXPECT_TRUE(copy.properties.empty());
        ASSERT_EQ(copy.interfaces.size(), 1u);
        EXPECT_EQ(copy.interfaces[0].role, childRole);
        ASSERT_EQ(copy.tests.size(), 1u);
        ASSERT_EQ(copy.diagnoses.size(), 1u);
        // Tests and diagnoses are duplicated, not shared, because each device deletes the ones it
        // holds.
        EXPECT_NE(copy.tests[0], original.tests[0]);
        EXPECT_NE(copy.diagnoses[0], original.diagnoses[0]);
        EXPECT_EQ(copy.tests[0]->name, "A");
        // The copies keep pointing at the device they were copied from.
        EXPECT_EQ(copy.tests[0]->device, &original);
        EXPECT_EQ(copy.diagnoses[0]->device, &original);
    }
    // Still false after the copy is gone: the property stayed with the original alone.
    EXPECT_FALSE(propertyDeleted);
    EXPECT_EQ(original.tests.size(), 1u);
}

// Null, a device of another class and the object itself must all leave the target unchanged. An
// EngineDevice is refused although it is a Device like the key.
TEST(DeviceCopy, CopyFromPointerIgnoresNullOtherClassesAndItself) {
    SearchDevice key("key");
    key.caption = "kept";
    EngineDevice other("other", false);
    key.CopyFromPointer(nullptr);
    key.CopyFromPointer(&other);
    key.CopyFromPointer(&key);
    EXPECT_EQ(key.name, "key");
    EXPECT_EQ(key.caption, "kept");

    SearchDevice source("source");
    source.AddTest(new EngineTest("A", &source));
    SearchDevice* address = &key;
    // With a source of the same class the copy goes ahead: the old name is replaced and the test
    // is duplicated, not shared.
    key.CopyFromPointer(&source);
    EXPECT_EQ(&key, address);
    EXPECT_EQ(key.name, "source");
    ASSERT_EQ(key.tests.size(), 1u);
    EXPECT_NE(key.tests[0], source.tests[0]);

    std::unique_ptr<Persistent> copy(source.CreateCopy());
    // CreateCopy returns a Persistent that the caller has to delete; its real class must still be
    // SearchDevice.
    ASSERT_NE(dynamic_cast<SearchDevice*>(copy.get()), nullptr);
    EXPECT_STREQ(copy->GetRealClassName(), "SearchDevice");
}

TEST(InterfaceRecord, CopiesAndCopyFromPointer) {
    Interface a("n", "c", "d", siblingRole);
    Interface b;
    EXPECT_TRUE(b.name.empty());
    b.CopyFromPointer(nullptr);
    // A Persistent of an unrelated class, used to show that the copy is skipped and the name stays
    // empty.
    EngineDevice notAnInterface("x", false);
    b.CopyFromPointer(&notAnInterface);
    EXPECT_TRUE(b.name.empty());
    b.CopyFromPointer(&a);
    EXPECT_EQ(b.name, "n");
    EXPECT_EQ(b.caption, "c");
    EXPECT_EQ(b.description, "d");
    EXPECT_EQ(b.role, siblingRole);
    std::unique_ptr<Persistent> copy(a.CreateCopy());
    EXPECT_STREQ(copy->GetRealClassName(), "Interface");
    // The cast to a reference throws if the copy has another class, so a wrong type fails the test
    // here.
    EXPECT_EQ(dynamic_cast<Interface&>(*copy).role, siblingRole);
}

// --- Persistence ---------------------------------------------------------------------------

TEST(DevicePersistence, RestoresTestsInterfacesDiagnosesAndTheSharedDeviceOnce) {
    EngineDevice original("fwDevice3", false);
    original.caption = "Cap";
    original.description = "Desc";
    original.className = "not saved";
    original.TryLock();
    original.AddTest(new EngineTest("A", &original));
    original.AddTest(new EngineTest("B", &original));
    original.AddInterface("i0", "I0", "first", parentRole);
    // The role is given as the bare number 7, and the check after loading expects the same number,
    // neither refused nor adjusted.
    original.AddInterface("i1", "I1", "odd role", static_cast<InterfaceRole>(7));
    original.AddDiagnosis(new EngineDiagnosis("X", &original));
    original.AddProperty(new Property("p", "P", "v"));

    std::unique_ptr<Persistent> read = SaveAndLoad(&original);
    auto* device = dynamic_cast<EngineDevice*>(read.get());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name, "fwDevice3");
    EXPECT_EQ(device->caption, "Cap");
    EXPECT_EQ(device->description, "Desc");
    EXPECT_TRUE(device->IsLocked());
    // className and the properties were set before saving but are not part of the saved form, so
    // both come back empty.
    EXPECT_TRUE(device->className.empty());
    EXPECT_TRUE(device->properties.empty());
    EXPECT_EQ(TestNames(*device), (std::vector<std::string>{"A", "B"}));
    for (const ::Test* test : device->tests)
        EXPECT_EQ(test->device, device); // one object, not a second device
    ASSERT_EQ(device->interfaces.size(), 2u);
    EXPECT_EQ(device->interfaces[0].name, "i0");
    EXPECT_EQ(device->interfaces[0].caption, "I0");
    EXPECT_EQ(device->interfaces[0].description, "first");
    EXPECT_EQ(device->interfaces[0].role, parentRole);
    EXPECT_EQ(static_cast<int>(device->interfaces[1].role), 7);
    ASSERT_EQ(device->diagnoses.size(), 1u);
    EXPECT_EQ(device->diagnoses[0]->name, "X");
    // The diagnosis must point at the loaded device too, not at the original that it was saved
    // from.
    EXPECT_EQ(device->diagnoses[0]->device, device);
}

TEST(DevicePersistence, AnEmptyDeviceAndASearchKeyRoundTrip) {
    // Default values have to survive as well: empty name, no lock and no tests.
    EngineDevice empty;
    std::unique_ptr<Persistent> read = SaveAndLoad(&empty);
    auto* device = dynamic_cast<EngineDevice*>(read.get());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->name.empty());
    EXPECT_FALSE(device->IsLocked());
    EXPECT_TRUE(device->tests.empty());

    SearchDevice key("wanted");
    std::unique_ptr<Persistent> readKey = SaveAndLoad(&key);
    auto* searchDevice = dynamic_cast<SearchDevice*>(readKey.get());
    // The class must be restored as SearchDevice even though the name is not.
    ASSERT_NE(searchDevice, nullptr);
    EXPECT_TRUE(searchDevice->name.empty()); // a key saves nothing
}

} // namespace
