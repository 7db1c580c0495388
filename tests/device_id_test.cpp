// Device identification record: attributes, what the concrete device adds, properties,
// interfaces, the "Device Discovered" line and the error child.

#include "tests/support/engine_support.h"

#include "framework/errors.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace engine;

namespace {

// Asks a device for its identification record and checks the parsed XML, the log line and the call
// counters. ID fills in the basic attributes, lets the onDoId hook change the record, then adds
// the diagnosable flag, properties and interfaces, and logs the discovery. The flag passed to ID
// picks the catalog form when true; the real form, with false, also initializes the device first
// and uninitializes it last. An OrvError on the way ends up as the last child of the record, while
// other exceptions reach the caller.
TEST(DeviceId, RecordNamesTheDeviceAndLogsItsDiscovery) {
    ScopedComponent scope;
    EngineDevice device("disk0", false);
    device.caption = "Disk";
    device.description = "A disk";

    const XmlObject record(device.ID(false));
    EXPECT_EQ(record.name, xmldef::device);
    EXPECT_EQ(AttributeNames(record),
              (std::vector<std::string>{xmldef::name, xmldef::class_x, xmldef::caption,
                                        xmldef::description, xmldef::diagnosable}));
    EXPECT_EQ(record.GetAttributeValue(xmldef::name, ""), "disk0");
    EXPECT_EQ(record.GetAttributeValue(xmldef::class_x, ""), xmldef::device);
    EXPECT_EQ(record.GetAttributeValue(xmldef::diagnosable, ""), "0");
    EXPECT_TRUE(record.children.empty());

    const std::vector<XmlObject> lines = EventRecorder::Instance().EventsNamed("diagEvent");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].GetAttributeValue(xmldef::caption, ""), Translate("Device Discovered"));
    EXPECT_EQ(lines[0].GetAttributeValue(xmldef::description, ""), "Disk - A disk");
}

// The description is added after " - " only if it is not empty and not already part of the shown
// caption. "Big disk drive" contains "disk drive", so it stands alone; with both texts empty the
// name "disk0" is all that remains.
TEST(DeviceId, LogTextUsesTheNameForAnEmptyCaptionAndSkipsARepeatedDescription) {
    struct Case {
        const char* caption;
        const char* description;
        const char* expected;
    };
    const Case cases[] = {
        {"", "A disk", "disk0 - A disk"},
        {"Big disk drive", "disk drive", "Big disk drive"},
        {"Disk", "", "Disk"},
        {"", "", "disk0"},
        {"Disk", "Disk", "Disk"},
    };
    for (const Case& c : cases) {
        // A new scope for each case; the exact count of one line below depends on the recorder
        // starting empty each time.
        ScopedComponent scope;
        EngineDevice device("disk0", false);
        device.caption = c.caption;
        device.description = c.description;
        // The catalog form logs the discovery as well.
        device.ID(true);
        const std::vector<XmlObject> lines = EventRecorder::Instance().EventsNamed("diagEvent");
        ASSERT_EQ(lines.size(), 1u);
        // The default "?" tells a missing attribute from an empty one.
        EXPECT_EQ(lines[0].GetAttributeValue(xmldef::description, "?"), c.expected)
            << "caption '" << c.caption << "', description '" << c.description << "'";
    }
}

TEST(DeviceId, InitializeAndUninitializeOnlyAroundTheRealForm) {
    ScopedComponent scope;
    EngineDevice device("d", false);
    int initializeCallsAtDoId = -1;
    // Overwritten on each call of ID, so the value checked at the end belongs to the real form,
    // the second call.
    device.onDoId = [&](XmlObject&, bool) { initializeCallsAtDoId = device.initializeCalls; };

    device.ID(true);
    EXPECT_EQ(device.initializeCalls, 0);
    EXPECT_EQ(device.uninitializeCalls, 0);
    // The hook runs in the catalog form too; only the initialize and uninitialize calls around it
    // are dropped.
    EXPECT_EQ(device.doIdCalls, 1);

    device.ID(false);
    // Already 1 inside the hook, so the device is initialized before it fills in its part.
    EXPECT_EQ(initializeCallsAtDoId, 1);
    EXPECT_EQ(device.initializeCalls, 1);
    EXPECT_EQ(device.uninitializeCalls, 1);
}

