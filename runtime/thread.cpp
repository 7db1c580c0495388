/*
 * Runs an object's run() on a POSIX thread and tracks that thread through a small state machine.
 * Thread::start makes a manager and calls Execute, which has StartThread create the platform
 * thread on PhoWrapper; from there control passes through spawner and go to run. The state goes
 * from 0 (idle) to 1 (starting) to 2 (running) and back to 0. Cancel and PhoWrapper change it
 * under one lock, while Execute claims it with an atomic exchange.
 */
#include "runtime/thread.h"

const int ThreadPhoManager::AllClear = 0;
const int ThreadPhoManager::Detached = 1;

Thread::Thread() : finished(false), manager(nullptr) {}

Thread::~Thread() {
    delete manager;
}

bool Thread::start() {
    // An earlier manager is not deleted: its thread may still be using it.
    manager = ThreadPhoManager::Create(spawner);
    // The manager is executed with the attributes it was built with, so a thread begun here is
    // detached.
    if (manager == nullptr)
        return false;
    return manager->Execute(this);
}

void Thread::go() {
    run();
    // Reached only when run returns normally: an exception or a cancellation unwinds past this
    // line and leaves finished false.
    finished = true;
}

void Thread::cancel() {
    if (manager != nullptr)
        manager->Cancel();
}

void* spawner(void* thread) {
    static_cast<Thread*>(thread)->go();
    return nullptr;
}

ThreadPhoManager::ThreadPhoManager(void* (*threadFunction)(void*))
    : function(threadFunction), state(0), argument(nullptr), attributes(Detached) {}

ThreadPhoManager::~ThreadPhoManager() = default;

void ThreadPhoManager::ThreadExitEvent(void* /*result*/) {}

ThreadPhoManager* ThreadPhoManager::Create(void* (*function)(void*)) {
    return new ThreadPhoManagerLinux(function);
}

bool ThreadPhoManager::Execute(void* newArgument) {
    int idle = 0;
    // Claims the idle manager in one atomic step, so of two concurrent calls only one goes on to
    // create a thread.
    if (!state.compare_exchange_strong(idle, 1))
        return false;
    const bool started = StartThread(newArgument);
    joinPending = started && !GetAttr(Detached);
    return started;
}

bool ThreadPhoManager::Cancel() {
    std::lock_guard<std::mutex> lock(stateLock);
    if (state == 0)
        return false;
    if (!CancelThread())
        return false;
    // The cancelled thread unwinds past the code in PhoWrapper that would make the state idle, so
    // it is done here. joinPending stays set, because a joinable thread must still be joined.
    state = 0;
    return true;
}

int ThreadPhoManager::GetState() const {
    return state;
}

bool ThreadPhoManager::GetAttr(int mask) const {
    return (attributes & mask) != 0;
}

void ThreadPhoManager::SetAttr(int mask, bool on) {
    if (on)
        attributes |= mask;
    else
        attributes &= ~mask;
}

void ThreadPhoManager::WaitForCompletion() {
    if (!joinPending || GetAttr(Detached))
        return;
    WaitForThreadCompletion();
    joinPending = false;
    state = 0;
}

void* ThreadPhoManager::PhoWrapper(void* opaque) {
    auto* manager = static_cast<ThreadPhoManager*>(opaque);
    if (manager->function == nullptr)
        return nullptr;
    {
        // A Cancel that came before the thread got here has already made the state idle.
        std::lock_guard<std::mutex> lock(manager->stateLock);
        if (manager->state != 0)
            manager->state = 2;
    }
    void* result = nullptr;
    // An exception of the thread's work is absorbed, and the result is then null.
    if (CatchExceptions([&] { result = manager->function(manager->argument); }))
        result = nullptr;
    {
        std::lock_guard<std::mutex> lock(manager->stateLock);
        // Once the state is 0, Cancel no longer touches the platform handle, which for a detached
        // thread becomes invalid when the thread ends.
        manager->state = 0;
    }
    // Called outside CatchExceptions and with the lock released, since the Linux version ends the
    // thread here and does not return.
    manager->ThreadExitEvent(result);
    return result;
}

ThreadPhoManagerLinux::ThreadPhoManagerLinux(void* (*threadFunction)(void*))
    : ThreadPhoManager(threadFunction), threadHandle() {}

ThreadPhoManagerLinux::~ThreadPhoManagerLinux() = default;

bool ThreadPhoManagerLinux::StartThread(void* newArgument) {
    pthread_attr_t attributeObject;
    bool haveAttributes = false;
    bool setupFailed = false;
    if (attributes != 0) {
        if (pthread_attr_init(&attributeObject) != 0) {
            setupFailed = true;
        } else {
            haveAttributes = true;
            if (GetAttr(Detached) &&
                pthread_attr_setdetachstate(&attributeObject, PTHREAD_CREATE_DETACHED) != 0)
                setupFailed = true;
        }
    }
    // Stored before the thread is created, because PhoWrapper may read it at once.
    argument = newArgument;
    bool created = false;
    if (function != nullptr && !setupFailed)
        created = pthread_create(&threadHandle, haveAttributes ? &attributeObject : nullptr,
                                 PhoWrapper, this) == 0;
    if (haveAttributes)
        pthread_attr_destroy(&attributeObject);
    threadCreated = created;
    return created;
}

bool ThreadPhoManagerLinux::CancelThread() {
    if (!threadCreated)
        return false;
    // This only requests the cancellation; the thread acts on it at a cancellation point, so it
    // may still run for a while after true is returned.
    return pthread_cancel(threadHandle) == 0;
}

void ThreadPhoManagerLinux::WaitForThreadCompletion() {
    if (!threadCreated || GetAttr(Detached))
        return;
    void* result = nullptr;
    pthread_join(threadHandle, &result);
}

void ThreadPhoManagerLinux::ThreadExitEvent(void* result) {
    pthread_exit(result);
}

unsigned long GetThreadID() {
    return static_cast<unsigned long>(pthread_self());
}
