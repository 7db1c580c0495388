// Device identification record: the device's element with its class, texts, what the concrete
// device adds, its properties and interfaces, and the "Device Discovered" event-log line.

#include "engine/device.h"

#include "framework/errors.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <algorithm>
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

        std::string logText = caption.empty() ? name : caption;
        if (!description.empty() && logText.find(description) == std::string::npos)
            logText += " - " + description;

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
