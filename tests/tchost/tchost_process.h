// tchost run as a subprocess, the way a person or a script runs it: through pipes (no terminal,
// in a session of its own so that /dev/tty cannot be opened either) or under a
// pseudo-terminal; and the small things the tchost suites share.
#pragma once

#include "tests/support/scratch_directory.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tchosttest {

// Inline, so that they are ready for the parameter tables of every suite that includes them.
inline const std::string tchostPath = TCHOST_PATH;
inline const std::string promptingPlugin = PROMPTING_PLUGIN_PATH;
inline const std::string firewirePlugin = TC_PLUGIN_PATH;
inline const std::string sampleMachine =
    std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
inline const std::string fixtureMachines = std::string(TC_SOURCE_DIR) + "/tests/fixtures/machines";

struct Finished {
    int exitStatus = -1; // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// How the process is started. The environment is this process's, without the locale
// variables (so that messages are English whatever the runner's language), with LC_ALL set to
// C.UTF-8, then changed by the entries of environment: "NAME=VALUE" sets, "NAME" removes.
struct Launch {
    enum class Mode { Pipes, Terminal };
    Mode mode = Mode::Pipes;
    std::vector<std::string> environment;
    std::string standardOutput; // a file to write standard output to instead of a pipe
};

inline Launch OnTerminal() {
    Launch launch;
    launch.mode = Launch::Mode::Terminal;
    return launch;
}

inline Launch WithEnvironment(std::vector<std::string> environment) {
    Launch launch;
    launch.environment = std::move(environment);
    return launch;
}

class Tchost {
public:
    explicit Tchost(const std::vector<std::string>& arguments, const Launch& launch = {});
    ~Tchost();
    Tchost(const Tchost&) = delete;
    Tchost& operator=(const Tchost&) = delete;

    // Reads until text has appeared on either stream; false when the process ended first.
    bool WaitFor(const std::string& text, std::size_t occurrences = 1);
    void Signal(int signal);
    void Type(const std::string& text);
    Finished Finish();

private:
    bool Pump();
    bool Ended(int fd) const { return fd == outFd ? outEnded : errEnded; }

    std::chrono::steady_clock::time_point deadline;
    int pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool outEnded = false;
    bool errEnded = false;
    bool reaped = false;
    std::string out;
    std::string err;
};

Finished RunTchost(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {});

// C0 controls other than the newline, DEL, and C1 controls (UTF-8 C2 80 to C2 9F).
bool HasControlCharacters(const std::string& text);

// What tchost said in its own name on standard error ("tchost: ..." lines), without the
// messages, progress and commentary that go there beside the answer.
std::string Said(const std::string& err);
std::size_t LineCount(const std::string& text);
std::size_t Count(const std::string& haystack, const std::string& needle);
bool Exists(const std::string& path);
// The file's bytes; empty for something that is no regular file.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// The prompting plug-in's own answer to a command, asked through its entry points directly.
std::string PluginAnswer(const std::string& command);

// A directory of the test's own inside the run's scratch directory, removed with all it holds.
class TemporaryDirectory : public scratch::ScratchDirectory {
public:
    // A copy of the captured machine at source, named name, inside this directory.
    std::string CopyMachine(const std::string& source, const std::string& name) const;
};

} // namespace tchosttest
