// The element tree: building, copying, moving and destroying elements, their attributes and
// the searches. Reading text is in xml_reader.cpp, writing it in xml_writer.cpp.
#include "framework/xml_object.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

XmlAttribute::XmlAttribute(std::string attributeName, std::string attributeValue)
    : name(std::move(attributeName)), value(std::move(attributeValue)) {}

namespace {

// Set while a shallow tree is destroyed: the destructors below it need no checks of their own.
thread_local bool destroyingShallowTree = false;
constexpr int shallowLevels = 8;

// Whether no element lies more than levels levels below object. Recurses at most levels deep.
bool IsShallow(const XmlObject& object, int levels) {
    if (object.children.empty())
        return true;
    if (levels == 0)
        return false;
    for (const XmlObject& child : object.children) {
        if (!IsShallow(child, levels - 1))
            return false;
    }
    return true;
}

} // namespace

XmlObject::XmlObject() = default;

// Copies without recursion: each level's children are reserved before they are filled, so the
// pointers kept on the work list stay valid.
XmlObject::XmlObject(const XmlObject& other)
    : name(other.name), text(other.text), attributes(other.attributes) {
    if (other.children.empty())
        return;
    std::vector<std::pair<const XmlObject*, XmlObject*>> pending{{&other, this}};
    while (!pending.empty()) {
        auto [source, target] = pending.back();
        pending.pop_back();
        target->children.reserve(source->children.size());
        for (const XmlObject& child : source->children) {
            target->children.emplace_back();
            XmlObject& copy = target->children.back();
            copy.name = child.name;
            copy.text = child.text;
            copy.attributes = child.attributes;
            pending.emplace_back(&child, &copy);
        }
    }
}

XmlObject& XmlObject::operator=(const XmlObject& other) {
    if (this != &other) {
        XmlObject copy(other);
        *this = std::move(copy);
    }
    return *this;
}

XmlObject::XmlObject(XmlObject&& other) noexcept
    : name(std::move(other.name)), text(std::move(other.text)), children(std::move(other.children)),
      attributes(std::move(other.attributes)) {}

XmlObject& XmlObject::operator=(XmlObject&& other) noexcept {
    if (this != &other) {
        // The old subtree may be deep: hand it to a temporary whose destructor flattens it.
        XmlObject old;
        old.children = std::move(children);
        name = std::move(other.name);
        text = std::move(other.text);
        children = std::move(other.children);
        attributes = std::move(other.attributes);
    }
    return *this;
}

// Destroys the subtree without recursion: grandchildren are moved to a work list before their
// parent goes, so every element is destroyed with no children left.
XmlObject::~XmlObject() {
    if (children.empty() || destroyingShallowTree)
        return;
    // A tree of a few levels is destroyed by the members' own destructors, which then recurse
    // no deeper than it is; this saves the work list, the usual case.
    if (IsShallow(*this, shallowLevels)) {
        destroyingShallowTree = true;
        children.clear();
        destroyingShallowTree = false;
        return;
    }
    std::vector<XmlObject> pending;
    pending.reserve(children.size());
    for (XmlObject& child : children)
        pending.push_back(std::move(child));
    children.clear();
    while (!pending.empty()) {
        XmlObject last = std::move(pending.back());
        pending.pop_back();
        for (XmlObject& child : last.children)
            pending.push_back(std::move(child));
        last.children.clear();
    }
}

namespace {
constexpr std::size_t typicalChildCount = 4;
} // namespace

void XmlObject::AddObject(const XmlObject& child) {
    children.push_back(child);
}

void XmlObject::AddObject(XmlObject&& child) {
    // Elements built in code mostly get a few children: room for them at the first.
    if (children.empty())
        children.reserve(typicalChildCount);
    children.push_back(std::move(child));
}

