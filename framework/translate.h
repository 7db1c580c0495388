// Message translation through GNU gettext.
//
// TranslatorInitialize names the directory that holds <language>/LC_MESSAGES/<catalog>.mo.
// TranslatorAddCatalog adds a text domain; Translate asks each added domain in the order added
// and falls back to the source text. The language is the process's (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG), as gettext chooses it, and a change of it takes effect at the next
// Translate. Each text is looked up once and then kept, until a catalog is added, the directory
// changes, the catalogs are reset or the language changes.
#pragma once

#include "framework/api.h"

#include <string>

ORV_API void TranslatorInitialize(const char* path, bool reserved);
ORV_API void TranslatorAddCatalog(const char* name);
ORV_API std::string Translate(const std::string& text);
// The form of a text with a count in it that fits count, as the language counts (ngettext):
// singular or plural in the source language.
ORV_API std::string TranslatePlural(const std::string& singular, const std::string& plural,
                                    unsigned long count);
// The directory that TranslatorInitialize named last, or the built-in default.
ORV_API std::string TranslatorGetPath();
// Forgets every added catalog (for tests and for a component that is unloaded).
ORV_API void TranslatorReset();
