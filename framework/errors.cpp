/*
 * Builds errors from an untranslated message key and a detail, and turns them into display text, a
 * numeric code and XML. Translation happens when the text is asked for, while the code is computed
 * from the key itself and so does not depend on the language. GetXml goes through the virtual
 * MakeXmlObject: the base class fills the element, with the tag name also chosen virtually, and
 * OrvError appends its context and cross references.
 */
#include "framework/errors.h"

#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <cstdint>
#include <cstring>

namespace {

// The component's own message keys keep small codes that the front end may rely on.
struct FixedCode {
    const char* key;
    unsigned code;
};

// The codes run from 1 to 50 without gaps or repeats. The lookup compares the whole text, case
// included, so rewording a key moves it to the derived range and changes its code.
const FixedCode fixedCodes[] = {
    {"Uninitialized Test Component", 1},
    {"Invalid Command", 2},
    {"Device not found", 3},
    {"Test not found", 4},
    {"Event callback not registered!", 5},
    {"Missing Error Description", 6},
    {"Parameter outside acceptable range", 7},
    {"Velquor Diagnostics internal error", 8},
    {"Driver not loaded", 9},
    {"Not Enough Ports", 10},
    {"Invalid Prompt: test is not interactive", 11},
    {"Invalid XML", 12},
    {"No FireWire adapter found", 13},
    {"Invalid state file", 14},
    {"State file not written", 15},
    {"Invalid Prompt: test has no prompt", 16},
    {"Invalid Prompt: no test", 17},
    {"Hardware read failed", 18},
    {"Physical memory cannot be read", 19},
    {"Physical memory access refused", 20},
    {"Captured machine cannot be read", 21},
    {"No local FireWire node", 22},
    {"FireWire request failed", 23},
    {"Topology map read short", 24},
    {"Topology map length is invalid", 25},
    {"Topology map CRC mismatch", 26},
    {"Cannot create file", 27},
    {"Cannot rename file", 28},
    {"Cannot open directory", 29},
    {"Cannot write directory", 30},
    {"Self-ID sequence is malformed", 31},
    {"Self-ID packet check failed", 32},
    {"Self-ID data has errors", 33},
    {"Bus reset during self-ID read", 34},
    {"Not a regular file", 35},
    {"Cannot write file", 36},
    {"State file left as it was", 37},
    {"Configuration ROM not available", 38},
    {"Configuration ROM CRC mismatch", 39},
    {"Configuration ROM bus name is not 1394", 40},
    {"Configuration ROM GUID mismatch", 41},
    {"Configuration ROM entry out of bounds", 42},
    {"Phy IDs are out of order", 43},
    {"Bus does not have one root", 44},
    {"Root is not the highest phy ID", 45},
    {"Ports do not pair up", 46},
    {"Node has more than one parent port", 47},
    {"Gap counts differ", 48},
    {"Link is off", 49},
    {"Bus files not written", 50},
};

// FNV-1a: xor the byte in, then multiply, wrapping at 32 bits. Swapping the two steps or changing
// a constant would change the derived codes.
std::uint32_t Fnv1a32(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    // Unsigned, so a byte above 0x7f, as in UTF-8, is not sign-extended before the xor.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

} // namespace

OrvWarning::OrvWarning(const std::string& messageText, const std::string& detailText)
    : message(messageText), detail(detailText) {}

OrvWarning::OrvWarning(const OrvWarning&) = default;
OrvWarning& OrvWarning::operator=(const OrvWarning&) = default;
OrvWarning::~OrvWarning() = default;

unsigned OrvWarning::ErrorCodeFor(const std::string& key) {
    for (const FixedCode& fixed : fixedCodes) {
        if (key == fixed.key)
            return fixed.code;
    }
    // The remainder keeps derived codes within 90000 to 99999, clear of the table, though two keys
    // may share one. An empty key leaves the hash at 2166136261, whose remainder is 6261, so its
    // code is 96261.
    return 90000 + Fnv1a32(key) % 10000;
}

std::string OrvWarning::GetText() const {
    std::string text = Translate(message);
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

// The returned pointer refers to whatText, so it holds until the object is destroyed, assigned to
// or asked for what() again. Building the text can throw, for instance when memory runs out;
// without the catch that would end the program, since the function is noexcept.
const char* OrvWarning::what() const noexcept {
    try {
        whatText = GetText();
    } catch (...) {
        return "OrvWarning";
    }
    return whatText.c_str();
}

const char* OrvWarning::GetTagName() const {
    return xmldef::warning;
}

XmlObject OrvWarning::MakeXmlObject() const {
    XmlObject object;
    object.name = GetTagName();
    object.SetAttribute(xmldef::errorCode, std::to_string(ErrorCodeFor(message)));
    object.SetAttribute(xmldef::key, message);
    object.SetAttribute(xmldef::detail, detail);
    object.text = GetText();
    return object;
}

std::string OrvWarning::GetXml() const {
    return MakeXmlObject().GetXmlString();
}

OrvError::OrvError(const std::string& messageText, const std::string& detailText,
                   const std::string& contextText)
    : OrvWarning(messageText, detailText), context(contextText) {}

OrvError::OrvError(const OrvError&) = default;
OrvError& OrvError::operator=(const OrvError&) = default;
OrvError::~OrvError() = default;

void OrvError::CrossReference(const std::string& a, const std::string& b) {
    crossReferences.emplace_back(a, b);
}

const char* OrvError::GetTagName() const {
    return xmldef::error;
}

XmlObject OrvError::MakeXmlObject() const {
    // The base attributes go in first, which keeps context and crossReference behind detail.
    XmlObject object = OrvWarning::MakeXmlObject();
    if (!context.empty())
        object.SetAttribute("context", context);
    if (!crossReferences.empty()) {
        std::string joined;
        // The pairs (x, 1) and (y, 2) give x:1;y:2, in the order they were added.
        for (const auto& [a, b] : crossReferences) {
            if (!joined.empty())
                joined += ';';
            joined += a;
            joined += ':';
            joined += b;
        }
        object.SetAttribute(xmldef::crossReference, joined);
    }
    return object;
}

FrontendError::FrontendError(const std::string& messageText, const std::string& detailText)
    : OrvError(messageText, detailText, "") {}

FrontendError::FrontendError(const FrontendError&) = default;
FrontendError::~FrontendError() = default;
