// The component core: finding and purging devices, copying, the saved form, the cancel answer
// and the diagnostics write directory; the FireWire component's copy rules.
#include "component/answer_text.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/persistence.h"
#include "framework/programmable_backend.h"
#include "framework/xml_object.h"
#include "plugin/firewire_test_component.h"
#include "tests/support/component_support.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/state_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>

using componenttest::RecordedEvents;
using componenttest::ScopedPTestComponent;
using componenttest::SupportComponent;
using componenttest::SupportDevice;
using componenttest::SupportTest;
using scratch::ScratchDirectory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Saves component into a state stream and reads it back.
std::unique_ptr<TestComponent> SaveAndLoad(const TestComponent& component) {
    // The bytes stay in a named local because the stream is given only a pointer and a length into
    // them; they must outlive the read below.
    const std::string bytes = statebytes::Written(static_cast<const Persistent*>(&component));
    iptstream in(bytes.data(), bytes.size());
    // ReadOwned hands over a raw pointer that the unique_ptr now deletes. An exception from the
    // reader passes through to the caller, which the damaged-file test relies on.
    return std::unique_ptr<TestComponent>(in.ReadOwned<TestComponent>());
}

// The answer's array is what the front end releases with delete[]: it holds every piece in
// order, however far the text outgrew its reserve, and an empty answer is an empty string.
TEST(AnswerTextTest, ReleasesTheWholeTextInOneArray) {
    // A piece with a one-digit number is 10 characters long, so {1, 3} puts 30 characters into a
    // reserve of 1 and {64, 10} puts 100 into 64. The last case appends 63,890 characters with no
    // reserve at all, and {0, 0} covers the answer to which nothing was appended.
    const struct {
        std::size_t reserve;
        std::size_t pieces;
    } cases[] = {{0, 0}, {0, 1}, {1, 3}, {64, 10}, {0, 5000}};
    for (const auto& c : cases) {
        AnswerText answer;
        answer.Reserve(c.reserve);
        std::string expected;
        for (std::size_t i = 0; i < c.pieces; ++i) {
            const std::string piece = "<r n=\"" + std::to_string(i) + "\"/>";
            answer.Append(piece);
            expected += piece;
        }
        EXPECT_EQ(answer.View(), expected);
        // The array form of unique_ptr frees the text with delete[], matching how the front end
        // releases it.
        std::unique_ptr<char[]> released(answer.Release());
        ASSERT_NE(released, nullptr);
        // Building the string from a bare char pointer reads up to the first zero byte, so this
        // also checks that the released array is terminated right after the last piece.
        EXPECT_EQ(std::string(released.get()), expected) << c.pieces << " pieces";
        // Release gives the text away: the answer itself counts as empty afterwards.
        EXPECT_EQ(answer.Size(), 0U);
    }
}

// Lookups are tried on an empty component first, then with two names that share a beginning, where
// a prefix comparison would confuse them.
TEST(ComponentDevicesTest, FindDeviceMatchesWholeNamesOnly) {
    SupportComponent component;
    EXPECT_EQ(component.FindDevice("disk0"), nullptr);
    EXPECT_EQ(component.FindDevice(""), nullptr);

    SupportDevice* disk0 = component.AddDevice("disk0");
    SupportDevice* disk10 = component.AddDevice("disk10");
    EXPECT_EQ(component.FindDevice("disk0"), disk0);
    EXPECT_EQ(component.FindDevice("disk10"), disk10);
    // Each near miss breaks one looser rule: "disk" and "disk1" are beginnings of held names,
    // "DISK0" differs in case, "disk00" and "disk0 " run on past a held name, and the empty name
    // is a beginning of every name.
    for (const char* other : {"disk", "disk1", "DISK0", "disk00", "disk0 ", ""})
        EXPECT_EQ(component.FindDevice(other), nullptr) << other;
}