namespace {

// Room for the attributes of a typical element at its first attribute, so that the vector does
// not grow one element at a time.
constexpr std::size_t typicalAttributeCount = 8;

template <class Name, class Value>
XmlAttribute& SetOrAppend(std::vector<XmlAttribute>& attributes, XmlAttribute* existing,
                          const Name& attributeName, Value&& value) {
    if (existing != nullptr) {
        existing->value = std::forward<Value>(value);
        return *existing;
    }
    if (attributes.empty())
        attributes.reserve(typicalAttributeCount);
    if (attributes.size() < attributes.capacity()) {
        // No reallocation: arguments that refer to an attribute of this vector stay valid.
        XmlAttribute& added = attributes.emplace_back();
        added.name = attributeName;
        added.value = std::forward<Value>(value);
        return added;
    }
    // Built from the arguments before the old elements move, as they may refer to one of them.
    attributes.emplace_back(std::string(attributeName), std::forward<Value>(value));
    return attributes.back();
}

const XmlAttribute* FindNamed(const std::vector<XmlAttribute>& attributes, std::string_view name) {
    for (const XmlAttribute& attribute : attributes) {
        if (attribute.name.size() == name.size() &&
            std::memcmp(attribute.name.data(), name.data(), name.size()) == 0)
            return &attribute;
    }
    return nullptr;
}

XmlAttribute* FindNamed(std::vector<XmlAttribute>& attributes, std::string_view name) {
    const std::vector<XmlAttribute>& constAttributes = attributes;
    return const_cast<XmlAttribute*>(FindNamed(constAttributes, name));
}

} // namespace

XmlAttribute& XmlObject::SetAttribute(std::string_view attributeName, const char* value) {
    return SetOrAppend(attributes, FindNamed(attributes, attributeName), attributeName,
                       value ? value : "");
}

XmlAttribute& XmlObject::SetAttribute(std::string_view attributeName, const std::string& value) {
    return SetOrAppend(attributes, FindNamed(attributes, attributeName), attributeName, value);
}

XmlAttribute& XmlObject::SetAttribute(std::string_view attributeName, std::string&& value) {
    return SetOrAppend(attributes, FindNamed(attributes, attributeName), attributeName,
                       std::move(value));
}

void XmlObject::AddProperty(std::string_view propertyName, const std::string& caption,
                            const std::string& value, int /*flags*/) {
    XmlObject property;
    property.name = "property";
    property.ReserveAttributes(3);
    property.SetAttribute("name", std::string(propertyName));
    property.SetAttribute("caption", caption);
    property.SetAttribute("value", value);
    children.push_back(std::move(property));
}

void XmlObject::AddProperty(std::string_view propertyName, const std::string& caption,
                            const int& value, int flags) {
    AddProperty(propertyName, caption, std::to_string(value), flags);
}

std::string XmlObject::GetAttributeValue(std::string_view attributeName,
                                         std::string_view defaultValue) const {
    const XmlAttribute* attribute = FindAttribute(attributeName);
    return attribute ? attribute->value : std::string(defaultValue);
}

const XmlAttribute* XmlObject::FindAttribute(std::string_view attributeName) const {
    return FindNamed(attributes, attributeName);
}

XmlAttribute* XmlObject::FindAttribute(std::string_view attributeName) {
    return FindNamed(attributes, attributeName);
}

bool XmlObject::RemoveAttribute(std::string_view attributeName) {
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        if (it->name == attributeName) {
            attributes.erase(it);
            return true;
        }
    }
    return false;
}

const XmlObject* XmlObject::FindFirstMatch(std::string_view elementName,
                                           std::string_view value) const {
    // Depth-first in document order: children are pushed in reverse so the first comes out first.
    std::vector<const XmlObject*> pending{this};
    while (!pending.empty()) {
        const XmlObject* object = pending.back();
        pending.pop_back();
        if (object->name == elementName && (value.empty() || object->text == value))
            return object;
        for (auto it = object->children.rbegin(); it != object->children.rend(); ++it)
            pending.push_back(&*it);
    }
    return nullptr;
}

std::vector<const XmlObject*> XmlObject::FindObjects(std::string_view elementName) const {
    std::vector<const XmlObject*> found;
    for (const XmlObject& child : children) {
        if (child.name == elementName)
            found.push_back(&child);
    }
    return found;
}

std::string FormatInteger(long long value, int base) {
    if (base != 8 && base != 16)
        base = 10;
    // Work on the magnitude as unsigned so that the most negative value formats correctly.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    static const char digits[] = "0123456789abcdef";
    std::string reversed;
    do {
        reversed += digits[magnitude % static_cast<unsigned>(base)];
        magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);
    if (value < 0)
        reversed += '-';
    return std::string(reversed.rbegin(), reversed.rend());
}
