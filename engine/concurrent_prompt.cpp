#include "engine/concurrent_prompt.h"

#include "engine/component_link.h"
#include "engine/engine_errors.h"
#include "engine/prompt.h"
#include "engine/prompt_road.h"
#include "engine/test.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/xmldef.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace {

// The prompt of a prompt's thread: it speaks only to the component whose test made it, and to
// none once that component has been uninitialised (a new one may have come meanwhile).
class TicketPrompt : public Prompt {
public:
    void WriteEventLog(std::string logCaption, std::string logDescription) override {
        WriteComponentEventLog(ticket, logCaption, logDescription);
    }
    std::string GetPromptResponse(std::string promptXml) override {
        return SendComponentEvent(ticket, promptXml);
    }

private:
    const ComponentTicket ticket = TakeComponentTicket();
};

} // namespace

// What a prompt's thread works on; see the header for who holds it and why.
struct ConcurrentPromptShared {
    enum class Phase {
        idle,     // no thread
        starting, // thread created; it may still be using the prompt object and its manager
        working,  // in run(), using only this block (the front end may hold it for ever)
        leaving,  // answer stored; go() and the manager finish with the prompt object
        gone,     // the thread has ended
    };

    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::idle;
    ConcurrentPrompt* owner = nullptr; // null once the prompt object is being destroyed
    Test* test = nullptr;              // null once detached from the test

    bool hasTest = false;
    bool interactive = false;
    bool hasPrompt = false;
    TicketPrompt prompt;
    std::string message;
    std::vector<std::string> options;
    std::string type;
    std::string width;
    std::string height;

    void SetPhase(Phase next) {
        std::lock_guard<std::mutex> lock(mutex);
        phase = next;
        changed.notify_all();
    }

    void SetTestState(const char* state) {
        std::lock_guard<std::mutex> lock(mutex);
        if (test != nullptr)
            test->SetState(state);
    }

    bool Detached() {
        std::lock_guard<std::mutex> lock(mutex);
        return owner == nullptr;
    }

    // The road of an ordinary prompt, on the copies taken when the prompt was created.
    int Ask() {
        // A prompt destroyed before its thread got going is not shown at all.
        if (Detached())
            return 0;
        if (!hasTest)
            throw OrvError(promptWithoutTestKey, "", "");
        if (!interactive)
            throw OrvError(promptNotInteractiveKey, "", "");
        if (!hasPrompt)
            throw OrvError(promptMissingKey, "", "");
        SetTestState(xmldef::waitingForPrompt);
        const std::string answer = prompt.PromptUserText(message, options, type, width, height);
        SetTestState(xmldef::running);
        return SaturatingAtoi(answer);
    }
};

namespace {

// Marks the block gone when the thread has ended, after the last use of the prompt object
// and its manager: thread-local objects are destroyed only once the thread's stack is
// unwound, also when it ends through cancellation or pthread_exit.
struct ExitNotice {
    std::shared_ptr<ConcurrentPromptShared> shared;
    ~ExitNotice() {
        if (shared)
            shared->SetPhase(ConcurrentPromptShared::Phase::gone);
    }
};

void ArmExitNotice(std::shared_ptr<ConcurrentPromptShared> shared) {
    thread_local ExitNotice notice;
    notice.shared = std::move(shared);
}

} // namespace

ConcurrentPrompt::ConcurrentPrompt(Test* promptTest, const std::string& promptText,
                                   const std::vector<std::string>& promptOptions,
                                   const std::string& promptType, const std::string& promptWidth,
                                   const std::string& promptHeight)
    : response(-1), test(promptTest), text(promptText), options(promptOptions), type(promptType),
      width(promptWidth), height(promptHeight), shared(std::make_shared<ConcurrentPromptShared>()) {
    shared->owner = this;
    shared->test = promptTest;
    shared->options = promptOptions;
    shared->type = promptType;
    shared->width = promptWidth;
    shared->height = promptHeight;
    if (promptTest == nullptr)
        return;
    shared->hasTest = true;
    shared->interactive = promptTest->interactive;
    shared->hasPrompt = promptTest->HasPrompt();
    shared->message = PromptMessage(promptText, promptTest->currentTry);
    FillPromptFromTest(shared->prompt, *promptTest);
}

ConcurrentPrompt::~ConcurrentPrompt() {
    using Phase = ConcurrentPromptShared::Phase;
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->owner = nullptr;
    shared->test = nullptr;
    shared->changed.wait(lock, [this] {
        return shared->phase != Phase::starting && shared->phase != Phase::leaving;
    });
}

bool ConcurrentPrompt::start() {
    using Phase = ConcurrentPromptShared::Phase;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->phase != Phase::idle || manager != nullptr)
            return false;
        shared->phase = Phase::starting;
    }
    // No thread exists unless the start succeeded, so nothing else changes the phase; a start
    // that raises (no memory for the manager) must not leave the destructor waiting for ever.
    bool started = false;
    try {
        started = Thread::start();
    } catch (...) {
        shared->SetPhase(Phase::idle);
        throw;
    }
    if (started)
        return true;
    shared->SetPhase(Phase::idle);
    return false;
}

void ConcurrentPrompt::run() {
    using Phase = ConcurrentPromptShared::Phase;
    std::shared_ptr<ConcurrentPromptShared> own = shared;
    ArmExitNotice(own);
    own->SetPhase(Phase::working);

    // From here until the answer is stored, the thread touches only the block.
    // A cancelled thread unwinds straight through, touching nothing on the way out.
    int answer = 0;
    const std::exception_ptr raised = CatchExceptions([&] { answer = own->Ask(); });

    std::unique_lock<std::mutex> lock(own->mutex);
    if (own->owner == nullptr) {
        // The prompt object is gone: end here, before go() and the manager would touch it.
        lock.unlock();
        pthread_exit(nullptr);
    }
    if (!raised)
        response = answer;
    own->phase = Phase::leaving;
    lock.unlock();
    // The thread layer absorbs what the prompt raised; finished stays false.
    if (raised)
        std::rethrow_exception(raised);
}
