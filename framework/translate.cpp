#include "framework/translate.h"

#include <dlfcn.h>
#include <langinfo.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifndef ORV_DEFAULT_LOCALE_DIR
#define ORV_DEFAULT_LOCALE_DIR "/usr/share/locale"
#endif
// From the folder of the installed library to the installed catalogs.
#ifndef ORV_INSTALLED_LOCALE_DIR
#define ORV_INSTALLED_LOCALE_DIR "../../../share/locale"
#endif

namespace {

// At most this many texts are kept; a cache that grows past it starts afresh, so that texts
// made at run time (details, prompt options) cannot make it grow without end.
constexpr std::size_t maxCachedTexts = 4096;

struct TranslatorState {
    // Shared by translations found in the cache, exclusive for everything else.
    std::shared_mutex mutex;
    std::string path; // empty until first needed, then the default or the initialised one
    std::vector<std::string> catalogs;
    // Every text translated since the catalogs or the language last changed, and what the
    // catalogs gave for it: gettext's look-up, and its lock, run once per text. The keys view
    // the source texts kept in sources (a deque keeps its elements in place as it grows), so
    // that a text is looked up without a string made of it.
    std::deque<std::string> sources;
    std::unordered_map<std::string_view, std::string> cache;
    // The language the cache holds texts of: the thread's message locale and LANGUAGE.
    std::string cachedLocale;
    std::string cachedLanguage;
    // Counts the changes of language, catalogs and directory (TranslationGeneration).
    std::uint64_t generation = 1;

    TranslatorState() = default;
    TranslatorState(const TranslatorState&) = delete;
    TranslatorState& operator=(const TranslatorState&) = delete;
    // At exit a prompt's thread may still be translating its last text: the texts are freed
    // only once it has let go of the lock.
    ~TranslatorState() {
        const std::lock_guard<std::shared_mutex> hold(mutex);
        cache.clear();
        sources.clear();
        catalogs.clear();
    }
};

TranslatorState& State() {
    static TranslatorState state;
    return state;
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The catalogs that came with this library, found from the library's own folder: in the build
// tree <library directory>/../locale, in an installed tree its share/locale. A tree unpacked
// under another root finds its own catalogs, not those of the path it was built for.
std::string DefaultPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&TranslatorGetPath), &info) != 0 && info.dli_fname) {
        std::string library = info.dli_fname;
        std::string::size_type slash = library.rfind('/');
        std::string directory = slash == std::string::npos ? "." : library.substr(0, slash);
        for (const char* relative : {"../locale", ORV_INSTALLED_LOCALE_DIR}) {
            std::string candidate = directory + "/" + relative;
            char resolved[PATH_MAX];
            if (::realpath(candidate.c_str(), resolved) && IsDirectory(resolved))
                return resolved;
        }
    }
    return ORV_DEFAULT_LOCALE_DIR;
}

// Callers hold the state's mutex.
const std::string& CurrentPath(TranslatorState& state) {
    if (state.path.empty())
        state.path = DefaultPath();
    return state.path;
}

void Bind(const std::string& catalog, const std::string& path) {
    bindtextdomain(catalog.c_str(), path.c_str());
    bind_textdomain_codeset(catalog.c_str(), "UTF-8");
}

// What gettext chooses the language by: the message locale's name and LANGUAGE.
struct Language {
    const char* locale;
    const char* language;
};

Language CurrentLanguage() {
    const char* language = getenv("LANGUAGE");
    return {nl_langinfo(_NL_LOCALE_NAME(LC_MESSAGES)), language != nullptr ? language : ""};
}

bool CacheHolds(const TranslatorState& state, const Language& language) {
    return state.cachedLocale == language.locale && state.cachedLanguage == language.language;
}

// Forgets every kept text; the caller holds the lock exclusively.
void ClearCache(TranslatorState& state) {
    state.cache.clear();
    state.sources.clear();
}

// The scopes this thread holds, and the generation the innermost found or last confirmed: while
// the state still has it, the cache holds this thread's language without asking the
// environment.
thread_local int scopeDepth = 0;
thread_local std::uint64_t settledGeneration = 0;

// What a thread must know before it reads the cache: in a scope nothing, else the language.
struct LanguageCheck {
    bool scoped;
    Language language;
};

LanguageCheck CheckLanguage() {
    if (scopeDepth > 0)
        return {true, {"", ""}};
    return {false, CurrentLanguage()};
}

// Whether the cache holds the checked language; the caller holds the lock, shared or not.
bool CacheHolds(const TranslatorState& state, const LanguageCheck& check) {
    return check.scoped ? settledGeneration == state.generation : CacheHolds(state, check.language);
}

// Makes the cache hold the language of this thread, found out now unless check vouches for
// it, and lets this thread's scope trust it; the caller holds the lock exclusively.
void SwitchLanguage(TranslatorState& state, const LanguageCheck& check) {
    if (!CacheHolds(state, check)) {
        const Language language = check.scoped ? CurrentLanguage() : check.language;
        if (!CacheHolds(state, language)) {
            ClearCache(state);
            state.cachedLocale = language.locale;
            state.cachedLanguage = language.language;
            ++state.generation;
            // gettext keeps what it found per locale name and does not see LANGUAGE change;
            // setting the text domain it has is how a program tells it that the environment
            // changed.
            textdomain(textdomain(nullptr));
        }
    }
    if (scopeDepth > 0)
        settledGeneration = state.generation;
}

