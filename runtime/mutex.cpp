/*
 * Takes a pthread mutex by polling, so a caller gets an exception rather than an endless wait.
 * Lock notes the line that took the mutex, and Unlock resets that note. MutexLock ties the pair to
 * a scope through its holding flag.
 */
#include "runtime/mutex.h"

#include "framework/strings.h"
#include "framework/timing.h"

#include <cstdint>
#include <stdexcept>
#include <string>

Mutex::Mutex() : handle(new pthread_mutex_t), lockedAtLine(0) {
    pthread_mutex_init(handle, nullptr);
}

Mutex::Mutex(const Mutex& other) : handle(new pthread_mutex_t), lockedAtLine(0) {
    pthread_mutex_init(handle, nullptr);
    // Only an unlocked mutex has a state worth copying, and its lockedAtLine is 0 already.
    (void)other;
}

Mutex::~Mutex() {
    pthread_mutex_destroy(handle);
    delete handle;
}

void Mutex::Lock(unsigned int timeoutSeconds, int line, const char* file) {
    // A time-out of 2 gives 200 attempts with 10 ms between them, so about two seconds.
    const std::uint32_t attempts = static_cast<std::uint32_t>(timeoutSeconds) * 100u;
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (pthread_mutex_trylock(handle) == 0) {
            lockedAtLine = line;
            return;
        }
        SleepMS(10);
    }
    // Composed in a std::string, so a file name of any length fits.
    if (file != nullptr)
        throw std::runtime_error(strprintf("Mutex Locking ErrorFile: %s   Line: %d", file, line));
    throw std::runtime_error(strprintf("Mutex Locking Error   Line: %d", line));
}

void Mutex::Unlock() {
    // Reset while the mutex is still held: after the release, this write could erase the line of
    // the next holder.
    lockedAtLine = 0;
    pthread_mutex_unlock(handle);
}

MutexLock::MutexLock(Mutex& target, unsigned int timeoutSeconds, int line)
    : mutex(&target), holding(false) {
    target.Lock(timeoutSeconds, line, nullptr);
    // Set only once Lock has returned.
    holding = true;
}

MutexLock::~MutexLock() {
    Unlock();
}

void MutexLock::Unlock() {
    if (!holding)
        return;
    holding = false;
    mutex->Unlock();
}
