// SharedText: an immutable text that many objects hold alike, such as the caption and the
// description every test of a class carries. Equal texts share one copy: a holder is one
// pointer, and the copy lives as long as some holder does. Assigning another text (a caption
// changed, a restored file's own text) makes or finds that text's copy; the others keep theirs.
#pragma once

#include "framework/persistence.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>

class SharedText {
public:
    SharedText() = default;
    SharedText(const std::string& text); // NOLINT(google-explicit-constructor): a text's value
    SharedText(const char* text);        // NOLINT(google-explicit-constructor)
    SharedText(const SharedText& other) noexcept;
    SharedText(SharedText&& other) noexcept;
    SharedText& operator=(const SharedText& other) noexcept;
    SharedText& operator=(SharedText&& other) noexcept;
    ~SharedText();

    const std::string& str() const;
    operator const std::string&() const { return str(); } // NOLINT(google-explicit-constructor)
    bool empty() const { return shared == nullptr; }
    std::size_t size() const { return str().size(); }
    const char* c_str() const { return str().c_str(); }
    void clear() noexcept { *this = SharedText(); }
    void swap(SharedText& other) noexcept { std::swap(shared, other.shared); }

    struct Entry;

private:
    // Null for the empty text.
    Entry* shared = nullptr;
};

inline bool operator==(const SharedText& a, const SharedText& b) {
    return a.str() == b.str();
}
inline bool operator==(const SharedText& a, const std::string& b) {
    return a.str() == b;
}
inline bool operator==(const std::string& a, const SharedText& b) {
    return a == b.str();
}
inline bool operator==(const SharedText& a, const char* b) {
    return a.str() == b;
}
inline bool operator!=(const SharedText& a, const SharedText& b) {
    return !(a == b);
}
inline bool operator!=(const SharedText& a, const std::string& b) {
    return !(a == b);
}
inline bool operator!=(const SharedText& a, const char* b) {
    return !(a == b);
}
inline std::string operator+(const SharedText& a, const std::string& b) {
    return a.str() + b;
}
inline std::string operator+(const std::string& a, const SharedText& b) {
    return a + b.str();
}
inline std::string operator+(const char* a, const SharedText& b) {
    return a + b.str();
}
inline std::string operator+(const SharedText& a, const char* b) {
    return a.str() + b;
}
std::ostream& operator<<(std::ostream& stream, const SharedText& text);

// A shared text persisted as a plain string is: its length and its characters.
void PersistSharedText(ptstream& stream, direction dir, SharedText& text);