TEST(ComponentDevicesTest, PurgeDevicesEmptiesTheSet) {
    SupportComponent component;
    // Purging a component that holds nothing must be harmless.
    component.PurgeDevices();
    EXPECT_TRUE(component.devices.empty());

    component.AddDevice("disk0");
    component.AddDevice("cdrom0");
    component.PurgeDevices();
    EXPECT_TRUE(component.devices.empty());
    EXPECT_EQ(component.FindDevice("disk0"), nullptr);
    EXPECT_EQ(component.FindDevice("cdrom0"), nullptr);
}

TEST(ComponentCopyTest, CopyOwnsItsOwnDevices) {
    SupportComponent original;
    original.componentName = "libtcsupport.so";
    original.SetEventCallback(&RecordedEvents::Callback);
    SupportDevice* disk = original.AddDevice("disk0");
    original.AddDevice("disk1");

    auto copy = std::make_unique<SupportComponent>(original);
    EXPECT_EQ(copy->componentName, "libtcsupport.so");
    EXPECT_EQ(copy->GetEventCallback(), &RecordedEvents::Callback);
    EXPECT_THAT(copy->DeviceNames(), ElementsAre("disk0", "disk1"));
    // Equal names with different addresses show that the devices themselves were copied, not just
    // the pointers to them.
    EXPECT_NE(copy->FindDevice("disk0"), disk);

    // The copy dies first on purpose. If it shared devices with the original, its destructor would
    // leave the original with dangling pointers, and the checks below would read freed memory.
    copy.reset();
    ASSERT_EQ(original.FindDevice("disk0"), disk);
    EXPECT_EQ(disk->name, "disk0");
    EXPECT_THAT(original.DeviceNames(), ElementsAre("disk0", "disk1"));
}

TEST(ComponentPersistenceTest, SavedComponentComesBackWithDevicesInOrderAndItsName) {
    SupportComponent original;
    original.componentName = "libtcsupport.so";
    original.SetEventCallback(&RecordedEvents::Callback);
    // Set to true so that the false after loading proves the flag is not carried over by the saved
    // form; the callback is set for the same reason.
    original.buildingCatalog = true;
    // Added neither in alphabetical nor in numeric order. They come back as cdrom0, disk2, disk10:
    // the digits count as a number, while plain text order would put disk10 before disk2.
    for (const char* name : {"disk10", "cdrom0", "disk2"})
        original.AddDevice(name);

    std::unique_ptr<TestComponent> loaded = SaveAndLoad(original);
    ASSERT_NE(loaded, nullptr);
    auto* component = dynamic_cast<SupportComponent*>(loaded.get());
    ASSERT_NE(component, nullptr);
    EXPECT_THAT(component->DeviceNames(), ElementsAre("cdrom0", "disk2", "disk10"));
    EXPECT_EQ(component->componentName, "libtcsupport.so");
    EXPECT_EQ(component->GetEventCallback(), nullptr);
    EXPECT_FALSE(component->buildingCatalog.load());
}

TEST(ComponentPersistenceTest, EmptyComponentComesBackEmpty) {
    FirewireTestComponent original;
    std::unique_ptr<TestComponent> loaded = SaveAndLoad(original);
    ASSERT_NE(dynamic_cast<FirewireTestComponent*>(loaded.get()), nullptr);
    EXPECT_TRUE(loaded->devices.empty());
    EXPECT_EQ(loaded->componentName, "");
}

// A file that lists a device twice, or an empty device entry, is refused whole: dropping the
// entry could leave objects read later pointing at a deleted device.
TEST(ComponentPersistenceTest, RepeatedOrEmptyDeviceMakesTheFileInvalid) {
    struct Case {
        // A plain function pointer is enough, since the lambdas below capture nothing.
        const char* name;
        void (*damage)(SupportComponent&);
    };
    const Case cases[] = {
        {"repeated name",
         [](SupportComponent& c) {
             c.AddDevice("disk0");
             // The name is changed only after insertion because a set keyed by name would not take
             // a second "disk0". The writer then meets two entries with the same name.
             c.AddDevice("disk1")->name = "disk0"; // the set is only iterated from here on
         }},
        {"empty entry",
         [](SupportComponent& c) {
             c.AddDevice("disk0");
             c.devices.insert(nullptr);
         }},
    };
    for (const Case& c : cases) {
        SupportComponent component;
        c.damage(component);
        try {
            // The loaded component is not kept: the expected path is the exception, and reaching
            // the next line is the failure.
            SaveAndLoad(component);
            ADD_FAILURE() << c.name << ": the file was accepted";
        } catch (OrvError& error) {
            EXPECT_EQ(error.GetMessage(), "Invalid state file") << c.name;
        }
        // Takes the null entry out again before the component is destroyed. In the repeated-name
        // case there is none, and erasing an absent key does nothing.
        component.devices.erase(nullptr);
    }
}

