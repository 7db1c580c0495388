#include "framework/xml_object.h"

#include "framework/errors.h"

#include <pugixml.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

XmlAttribute::XmlAttribute(std::string name, std::string value)
    : name(std::move(name)), value(std::move(value)) {}

namespace {

[[noreturn]] void ThrowInvalid(const std::string& reason, std::ptrdiff_t offset) {
    throw OrvError("Invalid XML", reason + " at offset " + std::to_string(offset), "");
}

bool IsXmlChar(std::uint32_t c);
void AppendUtf8(std::string& out, std::uint32_t c);

// pugixml is asked to leave references alone so that this decoder can refuse what XML does
// not allow: unknown entities, a bare '&', references to forbidden characters, forbidden raw
// characters and, in attribute values, a raw '<'. offset is where the raw text starts.
std::string DecodeReferences(const char* raw, std::ptrdiff_t offset, bool inAttribute) {
    std::string out;
    for (std::size_t i = 0; raw[i] != '\0';) {
        const auto c = static_cast<unsigned char>(raw[i]);
        const std::ptrdiff_t where = offset + static_cast<std::ptrdiff_t>(i);
        if (c == '<' && inAttribute)
            ThrowInvalid("'<' in an attribute value", where);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            ThrowInvalid("forbidden character " + std::to_string(c), where);
        if (c != '&') {
            out += raw[i++];
            continue;
        }
        const char* end = std::strchr(raw + i, ';');
        if (!end || end - (raw + i) > 12)
            ThrowInvalid("'&' that starts no reference", where);
        std::string reference(raw + i + 1, end);
        i = static_cast<std::size_t>(end - raw) + 1;
        if (reference == "amp") {
            out += '&';
        } else if (reference == "lt") {
            out += '<';
        } else if (reference == "gt") {
            out += '>';
        } else if (reference == "quot") {
            out += '"';
        } else if (reference == "apos") {
            out += '\'';
        } else if (reference.size() >= 2 && reference[0] == '#') {
            const bool hex = reference[1] == 'x';
            const std::string digits = reference.substr(hex ? 2 : 1);
            const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
            if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
                ThrowInvalid("malformed character reference", where);
            const unsigned long code = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
                !IsXmlChar(static_cast<std::uint32_t>(code)))
                ThrowInvalid("reference to a character XML does not allow", where);
            AppendUtf8(out, static_cast<std::uint32_t>(code));
        } else {
            ThrowInvalid("unknown entity '&" + reference + ";'", where);
        }
    }
    return out;
}

// An element's text is all its character data: pcdata (references decoded) and cdata (as is).
void AppendCharacterData(const pugi::xml_node& source, std::string& text) {
    for (pugi::xml_node node = source.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_pcdata)
            text += DecodeReferences(node.value(), node.offset_debug(), false);
        else if (node.type() == pugi::node_cdata)
            text += node.value();
    }
}

void CopyElement(const pugi::xml_node& source, XmlObject& target) {
    target.name = source.name();
    for (pugi::xml_attribute attribute = source.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (target.FindAttribute(attribute.name()))
            ThrowInvalid("duplicate attribute '" + std::string(attribute.name()) + "'",
                         source.offset_debug());
        target.SetAttribute(attribute.name(),
                            DecodeReferences(attribute.value(), source.offset_debug(), true));
    }
    AppendCharacterData(source, target.text);
}

std::size_t ElementChildCount(const pugi::xml_node& node) {
    std::size_t count = 0;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element)
            ++count;
    }
    return count;
}

// Converts the parsed tree into ours without recursion, refusing trees that nest too deeply.
void Convert(const pugi::xml_node& root, XmlObject& target) {
    struct Frame {
        pugi::xml_node source;
        XmlObject* target;
        int depth;
    };
    std::vector<Frame> pending;
    CopyElement(root, target);
    pending.push_back({root, &target, 1});
    while (!pending.empty()) {
        Frame frame = pending.back();
        pending.pop_back();
        // Reserve first so that pointers to the children stay valid while they are filled.
        frame.target->children.reserve(ElementChildCount(frame.source));
        for (pugi::xml_node child = frame.source.first_child(); child;
             child = child.next_sibling()) {
            if (child.type() != pugi::node_element)
                continue;
            if (frame.depth + 1 > XmlObject::maxDepth)
                ThrowInvalid("elements nested deeper than " + std::to_string(XmlObject::maxDepth),
                             child.offset_debug());
            frame.target->children.emplace_back();
            XmlObject& copy = frame.target->children.back();
            CopyElement(child, copy);
            pending.push_back({child, &copy, frame.depth + 1});
        }
    }
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the bytes are not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF are invalid too).
std::size_t DecodeUtf8(const std::string& text, std::size_t i, std::uint32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsXmlChar(std::uint32_t c) {
    if (c == 0x9 || c == 0xA || c == 0xD)
        return true;
    if (c < 0x20)
        return false;
    return c != 0xFFFE && c != 0xFFFF;
}

const char* const replacementCharacter = "\xEF\xBF\xBD";

void AppendEscaped(std::string& out, const std::string& value, bool inAttribute) {
    for (std::size_t i = 0; i < value.size();) {
        std::uint32_t c = 0;
        std::size_t length = DecodeUtf8(value, i, c);
        if (length == 0) {
            out += replacementCharacter;
            ++i;
            continue;
        }
        if (!IsXmlChar(c)) {
            out += replacementCharacter;
            i += length;
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\t':
            if (inAttribute)
                out += "&#9;";
            else
                out += '\t';
            break;
        case '\n':
            if (inAttribute)
                out += "&#10;";
            else
                out += '\n';
            break;
        default:
            out.append(value, i, length);
            break;
        }
        i += length;
    }
}

void AppendStartTag(std::string& out, const XmlObject& object) {
    out += '<';
    out += object.name;
    for (const XmlAttribute& attribute : object.GetAttributes()) {
        out += ' ';
        out += attribute.name;
        out += "=\"";
        AppendEscaped(out, attribute.value, true);
        out += '"';
    }
}

} // namespace

