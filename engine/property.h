// Property: a record of three texts (name, caption, value) that a device may hold.
#pragma once

#include <string>

class Property {
public:
    Property(std::string propertyName, std::string propertyCaption, std::string propertyValue)
        : name(std::move(propertyName)), caption(std::move(propertyCaption)),
          value(std::move(propertyValue)) {}
    virtual ~Property() = default;

    std::string name;
    std::string caption;
    std::string value;
};
