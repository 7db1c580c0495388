// Message translation through GNU gettext.
//
// TranslatorInitialize names the directory that holds <language>/LC_MESSAGES/<catalog>.mo.
// TranslatorAddCatalog adds a text domain; Translate asks each added domain in the order added
// and falls back to the source text. The language is the process's (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG), as gettext chooses it, and a change of it takes effect at the next
// Translate, or, on a thread that holds a TranslationScope, at the next scope. Each text is
// looked up once and then kept, until a catalog is added, the directory changes, the catalogs
// are reset or the language changes.
#pragma once

#include "framework/api.h"

#include <cstdint>
#include <string>

ORV_API void TranslatorInitialize(const char* path, bool reserved);
ORV_API void TranslatorAddCatalog(const char* name);
ORV_API std::string Translate(const std::string& text);
// The same for a text the caller holds as characters (a literal): no string is made to look it
// up. A null text is the empty text.
ORV_API std::string Translate(const char* text);
// The form of a text with a count in it that fits count, as the language counts (ngettext):
// singular or plural in the source language.
ORV_API std::string TranslatePlural(const std::string& singular, const std::string& plural,
                                    unsigned long count);
// The directory that TranslatorInitialize named last, or the built-in default.
ORV_API std::string TranslatorGetPath();
// Forgets every added catalog (for tests and for a component that is unloaded).
ORV_API void TranslatorReset();

// While one lives on a thread, Translate there gives the texts it keeps in the language the
// scope found when it began, without reading the environment again, as long as the
// translations stay as they were (no other thread found another language, no catalog was
// added, the directory did not change, the catalogs were not reset); a text not kept yet is
// looked up in the language of the moment. The dispatcher holds one for each command: the
// language is looked up once per command, and a change of it between commands takes effect at
// the next. Scopes nest.
class ORV_API TranslationScope {
public:
    TranslationScope();
    ~TranslationScope();
    TranslationScope(const TranslationScope&) = delete;
    TranslationScope& operator=(const TranslationScope&) = delete;
};

// A number for the translations that Translate gives now on this thread (the language checked
// as Translate checks it): it changes whenever they may change, so that a text built from
// translations can be kept with it and used again while it stays the same.
ORV_API std::uint64_t TranslationGeneration();