// Fixture with one component holding one device and one test that is never started, so cancel
// commands act on idle objects and their effect can be read straight from the test's flag.
class CancelAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback is a plain function without an object of its own, so its record is shared
        // between tests and has to be emptied before each one.
        RecordedEvents::Clear();
        component.SetEventCallback(&RecordedEvents::Callback);
        disk = component.AddDevice("disk0");
        test = new SupportTest("Surface", disk);
        // Loop and record number get different values, so an answer that swapped the two would
        // fail.
        test->loop = 3;
        test->recordNum = 17;
        disk->tests.push_back(test);
    }

    SupportComponent component;
    // Declared after component, hence destroyed before it: the registration as current component
    // never outlives the object it points to.
    ScopedPTestComponent current{&component};
    SupportDevice* disk = nullptr;
    SupportTest* test = nullptr;
};

TEST_F(CancelAnswerTest, CancelOfAHeldTestAnswersSuccessWithLoopAndRecord) {
    XmlObject answer(component.ExecuteXMLCommand(
        "<cancelTest device='disk0' test='Surface' component='libtcsupport.so'/>"));
    EXPECT_TRUE(test->cancelRequested.load());
    EXPECT_EQ(answer.name, "diagOutput");
    // The size is asserted before indexing. Loop and recordNum are checked by position because
    // their order is part of the answer; type and status are looked up by name.
    ASSERT_EQ(answer.GetAttributes().size(), 4u);
    EXPECT_EQ(answer.GetAttributes()[0].name, "loop");
    EXPECT_EQ(answer.GetAttributes()[0].value, "3");
    EXPECT_EQ(answer.GetAttributes()[1].name, "recordNum");
    EXPECT_EQ(answer.GetAttributes()[1].value, "17");
    EXPECT_EQ(answer.GetAttributeValue("type", ""), "cancelTest");
    EXPECT_EQ(answer.GetAttributeValue("status", ""), "Success");
}

// An unknown device gives an ordinary testResult that repeats the command's device, test and
// component, with the reason in its single child. No exception leaves the call and no event
// reaches the callback.
TEST_F(CancelAnswerTest, CancelOfAMissingDeviceAnswersDeviceNotFoundWithoutRaising) {
    XmlObject answer(component.ExecuteXMLCommand(
        "<cancelTest device='disk5' test='Surface' component='libtcsupport.so'/>"));
    EXPECT_EQ(answer.name, "testResult");
    EXPECT_EQ(answer.GetAttributeValue("device", ""), "disk5");
    EXPECT_EQ(answer.GetAttributeValue("test", ""), "Surface");
    EXPECT_EQ(answer.GetAttributeValue("component", ""), "libtcsupport.so");
    EXPECT_EQ(answer.FindAttribute("currentState"), nullptr);
    ASSERT_EQ(answer.children.size(), 1u);
    EXPECT_EQ(answer.children[0].GetAttributeValue("key", ""), "Device not found");
    EXPECT_EQ(answer.children[0].FindAttribute("crossReference"), nullptr);
    EXPECT_THAT(RecordedEvents::Take(), IsEmpty());
}

