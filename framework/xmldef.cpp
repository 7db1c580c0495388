#include "framework/xmldef.h"

#include <cstddef>

namespace {

// A name's text is its identifier without the trailing "_x" that keeps keywords apart
// (class_x is "class"); worked out at compile time.
template <std::size_t N> struct NameText { char text[N]; };

template <std::size_t N> constexpr NameText<N> MakeNameText(const char (&identifier)[N]) {
    NameText<N> name{};
    std::size_t length = N - 1;
    if (length > 2 && identifier[length - 2] == '_' && identifier[length - 1] == 'x')
        length -= 2;
    for (std::size_t i = 0; i < length; ++i)
        name.text[i] = identifier[i];
    return name;
}

} // namespace

namespace xmldef {
namespace names {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is the name being declared.
#define XMLDEF_NAME(identifier) constexpr auto identifier = MakeNameText(#identifier);
#include "framework/xmldef_names.inc"
#undef XMLDEF_NAME
} // namespace names

#define XMLDEF_NAME(identifier) const char* const identifier = names::identifier.text;
#include "framework/xmldef_names.inc"
#undef XMLDEF_NAME
} // namespace xmldef
