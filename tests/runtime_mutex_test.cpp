// The time-out mutex and its scoped holder. Waits run through the sleep hook, so the suite
// counts attempts instead of spending seconds.
#include "framework/timing.h"
#include "runtime/mutex.h"
#include "runtime/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Counts the sleeps of Mutex::Lock; when onSleep is set it runs at every sleep.
std::atomic<int> sleepCount{0};
void (*onSleep)(int count) = nullptr;

void CountingSleep(short /*milliseconds*/) {
    const int count = ++sleepCount;
    if (onSleep != nullptr)
        onSleep(count);
}

class MutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        sleepCount = 0;
        onSleep = nullptr;
        SetSleepFunction(CountingSleep);
    }
    void TearDown() override {
        SetSleepFunction(nullptr);
        onSleep = nullptr;
    }
};

// True when another thread can take the mutex at this moment (it is released at once).
bool FreeForOtherThread(Mutex& mutex) {
    bool free = false;
    std::thread probe([&] {
        free = pthread_mutex_trylock(mutex.handle) == 0;
        if (free)
            pthread_mutex_unlock(mutex.handle);
    });
    probe.join();
    return free;
}

std::string LockError(Mutex& mutex, unsigned int timeout, int line, const char* file) {
    try {
        mutex.Lock(timeout, line, file);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST_F(MutexTest, FreeMutexLocksAtOnceAndRecordsLine) {
    Mutex mutex;
    EXPECT_EQ(mutex.lockedAtLine, 0);
    mutex.Lock(2, 17, "file.cpp");
    EXPECT_EQ(mutex.lockedAtLine, 17);
    EXPECT_EQ(sleepCount, 0);
    EXPECT_FALSE(FreeForOtherThread(mutex));
    mutex.Unlock();
    EXPECT_EQ(mutex.lockedAtLine, 0);
    EXPECT_TRUE(FreeForOtherThread(mutex));
}

// A holder that lets go after half a second (fifty 10 ms attempts) of a two-second wait.
namespace {
std::mutex handoverMutex;
std::condition_variable handover;
bool releaseRequested = false;
bool released = false;
} // namespace

TEST_F(MutexTest, LockSucceedsWhenHolderReleasesWithinTimeout) {
    Mutex mutex;
    releaseRequested = false;
    released = false;
    std::thread holder([&] {
        mutex.Lock(1, 5, nullptr);
        std::unique_lock<std::mutex> lock(handoverMutex);
        handover.wait(lock, [] { return releaseRequested; });
        mutex.Unlock();
        released = true;
        handover.notify_all();
    });
    // Wait until the holder has the mutex.
    while (FreeForOtherThread(mutex))
        std::this_thread::yield();
    onSleep = [](int count) {
        if (count != 50)
            return;
        std::unique_lock<std::mutex> lock(handoverMutex);
        releaseRequested = true;
        handover.notify_all();
        handover.wait(lock, [] { return released; });
    };
    mutex.Lock(2, 99, "waiter.cpp");
    holder.join();
    EXPECT_EQ(sleepCount, 50);
    EXPECT_EQ(mutex.lockedAtLine, 99);
    mutex.Unlock();
}

TEST_F(MutexTest, HeldMutexRaisesAfterTimeoutWithFileAndLine) {
    Mutex mutex;
    mutex.Lock(1, 3, nullptr);
    // Not recursive: the holder itself waits out the time-out instead of dead-locking.
    EXPECT_EQ(LockError(mutex, 1, 42, "src/unit.cpp"),
              "Mutex Locking ErrorFile: src/unit.cpp   Line: 42");
    EXPECT_EQ(sleepCount, 100);
    EXPECT_EQ(mutex.lockedAtLine, 3);
    mutex.Unlock();
}

TEST_F(MutexTest, ZeroTimeoutRaisesAtOnceEvenWhenFree) {
    Mutex mutex;
    EXPECT_EQ(LockError(mutex, 0, 7, nullptr), "Mutex Locking Error   Line: 7");
    EXPECT_EQ(sleepCount, 0);
    EXPECT_EQ(mutex.lockedAtLine, 0);
    EXPECT_TRUE(FreeForOtherThread(mutex));
}

TEST_F(MutexTest, LongFileNameIsReportedWhole) {
    Mutex mutex;
    const std::string file(2000, 'f');
    EXPECT_EQ(LockError(mutex, 0, 1, file.c_str()),
              "Mutex Locking ErrorFile: " + file + "   Line: 1");
}

TEST_F(MutexTest, CopyHasItsOwnUnlockedMutex) {
    Mutex original;
    original.Lock(1, 12, nullptr);
    Mutex copy(original);
    EXPECT_NE(copy.handle, original.handle);
    EXPECT_EQ(copy.lockedAtLine, 0);
    EXPECT_TRUE(FreeForOtherThread(copy));
    EXPECT_FALSE(FreeForOtherThread(original));
    original.Unlock();
}

TEST_F(MutexTest, MutexLockReleasesOnceAtScopeEnd) {
    Mutex mutex;
    {
        MutexLock lock(mutex, 1, 30);
        EXPECT_TRUE(lock.holding);
        EXPECT_EQ(mutex.lockedAtLine, 30);
        EXPECT_FALSE(FreeForOtherThread(mutex));
    }
    EXPECT_TRUE(FreeForOtherThread(mutex));
    EXPECT_EQ(mutex.lockedAtLine, 0);
}

TEST_F(MutexTest, EarlyUnlockLeavesNothingForTheDestructor) {
    Mutex mutex;
    {
        MutexLock lock(mutex, 1, 30);
        lock.Unlock();
        EXPECT_FALSE(lock.holding);
        lock.Unlock();
        // Someone else takes the mutex; the holder's destructor must not release it.
        mutex.Lock(1, 31, nullptr);
    }
    EXPECT_FALSE(FreeForOtherThread(mutex));
    EXPECT_EQ(mutex.lockedAtLine, 31);
    mutex.Unlock();
}

TEST_F(MutexTest, MutexLockOnHeldMutexRaisesFromConstructor) {
    Mutex mutex;
    mutex.Lock(1, 1, nullptr);
    EXPECT_THROW(MutexLock(mutex, 0, 2), std::runtime_error);
    EXPECT_EQ(mutex.lockedAtLine, 1);
    mutex.Unlock();
}

namespace {

// True when another thread can take the lock shared at this moment (it is released at once).
bool SharedFreeForOtherThread(WriterPreferringSharedMutex& lock) {
    bool free = false;
    std::thread probe([&] {
        free = lock.try_lock_shared();
        if (free)
            lock.unlock_shared();
    });
    probe.join();
    return free;
}

} // namespace

TEST(WriterPreferringSharedMutexTest, WaitingWriterGoesBeforeReadersThatComeAfterIt) {
    WriterPreferringSharedMutex lock;
    lock.lock_shared();
    EXPECT_TRUE(SharedFreeForOtherThread(lock)) << "readers share the lock";

    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        lock.lock();
        writerIn = true;
        lock.unlock();
    });
    // Once the writer waits, a new reader is held back. The bound is only there so that a lock
    // which lets readers pass for ever fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool readerHeldBack = false;
    while (!readerHeldBack && std::chrono::steady_clock::now() < deadline) {
        readerHeldBack = !SharedFreeForOtherThread(lock);
        if (!readerHeldBack)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(readerHeldBack);
    EXPECT_FALSE(writerIn.load());

    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_TRUE(SharedFreeForOtherThread(lock));
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(SharedFreeForOtherThread(lock));
    lock.unlock();
}
