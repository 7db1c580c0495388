// WriterPreferringSharedMutex: a reader/writer lock on which a waiting writer goes before
// readers that come after it, so that a steady stream of readers cannot keep a writer out for
// ever (glibc's default lock lets readers in as long as any reader holds it). It meets the
// standard's SharedMutex requirements, so std::unique_lock and std::shared_lock hold it.
//
// It is not recursive in either mode: a reader that takes it a second time while a writer
// waits would wait behind that writer, which waits for the reader. Callers that may come back
// on a thread that holds it keep count themselves.
#pragma once

#include <pthread.h>

class WriterPreferringSharedMutex {
public:
    WriterPreferringSharedMutex();
    ~WriterPreferringSharedMutex();
    WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
    WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

    // Raise std::system_error where the platform refuses, as std::shared_mutex does.
    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    // False also while a writer waits.
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t handle;
};
