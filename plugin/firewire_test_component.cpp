// FirewireTestComponent: registration, factory, copying, saving, initialisation, and the
// catalog and identification answers.
#include "plugin/firewire_test_component.h"

#include "firewire/discovery.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_xml.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

static ClassRegistrar<FirewireTestComponent> FirewireTestComponentClassRegistrar;

namespace {

// Appends the device's identification record to an answer as it reads back from its text.
void AddRecord(XmlObject& answer, Device& device, bool catalog) {
    XmlObject record = device.IDObject(catalog);
    record.MakeParsedForm();
    answer.AddObject(std::move(record));
}

// The catalog's template device, never on the bus: while the catalog is built its name loses
// the digit and gets no number.
std::unique_ptr<Device> MakeTemplateDevice() {
    auto device = std::make_unique<FirewireDevice>(std::string(firewirexml::firewireDevice) + "1");
    device->caption = Translate("FireWire (IEEE 1394)");
    return device;
}

} // namespace

TestComponent* CreateTestComponent(const std::string& text) {
    return new FirewireTestComponent(text);
}

FirewireTestComponent::FirewireTestComponent() = default;

FirewireTestComponent::FirewireTestComponent(const std::string& /*text*/) {}

FirewireTestComponent::FirewireTestComponent(const FirewireTestComponent& other) = default;

FirewireTestComponent::~FirewireTestComponent() = default;

void FirewireTestComponent::ReadAndWrite(ptstream& stream, direction dir,
                                         unsigned int /*version*/) {
    TestComponent::ReadAndWrite(stream, dir, 0);
}

void FirewireTestComponent::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* FirewireTestComponent::GetRealClassName() const {
    return "FirewireTestComponent";
}

Persistent* FirewireTestComponent::CreateCopy() const {
    return new FirewireTestComponent(*this);
}

void FirewireTestComponent::Initialize() {
    TranslatorAddCatalog("kpw");
    TranslatorAddCatalog("tcfirewire");
}

std::string FirewireTestComponent::Catalog() {
    const std::shared_ptr<const std::string> record =
        Device::CatalogRecordText(firewirexml::firewireDevice, MakeTemplateDevice);
    // The answer's root holds the one record, as XmlObject writes an element with a child.
    const std::string_view root = xmldef::catResult;
    std::string answer;
    answer.reserve(record->size() + 2 * root.size() + 5);
    answer.append("<").append(root).append(">");
    answer.append(*record);
    answer.append("</").append(root).append(">");
    return answer;
}

std::string FirewireTestComponent::ID() {
    // This component's own devices are replaced (it is the one in pTestComponent whenever the
    // front end asks).
    PurgeDevices();
    FindDevices(devices);
    XmlObject root;
    root.name = xmldef::idResult;
    for (Device* device : devices)
        AddRecord(root, *device, false);
    return root.GetXmlString();
}
