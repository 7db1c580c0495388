// Reading: XML text into the element tree, with pugixml as the parser and the checks that
// make malformed text an error that says where.
#include "framework/xml_object.h"

#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/xml_characters.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using xml_detail::AppendUtf8;
using xml_detail::IsXmlChar;

namespace {

[[noreturn]] void ThrowInvalid(const std::string& reason, std::ptrdiff_t offset) {
    throw OrvError(invalidXmlKey, reason + " at offset " + std::to_string(offset), "");
}

// pugixml is asked to leave references alone so that this decoder can refuse what XML does
// not allow: unknown entities, a bare '&', references to forbidden characters, forbidden raw
// characters and, in attribute values, a raw '<'. offset is where the raw text starts.
// Bytes that DecodeReferences copies as they are: everything but '&', '<' and control
// characters other than tab, line feed and carriage return.
constexpr bool IsPlainRawByte(unsigned char c) {
    if (c >= 0x20)
        return c != '&' && c != '<';
    return c == '\t' || c == '\n' || c == '\r';
}

// IsPlainRawByte for every byte, looked up while runs are scanned.
struct PlainRawBytes {
    bool plain[256] = {};
    constexpr PlainRawBytes() {
        for (int c = 0; c < 256; ++c)
            plain[c] = IsPlainRawByte(static_cast<unsigned char>(c));
    }
};

constexpr PlainRawBytes plainRawBytes;

// Appends raw to out with its references decoded. where is the node whose offset errors
// count from; it is asked for its offset only when there is an error.
void AppendDecoded(std::string& out, const char* raw, const pugi::xml_node& where,
                   bool inAttribute) {
    for (std::size_t i = 0; raw[i] != '\0';) {
        // Copy a run of plain bytes in one go; whatever ends it is checked below.
        std::size_t run = i;
        while (plainRawBytes.plain[static_cast<unsigned char>(raw[run])])
            ++run;
        if (run != i) {
            out.append(raw + i, run - i);
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(raw[i]);
        const auto at = [&where, i] {
            return where.offset_debug() + static_cast<std::ptrdiff_t>(i);
        };
        if (c == '<' && inAttribute)
            ThrowInvalid("'<' in an attribute value", at());
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            ThrowInvalid("forbidden character " + std::to_string(c), at());
        if (c != '&') {
            out += raw[i++];
            continue;
        }
        const char* end = std::strchr(raw + i, ';');
        if (!end || end - (raw + i) > 12)
            ThrowInvalid("'&' that starts no reference", at());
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
                ThrowInvalid("malformed character reference", at());
            const unsigned long code = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
                !IsXmlChar(static_cast<std::uint32_t>(code)))
                ThrowInvalid("reference to a character XML does not allow", at());
            AppendUtf8(out, static_cast<std::uint32_t>(code));
        } else {
            ThrowInvalid("unknown entity '&" + reference + ";'", at());
        }
    }
}

// An element's text is all its character data: pcdata (references decoded) and cdata (as is).
void AppendCharacterData(const pugi::xml_node& source, std::string& text) {
    for (pugi::xml_node node = source.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_pcdata) {
            if (node.type() == pugi::node_cdata)
                text += node.value();
            continue;
        }
        AppendDecoded(text, node.value(), node, false);
    }
}

std::size_t ElementChildCount(const pugi::xml_node& node) {
    std::size_t count = 0;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element)
            ++count;
    }
    return count;
}

std::size_t AttributeCount(const pugi::xml_node& node) {
    std::size_t count = 0;
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute;
         attribute = attribute.next_attribute())
        ++count;
    return count;
}

// Up to this many attributes, comparing each name with those before it costs less than a set.
constexpr std::size_t fewAttributes = 16;

} // namespace

struct XmlObject::Reader {
    // Copies one element's name, attributes and text. Every attribute is appended as it comes,
    // so a command of a million attributes takes time in proportion to its size: duplicates are
    // found in a hash set of the names (pointing into the parser's buffer) instead of by
    // searching the attributes copied so far for each one.
    static void CopyElement(const pugi::xml_node& source, XmlObject& target) {
        target.name = source.name();
        const std::size_t count = AttributeCount(source);
        target.attributes.reserve(count);
        std::unordered_set<std::string_view> names;
        if (count > fewAttributes)
            names.reserve(count);
        for (pugi::xml_attribute attribute = source.first_attribute(); attribute;
             attribute = attribute.next_attribute()) {
            const std::string_view attributeName = attribute.name();
            const bool repeated =
                count > fewAttributes
                    ? !names.insert(attributeName).second
                    : std::any_of(
                          target.attributes.begin(), target.attributes.end(),
                          [&](const XmlAttribute& before) { return before.name == attributeName; });
            if (repeated)
                ThrowInvalid("duplicate attribute '" + std::string(attributeName) + "'",
                             source.offset_debug());
            // Decoded straight into the attribute that keeps it.
            XmlAttribute& added = target.attributes.emplace_back();
            added.name.assign(attributeName);
            AppendDecoded(added.value, attribute.value(), source, true);
        }
        AppendCharacterData(source, target.text);
    }

    // Converts the parsed tree into ours without recursion, refusing trees that nest too deeply.
    static void Convert(const pugi::xml_node& root, XmlObject& target) {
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
                    ThrowInvalid("elements nested deeper than " +
                                     std::to_string(XmlObject::maxDepth),
                                 child.offset_debug());
                frame.target->children.emplace_back();
                XmlObject& copy = frame.target->children.back();
                CopyElement(child, copy);
                pending.push_back({child, &copy, frame.depth + 1});
            }
        }
    }
};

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
    Reader::Convert(root, *this);
}
