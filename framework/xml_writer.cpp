// Writing: the element tree as XML text, and the form that reading that text back gives.
#include "framework/xml_object.h"

#include "framework/xml_characters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using xml_detail::DecodeUtf8;
using xml_detail::IsXmlChar;

namespace {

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
    // Goes on after the text begun, with room for about more bytes.
    TextWriter(std::string&& begun, std::size_t more) : text(std::move(begun)), next(text.size()) {
        text.resize(next + more);
    }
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

XmlAttributesText::XmlAttributesText(std::string_view elementName) {
    text.reserve(160);
    text += '<';
    text.append(elementName);
}

void XmlAttributesText::Attribute(std::string_view name, const std::string& value) {
    TextWriter out(std::move(text), name.size() + value.size() + 4);
    out.Put(' ');
    out.Put(name.data(), name.size());
    out.PutLiteral("=\"");
    AppendEscaped(out, value, true);
    out.Put('"');
    text = out.Finish();
}

void XmlAttributesText::Attribute(std::string_view name, long long value) {
    Attribute(name, FormatInteger(value, 10));
}

std::string XmlAttributesText::Finish() {
    text += "/>";
    return std::move(text);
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
