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
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before any thread exists, so that every later thread inherits the mask.
    tchost::BlockInterrupts();
    tchost::SetUpLanguage();

    tchost::ParsedCommandLine commandLine;
    std::string helpHint;
    try {
        commandLine =
            tchost::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &helpHint);
    } catch (const tchost::UsageError& error) {
        const std::string message = tchost::Say("{1} (see '{2}')", {error.what(), helpHint});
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
    const tchost::Options& options = commandLine.options;
    // Capturing needs no test component: it reads the machine through the framework alone.
    if (options.command == tchost::Command::Capture) {
        const int watchSeconds =
            options.watchSeconds ? std::atoi(options.watchSeconds->c_str()) : 0;
        if (options.watchSeconds && (watchSeconds < 1 || watchSeconds > 3600)) {
            std::fprintf(
                stderr, "tchost: %s\n",
                tchost::Tr("--watch needs a whole number of seconds from 1 to 3600").c_str());
            return tchost::exitUsage;
        }
        return tchost::RunCaptureCommand(tchost::CaptureOptions{
            options.directory, options.machineDir, options.anonymize, watchSeconds});
    }
    tchost::Host host(options);
    return host.Run();
}
