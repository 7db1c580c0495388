// tchost's exit statuses; the help and the README list them.
#pragma once

namespace tchost {

enum ExitStatus : int {
    exitPassed = 0,        // everything passed, or the command showed what was asked
    exitFailed = 1,        // failed, blocked, cancelled or not answered; or an error answer
    exitUsage = 2,         // usage, load, machine, state or output errors
    exitNothingTested = 3, // no devices found: nothing was tested
    exitInterrupted = 130, // a second Ctrl-C ended tchost (as the shell reports SIGINT)
};

} // namespace tchost
