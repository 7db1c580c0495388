// Property: a record of three texts (name, caption, value) that a device may hold.
#pragma once

#include <string>

class Property {
public:
    Property(std::string name, std::string caption, std::string value)
        : name(std::move(name)), caption(std::move(caption)), value(std::move(value)) {}
    virtual ~Property() = default;

    std::string name;
    std::string caption;
    std::string value;
};
