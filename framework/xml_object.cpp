#include "framework/xml_object.h"

#include "framework/errors.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

XmlAttribute::XmlAttribute(std::string attributeName, std::string attributeValue)
    : name(std::move(attributeName)), value(std::move(attributeValue)) {}

namespace {

[[noreturn]] void ThrowInvalid(const std::string& reason, std::ptrdiff_t offset) {
    throw OrvError("Invalid XML", reason + " at offset " + std::to_string(offset), "");
}

bool IsXmlChar(std::uint32_t c);
void AppendUtf8(std::string& out, std::uint32_t c);

// pugixml is asked to leave references alone so that this decoder can refuse what XML does
// not allow: unknown entities, a bare '&', references to forbidden characters, forbidden raw
// characters and, in attribute values, a raw '<'. offset is where the raw text starts.
// Bytes that DecodeReferences copies as they are: everything but '&', '<' and control
// characters other than tab, line feed and carriage return.
bool IsPlainRawByte(unsigned char c) {
    if (c >= 0x20)
        return c != '&' && c != '<';
    return c == '\t' || c == '\n' || c == '\r';
}

std::string DecodeReferences(const char* raw, std::ptrdiff_t offset, bool inAttribute) {
    std::string out;
    for (std::size_t i = 0; raw[i] != '\0';) {
        // Copy a run of plain bytes in one go; whatever ends it is checked below.
        std::size_t run = i;
        while (IsPlainRawByte(static_cast<unsigned char>(raw[run])))
            ++run;
        if (run != i) {
            out.append(raw + i, run - i);
            i = run;
            continue;
        }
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
        if (node.type() != pugi::node_pcdata) {
            if (node.type() == pugi::node_cdata)
                text += node.value();
            continue;
        }
        if (text.empty())
            text = DecodeReferences(node.value(), node.offset_debug(), false);
        else
            text += DecodeReferences(node.value(), node.offset_debug(), false);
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

const char replacementCharacter[] = "\xEF\xBF\xBD";

// Which bytes are written as they are, in text (0) and in attribute values (1): printable
// ASCII but &, <, > and ", and in text also tab and line feed.
struct PlainBytes {
    bool plain[2][256] = {};
    PlainBytes() {
        for (int c = 0x20; c < 0x80; ++c)
            plain[0][c] = plain[1][c] = c != '&' && c != '<' && c != '>' && c != '"';
        plain[0][static_cast<unsigned char>('\t')] = true;
        plain[0][static_cast<unsigned char>('\n')] = true;
    }
};

const PlainBytes plainBytes;

// Builds text in a buffer sized in advance, writing through an index rather than through
// appends that each check and update the string.
class TextWriter {
public:
    explicit TextWriter(std::size_t expected) : text(expected, '\0') {}
    void Put(char c) {
        Room(1);
        text[next++] = c;
    }
    void Put(const char* data, std::size_t length) {
        Room(length);
        std::memcpy(text.data() + next, data, length);
        next += length;
    }
    void Put(const std::string& part) { Put(part.data(), part.size()); }
    template <std::size_t N> void PutLiteral(const char (&literal)[N]) { Put(literal, N - 1); }
    // Copies the bytes of data from i on while plain[byte] holds; returns where it stopped.
    std::size_t PutPlainRun(const std::string& data, std::size_t i, const bool* plain) {
        Room(data.size() - i);
        char* out = text.data() + next;
        const char* in = data.data();
        const std::size_t start = i;
        while (i < data.size() && plain[static_cast<unsigned char>(in[i])])
            *out++ = in[i++];
        next += i - start;
        return i;
    }
    std::string Finish() {
        text.resize(next);
        return std::move(text);
    }

private:
    void Room(std::size_t length) {
        if (text.size() - next < length)
            text.resize(std::max(2 * text.size(), next + length));
    }

    std::string text;
    std::size_t next = 0;
};

void AppendEscaped(TextWriter& out, const std::string& value, bool inAttribute) {
    const bool* plain = plainBytes.plain[inAttribute ? 1 : 0];
    const char* data = value.data();
    for (std::size_t i = 0; i < value.size();) {
        // Runs that need no escaping are copied as they are scanned.
        i = out.PutPlainRun(value, i, plain);
        if (i == value.size())
            break;
        std::uint32_t c = 0;
        std::size_t length = DecodeUtf8(value, i, c);
        if (length == 0) {
            out.PutLiteral(replacementCharacter);
            ++i;
            continue;
        }
        if (!IsXmlChar(c)) {
            out.PutLiteral(replacementCharacter);
            i += length;
            continue;
        }
        switch (c) {
        case '&':
            out.PutLiteral("&amp;");
            break;
        case '<':
            out.PutLiteral("&lt;");
            break;
        case '>':
            out.PutLiteral("&gt;");
            break;
        case '"':
            out.PutLiteral("&quot;");
            break;
        case '\r':
            out.PutLiteral("&#13;");
            break;
        case '\t':
            if (inAttribute)
                out.PutLiteral("&#9;");
            else
                out.Put('\t');
            break;
        case '\n':
            if (inAttribute)
                out.PutLiteral("&#10;");
            else
                out.Put('\n');
            break;
        default:
            out.Put(data + i, length);
            break;
        }
        i += length;
    }
}

void AppendStartTag(TextWriter& out, const XmlObject& object) {
    out.Put('<');
    out.Put(object.name);
    for (const XmlAttribute& attribute : object.GetAttributes()) {
        out.Put(' ');
        out.Put(attribute.name);
        out.PutLiteral("=\"");
        AppendEscaped(out, attribute.value, true);
        out.Put('"');
    }
}

} // namespace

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

XmlAttribute& XmlObject::SetAttribute(const std::string& attributeName, const char* value) {
    return SetOrAppend(attributes, FindAttribute(attributeName), attributeName, value ? value : "");
}

XmlAttribute& XmlObject::SetAttribute(const std::string& attributeName, const std::string& value) {
    return SetOrAppend(attributes, FindAttribute(attributeName), attributeName, value);
}

XmlAttribute& XmlObject::SetAttribute(const std::string& attributeName, std::string&& value) {
    return SetOrAppend(attributes, FindAttribute(attributeName), attributeName, std::move(value));
}

XmlAttribute& XmlObject::SetAttribute(const char* attributeName, const char* value) {
    const std::string_view nameView(attributeName);
    return SetOrAppend(attributes, FindNamed(attributes, nameView), nameView, value ? value : "");
}

XmlAttribute& XmlObject::SetAttribute(const char* attributeName, const std::string& value) {
    const std::string_view nameView(attributeName);
    return SetOrAppend(attributes, FindNamed(attributes, nameView), nameView, value);
}

XmlAttribute& XmlObject::SetAttribute(const char* attributeName, std::string&& value) {
    const std::string_view nameView(attributeName);
    return SetOrAppend(attributes, FindNamed(attributes, nameView), nameView, std::move(value));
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

const XmlAttribute* XmlObject::FindAttribute(const char* attributeName) const {
    return FindNamed(attributes, attributeName);
}

XmlAttribute* XmlObject::FindAttribute(const char* attributeName) {
    return FindNamed(attributes, attributeName);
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
    std::vector<Frame> pending;

    // One allocation for the text in the usual case: its size without escapes, measured first.
    const auto ownSize = [](const XmlObject& object) {
        std::size_t size = 2 * object.name.size() + 5 + object.text.size();
        for (const XmlAttribute& attribute : object.attributes)
            size += attribute.name.size() + attribute.value.size() + 4;
        return size;
    };
    std::size_t size = ownSize(*this);
    if (!children.empty()) {
        pending.push_back({this, 0});
        while (!pending.empty()) {
            const XmlObject* object = pending.back().object;
            pending.pop_back();
            for (const XmlObject& child : object->children) {
                size += ownSize(child);
                if (!child.children.empty())
                    pending.push_back({&child, 0});
            }
        }
    }
    TextWriter out(size);

    const auto open = [&](const XmlObject& object) {
        if (object.name.empty()) {
            AppendEscaped(out, object.text, false);
            pending.push_back({&object, 0});
            return;
        }
        AppendStartTag(out, object);
        if (object.text.empty() && object.children.empty()) {
            out.PutLiteral("/>");
            return;
        }
        out.Put('>');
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
            out.PutLiteral("</");
            out.Put(frame.object->name);
            out.Put('>');
        }
        pending.pop_back();
    }
    return out.Finish();
}

namespace {

// Whitespace as a parser sees it in written text: a carriage return is written as a reference
// and so is not whitespace there.
bool IsWrittenWhitespace(const std::string& text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n')
            return false;
    }
    return true;
}

// Replaces the unnamed children of element by their content, in written order: text pieces
// that are written next to each other merge into one, as the parser would read them, and a
// whitespace-only piece survives only when the element holds no other element.
void FlattenUnnamed(XmlObject& element) {
    std::vector<XmlObject> written = std::move(element.children);
    element.children.clear();
    std::string kept;
    std::string piece = std::move(element.text);
    element.text.clear();
    const auto endPiece = [&]() {
        if (!IsWrittenWhitespace(piece))
            kept += piece;
        piece.clear();
    };
    // Frames of unnamed elements being walked, with the index of their next child.
    std::vector<std::pair<std::vector<XmlObject>*, std::size_t>> pending{{&written, 0}};
    while (!pending.empty()) {
        auto& [list, next] = pending.back();
        if (next == list->size()) {
            pending.pop_back();
            continue;
        }
        XmlObject& child = (*list)[next++];
        if (!child.name.empty()) {
            endPiece();
            element.children.push_back(std::move(child));
            continue;
        }
        piece += child.text;
        pending.emplace_back(&child.children, 0); // may move the frame above; it is not used again
    }
    if (element.children.empty())
        element.text = std::move(piece);
    else {
        endPiece();
        element.text = std::move(kept);
    }
}

} // namespace

void XmlObject::MakeParsedForm() {
    // Only named elements are visited; each is brought into form before its children are.
    std::vector<XmlObject*> pending;
    XmlObject* element = this;
    for (;;) {
        bool hasUnnamed = false;
        for (const XmlObject& child : element->children)
            hasUnnamed = hasUnnamed || child.name.empty();
        if (hasUnnamed)
            FlattenUnnamed(*element);
        else if (!element->children.empty() && IsWrittenWhitespace(element->text))
            element->text.clear();
        for (XmlObject& child : element->children) {
            if (!child.children.empty())
                pending.push_back(&child);
        }
        if (pending.empty())
            break;
        element = pending.back();
        pending.pop_back();
    }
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
