/*
 * Keeps the table of registered error keys and builds the exceptions that carry their codes and
 * XML. A registration stores only a pointer to the layer's keys, and one mutex guards the list for
 * every access. An error made from text looks its code up in the registry, or derives one from a
 * hash when no registration has it; an error made from an ErrorKey takes the key's own code.
 * GetXml then works through virtual calls, so each class adds its attributes to those of its base.
 */
#include "framework/errors.h"

#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// One layer's keys: its registrar's table, which lives as long as the registrar does.
struct Registration {
    // The registrar's address, used only for comparison in Unregister.
    const void* owner;
    const ErrorKey* keys;
    std::size_t count;
};

struct Registry {
    std::mutex mutex;
    std::vector<Registration> registrations;
};

// Made on first use, so that a registrar of any library finds it whatever the order in which
// the libraries' static objects are made.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// FNV-1a over the bytes; unsigned char keeps bytes above 127 from being sign-extended, and the
// product wraps modulo 2^32.
std::uint32_t Fnv1a32(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

} // namespace

void ErrorCodeRegistry::Register(const void* owner, const ErrorKey* keys, std::size_t count) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.registrations.push_back({owner, keys, count});
}

// Drops every registration of owner; an unknown owner changes nothing. A key that an earlier
// registration also names gets that one's code again.
void ErrorCodeRegistry::Unregister(const void* owner) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& all = registry.registrations;
    all.erase(std::remove_if(all.begin(), all.end(),
                             [owner](const Registration& entry) { return entry.owner == owner; }),
              all.end());
}

unsigned ErrorCodeRegistry::RegisteredCode(const std::string& key) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto& all = registry.registrations;
    // Newest registration first, so the latest code wins for a key named twice.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        for (std::size_t i = 0; i < it->count; ++i) {
            if (key == it->keys[i].text)
                return it->keys[i].code;
        }
    }
    return 0;
}

// The entries are copied but their text pointers are not: they still point into the layers' own
// tables. A key registered twice appears twice.
std::vector<ErrorKey> ErrorCodeRegistry::RegisteredKeys() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<ErrorKey> keys;
    for (const Registration& entry : registry.registrations)
        keys.insert(keys.end(), entry.keys, entry.keys + entry.count);
    return keys;
}

// The code is fixed here; registering or unregistering the key later does not change it.
OrvWarning::OrvWarning(const std::string& messageText, const std::string& detailText)
    : message(messageText), detail(detailText), code(ErrorCodeFor(messageText)) {}

OrvWarning::OrvWarning(const ErrorKey& key, const std::string& detailText)
    : message(key.text), detail(detailText), code(key.code) {}

OrvWarning::OrvWarning(const OrvWarning&) = default;
OrvWarning& OrvWarning::operator=(const OrvWarning&) = default;
OrvWarning::~OrvWarning() = default;

unsigned OrvWarning::ErrorCodeFor(const std::string& key) {
    if (const unsigned registered = ErrorCodeRegistry::RegisteredCode(key))
        return registered;
    // Gives 90000 to 99999: a hash of 2166136261 leaves 6261, so the code is 96261.
    return 90000 + Fnv1a32(key) % 10000;
}

std::string OrvWarning::GetText() const {
    std::string text = Translate(message);
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

const char* OrvWarning::what() const noexcept {
    try {
        // Kept in the object because the caller gets a bare pointer, which holds only until the
        // next what() call or the object's end.
        whatText = GetText();
    } catch (...) {
        // An exception leaving a noexcept function would end the program; a literal needs no
        // allocation.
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
    object.SetAttribute(xmldef::errorCode, std::to_string(code));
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

OrvError::OrvError(const ErrorKey& key, const std::string& detailText,
                   const std::string& contextText)
    : OrvWarning(key, detailText), context(contextText) {}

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
    // The qualified call runs the base version rather than this one again; its GetTagName call
    // still yields this class's tag.
    XmlObject object = OrvWarning::MakeXmlObject();
    if (!context.empty())
        object.SetAttribute("context", context);
    if (!crossReferences.empty()) {
        std::string joined;
        for (const auto& [a, b] : crossReferences) {
            // Each pair adds at least ':', so joined is empty only before the first: (1, 2) and
            // (3, 4) give "1:2;3:4".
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

// The empty context keeps the context attribute out of the XML.
FrontendError::FrontendError(const std::string& messageText, const std::string& detailText)
    : OrvError(messageText, detailText, "") {}

FrontendError::FrontendError(const ErrorKey& key, const std::string& detailText)
    : OrvError(key, detailText, "") {}

FrontendError::FrontendError(const FrontendError&) = default;
FrontendError::~FrontendError() = default;
