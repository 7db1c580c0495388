// Threads: a Thread runs its run() on a new operating-system thread whose life a
// ThreadPhoManager looks after; ThreadPhoManagerLinux implements it with POSIX threads.
#pragma once

#include <pthread.h>

#include <atomic>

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
    bool Cancel();
    int GetState() const;
    bool GetAttr(int mask) const;
    void SetAttr(int mask, bool on);
    void WaitForCompletion();

    static void* PhoWrapper(void* manager);

protected:
    void* (*function)(void*);
    std::atomic<int> state;
    void* argument;
    int attributes;
};

class ThreadPhoManagerLinux : public ThreadPhoManager {
public:
    explicit ThreadPhoManagerLinux(void* (*function)(void*));
    ~ThreadPhoManagerLinux() override;
    bool StartThread(void* argument) override;
    bool CancelThread() override;
    void WaitForThreadCompletion() override;
    void ThreadExitEvent(void* result) override;

private:
    pthread_t threadHandle;
    bool threadCreated = false;
};

unsigned long GetThreadID();