TEST(DeviceId, WhatDoIdSetsReplacesTheRecordButNotTheMembers) {
    ScopedComponent scope;
    EngineDevice device("d", false);
    device.caption = "Old";
    // The record reaches the hook with its basic attributes in place, so setting the caption
    // replaces a value, whereas "catalogForm" is a new attribute.
    device.onDoId = [](XmlObject& record, bool catalog) {
        record.SetAttribute(xmldef::caption, "New");
        record.SetAttribute("catalogForm", catalog ? "yes" : "no");
    };
    const XmlObject record(device.ID(true));
    EXPECT_EQ(record.GetAttributeValue(xmldef::caption, ""), "New");
    EXPECT_EQ(record.GetAttributeValue("catalogForm", ""), "yes");
    EXPECT_EQ(AttributeNames(record)[2], xmldef::caption); // kept its place
    // The hook changed the record only, so a later ID starts again from "Old".
    EXPECT_EQ(device.caption, "Old");
}

TEST(DeviceId, PropertiesThenInterfacesWithTheirRoles) {
    ScopedComponent scope;
    EngineDevice device("d", false);
    device.AddProperty(new Property("speed", "Speed", "400"));
    device.AddInterface("p", "P", "parent link", parentRole);
    device.AddInterface("c", "C", "child link", childRole);
    device.AddInterface("s", "S", "sibling link", siblingRole);
    // The value 3 matches none of the three roles above; such an interface is still listed, but
    // without a role.
    device.AddInterface("x", "X", "unknown role", static_cast<InterfaceRole>(3));
    // Turns the diagnosable flag to "1" without adding a child: the five children are one property
    // and four interfaces.
    device.AddDiagnosis(new EngineDiagnosis("X", &device));

    const XmlObject record(device.ID(true));
    EXPECT_EQ(record.GetAttributeValue(xmldef::diagnosable, ""), "1");
    ASSERT_EQ(record.children.size(), 5u);
    EXPECT_EQ(record.children[0].name, "property");
    EXPECT_EQ(record.children[0].GetAttributeValue(xmldef::name, ""), "speed");
    EXPECT_EQ(record.children[0].GetAttributeValue(xmldef::caption, ""), "Speed");
    EXPECT_EQ(record.children[0].GetAttributeValue(xmldef::value, ""), "400");

    const std::vector<XmlObject> interfaces = Children(record, xmldef::interface_x);
    ASSERT_EQ(interfaces.size(), 4u);
    const char* roles[] = {xmldef::parent, xmldef::child, xmldef::sibling};
    // Stops at three because the fourth interface has one attribute fewer and is checked on its
    // own below.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(AttributeNames(interfaces[i]),
                  (std::vector<std::string>{xmldef::name, xmldef::caption, xmldef::description,
                                            xmldef::role}));
        EXPECT_EQ(interfaces[i].GetAttributeValue(xmldef::role, ""), roles[i]);
    }
    // A null pointer means the attribute is absent, which an empty default value could not show.
    EXPECT_EQ(interfaces[3].FindAttribute(xmldef::role), nullptr);
    EXPECT_EQ(interfaces[3].GetAttributeValue(xmldef::description, ""), "unknown role");
}

TEST(DeviceId, WithoutACallbackTheRecordEndsWithTheErrorAndUninitializeIsSkipped) {
    ScopedComponent scope(/*withCallback=*/false);
    EngineDevice device("d", false);
    device.AddInterface("p", "P", "parent link", parentRole);

    // The discovery line is what fails here. By then the device is initialized and the interface
    // and diagnosable flag are in the record, so both survive; uninitializing comes later and is
    // skipped.
    const XmlObject record(device.ID(false));
    EXPECT_EQ(device.initializeCalls, 1);
    EXPECT_EQ(device.uninitializeCalls, 0);
    ASSERT_EQ(record.children.size(), 2u);
    EXPECT_EQ(record.children[0].name, xmldef::interface_x);
    const XmlObject& error = record.children.back();
    EXPECT_EQ(error.name, xmldef::error);
    EXPECT_EQ(error.GetAttributeValue(xmldef::key, ""), "Event callback not registered!");
    // The cross reference is the device's class name followed by ":ID"; this device keeps the
    // default class name.
    EXPECT_EQ(error.GetAttributeValue(xmldef::crossReference, ""),
              std::string(xmldef::device) + ":ID");
    EXPECT_EQ(record.GetAttributeValue(xmldef::diagnosable, ""), "0");
}

// No component at all is a normal case, unlike a component without a callback: the log line is
// dropped quietly and ID runs through to uninitializing.
TEST(DeviceId, WithoutAComponentNothingIsLoggedAndNoErrorArises) {
    EngineDevice device("d", false);
    const XmlObject record(device.ID(false));
    EXPECT_TRUE(record.children.empty());
    EXPECT_EQ(device.uninitializeCalls, 1);
}