// Clears the kept texts after a change of catalogs or directory; the caller holds the lock.
void Invalidate(TranslatorState& state) {
    ClearCache(state);
    ++state.generation;
}

// The first translation any catalog gives, else the text; the caller holds the lock.
std::string LookUp(const TranslatorState& state, const std::string& text) {
    for (const std::string& catalog : state.catalogs) {
        const char* translated = dgettext(catalog.c_str(), text.c_str());
        if (translated && std::strcmp(translated, text.c_str()) != 0)
            return translated;
    }
    return text;
}

std::string TranslateText(std::string_view text) {
    // gettext answers the empty text with the catalog header, which is never a translation.
    if (text.empty())
        return std::string();
    TranslatorState& state = State();
    const LanguageCheck check = CheckLanguage();
    {
        std::shared_lock<std::shared_mutex> lock(state.mutex);
        if (CacheHolds(state, check)) {
            auto found = state.cache.find(text);
            if (found != state.cache.end())
                return found->second;
        }
    }
    std::lock_guard<std::shared_mutex> lock(state.mutex);
    // gettext looks the text up in the language of the moment, so the cache must hold that one
    // before it keeps what gettext gives: a scope's language is checked again here, once per
    // text and language.
    SwitchLanguage(state, LanguageCheck{false, CurrentLanguage()});
    auto found = state.cache.find(text);
    if (found != state.cache.end())
        return found->second;
    if (state.cache.size() >= maxCachedTexts)
        ClearCache(state);
    const std::string& source = state.sources.emplace_back(text);
    std::string translated = LookUp(state, source);
    state.cache.emplace(source, translated);
    return translated;
}

} // namespace

void TranslatorInitialize(const char* path, bool /*reserved*/) {
    TranslatorState& state = State();
    std::lock_guard<std::shared_mutex> lock(state.mutex);
    state.path = (path && *path) ? std::string(path) : DefaultPath();
    for (const std::string& catalog : state.catalogs)
        Bind(catalog, state.path);
    Invalidate(state);
}

void TranslatorAddCatalog(const char* name) {
    if (!name || !*name)
        return;
    TranslatorState& state = State();
    std::lock_guard<std::shared_mutex> lock(state.mutex);
    if (std::find(state.catalogs.begin(), state.catalogs.end(), name) != state.catalogs.end())
        return;
    state.catalogs.emplace_back(name);
    Bind(state.catalogs.back(), CurrentPath(state));
    Invalidate(state);
}

std::string Translate(const std::string& text) {
    return TranslateText(text);
}

std::string Translate(const char* text) {
    return TranslateText(text != nullptr ? std::string_view(text) : std::string_view());
}

std::string TranslatePlural(const std::string& singular, const std::string& plural,
                            unsigned long count) {
    TranslatorState& state = State();
    // gettext looks the forms up in the language of the moment (see Translate).
    const LanguageCheck check{false, CurrentLanguage()};
    std::lock_guard<std::shared_mutex> lock(state.mutex);
    SwitchLanguage(state, check);
    // The form a catalog gives, as its language counts; the source form by count otherwise.
    const std::string& source = count == 1 ? singular : plural;
    for (const std::string& catalog : state.catalogs) {
        const char* translated =
            dngettext(catalog.c_str(), singular.c_str(), plural.c_str(), count);
        if (translated != nullptr && std::strcmp(translated, source.c_str()) != 0)
            return translated;
    }
    return source;
}

std::string TranslatorGetPath() {
    TranslatorState& state = State();
    std::lock_guard<std::shared_mutex> lock(state.mutex);
    return CurrentPath(state);
}

void TranslatorReset() {
    TranslatorState& state = State();
    std::lock_guard<std::shared_mutex> lock(state.mutex);
    state.catalogs.clear();
    Invalidate(state);
}

std::uint64_t TranslationGeneration() {
    TranslatorState& state = State();
    const LanguageCheck check = CheckLanguage();
    {
        std::shared_lock<std::shared_mutex> lock(state.mutex);
        if (CacheHolds(state, check))
            return state.generation;
    }
    std::lock_guard<std::shared_mutex> lock(state.mutex);
    SwitchLanguage(state, check);
    return state.generation;
}

TranslationScope::TranslationScope() {
    // The language is found out here, once, as an unscoped Translate would find it.
    TranslatorState& state = State();
    const LanguageCheck check{false, CurrentLanguage()};
    std::uint64_t generation = 0;
    {
        std::shared_lock<std::shared_mutex> lock(state.mutex);
        if (CacheHolds(state, check))
            generation = state.generation;
    }
    if (generation == 0) {
        std::lock_guard<std::shared_mutex> lock(state.mutex);
        SwitchLanguage(state, check);
        generation = state.generation;
    }
    settledGeneration = generation;
    ++scopeDepth;
}

TranslationScope::~TranslationScope() {
    --scopeDepth;
}
