/*
 * Starts the tchost program as a child process, collects what it writes and reports how it ended;
 * text, file and plug-in helpers for the suites follow. The constructor prepares arguments and
 * environment, forks, and keeps the reading ends. WaitFor and Finish both draw on Pump, which
 * moves available bytes into out and err under one deadline for the whole run. Finish reaps the
 * child and comes last; the destructor kills and reaps a child that was never finished.
 */
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tchosttest {

namespace {

// A safety net only: every run normally ends within a second or two.
constexpr auto runLimit = std::chrono::seconds(60);

// An entry without '=' is returned whole, because substr accepts npos as a length. That lets
// "NAME=VALUE" and a bare "NAME" be compared alike.
std::string VariableName(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// The host and the component it loads work inside the run's scratch directory: what they write
// relative to the working directory or to TMPDIR goes there.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
    std::vector<std::string> removed = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "TMPDIR"};
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool dropped =
            std::find(removed.begin(), removed.end(), VariableName(text)) != removed.end() ||
            std::any_of(changes.begin(), changes.end(), [&text](const std::string& change) {
                // Inherited variables that a change names are dropped here, so that a new value
                // does not sit beside the old one.
                return VariableName(change) == VariableName(text);
            });
        if (!dropped) {
            entries.push_back(text);
        }
    }
    // A bare "LC_ALL" counts as a change too, so a test can run with the variable absent instead
    // of getting the default.
    bool localeChanged = std::any_of(changes.begin(), changes.end(), [](const std::string& c) {
        return VariableName(c) == "LC_ALL";
    });
    if (!localeChanged) {
        entries.emplace_back("LC_ALL=C.UTF-8");
    }
    entries.push_back("TMPDIR=" + scratch::RunDirectory());
    for (const std::string& change : changes) {
        // A bare name has done its work once the inherited entry is dropped.
        if (change.find('=') != std::string::npos) {
            entries.push_back(change);
        }
    }
    return entries;
}

// Runs in the child and never returns. It leaves through _exit, which skips the exit handlers and
// the unflushed stdio buffers copied from the test process. Status 126 means the scratch directory
// could not be entered, 127 that the program could not be started.
[[noreturn]] void Exec(std::vector<char*>& argv, std::vector<char*>& envp) {
    if (chdir(scratch::RunDirectory().c_str()) != 0) {
        _exit(126);
    }
    // An ignored signal and the signal mask both survive execve. Resetting them lets a SIGINT sent
    // by a test act on tchost whatever the runner had set.
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

} // namespace

