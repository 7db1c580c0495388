// The floors' XML: pugixml documents printed as the component prints its answers (no
// declaration, no indentation), into a string.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <utility>

struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

inline std::string PrintPugixml(const pugi::xml_document& document) {
    StringWriter writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return std::move(writer.text);
}

// The text parsed and printed again.
inline std::string PugixmlRoundTrip(const std::string& text) {
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size());
    return PrintPugixml(document);
}
