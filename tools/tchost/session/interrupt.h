// Ctrl-C as a front end handles it. The signal handler only writes a byte to a pipe; a watcher
// thread reads it and acts: the first Ctrl-C cancels the running test (a cancel command sent from
// this second thread while the run command blocks the first) and asks for no further tests; the
// second ends tchost after Uninitialize.
//
// SIGINT is blocked in every other thread (those the component starts inherit the mask), so no
// call of the component is cut short by it.
#pragma once

#include "tools/tchost/session/console.h"
#include "tools/tchost/session/plugin_session.h"
#include "tools/tchost/session/prompt_answerer.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tchost {

// Blocks SIGINT in the calling thread; call first in main, before any thread starts.
void BlockInterrupts();

// The test that is running now, for the cancel command, and whether to stop starting tests.
class RunTracker {
public:
    struct Running {
        std::string device;
        std::string test;
    };
    void Begin(const std::string& device, const std::string& test);
    void End();
    std::optional<Running> Current();
    void RequestStop() { stopRequested.store(true); }
    bool StopRequested() const { return stopRequested.load(); }

private:
    std::mutex mutex;
    std::optional<Running> running;
    std::atomic<bool> stopRequested{false};
};

// Sends the cancel command for running and reports on the console when it fails. Safe from any
// thread but the component's own: a cancel sent from inside one of its callbacks would enter the
// component again on the thread that is waiting in it.
void SendCancel(PluginSession& session, Console& console, const RunTracker::Running& running);

class InterruptWatcher {
public:
    InterruptWatcher(PluginSession& session, RunTracker& tracker, Console& console,
                     PromptAnswerer& answerer);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    void Watch();
    void CancelRunningTest();
    [[noreturn]] void EndProgram();

    PluginSession& session;
    RunTracker& tracker;
    Console& console;
    PromptAnswerer& answerer;
    int stopPipe[2] = {-1, -1};
    bool installed = false;
    std::thread thread;
};

} // namespace tchost
