/*
 * Turns SIGINT into work on an ordinary thread, where locks, console output and component calls
 * are possible, as they are not in a signal handler. OnInterrupt puts one byte per signal into
 * interruptPipe; Watch polls that pipe beside stopPipe, counts the bytes and calls
 * CancelRunningTest, then EndProgram. RunTracker links the watcher with the thread that runs
 * tests, so its state is guarded by a mutex and an atomic flag. interruptPipe is file-wide because
 * a handler gets no context, so one InterruptWatcher at a time can use it.
 */
#include "tools/tchost/session/interrupt.h"

#include "framework/errors.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace tchost {
namespace {

// The signal handler's channel: set before the handler is installed, cleared after it is gone.
int interruptPipe[2] = {-1, -1};

// The handler may run between a failed call and the check of its errno, hence the save and
// restore.
void OnInterrupt(int) {
    int savedErrno = errno;
    char byte = 'i';
    [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &byte, 1);
    errno = savedErrno;
}

void SetInterruptMask(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(how, &set, nullptr);
}

// An empty result means the answer holds no error element. An error without text is told by its
// key attribute, else as "unknown error".
std::string CancelFailure(const std::string& answer) {
    try {
        XmlObject parsed(answer);
        const XmlObject* error = parsed.FindFirstMatch(xmldef::error, "");
        if (error != nullptr) {
            return error->text.empty() ? error->GetAttributeValue(xmldef::key, Tr("unknown error"))
                                       : error->text;
        }
    } catch (const OrvError&) {
        return Tr("the answer is not XML");
    }
    return "";
}

} // namespace

void SendCancel(PluginSession& session, Console& console, const RunTracker::Running& running) {
    XmlObject cancel;
    cancel.name = xmldef::cancelTest;
    cancel.SetAttribute(xmldef::device, running.device);
    cancel.SetAttribute(xmldef::test, running.test);
    cancel.SetAttribute(xmldef::component, session.ComponentName());
    try {
        std::string failure = CancelFailure(session.Execute(cancel.GetXmlString()));
        if (!failure.empty()) {
            console.Error(Say("cancel failed: {1}", {failure}));
        }
    } catch (const HostError& error) {
        console.Error(Say("cancel failed: {1}", {error.what()}));
    }
}

void BlockInterrupts() {
    SetInterruptMask(SIG_BLOCK);
}

void RunTracker::Begin(const std::string& device, const std::string& test) {
    std::lock_guard<std::mutex> lock(mutex);
    running = Running{device, test};
}

void RunTracker::End() {
    std::lock_guard<std::mutex> lock(mutex);
    running.reset();
}

// Returns a copy, so the watcher can go on using it after End has cleared the original.
std::optional<RunTracker::Running> RunTracker::Current() {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

InterruptWatcher::InterruptWatcher(PluginSession& pluginSession, RunTracker& runTracker,
                                   Console& output, PromptAnswerer& promptAnswerer)
    : session(pluginSession), tracker(runTracker), console(output), answerer(promptAnswerer) {
    struct sigaction previous {};
    sigaction(SIGINT, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) {
        return; // started with interrupts ignored (a background job): keep it so
    }
    // Non-blocking, so a full pipe drops the byte instead of hanging the thread inside the
    // handler.
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        ::close(interruptPipe[0]);
        ::close(interruptPipe[1]);
        interruptPipe[0] = interruptPipe[1] = -1;
        return;
    }
    // Installed only now that both pipes exist, since the handler writes to interruptPipe at once.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    installed = true;
    thread = std::thread([this] { Watch(); });
}

InterruptWatcher::~InterruptWatcher() {
    if (!installed) {
        return;
    }
    char byte = 's';
    [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
    thread.join();
    // The order matters: the thread is joined before its pipes go, and the handler is removed
    // before they close, or it could write to a descriptor since reused.
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGINT, &restore, nullptr);
    for (int* fds : {interruptPipe, stopPipe}) {
        ::close(fds[0]);
        ::close(fds[1]);
        fds[0] = fds[1] = -1;
    }
}

void InterruptWatcher::Watch() {
    // The one thread that takes SIGINT.
    SetInterruptMask(SIG_UNBLOCK);
    int count = 0;
    for (;;) {
        pollfd watched[2] = {{interruptPipe[0], POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            // poll is not resumed by SA_RESTART, so a SIGINT taken on this thread ends it with
            // EINTR; the next round finds the byte.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at first, so a stop wins over interrupts still in the pipe.
        if (watched[1].revents != 0) {
            return;
        }
        char bytes[16];
        // Presses that came close together are read together: two bytes take count to 1 and then
        // 2, so the cancel and the ending follow in one pass. A failed read gives -1 and skips the
        // loop.
        ssize_t n = ::read(interruptPipe[0], bytes, sizeof bytes);
        for (ssize_t i = 0; i < n; ++i) {
            ++count;
            if (count == 1) {
                // The cancel goes out before a waiting prompt is answered, so that the test
                // sees it when the prompt returns.
                tracker.RequestStop();
                // Waits for the component's answer on this thread; a further press stays in the
                // pipe until then.
                CancelRunningTest();
                answerer.Interrupt();
            } else if (count == 2) {
                EndProgram();
            }
        }
    }
}

void InterruptWatcher::CancelRunningTest() {
    std::optional<RunTracker::Running> running = tracker.Current();
    if (!running) {
        console.Notice(Tr("Ctrl-C: no test is running; stopping after this step (Ctrl-C again "
                          "quits)"));
        return;
    }
    console.Notice(Say("Ctrl-C: cancelling {1} on {2} (Ctrl-C again quits)",
                       {running->test, running->device}));
    SendCancel(session, console, *running);
}

void InterruptWatcher::EndProgram() {
    // A third Ctrl-C ends tchost at once, even while the component is still busy.
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGINT, &restore, nullptr);
    console.Notice(Tr("Ctrl-C again: ending tchost"));
    console.EndOutput();
    // Shutdown also closes the session to new commands, so the main thread cannot start another
    // while this one ends the program.
    if (!session.Shutdown(std::chrono::seconds(5))) {
        console.Error(Tr("the component is still busy; ending without Uninitialize"));
    }
    // Neither death by a signal nor _exit flushes stdio buffers.
    std::fflush(nullptr);
    // End as interrupted, so that the shell sees it.
    std::raise(SIGINT);
    ::_exit(exitInterrupted);
}

} // namespace tchost
