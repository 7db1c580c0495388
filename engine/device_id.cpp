// Device identification record: the device's element with its class, texts, what the concrete
// device adds, its properties and interfaces, and the "Device Discovered" event-log line.

#include "engine/device.h"

#include "engine/component_link.h"
#include "framework/errors.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

const char* RoleText(InterfaceRole role) {
    switch (role) {
    case parentRole:
        return xmldef::parent;
    case childRole:
        return xmldef::child;
    case siblingRole:
        return xmldef::sibling;
    }
    return nullptr;
}

// The description of the "Device Discovered" event-log line: the caption (the name when there
// is none), and the description unless the caption says it already.
std::string DiscoveredText(const Device& device) {
    std::string logText = device.caption.empty() ? device.name : device.caption;
    if (!device.description.empty() && logText.find(device.description) == std::string::npos)
        logText += " - " + device.description;
    return logText;
}

// A class's catalog record and what its "Device Discovered" line says, in the translations of
// one generation.
struct CatalogRecord {
    std::uint64_t generation = 0;
    std::string text;
    std::string discovered;
    std::string className; // the template's, for the cross reference of an error
};

// The kept catalog records by class name, for the commands of every thread.
struct CatalogRecords {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const CatalogRecord>, std::less<>> byClass;
};

CatalogRecords& KeptCatalogRecords() {
    static CatalogRecords records;
    return records;
}

} // namespace

std::string Device::ID(bool catalog) {
    return IDObject(catalog).GetXmlString();
}

XmlObject Device::IDObject(bool catalog) {
    XmlObject record;
    record.name = xmldef::device;
    record.SetAttribute(xmldef::name, name);
    record.SetAttribute(xmldef::class_x, GetClassName());
    record.SetAttribute(xmldef::caption, caption);
    record.SetAttribute(xmldef::description, description);

    try {
        if (!catalog)
            Initialize();
        DoID(record, catalog);
        AddPropertyListToXml(record);
        AddInterfaceListToXml(record);

        const std::string logText = DiscoveredText(*this);

        const bool diagnosable = std::any_of(diagnoses.begin(), diagnoses.end(),
                                             [](const Diagnosis* d) { return d != nullptr; });
        record.SetAttribute(xmldef::diagnosable, diagnosable ? "1" : "0");

        WriteEventLog(Translate("Device Discovered"), logText);
        if (!catalog)
            Uninitialize();
    } catch (OrvError& error) {
        // The record keeps what was added so far and carries the error; the device is left
        // as the failing step left it.
        error.CrossReference(GetClassName(), "ID");
        record.AddObject(error.MakeXmlObject());
    }
    return record;
}

void Device::AddPropertyListToXml(XmlObject& record) {
    for (const Property* property : properties) {
        if (property == nullptr)
            continue;
        record.AddProperty(property->name, property->caption, property->value, 0);
    }
}

void Device::AddInterfaceListToXml(XmlObject& record) {
    for (const Interface& connection : interfaces) {
        XmlObject element;
        element.name = xmldef::interface_x;
        element.SetAttribute(xmldef::name, connection.name);
        element.SetAttribute(xmldef::caption, connection.caption);
        element.SetAttribute(xmldef::description, connection.description);
        if (const char* roleText = RoleText(connection.role))
            element.SetAttribute(xmldef::role, roleText);
        record.AddObject(std::move(element));
    }
}

std::shared_ptr<const std::string>
Device::CatalogRecordText(const std::string& deviceClassName,
                          std::unique_ptr<Device> (*makeTemplate)()) {
    CatalogRecords& records = KeptCatalogRecords();
    const std::uint64_t generation = TranslationGeneration();
    std::shared_ptr<const CatalogRecord> kept;
    {
        const std::lock_guard<std::mutex> hold(records.lock);
        auto found = records.byClass.find(deviceClassName);
        if (found != records.byClass.end() && found->second->generation == generation)
            kept = found->second;
    }
    if (kept != nullptr) {
        // Written without the lock: the front end's callback may take its time.
        try {
            WriteComponentEventLog(Translate("Device Discovered"), kept->discovered);
        } catch (OrvError& error) {
            // As a record made anew: it ends with the error of its line.
            error.CrossReference(kept->className, "ID");
            XmlObject record(kept->text);
            record.AddObject(error.MakeXmlObject());
            record.MakeParsedForm();
            return std::make_shared<const std::string>(record.GetXmlString());
        }
        return {kept, &kept->text};
    }

    const std::unique_ptr<Device> device = makeTemplate();
    XmlObject record = device->IDObject(true);
    record.MakeParsedForm();
    auto made = std::make_shared<const CatalogRecord>(CatalogRecord{
        generation, record.GetXmlString(), DiscoveredText(*device), device->GetClassName()});
    // A record that failed, or whose translations changed while it was made, is not kept.
    if (record.FindObjects(xmldef::error).empty() && TranslationGeneration() == generation) {
        const std::lock_guard<std::mutex> hold(records.lock);
        records.byClass[deviceClassName] = made;
    }
    return {made, &made->text};
}
