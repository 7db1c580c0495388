#include "tools/tchost/session/messages.h"

#include "tools/tchost/session/paths.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <libintl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef TCHOST_LOCALE_DIR
#define TCHOST_LOCALE_DIR "/usr/share/locale"
#endif

namespace tchost {
namespace {

constexpr const char* domain = "tchost";

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// The catalogs beside the program: the build tree's bin/../locale, an installed tree's
// bin/../share/locale, else the system's.
std::string LocaleDirectory() {
    std::string program = ProgramDirectory();
    if (!program.empty()) {
        for (const char* relative : {"/../locale", "/../share/locale"}) {
            if (IsDirectory(program + relative)) {
                return program + relative;
            }
        }
    }
    return TCHOST_LOCALE_DIR;
}

std::string Fill(std::string text, std::initializer_list<std::string> arguments) {
    std::vector<std::string> values(arguments);
    std::string filled;
    filled.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
        if (close != std::string::npos && close > i + 1 && close - i <= 3) {
            std::string digits = text.substr(i + 1, close - i - 1);
            char* end = nullptr;
            unsigned long number = std::strtoul(digits.c_str(), &end, 10);
            if (*end == '\0' && number >= 1 && number <= values.size()) {
                filled += values[number - 1];
                i = close;
                continue;
            }
        }
        filled += text[i];
    }
    return filled;
}

} // namespace

void SetUpLanguage() {
    bool localeChosen = std::setlocale(LC_ALL, "") != nullptr &&
                        (IsSet("LC_ALL") || IsSet("LC_MESSAGES") || IsSet("LANG"));
    // The component's answers write numbers with a point, whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    // The component's texts are UTF-8 and are written as they come; their widths on screen
    // can be measured only under a UTF-8 character type.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    // gettext ignores LANGUAGE under the C locale. Where no locale was chosen at all, a
    // LANGUAGE is the user's only word on the language, so it is heeded.
    if (IsSet("LANGUAGE") && !localeChosen) {
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    }
    bindtextdomain(domain, LocaleDirectory().c_str());
    bind_textdomain_codeset(domain, "UTF-8");
}

std::string Tr(const char* msgid) {
    // gettext answers the empty text with the catalog's header.
    if (msgid == nullptr || *msgid == '\0') {
        return "";
    }
    return dgettext(domain, msgid);
}

std::string Say(const char* msgid, std::initializer_list<std::string> arguments) {
    return Fill(Tr(msgid), arguments);
}

std::string SayN(const char* singular, const char* plural, unsigned long count,
                 std::initializer_list<std::string> arguments) {
    return Fill(dngettext(domain, singular, plural, count), arguments);
}

} // namespace tchost