XmlObject::XmlObject() = default;

XmlObject::XmlObject(const std::string& source) {
    pugi::xml_document document;
    // Escaped whitespace in attribute values must survive, so whitespace conversion stays off;
    // references are decoded here, strictly. As a fragment, pugixml keeps text outside the
    // root element, which is then refused below instead of being dropped silently.
    const unsigned options =
        (pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_fragment) &
        ~(pugi::parse_wconv_attribute | pugi::parse_escapes);
    pugi::xml_parse_result result =
        document.load_buffer(source.data(), source.size(), options, pugi::encoding_utf8);
    if (!result)
        ThrowInvalid(result.description(), result.offset);

    pugi::xml_node root;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element) {
            if (root)
                ThrowInvalid("more than one root element", node.offset_debug());
            root = node;
        } else if (node.type() == pugi::node_cdata ||
                   (node.type() == pugi::node_pcdata &&
                    std::string(node.value()).find_first_not_of(" \t\r\n") != std::string::npos)) {
            ThrowInvalid("character data outside the root element", node.offset_debug());
        }
    }
    if (!root)
        ThrowInvalid("no root element", static_cast<std::ptrdiff_t>(source.size()));
    Convert(root, *this);
}

// Copies without recursion: each level's children are reserved before they are filled, so the
// pointers kept on the work list stay valid.
XmlObject::XmlObject(const XmlObject& other)
    : name(other.name), text(other.text), attributes(other.attributes) {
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
    if (children.empty())
        return;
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

void XmlObject::AddObject(const XmlObject& child) {
    children.push_back(child);
}

XmlAttribute& XmlObject::SetAttribute(const std::string& attributeName, const char* value) {
    return SetAttribute(attributeName, std::string(value ? value : ""));
}

XmlAttribute& XmlObject::SetAttribute(const std::string& attributeName, const std::string& value) {
    if (XmlAttribute* existing = FindAttribute(attributeName)) {
        existing->value = value;
        return *existing;
    }
    attributes.emplace_back(attributeName, value);
    return attributes.back();
}

void XmlObject::AddProperty(const std::string& propertyName, const std::string& caption,
                            const std::string& value, int /*flags*/) {
    XmlObject property;
    property.name = "property";
    property.SetAttribute("name", propertyName);
    property.SetAttribute("caption", caption);
    property.SetAttribute("value", value);
    children.push_back(std::move(property));
}

void XmlObject::AddProperty(const std::string& propertyName, const std::string& caption,
                            const int& value, int flags) {
    AddProperty(propertyName, caption, std::to_string(value), flags);
}

std::string XmlObject::GetAttributeValue(const std::string& attributeName,
                                         const std::string& defaultValue) const {
    const XmlAttribute* attribute = FindAttribute(attributeName);
    return attribute ? attribute->value : defaultValue;
}

const XmlAttribute* XmlObject::FindAttribute(const std::string& attributeName) const {
    for (const XmlAttribute& attribute : attributes) {
        if (attribute.name == attributeName)
            return &attribute;
    }
    return nullptr;
}

XmlAttribute* XmlObject::FindAttribute(const std::string& attributeName) {
    for (XmlAttribute& attribute : attributes) {
        if (attribute.name == attributeName)
            return &attribute;
    }
    return nullptr;
}

bool XmlObject::RemoveAttribute(const std::string& attributeName) {
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        if (it->name == attributeName) {
            attributes.erase(it);
            return true;
        }
    }
    return false;
}

const XmlObject* XmlObject::FindFirstMatch(const std::string& elementName,
                                           const std::string& value) const {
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

std::vector<const XmlObject*> XmlObject::FindObjects(const std::string& elementName) const {
    std::vector<const XmlObject*> found;
    for (const XmlObject& child : children) {
        if (child.name == elementName)
            found.push_back(&child);
    }
    return found;
}

std::string XmlObject::GetXmlString() const {
    // An explicit work list instead of recursion: a frame is an element whose children are
    // being written, with the index of the next child.
    struct Frame {
        const XmlObject* object;
        std::size_t next;
    };
    std::string out;
    std::vector<Frame> pending;

    const auto open = [&](const XmlObject& object) {
        if (object.name.empty()) {
            AppendEscaped(out, object.text, false);
            pending.push_back({&object, 0});
            return;
        }
        AppendStartTag(out, object);
        if (object.text.empty() && object.children.empty()) {
            out += "/>";
            return;
        }
        out += '>';
        AppendEscaped(out, object.text, false);
        pending.push_back({&object, 0});
    };

    open(*this);
    while (!pending.empty()) {
        Frame& frame = pending.back();
        if (frame.next < frame.object->children.size()) {
            const XmlObject& child = frame.object->children[frame.next++];
            open(child); // may reallocate pending; frame is not used after this
            continue;
        }
        if (!frame.object->name.empty()) {
            out += "</";
            out += frame.object->name;
            out += '>';
        }
        pending.pop_back();
    }
    return out;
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
