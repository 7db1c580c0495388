// tchost's own messages, in the user's language. Every text a person reads passes through
// here; what scripts read (JSON keys, test states, the component's XML) never does.
//
// Texts name their inserted values {1}, {2}, ... so that a translation may put them in another
// order. Texts kept in tables are marked with N_ and translated where they are shown.
#pragma once

#include <initializer_list>
#include <string>

// Marks a text for the catalog without translating it yet.
#define N_(text) text

namespace tchost {

// Takes the locale from the environment and binds tchost's catalog. Call first in main: the
// component's catalogs are reached through the same locale.
void SetUpLanguage();

// msgid in the user's language.
std::string Tr(const char* msgid);
// msgid in the user's language with {1}, {2}, ... replaced by the arguments in order.
std::string Say(const char* msgid, std::initializer_list<std::string> arguments);
// The singular or plural form that fits count, as the language counts, filled as Say does.
std::string SayN(const char* singular, const char* plural, unsigned long count,
                 std::initializer_list<std::string> arguments);

} // namespace tchost
