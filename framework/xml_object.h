// XmlObject: a value-typed XML element tree (name, attributes in the order set, text content,
// children). Copies are deep; nothing is shared between objects.
//
// Parsing is done by pugixml. Text that is not well-formed XML, or whose elements nest deeper
// than XmlObject::maxDepth, raises an OrvError("Invalid XML", "<reason> at offset <n>", "").
// Only the five predefined entities and character references are understood; other entities,
// a bare '&', duplicate attributes and text outside the root element are refused too.
// The text content of an element is the concatenation of its character data; whitespace-only
// character data counts only when it is the element's single child.
//
// Serialisation escapes &, <, > and " everywhere, and writes tab, line feed and carriage return
// inside attribute values (and carriage return in text) as character references, so that every
// value round-trips exactly. Characters that XML 1.0 forbids, and bytes that are not UTF-8, are
// written as U+FFFD. Copying, destroying, searching and writing never recurse per level, so
// trees built in code may be of any depth.
// An element without a name is written as its text and children only, with no tag of its own.
#pragma once

#include "framework/api.h"

#include <string>
#include <string_view>
#include <vector>

class ORV_API XmlAttribute {
public:
    XmlAttribute() = default;
    XmlAttribute(std::string name, std::string value);

    std::string name;
    std::string value;
};

class ORV_API XmlObject {
public:
    static constexpr int maxDepth = 256;

    XmlObject();
    // Parses text; the object becomes its root element. Raises OrvError on malformed text.
    explicit XmlObject(const std::string& text);
    XmlObject(const XmlObject&);
    XmlObject& operator=(const XmlObject&);
    XmlObject(XmlObject&&) noexcept;
    XmlObject& operator=(XmlObject&&) noexcept;
    ~XmlObject();

    // Appends a copy of child as the last child.
    void AddObject(const XmlObject& child);
    // Appends child itself as the last child.
    void AddObject(XmlObject&& child);

    // Sets an attribute; an existing attribute of that name keeps its place and gets the value.
    // Names are taken as views, so that a literal name (an xmldef constant) is read where it is
    // and copied only into the attribute that keeps it.
    XmlAttribute& SetAttribute(std::string_view name, const char* value);
    XmlAttribute& SetAttribute(std::string_view name, const std::string& value);
    XmlAttribute& SetAttribute(std::string_view name, std::string&& value);
    // Formats value in base 8, 10 or 16 (any other base gives decimal), without prefix.
    template <typename T>
    XmlAttribute& SetAttribute(std::string_view name, const T& value, int base);

    // Appends a child <property name=".." caption=".." value=".."/>.
    void AddProperty(std::string_view name, const std::string& caption, const std::string& value,
                     int flags);
    void AddProperty(std::string_view name, const std::string& caption, const int& value,
                     int flags);

    std::string GetAttributeValue(std::string_view name, std::string_view defaultValue) const;
    const XmlAttribute* FindAttribute(std::string_view name) const;
    XmlAttribute* FindAttribute(std::string_view name);
    const std::vector<XmlAttribute>& GetAttributes() const { return attributes; }
    bool RemoveAttribute(std::string_view name);
    // Makes room for count attributes, for an element whose attributes are known in advance.
    void ReserveAttributes(std::size_t count) { attributes.reserve(count); }

    // First element named name in this object and its descendants (depth-first, document order,
    // the object itself first). When value is not empty, the element's text must equal it.
    const XmlObject* FindFirstMatch(std::string_view name, std::string_view value) const;
    // The direct children named name, in document order.
    std::vector<const XmlObject*> FindObjects(std::string_view name) const;

    std::string GetXmlString() const;

    // Gives the tree the form that parsing its text again would give, without printing it:
    // unnamed elements make way for their text and children, neighbouring text merges, and
    // whitespace-only text (carriage returns, which are written as references, do not count as
    // whitespace) is dropped unless it is all that its element holds. Values are left as they
    // are: they print the same either way. For a named object with valid names, afterwards
    // GetXmlString() equals XmlObject(GetXmlString()).GetXmlString() before.
    void MakeParsedForm();

    std::string name;                // element name; empty for an unnamed element
    std::string text;                // text content
    std::vector<XmlObject> children; // child elements in document order

private:
    // Fills objects from parsed text (framework/xml_reader.cpp).
    struct Reader;

    std::vector<XmlAttribute> attributes;
};

// One element of attributes alone (no text, no children), written straight to text exactly as
// GetXmlString writes the same element built as a tree: for the events a run sends many times,
// which then need no tree of their own. Attributes are written in the order they are given; a
// name given twice is written twice, so each name is given once.
class ORV_API XmlAttributesText {
public:
    explicit XmlAttributesText(std::string_view elementName);

    void Attribute(std::string_view name, const std::string& value);
    void Attribute(std::string_view name, long long value);
    // The element's text; the writer is empty afterwards.
    std::string Finish();

private:
    std::string text;
};

// Integer formatting used by SetAttribute<T>.
ORV_API std::string FormatInteger(long long value, int base);

template <typename T>
XmlAttribute& XmlObject::SetAttribute(std::string_view attributeName, const T& value, int base) {
    return SetAttribute(attributeName, FormatInteger(static_cast<long long>(value), base));
}
