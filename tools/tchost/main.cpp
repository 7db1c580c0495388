// tchost: loads a test-component library and drives it as a diagnostics front end does.
#include "tools/tchost/capture/capture.h"
#include "tools/tchost/cli/options.h"
#include "tools/tchost/reports/json_report.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/host.h"
#include "tools/tchost/session/interrupt.h"
#include "tools/tchost/session/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before any thread exists, so that every later thread inherits the mask.
    tchost::BlockInterrupts();
    tchost::SetUpLanguage();

    // Capturing needs no test component: it reads the machine through the framework alone.
    if (argc > 1 && std::string(argv[1]) == "capture")
        return tchost::RunCaptureCommand(std::vector<std::string>(argv + 2, argv + argc));

    tchost::ParsedCommandLine commandLine;
    try {
        commandLine = tchost::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const tchost::UsageError& error) {
        const std::string message = tchost::Say("{1} (see 'tchost --help')", {error.what()});
        std::fprintf(stderr, "tchost: %s\n", message.c_str());
        // A script that asked for JSON gets a document for this end too.
        if (tchost::AsksForJson(std::vector<std::string>(argv + 1, argv + argc))) {
            tchost::Json document = tchost::DocumentHead("");
            document["error"] = message;
            document["exitStatus"] = tchost::exitUsage;
            std::fputs(tchost::JsonText(document).c_str(), stdout);
        }
        return tchost::exitUsage;
    }
    if (!commandLine.helpText.empty()) {
        std::fputs(commandLine.helpText.c_str(), stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::fprintf(
                stderr, "tchost: %s\n",
                tchost::Say("cannot write the output: {1}", {std::strerror(errno)}).c_str());
            return tchost::exitUsage;
        }
        return tchost::exitPassed;
    }
    tchost::Host host(commandLine.options);
    return host.Run();
}
