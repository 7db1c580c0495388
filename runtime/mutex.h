// Mutex: a platform mutex that gives up after a time-out instead of blocking for ever.
// MutexLock: holds a Mutex for the length of a scope.
#pragma once

#include <pthread.h>

class Mutex {
public:
    Mutex();
    // The copy gets a platform mutex of its own. The state of a locked mutex cannot be copied
    // meaningfully (nobody would hold the copy), so a copy always starts unlocked, with
    // lockedAtLine 0; a copy of an unlocked mutex is thus an exact copy.
    Mutex(const Mutex& other);
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex();

    // Tries the mutex every 10 ms, timeoutSeconds * 100 times; raises std::runtime_error when
    // every attempt failed. A time-out of 0 raises at once.
    void Lock(unsigned int timeoutSeconds, int line, const char* file);
    void Unlock();

    pthread_mutex_t* handle;
    int lockedAtLine;
};

class MutexLock {
public:
    // Locks mutex (raising when the time-out passes) and holds it until Unlock or destruction.
    MutexLock(Mutex& mutex, unsigned int timeoutSeconds, int line);
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock();

    // Releases the mutex once; later calls do nothing.
    void Unlock();

    Mutex* mutex;
    bool holding;
};
