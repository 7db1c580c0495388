// The thread layer: the manager's portable logic against a scripted platform, and real POSIX
// threads (detached and joinable, cancelled while blocked, raising from run).
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// A one-shot signal between threads.
class Latch {
public:
    void Open() {
        // The flag changes under the mutex, so a waiter cannot miss the signal between testing it
        // and going to sleep. Notifying before the unlock keeps a waiter from returning, and
        // perhaps destroying the latch, while notify_all still uses it.
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // False when it did not open within a generous time (a hung thread fails the test).
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so a latch that opened earlier returns true at
        // once. Nothing closes a latch again, and further waits succeed too.
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

// Opens a latch when the calling thread has ended: thread-local objects are destroyed after
// the thread's stack has unwound, so the thread no longer uses its Thread or manager.
struct ExitSignal {
    Latch* latch = nullptr;
    ~ExitSignal() {
        if (latch != nullptr)
            latch->Open();
    }
};

void SignalAtThreadExit(Latch& latch) {
    // Each thread builds its own instance on its first call here, and that registers the
    // destructor for the end of that thread. The latch must outlive the thread, as only a pointer
    // is kept.
    thread_local ExitSignal signal;
    signal.latch = &latch;
}

// A platform that creates no thread: it records what the portable logic asks of it.
class ScriptedManager : public ThreadPhoManager {
public:
    explicit ScriptedManager(void* (*threadFunction)(void*)) : ThreadPhoManager(threadFunction) {}
    // Records the argument in the inherited member and returns the scripted answer. As no thread
    // runs, the state stays where Execute left it until a test calls PhoWrapper or Cancel.
    bool StartThread(void* newArgument) override {
        ++starts;
        argument = newArgument;
        return startResult;
    }
    bool CancelThread() override {
        ++cancels;
        return cancelResult;
    }
    void WaitForThreadCompletion() override { ++waits; }
    void ThreadExitEvent(void* result) override {
        exitResult = result;
        ++exits;
    }
    void* Argument() const { return argument; }

    bool startResult = true;
    bool cancelResult = true;
    int starts = 0;
    int cancels = 0;
    int waits = 0;
    int exits = 0;
    // Starts non-null so that a null result passed to ThreadExitEvent differs from no call at all.
    void* exitResult = reinterpret_cast<void*>(1);
};

void* Identity(void* argument) {
    return argument;
}

} // namespace

TEST(ThreadManagerTest, NewManagerIsIdleAndDetached) {
    std::unique_ptr<ThreadPhoManager> manager(ThreadPhoManager::Create(Identity));
    // The states seen in these tests are 0 for idle, 1 after Execute and 2 while the thread
    // function runs. PhoWrapper takes the state from 1 to 2 and back to 0.
    EXPECT_EQ(manager->GetState(), 0);
    EXPECT_TRUE(manager->GetAttr(ThreadPhoManager::Detached));
    EXPECT_EQ(ThreadPhoManager::AllClear, 0);
    EXPECT_EQ(ThreadPhoManager::Detached, 1);
    manager->SetAttr(ThreadPhoManager::Detached, false);
    EXPECT_FALSE(manager->GetAttr(ThreadPhoManager::Detached));
    manager->SetAttr(ThreadPhoManager::Detached, true);
    EXPECT_TRUE(manager->GetAttr(ThreadPhoManager::Detached));
}

TEST(ThreadManagerTest, SecondExecuteIsRefused) {
    ScriptedManager manager(Identity);
    int argument = 0;
    EXPECT_TRUE(manager.Execute(&argument));
    EXPECT_EQ(manager.GetState(), 1);
    EXPECT_EQ(manager.Argument(), &argument);
    // Refused because the state is already 1. The refusal must come before anything is touched, or
    // the null argument would replace the one meant for the first run.
    EXPECT_FALSE(manager.Execute(nullptr));
    EXPECT_EQ(manager.starts, 1);
    EXPECT_EQ(manager.Argument(), &argument);
}

TEST(ThreadManagerTest, CancelAsksThePlatformOnlyWhenSomethingRuns) {
    ScriptedManager manager(Identity);
    EXPECT_FALSE(manager.Cancel());
    EXPECT_EQ(manager.cancels, 0);

    manager.Execute(nullptr);
    manager.cancelResult = false;
    // When the platform refuses, the state stays at 1, so the cancel can be tried again. Only a
    // successful one sets it to 0.
    EXPECT_FALSE(manager.Cancel());
    EXPECT_EQ(manager.GetState(), 1);

    manager.cancelResult = true;
    EXPECT_TRUE(manager.Cancel());
    EXPECT_EQ(manager.GetState(), 0);
    // Two requests reached the platform, the refused and the accepted one. The call on the idle
    // manager was answered without asking.
    EXPECT_EQ(manager.cancels, 2);
}

TEST(ThreadManagerTest, WaitForCompletionOnlyForAStartedJoinableThread) {
    {
        ScriptedManager detached(Identity);
        detached.Execute(nullptr);
        detached.WaitForCompletion();
        EXPECT_EQ(detached.waits, 0);
        EXPECT_EQ(detached.GetState(), 1);
    }
    {
        ScriptedManager failed(Identity);
        failed.SetAttr(ThreadPhoManager::Detached, false);
        failed.startResult = false;
        EXPECT_FALSE(failed.Execute(nullptr));
        // A failed start still leaves the state at 1, so the state alone does not say that a
        // thread exists. The wait depends on the start having succeeded.
        EXPECT_EQ(failed.GetState(), 1);
        failed.WaitForCompletion();
        EXPECT_EQ(failed.waits, 0);
    }
    {
        ScriptedManager joinable(Identity);
        joinable.SetAttr(ThreadPhoManager::Detached, false);
        joinable.WaitForCompletion();
        EXPECT_EQ(joinable.waits, 0);
        joinable.Execute(nullptr);
        joinable.WaitForCompletion();
        joinable.WaitForCompletion();
        // The first wait uses up the join and the second finds nothing to wait for. This matters
        // because POSIX leaves joining the same thread twice undefined.
        EXPECT_EQ(joinable.waits, 1);
        EXPECT_EQ(joinable.GetState(), 0);
    }
}

TEST(ThreadManagerTest, PhoWrapperRunsFunctionAndReportsExit) {
    // The lambda has to become a plain function pointer and so cannot capture; a static pointer,
    // set before the wrapper runs, gives it access to the manager.
    static ScriptedManager* current = nullptr;
    ScriptedManager manager(+[](void* argument) -> void* {
        EXPECT_EQ(current->GetState(), 2);
        return argument;
    });
    current = &manager;
    int argument = 0;
    manager.Execute(&argument);
    // Calls the thread entry point directly on the test's thread, so state, result and exit report
    // can be checked without any timing.
    EXPECT_EQ(ThreadPhoManager::PhoWrapper(&manager), &argument);
    EXPECT_EQ(manager.GetState(), 0);
    EXPECT_EQ(manager.exits, 1);
    EXPECT_EQ(manager.exitResult, &argument);
}

// An exception that left a thread's entry function would end the process through std::terminate.
// The wrapper stops it, reports a null result in place of the function's own and still returns the
// state to 0.
TEST(ThreadManagerTest, PhoWrapperAbsorbsExceptionsWithNullResult) {
    ScriptedManager manager(+[](void*) -> void* { throw std::runtime_error("broken"); });
    manager.Execute(&manager);
    EXPECT_EQ(ThreadPhoManager::PhoWrapper(&manager), nullptr);
    EXPECT_EQ(manager.GetState(), 0);
    EXPECT_EQ(manager.exitResult, nullptr);
}

// With no function to call, the wrapper returns before it changes the state or reports an exit, so
// the state stays at 1.
TEST(ThreadManagerTest, PhoWrapperWithoutFunctionDoesNothing) {
    ScriptedManager manager(nullptr);
    manager.Execute(nullptr);
    EXPECT_EQ(ThreadPhoManager::PhoWrapper(&manager), nullptr);
    EXPECT_EQ(manager.GetState(), 1);
    EXPECT_EQ(manager.exits, 0);
}

TEST(ThreadManagerTest, PlatformStartWithoutFunctionFailsAndLeavesNothingToCancel) {
    std::unique_ptr<ThreadPhoManager> manager(ThreadPhoManager::Create(nullptr));
    manager->SetAttr(ThreadPhoManager::Detached, false);
    EXPECT_FALSE(manager->Execute(nullptr));
    EXPECT_EQ(manager->GetState(), 1);
    EXPECT_FALSE(manager->Cancel());
    // The platform methods are also called directly, past the checks in Cancel and
    // WaitForCompletion. They must cope with there being no thread handle to use.
    EXPECT_FALSE(manager->CancelThread());
    manager->WaitForCompletion();
    manager->WaitForThreadCompletion();
    EXPECT_EQ(manager->GetState(), 1);
}

// Real threads.
namespace {

// Shared between a test and the thread it starts. The thread opens started and exited, the test
// opens release, and the plain results are atomic because both sides touch them. A probe must live
// until its thread has ended, so tests wait for exited or join before leaving.
struct Probe {
    Latch started;
    Latch release;
    Latch exited;
    std::atomic<int> detachState{-1};
    std::atomic<unsigned long> threadId{0};
    std::atomic<bool> cleanedUp{false};
    std::atomic<bool> passedBlock{false};
    int pipeFds[2] = {-1, -1};
};

int DetachStateOfCallingThread() {
    pthread_attr_t attributes;
    int detachState = -1;
    // pthread_getattr_np is a GNU extension that reads the attributes of a running thread. On
    // failure the -1 set above is returned, which matches neither POSIX detach state in use here.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getdetachstate(&attributes, &detachState);
        pthread_attr_destroy(&attributes);
    }
    return detachState;
}

void* Observe(void* opaque) {
    auto* probe = static_cast<Probe*>(opaque);
    SignalAtThreadExit(probe->exited);
    probe->detachState = DetachStateOfCallingThread();
    probe->threadId = GetThreadID();
    // Opened only after the observations are stored, so a test that has waited for started can
    // read them. The thread then stays alive until release opens or the wait times out.
    probe->started.Open();
    probe->release.Wait();
    return nullptr;
}

// Blocks in read(), a cancellation point, until cancelled or the pipe is written.
void* BlockInRead(void* opaque) {
    auto* probe = static_cast<Probe*>(opaque);
    SignalAtThreadExit(probe->exited);
    // Cancelling a thread under glibc unwinds its stack, so this destructor runs and records that
    // local objects were cleaned up.
    struct Cleanup {
        Probe* probe;
        ~Cleanup() { probe->cleanedUp = true; }
    } cleanup{probe};
    // The cancel may arrive before read() is entered. Cancellation is deferred by default, so the
    // request stays pending and takes effect at the read.
    probe->started.Open();
    char byte = 0;
    // Reached only when read() returns: 1 for a byte, 0 for a closed write end. A cancelled thread
    // never gets here.
    if (read(probe->pipeFds[0], &byte, 1) >= 0)
        probe->passedBlock = true;
    return nullptr;
}

// Keeps both ends of the pipe open while it lives. Since nothing is written, read() blocks;
// closing the write end early would let it return 0.
class PipeProbe : public Probe {
public:
    PipeProbe() {
        if (pipe(pipeFds) != 0)
            ADD_FAILURE() << "no pipe";
    }
    ~PipeProbe() {
        for (int fd : pipeFds)
            if (fd >= 0)
                close(fd);
    }
};

} // namespace