// Unlike an unknown device, an unknown test on a known device gives an error element, with the
// requested name as its detail. The test that does exist must keep its cancel flag clear.
TEST_F(CancelAnswerTest, CancelOfAMissingTestIsAnErrorAnswer) {
    XmlObject answer(component.ExecuteXMLCommand("<cancelTest device='disk0' test='Seek'/>"));
    EXPECT_EQ(answer.name, "error");
    EXPECT_EQ(answer.GetAttributeValue("key", ""), "Test not found");
    EXPECT_EQ(answer.GetAttributeValue("detail", ""), "Seek");
    EXPECT_FALSE(test->cancelRequested.load());
}

TEST(FirewireComponentTest, RegisteredUnderItsClassName) {
    FirewireTestComponent component;
    EXPECT_STREQ(component.GetRealClassName(), "FirewireTestComponent");
    // The registry builds the object from the name alone, so the name reported by GetRealClassName
    // has to be the registered one.
    std::unique_ptr<Persistent> made(PersistentClassRegistry::Create("FirewireTestComponent"));
    EXPECT_NE(dynamic_cast<FirewireTestComponent*>(made.get()), nullptr);
    std::unique_ptr<TestComponent> fromFactory(CreateTestComponent("<init component='x.so'/>"));
    EXPECT_NE(dynamic_cast<FirewireTestComponent*>(fromFactory.get()), nullptr);
    // The factory does not take the component name from its init command: "x.so" is given, yet the
    // name stays empty.
    EXPECT_EQ(fromFactory->componentName, "");
}

TEST(FirewireComponentTest, CreateCopyHoldsItsOwnDevices) {
    FirewireTestComponent original;
    original.componentName = "libtcfirewire.so";
    // Put into the set directly, so the test needs no identification and no hardware.
    original.devices.insert(new SupportDevice("fw0"));

    std::unique_ptr<Persistent> copy(original.CreateCopy());
    auto* component = dynamic_cast<FirewireTestComponent*>(copy.get());
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->componentName, "libtcfirewire.so");
    ASSERT_NE(component->FindDevice("fw0"), nullptr);
    EXPECT_NE(component->FindDevice("fw0"), original.FindDevice("fw0"));
    copy.reset();
    EXPECT_NE(original.FindDevice("fw0"), nullptr);
}

TEST(FirewireComponentTest, CopyFromPointerReplacesContentsOnlyFromTheSameClass) {
    FirewireTestComponent target;
    target.componentName = "target.so";
    target.devices.insert(new SupportDevice("old0"));

    SupportComponent otherClass;
    otherClass.componentName = "other.so";
    // Null, an object of another class and the target itself must each leave the target untouched.
    // The self-copy matters because discarding the old devices before copying would empty the very
    // source.
    target.CopyFromPointer(nullptr);
    target.CopyFromPointer(&otherClass);
    target.CopyFromPointer(&target);
    EXPECT_EQ(target.componentName, "target.so");
    EXPECT_NE(target.FindDevice("old0"), nullptr);

    FirewireTestComponent source;
    source.componentName = "source.so";
    source.devices.insert(new SupportDevice("new0"));
    FirewireTestComponent* address = &target;
    target.CopyFromPointer(&source);
    EXPECT_EQ(&target, address);
    EXPECT_EQ(target.componentName, "source.so");
    EXPECT_EQ(target.FindDevice("old0"), nullptr);
    ASSERT_NE(target.FindDevice("new0"), nullptr);
    // The devices taken over are copies, so target and source can be destroyed in either order.
    EXPECT_NE(target.FindDevice("new0"), source.FindDevice("new0"));
}

TEST(FirewireComponentTest, IdentificationDiscardsEarlierDevices) {
    // A machine without a FireWire device list.
    auto backend = std::make_shared<ProgrammableBackend>();
    // Redirects the device list to a path that does not exist, which makes the result independent
    // of the machine running the test.
    backend->SetPath("/proc/bus/ieee1394/devices", "/nonexistent/ieee1394-devices");
    std::shared_ptr<HardwareBackend> previous = SetHardwareBackend(backend);
    FirewireTestComponent component;
    ScopedPTestComponent current(&component);
    component.devices.insert(new SupportDevice("fw0"));
    XmlObject answer(component.ID());
    // The backend is shared by the whole process, so the previous one goes back as soon as the
    // answer is there, before anything is checked.
    SetHardwareBackend(previous);
    EXPECT_EQ(answer.name, "idResult");
    EXPECT_TRUE(answer.children.empty());
    EXPECT_TRUE(component.devices.empty());
}