Tchost::Tchost(const std::vector<std::string>& arguments, const Launch& launch)
    : deadline(std::chrono::steady_clock::now() + runLimit) {
    std::vector<std::string> argumentTexts = {tchostPath};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers borrow from argumentTexts, which must not change from here until the child has
    // called execve. The same holds for the environment below.
    for (std::string& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = Environment(launch.environment);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    // The terminal's master side carries input and both output streams. errFd stays -1, so
    // everything lands in out and err stays empty.
    if (launch.mode == Launch::Mode::Terminal) {
        winsize size{};
        // A fixed size keeps the output independent of the terminal the tests run in.
        size.ws_row = 40;
        size.ws_col = 120;
        int master = -1;
        pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            Exec(argv, envp);
        }
        outFd = master;
        return;
    }
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so tchost keeps
    // only its three standard streams.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    pid = fork();
    if (pid == 0) {
        setsid(); // no controlling terminal: /dev/tty cannot be opened
        int input = open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        // With a file as standard output nothing is written to the pipe, and out stays empty.
        if (launch.standardOutput.empty()) {
            dup2(outPipe[1], STDOUT_FILENO);
        } else {
            int output = open(launch.standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(output, STDOUT_FILENO);
        }
        dup2(errPipe[1], STDERR_FILENO);
        Exec(argv, envp);
    }
    // The parent must give up its writing ends: while it held them, the pipes would never report
    // their end and Pump would wait until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
}

Tchost::~Tchost() {
    // The pid is signalled only while the child is unreaped, since afterwards the number may
    // belong to another process. A pid of -1 must not reach kill, where it addresses every process
    // it may signal.
    if (pid > 0 && !reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {outFd, errFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Counts in all the output gathered so far, so text that came earlier or was split between two
// reads is found. When Pump gives up, one last count decides.
bool Tchost::WaitFor(const std::string& text, std::size_t occurrences) {
    while (Count(out + err, text) < occurrences) {
        if (!Pump()) {
            return Count(out + err, text) >= occurrences;
        }
    }
    return true;
}

void Tchost::Signal(int signal) {
    kill(pid, signal);
}

// For terminal mode: there outFd is the master side, and what is written to it reaches tchost as
// keyboard input. With pipes it is a reading end.
void Tchost::Type(const std::string& text) {
    ASSERT_EQ(write(outFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The streams are drained before waitpid, because a child blocked on a full pipe would never exit.
Finished Tchost::Finish() {
    while (Pump()) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    reaped = true;
    Finished finished;
    finished.out = out;
    finished.err = err;
    if (WIFEXITED(status)) {
        finished.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        finished.signal = WTERMSIG(status);
    }
    return finished;
}

// Reads what is there; false once both streams have ended (or the time is up).
bool Tchost::Pump() {
    std::vector<pollfd> watched;
    for (int fd : {outFd, errFd}) {
        if (fd >= 0 && !Ended(fd)) {
            watched.push_back({fd, POLLIN, 0});
        }
    }
    if (watched.empty()) {
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        ADD_FAILURE() << "tchost did not finish in time; output so far:\n" << out << err;
        // The kill lets the waitpid in Finish return, and marking both streams as ended stops
        // further reading.
        kill(pid, SIGKILL);
        outEnded = errEnded = true;
        return false;
    }
    if (poll(watched.data(), watched.size(), static_cast<int>(left.count())) < 0) {
        // An interrupted poll is no end; true makes the caller try again.
        return errno == EINTR;
    }
    for (const pollfd& entry : watched) {
        if (entry.revents == 0) {
            continue;
        }
        char buffer[4096];
        // At most 4096 bytes per stream and call; the next poll reports what remains. A hang-up
        // also sets revents, and the read then shows the end.
        ssize_t n = read(entry.fd, buffer, sizeof buffer);
        if (n > 0) {
            (entry.fd == outFd ? out : err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of a pipe, or EIO once a terminal's last writer has gone.
            (entry.fd == outFd ? outEnded : errEnded) = true;
        }
    }
    return true;
}

Finished RunTchost(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) {
    Launch launch;
    launch.environment = environment;
    return Tchost(arguments, launch).Finish();
}

std::string Said(const std::string& err) {
    std::string said;
    std::size_t start = 0;
    while (start < err.size()) {
        // end is moved past the line feed, so lines keep it: "working\ntchost: no\n" gives
        // "tchost: no\n". A last line without one is taken to the end of the text.
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, 8, "tchost: ") == 0)
            said += err.substr(start, end - start);
        start = end;
    }
    return said;
}

bool HasControlCharacters(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) {
            return true;
        }
        // C1 controls are C2 followed by 80 to 9F, and the mask tests for that range: 85 & E0 is
        // 80, a control, while A0 & E0 is A0, a no-break space.
        if (byte == 0xC2 && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            return true;
        }
    }
    return false;
}

// Counts line feeds, so "a\nb" has one line.
std::size_t LineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the search
// would never advance.
std::size_t Count(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// stat follows symbolic links, so a link to nothing does not exist here.
bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string ReadFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return "";
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string PluginAnswer(const std::string& command) {
    void* library = dlopen(promptingPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    if (library == nullptr) {
        return "";
    }
    auto initialize = reinterpret_cast<void (*)(const char*)>(dlsym(library, "Initialize"));
    auto uninitialize = reinterpret_cast<void (*)(const char*)>(dlsym(library, "Uninitialize"));
    auto execute = reinterpret_cast<char* (*)(const char*)>(dlsym(library, "ExecuteXMLCommand"));
    auto release = reinterpret_cast<void (*)()>(dlsym(library, "FreeLastExecuteXMLCommandResult"));
    initialize("<initialize component=\"libtchostprompting.so\"/>");
    // The answer is copied into a string before release is called, as the plug-in owns the
    // returned buffer.
    std::string answer = execute(command.c_str());
    release();
    uninitialize(nullptr);
    return answer;
}

// Copies the whole tree, so a test can change its machine without touching the source. A failed
// copy throws.
std::string TemporaryDirectory::CopyMachine(const std::string& source,
                                            const std::string& name) const {
    std::string copy = File(name);
    std::filesystem::copy(source, copy, std::filesystem::copy_options::recursive);
    return copy;
}

} // namespace tchosttest