TEST(PlatformThreadTest, DefaultThreadIsDetachedAndNotWaitedFor) {
    std::unique_ptr<ThreadPhoManager> manager(ThreadPhoManager::Create(Observe));
    Probe probe;
    ASSERT_TRUE(manager->Execute(&probe));
    ASSERT_TRUE(probe.started.Wait());
    EXPECT_EQ(probe.detachState, PTHREAD_CREATE_DETACHED);
    EXPECT_EQ(manager->GetState(), 2);
    EXPECT_NE(probe.threadId, GetThreadID());
    // Returns at once although the thread still runs.
    manager->WaitForCompletion();
    EXPECT_EQ(manager->GetState(), 2);
    probe.release.Open();
    // A detached thread cannot be joined, so this latch is what tells the test that the thread has
    // stopped using the manager and the probe, both of which are destroyed on return.
    ASSERT_TRUE(probe.exited.Wait());
    EXPECT_EQ(manager->GetState(), 0);
}

TEST(PlatformThreadTest, JoinableThreadsAreJoined) {
    struct Case {
        const char* name;
        int attributes;
    };
    for (const Case& c : {Case{"Detached off", -1}, Case{"AllClear", ThreadPhoManager::AllClear}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ThreadPhoManager> manager(ThreadPhoManager::Create(Observe));
        // Two ways to the same result: -1 clears just the Detached bit, while the other case
        // clears every bit through the mask ~0, leaving AllClear.
        if (c.attributes < 0)
            manager->SetAttr(ThreadPhoManager::Detached, false);
        else
            manager->SetAttr(~0, false);
        Probe probe;
        ASSERT_TRUE(manager->Execute(&probe));
        ASSERT_TRUE(probe.started.Wait());
        EXPECT_EQ(probe.detachState, PTHREAD_CREATE_JOINABLE);
        probe.release.Open();
        manager->WaitForCompletion();
        EXPECT_EQ(manager->GetState(), 0);
        // The thread has ended: its thread-local objects are gone.
        EXPECT_TRUE(probe.exited.Wait());
    }
}

TEST(PlatformThreadTest, ThreadThatEndedBeforeTheWaitIsStillJoined) {
    std::unique_ptr<ThreadPhoManager> manager(ThreadPhoManager::Create(Observe));
    manager->SetAttr(ThreadPhoManager::Detached, false);
    Probe probe;
    probe.release.Open();
    ASSERT_TRUE(manager->Execute(&probe));
    ASSERT_TRUE(probe.exited.Wait());
    // State 0 means that the function has returned, not that the thread was joined; the manager
    // has to remember the pending join separately.
    EXPECT_EQ(manager->GetState(), 0);
    // Without this join the thread would stay unreaped.
    manager->WaitForCompletion();
    EXPECT_EQ(manager->GetState(), 0);
}

TEST(PlatformThreadTest, CancelEndsABlockedThreadAndNotTheProcess) {
    std::unique_ptr<ThreadPhoManager> manager(ThreadPhoManager::Create(BlockInRead));
    manager->SetAttr(ThreadPhoManager::Detached, false);
    PipeProbe probe;
    ASSERT_TRUE(manager->Execute(&probe));
    ASSERT_TRUE(probe.started.Wait());
    EXPECT_TRUE(manager->Cancel());
    EXPECT_EQ(manager->GetState(), 0);
    EXPECT_FALSE(manager->Cancel());
    // Cancel only requests the end and resets the state, so the thread may still be unwinding. The
    // join makes sure the cleanup has run before cleanedUp is read.
    manager->WaitForCompletion();
    EXPECT_TRUE(probe.exited.Wait());
    EXPECT_TRUE(probe.cleanedUp);
    EXPECT_FALSE(probe.passedBlock);
}

TEST(PlatformThreadTest, GetThreadIdIsThePosixIdentifier) {
    EXPECT_EQ(GetThreadID(), static_cast<unsigned long>(pthread_self()));
}

// Thread objects.
namespace {

class ProbeThread : public Thread {
public:
    enum class Work { observe, raise, block };
    ProbeThread(Work what, Probe& into) : work(what), probe(into) {}
    void run() override {
        // Counted before the switch, so runs that throw or are cancelled are included as well.
        ++runs;
        switch (work) {
        case Work::observe:
            Observe(&probe);
            return;
        case Work::raise:
            // Must be registered before the throw, since nothing after it runs and the test waits
            // for exited.
            SignalAtThreadExit(probe.exited);
            throw std::runtime_error("run failed");
        case Work::block:
            BlockInRead(&probe);
            return;
        }
    }
    Work work;
    Probe& probe;
    std::atomic<int> runs{0};
};

} // namespace

TEST(ThreadObjectTest, RunsOnItsOwnThreadAndFinishes) {
    Probe probe;
    ProbeThread thread(ProbeThread::Work::observe, probe);
    EXPECT_FALSE(thread.finished);
    EXPECT_EQ(thread.manager, nullptr);
    ASSERT_TRUE(thread.start());
    // start() creates the manager, which stays with the object after the thread has ended, so its
    // state can still be read.
    ASSERT_NE(thread.manager, nullptr);
    ASSERT_TRUE(probe.started.Wait());
    EXPECT_FALSE(thread.finished);
    EXPECT_EQ(probe.detachState, PTHREAD_CREATE_DETACHED);
    probe.release.Open();
    ASSERT_TRUE(probe.exited.Wait());
    EXPECT_TRUE(thread.finished);
    EXPECT_EQ(thread.runs, 1);
    EXPECT_EQ(thread.manager->GetState(), 0);
}

TEST(ThreadObjectTest, RunThatRaisesLeavesFinishedFalse) {
    Probe probe;
    ProbeThread thread(ProbeThread::Work::raise, probe);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(probe.exited.Wait());
    // finished is set only after run() returns normally. The manager's state goes back to 0 either
    // way, so the two together tell a completed run from a failed one.
    EXPECT_FALSE(thread.finished);
    EXPECT_EQ(thread.manager->GetState(), 0);
}

TEST(ThreadObjectTest, CancelEndsTheThreadWithoutFinishing) {
    // Declared before the thread object so that it is destroyed after it, and the pipe stays open
    // as long as the object that refers to it.
    PipeProbe probe;
    ProbeThread thread(ProbeThread::Work::block, probe);
    thread.cancel(); // no manager yet: nothing happens
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(probe.started.Wait());
    thread.cancel();
    ASSERT_TRUE(probe.exited.Wait());
    EXPECT_FALSE(thread.finished);
    EXPECT_TRUE(probe.cleanedUp);
    EXPECT_EQ(thread.manager->GetState(), 0);
}

TEST(ThreadObjectTest, SpawnerRunsGoOnTheCallingThreadAndReturnsNull) {
    struct RecordingThread : Thread {
        void run() override { ranOn = GetThreadID(); }
        unsigned long ranOn = 0;
    } thread;
    // Calls the thread entry function directly, without start() or a manager: it runs the object
    // on the calling thread and marks it finished.
    EXPECT_EQ(spawner(&thread), nullptr);
    EXPECT_TRUE(thread.finished);
    EXPECT_EQ(thread.ranOn, GetThreadID());
}
