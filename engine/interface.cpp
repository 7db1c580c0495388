// Interface: a device's connection record, held by value and saved with its device.

#include "engine/interface.h"

// The texts start empty by themselves, but an enum member would stay indeterminate without this
// initialiser.
Interface::Interface() : role(parentRole) {}

Interface::Interface(const std::string& interfaceName, const std::string& interfaceCaption,
                     const std::string& interfaceDescription, const InterfaceRole& interfaceRole)
    : name(interfaceName), caption(interfaceCaption), description(interfaceDescription),
      role(interfaceRole) {}

Interface::Interface(const Interface& other) = default;

Interface& Interface::operator=(const Interface& other) = default;

Interface::~Interface() = default;

void Interface::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    // The order of these calls is the stored layout, shared by reading and writing. Reordering
    // them would make records that are already saved unreadable.
    PersistString(stream, dir, name);
    PersistString(stream, dir, caption);
    PersistString(stream, dir, description);
    // On a write this local carries the current role out. On a read its first value is
    // overwritten, and the member is set from it afterwards.
    std::int32_t roleValue = role;
    PersistInt32(stream, dir, roleValue);
    if (dir == input)
        role = static_cast<InterfaceRole>(roleValue);
}

void Interface::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* Interface::GetRealClassName() const {
    return "Interface";
}

Persistent* Interface::CreateCopy() const {
    return new Interface(*this);
}

ClassRegistrar<Interface> InterfaceClassRegistrar;
