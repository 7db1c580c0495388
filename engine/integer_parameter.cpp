/*
 * Describes a declared integer parameter as an XML element and reads its value from a command.
 * Both methods work from the same fields and leave the declaration unchanged; a refused value
 * leaves as an exception, not as a substitute number.
 */
#include "engine/integer_parameter.h"

#include "engine/engine_errors.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <charconv>
#include <string>
#include <system_error>

XmlObject IntegerParameterDeclaration::CatalogElement() const {
    XmlObject element;
    element.name = xmldef::parameter;
    element.SetAttribute(xmldef::name, name);
    element.SetAttribute(xmldef::caption, Translate(caption));
    element.SetAttribute(xmldef::description, Translate(description));
    element.SetAttribute(xmldef::type, xmldef::int_x);
    element.SetAttribute<int>(xmldef::min, lowest, 10);
    element.SetAttribute<int>(xmldef::max, highest, 10);
    element.SetAttribute<int>(xmldef::defaultValue, defaultValue, 10);
    return element;
}

int IntegerParameterDeclaration::ValueIn(const XmlObject& command) const {
    const XmlAttribute* attribute = command.FindAttribute(name);
    // The default is returned without a range check, so each declaration must itself keep it
    // between lowest and highest.
    if (attribute == nullptr)
        return defaultValue;
    // The whole text must be the number: a value that merely starts with digits, or one read
    // as 0 from nothing, would run with a value the user never gave.
    const std::string& text = attribute->value;
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, status] = std::from_chars(text.data(), end, value);
    // With a range of 1 to 3600, "abc" and "99999999999" fail on status, "10s" stops before the
    // end, and "0" parses but fails Holds.
    if (status != std::errc() || stop != end || !Holds(value))
        throw FrontendError(parameterOutOfRangeKey,
                            strprintf("%s \"%s\" is not a whole number from %d to %d", name,
                                      text.c_str(), lowest, highest));
    return value;
}
