// Prints where the framework library finds its catalogs and one German message through them,
// so that a test can run it against an installed copy of the library (LD_LIBRARY_PATH) and see
// that the copy finds the catalogs installed with it.
#include "framework/translate.h"

#include <clocale>
#include <cstdio>

int main() {
    // gettext ignores LANGUAGE under the C locale.
    std::setlocale(LC_ALL, "C.UTF-8");
    TranslatorAddCatalog("tcfirewire");
    std::printf("%s\n%s\n", TranslatorGetPath().c_str(), Translate("Invalid XML").c_str());
    return 0;
}
