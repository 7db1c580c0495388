// Interface: one connection record of a device (a parent, child or sibling).
#pragma once

#include "framework/persistence.h"

#include <cstdint>
#include <string>

// ReadAndWrite stores these numbers, so renumbering would change what saved records mean: a child
// is saved as 1. The underlying type matches the 32-bit integer used there.
enum InterfaceRole : std::int32_t { parentRole = 0, childRole = 1, siblingRole = 2 };

class Interface : public Persistent {
public:
    Interface();
    Interface(const std::string& name, const std::string& caption, const std::string& description,
              const InterfaceRole& role);
    Interface(const Interface& other);
    Interface& operator=(const Interface& other);
    ~Interface() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    std::string name;
    std::string caption;
    std::string description;
    // It has no initialiser here, so each constructor has to give it a value.
    InterfaceRole role;
};
