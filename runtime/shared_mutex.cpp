#include "runtime/shared_mutex.h"

#include <cerrno>
#include <system_error>

namespace {

void Check(int result, const char* what) {
    if (result != 0)
        throw std::system_error(result, std::generic_category(), what);
}

// A try that found the lock taken is no error.
bool Acquired(int result, const char* what) {
    if (result == EBUSY)
        return false;
    Check(result, what);
    return true;
}

} // namespace

WriterPreferringSharedMutex::WriterPreferringSharedMutex() {
    pthread_rwlockattr_t attributes;
    Check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    // glibc's only kind under which a waiting writer holds back new readers.
    const int kind =
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int created = kind == 0 ? pthread_rwlock_init(&handle, &attributes) : kind;
    pthread_rwlockattr_destroy(&attributes);
    Check(created, "pthread_rwlock_init");
}

WriterPreferringSharedMutex::~WriterPreferringSharedMutex() {
    pthread_rwlock_destroy(&handle);
}

void WriterPreferringSharedMutex::lock() {
    Check(pthread_rwlock_wrlock(&handle), "pthread_rwlock_wrlock");
}

bool WriterPreferringSharedMutex::try_lock() {
    return Acquired(pthread_rwlock_trywrlock(&handle), "pthread_rwlock_trywrlock");
}

void WriterPreferringSharedMutex::unlock() {
    pthread_rwlock_unlock(&handle);
}

void WriterPreferringSharedMutex::lock_shared() {
    // EAGAIN (too many readers) cannot be waited out either: the caller gets an error.
    Check(pthread_rwlock_rdlock(&handle), "pthread_rwlock_rdlock");
}

bool WriterPreferringSharedMutex::try_lock_shared() {
    return Acquired(pthread_rwlock_tryrdlock(&handle), "pthread_rwlock_tryrdlock");
}

void WriterPreferringSharedMutex::unlock_shared() {
    pthread_rwlock_unlock(&handle);
}
