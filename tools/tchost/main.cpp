// tchost: loads a test-component library and drives it as a diagnostics front end does.
#include "tools/tchost/host.h"
#include "tools/tchost/interrupt.h"
#include "tools/tchost/messages.h"
#include "tools/tchost/options.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before any thread exists, so that every later thread inherits the mask.
    tchost::BlockInterrupts();
    tchost::SetUpLanguage();

    tchost::ParsedCommandLine commandLine;
    try {
        commandLine = tchost::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const tchost::UsageError& error) {
        std::fprintf(stderr, "tchost: %s\n",
                     tchost::Say("{1} (see 'tchost --help')", {error.what()}).c_str());
        return 2;
    }
    if (!commandLine.helpText.empty()) {
        std::fputs(commandLine.helpText.c_str(), stdout);
        return 0;
    }
    tchost::Host host(commandLine.options);
    return host.Run();
}
