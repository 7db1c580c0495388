// Threads: a Thread runs its run() on a new operating-system thread whose life a
// ThreadPhoManager looks after; ThreadPhoManagerLinux implements it with POSIX threads.
//
// Lifetime: a Thread and its manager must outlive the platform thread. A joinable thread has
// ended once WaitForCompletion returns; for a detached thread, finished and GetState() tell
// only that run() has returned, not that the thread has stopped using the two objects.
//
// Cancellation: a cancelled thread unwinds through run(); the manager lets that unwinding pass
// (absorbing it would end the process) while it absorbs every ordinary exception.
#pragma once

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>

class ThreadPhoManager;

class Thread {
public:
    Thread();
    virtual void run() = 0;
    virtual ~Thread();

    bool start();
    void go();
    void cancel();

    std::atomic<bool> finished;
    ThreadPhoManager* manager;
};

// The thread function of every Thread's manager: runs go() on the Thread it is given.
void* spawner(void* thread);

class ThreadPhoManager {
public:
    static const int AllClear;
    static const int Detached;

    explicit ThreadPhoManager(void* (*function)(void*));
    virtual ~ThreadPhoManager();
    virtual bool StartThread(void* argument) = 0;
    virtual bool CancelThread() = 0;
    virtual void WaitForThreadCompletion() = 0;
    virtual void ThreadExitEvent(void* result);

    static ThreadPhoManager* Create(void* (*function)(void*));

    bool Execute(void* argument);
    // False when nothing runs (also when the start failed) or the platform refuses.
    bool Cancel();
    int GetState() const;
    bool GetAttr(int mask) const;
    void SetAttr(int mask, bool on);
    // Joins a joinable thread once, also one that has already ended or was cancelled, so no
    // thread is left unjoined; does nothing for a detached thread or when no thread was started.
    void WaitForCompletion();

    static void* PhoWrapper(void* manager);

protected:
    void* (*function)(void*);
    std::atomic<int> state;
    void* argument;
    int attributes;

private:
    // Orders the thread's own state changes against Cancel, so a thread is never cancelled
    // after it has left its function.
    std::mutex stateLock;
    // Owner's thread only: a joinable thread was created and has not been joined yet.
    bool joinPending = false;
};

class ThreadPhoManagerLinux : public ThreadPhoManager {
public:
    explicit ThreadPhoManagerLinux(void* (*function)(void*));
    ~ThreadPhoManagerLinux() override;
    bool StartThread(void* argument) override;
    // False when no thread was created.
    bool CancelThread() override;
    // Does nothing when no thread was created or the thread is detached.
    void WaitForThreadCompletion() override;
    void ThreadExitEvent(void* result) override;

private:
    pthread_t threadHandle;
    bool threadCreated = false;
};

unsigned long GetThreadID();

// Runs work and returns what ordinary exception it raised (null when none), while the
// unwinding of a cancelled or exiting thread passes through: absorbing that would end the
// process. The C++ runtime binds the forced-unwind handler's reference to no object; the
// null check is off here because it reports that binding although nothing reads it.
template <class Work>
__attribute__((no_sanitize("null"))) std::exception_ptr CatchExceptions(Work&& work) {
    try {
        work();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}