// The write directory is cached in a static; each case starts from an empty cache.
class DiagsWriteDirectoryTest : public ::testing::Test {
protected:
    // Keeps the caller's value to put back later. It is copied into a string because the pointer
    // from getenv may become invalid at the next setenv, and hadValue tells an unset variable from
    // an empty one.
    void SetUp() override {
        TestComponent::diagsWriteDirectory.clear();
        const char* saved = std::getenv("ZENTRIXWRITEDIR");
        hadValue = saved != nullptr;
        if (hadValue)
            savedValue = saved;
    }
    // The cache is cleared here too; otherwise later tests in the process would get a scratch
    // directory that is already gone.
    void TearDown() override {
        TestComponent::diagsWriteDirectory.clear();
        if (hadValue)
            setenv("ZENTRIXWRITEDIR", savedValue.c_str(), 1);
        else
            unsetenv("ZENTRIXWRITEDIR");
    }

    ScratchDirectory directory;
    bool hadValue = false;
    std::string savedValue;
};

TEST_F(DiagsWriteDirectoryTest, UsesTheVariableOnlyWhenItNamesSomethingThatExists) {
    ASSERT_EQ(mkdir(directory.File("sub").c_str(), 0755), 0);
    { std::ofstream(directory.File("plain")) << "not a directory"; }
    struct Case {
        const char* label;
        std::string value; // "<unset>" unsets the variable
        std::string expected;
        bool refused; // named, but no directory the diagnoses can use
    };
    // One trailing slash is cut before the path is judged: "sub//" becomes "sub/", while "/"
    // becomes empty and falls back to ".". A plain file keeps its path as the result but is still
    // refused, so the result alone does not show a refusal.
    const Case cases[] = {
        {"unset", "<unset>", ".", false},
        {"empty", "", ".", false},
        {"existing directory", directory.Path(), directory.Path(), false},
        {"trailing slash removed", directory.Path() + "/", directory.Path(), false},
        {"only one slash removed", directory.File("sub") + "//", directory.File("sub") + "/",
         false},
        {"missing path", directory.File("missing"), ".", true},
        {"root alone", "/", ".", true},
        {"a file", directory.File("plain"), directory.File("plain"), true},
    };
    for (const Case& c : cases) {
        // Without this, every case after the first would get the first one's cached answer.
        TestComponent::diagsWriteDirectory.clear();
        if (c.value == "<unset>")
            unsetenv("ZENTRIXWRITEDIR");
        else
            setenv("ZENTRIXWRITEDIR", c.value.c_str(), 1);
        EXPECT_EQ(TestComponent::GetDiagsWriteDirectory(), c.expected) << c.label;
        const std::string refusal = TestComponent::GetDiagsWriteDirectoryRefusal();
        EXPECT_EQ(!refusal.empty(), c.refused) << c.label << ": " << refusal;
        if (c.refused) {
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // refusal quotes the value as it was set, before the slash is cut: for the root it
            // begins with "/: ".
            EXPECT_EQ(refusal.rfind(c.value + ": ", 0), 0u) << refusal;
        }
    }
}

TEST_F(DiagsWriteDirectoryTest, CachedValueIgnoresLaterChanges) {
    setenv("ZENTRIXWRITEDIR", directory.Path().c_str(), 1);
    EXPECT_EQ(TestComponent::GetDiagsWriteDirectory(), directory.Path());
    // If the variable were read again, the second call would answer "." as in the unset case
    // above.
    unsetenv("ZENTRIXWRITEDIR");
    EXPECT_EQ(TestComponent::GetDiagsWriteDirectory(), directory.Path());
}

} // namespace
