#include "framework/translate.h"

#include <dlfcn.h>
#include <libintl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#ifndef ORV_DEFAULT_LOCALE_DIR
#define ORV_DEFAULT_LOCALE_DIR "/usr/share/locale"
#endif
// From the folder of the installed library to the installed catalogs.
#ifndef ORV_INSTALLED_LOCALE_DIR
#define ORV_INSTALLED_LOCALE_DIR "../../../share/locale"
#endif

namespace {

struct TranslatorState {
    std::mutex mutex;
    std::string path; // empty until first needed, then the default or the initialised one
    std::vector<std::string> catalogs;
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

} // namespace

void TranslatorInitialize(const char* path, bool /*reserved*/) {
    TranslatorState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.path = (path && *path) ? std::string(path) : DefaultPath();
    for (const std::string& catalog : state.catalogs)
        Bind(catalog, state.path);
}

void TranslatorAddCatalog(const char* name) {
    if (!name || !*name)
        return;
    TranslatorState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (std::find(state.catalogs.begin(), state.catalogs.end(), name) != state.catalogs.end())
        return;
    state.catalogs.emplace_back(name);
    Bind(state.catalogs.back(), CurrentPath(state));
}

std::string Translate(const std::string& text) {
    // gettext answers the empty text with the catalog header, which is never a translation.
    if (text.empty())
        return text;
    TranslatorState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const std::string& catalog : state.catalogs) {
        const char* translated = dgettext(catalog.c_str(), text.c_str());
        if (translated && std::strcmp(translated, text.c_str()) != 0)
            return translated;
    }
    return text;
}

std::string TranslatorGetPath() {
    TranslatorState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return CurrentPath(state);
}

void TranslatorReset() {
    TranslatorState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.catalogs.clear();
}
