#include "firewire/integer_parameter.h"

#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <charconv>
#include <string>
#include <system_error>

XmlObject IntegerParameterElement(const IntegerParameter& parameter) {
    XmlObject element;
    element.name = xmldef::parameter;
    element.SetAttribute(xmldef::name, parameter.name);
    element.SetAttribute(xmldef::caption, Translate(parameter.caption));
    element.SetAttribute(xmldef::description, Translate(parameter.description));
    element.SetAttribute(xmldef::type, xmldef::int_x);
    element.SetAttribute<int>(xmldef::min, parameter.lowest, 10);
    element.SetAttribute<int>(xmldef::max, parameter.highest, 10);
    element.SetAttribute<int>(xmldef::defaultValue, parameter.defaultValue, 10);
    return element;
}

int IntegerParameterValue(const XmlObject& command, const IntegerParameter& parameter) {
    const XmlAttribute* attribute = command.FindAttribute(parameter.name);
    if (attribute == nullptr)
        return parameter.defaultValue;
    // The whole text must be the number, so that "5s" is not taken for 5.
    const std::string& text = attribute->value;
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, status] = std::from_chars(text.data(), end, value);
    if (status != std::errc() || stop != end || value < parameter.lowest ||
        value > parameter.highest)
        throw FrontendError("Parameter outside acceptable range",
                            strprintf("%s \"%s\" is not a whole number from %d to %d",
                                      parameter.name, text.c_str(), parameter.lowest,
                                      parameter.highest));
    return value;
}