TEST(DeviceId, AnErrorOfDoIdKeepsWhatWasAddedBeforeIt) {
    ScopedComponent scope;
    EngineDevice device("d", false);
    device.className = "storage";
    device.onDoId = [](XmlObject& record, bool) {
        // Set before the throw, to show that the record keeps what the hook had already written.
        record.SetAttribute("added", "1");
        throw OrvError("No medium", "slot 2", "");
    };
    const XmlObject record(device.ID(false));
    EXPECT_EQ(record.GetAttributeValue("added", ""), "1");
    ASSERT_EQ(record.children.size(), 1u);
    EXPECT_EQ(record.children[0].GetAttributeValue(xmldef::key, ""), "No medium");
    EXPECT_EQ(record.children[0].GetAttributeValue(xmldef::crossReference, ""), "storage:ID");
    // Absent rather than "0", because the flag is written only after the hook has returned.
    EXPECT_EQ(record.FindAttribute(xmldef::diagnosable), nullptr);
    EXPECT_TRUE(EventRecorder::Instance().EventsNamed("diagEvent").empty());
    EXPECT_EQ(device.uninitializeCalls, 0);
}

// Only OrvError becomes an error child. No component is needed, since the hook throws before
// anything would be logged.
TEST(DeviceId, ErrorsOfOtherKindsAreNotHandled) {
    EngineDevice device("d", false);
    device.onDoId = [](XmlObject&, bool) { throw std::runtime_error("not ours"); };
    EXPECT_THROW(device.ID(true), std::runtime_error);
}

// How the template of the catalog-record tests is made, and how often it was.
int templatesMade = 0;
bool templateFails = false;

std::unique_ptr<Device> MakeCountedTemplate() {
    ++templatesMade;
    auto device = std::make_unique<EngineDevice>("template", false);
    device->className = "keptRecordClass";
    device->caption = "Template";
    if (templateFails)
        device->onDoId = [](XmlObject&, bool) { throw OrvError("No medium", "", ""); };
    return device;
}

// The record is made once per generation of the translations, the same text each time, and
// every catalog logs the discovery as a record made anew does; a failed record is made again.
TEST(DeviceCatalogRecord, IsMadeOncePerTranslationsAndLoggedEveryTime) {
    ScopedComponent scope;
    TranslatorAddCatalog("deviceCatalogRecordFirst"); // translations this test has not seen
    templatesMade = 0;
    templateFails = false;
    const auto first = Device::CatalogRecordText("keptRecordClass", MakeCountedTemplate);
    const auto second = Device::CatalogRecordText("keptRecordClass", MakeCountedTemplate);
    EXPECT_EQ(templatesMade, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*second, *first);
    const XmlObject record(*first);
    EXPECT_EQ(record.GetAttributeValue(xmldef::class_x, ""), "keptRecordClass");
    EXPECT_EQ(record.GetAttributeValue(xmldef::diagnosable, ""), "0");
    const std::vector<XmlObject> lines = EventRecorder::Instance().EventsNamed("diagEvent");
    ASSERT_EQ(lines.size(), 2u);
    for (const XmlObject& line : lines)
        EXPECT_EQ(line.GetAttributeValue(xmldef::description, ""), "Template - Device");

    TranslatorAddCatalog("deviceCatalogRecordSecond");
    EXPECT_EQ(*Device::CatalogRecordText("keptRecordClass", MakeCountedTemplate), *first);
    EXPECT_EQ(templatesMade, 2);

    TranslatorAddCatalog("deviceCatalogRecordThird");
    templateFails = true;
    const XmlObject failed(*Device::CatalogRecordText("keptRecordClass", MakeCountedTemplate));
    EXPECT_EQ(failed.FindObjects(xmldef::error).size(), 1u);
    templateFails = false;
    EXPECT_EQ(*Device::CatalogRecordText("keptRecordClass", MakeCountedTemplate), *first);
    EXPECT_EQ(templatesMade, 4);
    TranslatorReset();
}

// A kept record whose line cannot be written ends with that error, as a record made anew does.
TEST(DeviceCatalogRecord, AKeptRecordWhoseLineFailsEndsWithTheError) {
    TranslatorAddCatalog("deviceCatalogRecordFourth");
    templateFails = false;
    {
        ScopedComponent withCallback;
        Device::CatalogRecordText("keptRecordClass", MakeCountedTemplate);
    }
    ScopedComponent withoutCallback(/*withCallback=*/false);
    const int made = templatesMade;
    const std::string answered = *Device::CatalogRecordText("keptRecordClass", MakeCountedTemplate);
    EXPECT_EQ(templatesMade, made);
    XmlObject anew = MakeCountedTemplate()->IDObject(true);
    anew.MakeParsedForm();
    EXPECT_EQ(answered, anew.GetXmlString());
    const XmlObject record(answered);
    ASSERT_FALSE(record.children.empty());
    EXPECT_EQ(record.children.back().GetAttributeValue(xmldef::crossReference, ""),
              "keptRecordClass:ID");
    TranslatorReset();
}

} // namespace
