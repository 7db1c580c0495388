// The built plug-in under concurrent front-end threads: commands of every kind from eight
// threads at once on the replayed sample machine, cancels arriving in each phase of a run, and
// Initialize and Uninitialize racing commands. Meant to run under ThreadSanitizer too.
//
// Answers are released last-in first-out across all threads, so a release may free another
// thread's answer. The suite's gate lets a release happen only while no thread is between
// calling ExecuteXMLCommand and having copied its answer: every answer is read intact.
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/plugin_interface.h"

#include "tests/abi/plugin.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int threadCount = 8;
// Each stress phase ends at whichever comes first: the iterations or the time.
constexpr int iterationsPerThread = 400;
constexpr auto phaseTime = std::chrono::seconds(2);

Plugin plugin;

std::string SampleMachine() {
    return std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
}

std::string InitText(const std::string& stateFile = "") {
    XmlObject init;
    init.name = "init";
    init.SetAttribute("machine", SampleMachine());
    init.SetAttribute(xmldef::component, "libtcfirewire.so");
    if (!stateFile.empty())
        init.SetAttribute("persistentFilename", stateFile);
    return init.GetXmlString();
}

// Problems found on any thread, reported by the main thread.
class Findings {
public:
    void Add(const std::string& text) {
        std::lock_guard<std::mutex> hold(mutex);
        if (texts.size() < 20)
            texts.push_back(text);
        ++count;
    }
    void Expect() {
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_EQ(count, 0u);
        for (const std::string& text : texts)
            ADD_FAILURE() << text;
        texts.clear();
        count = 0;
    }

private:
    std::mutex mutex;
    std::vector<std::string> texts;
    std::size_t count = 0;
};

Findings findings;

// Events: every one must be well-formed XML. A test may look at each event on the thread that
// sends it.
std::atomic<unsigned long> eventCount{0};
std::mutex eventHookMutex;
std::function<void(const XmlObject&)> eventHook;

char* CheckEvent(const char* eventXml) {
    eventCount.fetch_add(1);
    if (eventXml == nullptr) {
        findings.Add("event without text");
        return nullptr;
    }
    try {
        const XmlObject event{std::string(eventXml)};
        std::function<void(const XmlObject&)> hook;
        {
            std::lock_guard<std::mutex> hold(eventHookMutex);
            hook = eventHook;
        }
        if (hook)
            hook(event);
    } catch (std::exception& error) {
        findings.Add(std::string("event not well-formed: ") + error.what() + ": " + eventXml);
    }
    return nullptr;
}

void SetEventHook(std::function<void(const XmlObject&)> hook) {
    std::lock_guard<std::mutex> hold(eventHookMutex);
    eventHook = std::move(hook);
}

// Lets threads execute commands at the same time and releases their answers only while no
// thread is between the call and the copy of its answer.
class AnswerGate {
public:
    // After how many unreleased answers a release round is asked for; 0 waits for Drain.
    explicit AnswerGate(unsigned releaseRound) : releaseAfter(releaseRound) {}

    std::string Execute(const std::string& command) {
        {
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait(hold, [this] { return !releasing; });
            ++inFlight;
        }
        const char* answer = plugin.ExecuteXMLCommand(command.c_str());
        std::string copy = answer != nullptr ? std::string(answer) : std::string();
        std::lock_guard<std::mutex> hold(mutex);
        --inFlight;
        ++unreleased;
        if (answer == nullptr)
            findings.Add("no answer to " + command);
        if (releaseAfter != 0 && unreleased >= releaseAfter)
            releasing = true;
        if (releasing && inFlight == 0)
            ReleaseLocked();
        return copy;
    }

    // Releases every answer still held; the caller makes sure no thread is executing.
    void Drain() {
        std::lock_guard<std::mutex> hold(mutex);
        ReleaseLocked();
    }

private:
    void ReleaseLocked() {
        for (; unreleased > 0; --unreleased)
            plugin.FreeLastExecuteXMLCommandResult();
        releasing = false;
        changed.notify_all();
    }

    const unsigned releaseAfter;
    std::mutex mutex;
    std::condition_variable changed;
    unsigned inFlight = 0;
    unsigned unreleased = 0;
    bool releasing = false;
};

// A command and the root element names its answer may carry.
struct Command {
    std::string text;
    std::set<std::string> answers;
};

std::string RunCommand(const char* device, const char* test, const std::string& extra) {
    return std::string("<runTest component=\"libtcfirewire.so\" device=\"") + device +
           "\" test=\"" + test + "\" " + extra + "/>";
}

std::string CancelCommand(const char* device, const char* test) {
    return std::string("<cancelTest component=\"libtcfirewire.so\" device=\"") + device +
           "\" test=\"" + test + "\"/>";
}

const char* const devices[] = {"fwDevice0", "fwDevice1"};
const char* const tests[] = {"AdapterTest", "PortCountTest"};

Command RandomCommand(std::mt19937& random) {
    static const char* const runExtras[] = {"", "minports=\"10\"", "retries=\"3\" minports=\"10\"",
                                            "retries=\"9\""};
    const char* device = devices[random() % 2];
    const char* test = tests[random() % 2];
    // Errors come back as an error element; a missing device as a result or an error.
    switch (random() % 10) {
    case 0:
        return {"<catalog/>", {xmldef::catResult, xmldef::error}};
    case 1:
        return {"<id/>", {xmldef::idResult, xmldef::error}};
    case 2:
    case 3:
    case 4:
        return {RunCommand(device, test, runExtras[random() % 4]),
                {xmldef::testResult, xmldef::error}};
    case 5:
    case 6:
        return {CancelCommand(device, test),
                {xmldef::diagOutput, xmldef::testResult, xmldef::error}};
    case 7:
        return {std::string("<runDiagnosis device=\"") + device + "\"/>",
                {"diagnosisResult", xmldef::diagOutput, xmldef::error}};
    case 8:
        return {"<getDiagVersion/>", {"diagVersion", xmldef::error}};
    default:
        return {"<noSuchCommand/>", {xmldef::error}};
    }
}

bool IsRun(const Command& command) {
    return command.text.rfind("<runTest", 0) == 0;
}

// Parses an answer and checks its root element; returns the parsed answer.
XmlObject CheckAnswer(const Command& command, const std::string& answer) {
    try {
        XmlObject parsed(answer);
        if (command.answers.count(parsed.name) == 0)
            findings.Add("unexpected answer to " + command.text + ": " + answer);
        if (parsed.name == xmldef::testResult) {
            static const std::set<std::string> states = {xmldef::passed, xmldef::failed,
                                                         xmldef::canceled, xmldef::blocked};
            const std::string state = parsed.GetAttributeValue(xmldef::currentState, "");
            // A cancel for a device not found answers with a result that has no state.
            if (IsRun(command) && states.count(state) == 0)
                findings.Add("run answered with state '" + state + "': " + answer);
        }
        return parsed;
    } catch (std::exception& error) {
        findings.Add("answer to " + command.text + " not well-formed (" + error.what() +
                     "): " + answer);
        return XmlObject();
    }
}

// Runs body on threadCount threads, each with its own index.
void OnThreads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(body, i);
    for (std::thread& thread : threads)
        thread.join();
}

// Runs work on a thread of its own, so that the caller can tell whether it ended within a
// bound; the thread is joined when the object goes.
class BoundedWork {
public:
    explicit BoundedWork(std::function<void()> work)
        : thread([this, work = std::move(work)] {
              work();
              std::lock_guard<std::mutex> hold(mutex);
              done = true;
              changed.notify_all();
          }) {}
    ~BoundedWork() { thread.join(); }
    BoundedWork(const BoundedWork&) = delete;
    BoundedWork& operator=(const BoundedWork&) = delete;

    bool EndsWithin(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, bound, [this] { return done; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread thread;
};

class ConcurrencyTest : public PluginSuite<plugin> {
protected:
    void SetUp() override {
        ASSERT_NE(plugin.executeStack, nullptr);
        ASSERT_NE(plugin.callbackStack, nullptr);
        SetEventHook(nullptr);
    }

    void TearDown() override {
        SetEventHook(nullptr);
        plugin.Uninitialize(nullptr);
        findings.Expect();
        // Every answer of the test was released by the test itself.
        EXPECT_TRUE(plugin.executeStack->empty()) << plugin.executeStack->size() << " left";
        EXPECT_TRUE(plugin.callbackStack->empty()) << plugin.callbackStack->size() << " left";
        while (!plugin.executeStack->empty())
            plugin.FreeLastExecuteXMLCommandResult();
        while (!plugin.callbackStack->empty())
            plugin.FreeLastSetCallbackResult();
    }

    // Loads the component on the sample machine with the checking callback; only the calling
    // thread uses the callback answers' stack.
    static void Load(const std::string& stateFile = "") {
        plugin.Initialize(InitText(stateFile).c_str());
        const char* answer = plugin.SetCallback(&CheckEvent);
        const std::string copy = answer != nullptr ? answer : "";
        plugin.FreeLastSetCallbackResult();
        try {
            if (XmlObject(copy).name != xmldef::diagOutput)
                findings.Add("SetCallback answered " + copy);
        } catch (std::exception& error) {
            findings.Add(std::string("SetCallback answer not well-formed: ") + error.what());
        }
    }

    static void Identify(AnswerGate& gate) {
        const Command id{"<id/>", {xmldef::idResult}};
        const XmlObject answer = CheckAnswer(id, gate.Execute(id.text));
        EXPECT_EQ(answer.children.size(), 2u) << answer.GetXmlString();
    }
};

TEST_F(ConcurrencyTest, EightThreadsOfMixedCommandsGetWellFormedAnswers) {
    Load();
    AnswerGate gate(6);
    Identify(gate);
    const auto deadline = Clock::now() + phaseTime;
    std::atomic<int> runs{0};
    OnThreads(threadCount, [&](int index) {
        std::mt19937 random(1000 + index);
        for (int i = 0; i < iterationsPerThread && Clock::now() < deadline; ++i) {
            const Command command = RandomCommand(random);
            CheckAnswer(command, gate.Execute(command.text));
            if (IsRun(command))
                runs.fetch_add(1);
        }
    });
    gate.Drain();
    EXPECT_GT(runs.load(), 0);
    EXPECT_GT(eventCount.load(), 0u);

    // The component still works as before.
    const Command run{RunCommand("fwDevice1", "PortCountTest", ""), {xmldef::testResult}};
    const XmlObject result = CheckAnswer(run, gate.Execute(run.text));
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed)
        << result.GetXmlString();
    gate.Drain();
}

// Threads that never read their answers release at once, so that pushes and pops of the
// answer stack meet inside the plug-in.
TEST_F(ConcurrencyTest, ReleasesRacingCommandsKeepTheStackBalanced) {
    Load();
    AnswerGate gate(1);
    Identify(gate);
    const auto deadline = Clock::now() + phaseTime;
    OnThreads(threadCount, [&](int index) {
        std::mt19937 random(2000 + index);
        for (int i = 0; i < iterationsPerThread && Clock::now() < deadline; ++i) {
            plugin.ExecuteXMLCommand(RandomCommand(random).text.c_str());
            plugin.FreeLastExecuteXMLCommandResult();
        }
    });
}

// A front end may send the same run twice, from two windows: one run takes the device, the
// other answers "blocked", and neither disturbs the other's answer.
TEST_F(ConcurrencyTest, SameTestRunFromTwoThreadsAtOnce) {
    Load();
    AnswerGate gate(2);
    Identify(gate);
    const auto deadline = Clock::now() + phaseTime;
    const Command run{RunCommand("fwDevice0", "PortCountTest", "retries=\"5\" minports=\"10\""),
                      {xmldef::testResult}};
    std::atomic<int> blocked{0};
    OnThreads(2, [&](int) {
        for (int i = 0; i < iterationsPerThread && Clock::now() < deadline; ++i) {
            const XmlObject result = CheckAnswer(run, gate.Execute(run.text));
            const std::string state = result.GetAttributeValue(xmldef::currentState, "");
            const auto errors = result.FindObjects(xmldef::error);
            if (state == xmldef::blocked) {
                blocked.fetch_add(1);
                if (!errors.empty())
                    findings.Add("blocked run with an error: " + result.GetXmlString());
            } else if (state != xmldef::failed || errors.size() != 1 ||
                       errors[0]->GetAttributeValue(xmldef::key, "") != "Not Enough Ports") {
                findings.Add("run disturbed by its twin: " + result.GetXmlString());
            }
        }
    });
    gate.Drain();
    // Not a requirement, only a sign that the runs met at all.
    if (blocked.load() == 0)
        std::printf("note: the two runs never met\n");
}

// A run sends events in a fixed order; the cancel is sent from another thread, and answered,
// while the run waits inside the k-th event, for every k.
TEST_F(ConcurrencyTest, CancelArrivesInEveryPhaseOfARun) {
    Load();
    AnswerGate gate(0);
    Identify(gate);
    gate.Drain();

    struct Probe {
        std::mutex mutex;
        std::condition_variable changed;
        int eventsSeen = 0;
        int cancelAt = -1; // the event during which the cancel is sent
        bool cancelWanted = false;
        bool cancelDone = false;
        bool stop = false;
        std::string cancelAnswer;
    } probe;

    // The canceller waits for the run's call, executes the cancel and reports back.
    std::thread canceller([&] {
        std::unique_lock<std::mutex> hold(probe.mutex);
        for (;;) {
            probe.changed.wait(hold, [&] { return probe.cancelWanted || probe.stop; });
            if (probe.stop)
                return;
            probe.cancelWanted = false;
            hold.unlock();
            const char* answer =
                plugin.ExecuteXMLCommand(CancelCommand("fwDevice0", "PortCountTest").c_str());
            std::string copy = answer != nullptr ? answer : "";
            hold.lock();
            probe.cancelAnswer = copy;
            probe.cancelDone = true;
            probe.changed.notify_all();
        }
    });

    SetEventHook([&](const XmlObject&) {
        std::unique_lock<std::mutex> hold(probe.mutex);
        if (probe.eventsSeen++ != probe.cancelAt)
            return;
        probe.cancelWanted = true;
        probe.changed.notify_all();
        // The run is held here until the cancel has been answered; a cancel that cannot get
        // through while a run is in progress is a finding, not a hang.
        if (!probe.changed.wait_for(hold, std::chrono::seconds(30),
                                    [&] { return probe.cancelDone; }))
            findings.Add("cancel not answered during event " + std::to_string(probe.cancelAt));
    });

    // First count the events of an undisturbed run, then cancel during each of them. Retries
    // with too few ports give a run of several tries.
    const Command run{RunCommand("fwDevice0", "PortCountTest", "retries=\"2\" minports=\"10\""),
                      {xmldef::testResult}};
    CheckAnswer(run, gate.Execute(run.text));
    gate.Drain();
    int runEvents = 0;
    {
        std::lock_guard<std::mutex> hold(probe.mutex);
        runEvents = probe.eventsSeen;
    }
    ASSERT_GE(runEvents, 3) << "a run sends at least its start, progress and end";

    std::set<std::string> statesSeen;
    for (int k = 0; k < runEvents; ++k) {
        {
            std::lock_guard<std::mutex> hold(probe.mutex);
            probe.eventsSeen = 0;
            probe.cancelAt = k;
            probe.cancelDone = false;
            probe.cancelAnswer.clear();
        }
        const XmlObject result = CheckAnswer(run, gate.Execute(run.text));
        std::string cancelAnswer;
        {
            std::lock_guard<std::mutex> hold(probe.mutex);
            EXPECT_TRUE(probe.cancelDone) << "event " << k;
            cancelAnswer = probe.cancelAnswer;
        }
        // The run's answer and the cancel's: two answers to release.
        plugin.FreeLastExecuteXMLCommandResult();
        gate.Drain();

        const Command cancel{"cancel", {xmldef::diagOutput}};
        const XmlObject cancelled = CheckAnswer(cancel, cancelAnswer);
        EXPECT_EQ(cancelled.GetAttributeValue(xmldef::type, ""), xmldef::cancelTest)
            << cancelAnswer;
        const std::string state = result.GetAttributeValue(xmldef::currentState, "");
        statesSeen.insert(state);
        // Whatever the phase, the run ends with a result of its own: cancelled, or failed for
        // too few ports when the cancel came too early or too late to stop a try.
        EXPECT_TRUE(state == xmldef::canceled || state == xmldef::failed)
            << "event " << k << ": " << result.GetXmlString();
    }
    EXPECT_EQ(statesSeen.count(xmldef::canceled), 1u) << "no phase of the run was cancelled";

    {
        std::lock_guard<std::mutex> hold(probe.mutex);
        probe.stop = true;
        probe.changed.notify_all();
    }
    canceller.join();
    SetEventHook(nullptr);
}

// One thread loads and unloads the component, with and without its state file, while the
// others send commands: each command meets a component or none, never half of one.
TEST_F(ConcurrencyTest, InitializeAndUninitializeRaceCommands) {
    const scratch::ScratchDirectory directory;
    const std::string stateFile = directory.File("state.bin");

    Load();
    AnswerGate gate(4);
    Identify(gate);
    const auto deadline = Clock::now() + phaseTime;
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0};
    std::thread lifecycle([&] {
        std::mt19937 random(42);
        while (!done.load()) {
            switch (random() % 3) {
            case 0:
                plugin.Uninitialize(("<uninit persistentFilename=\"" + stateFile + "\"/>").c_str());
                break;
            case 1:
                plugin.Uninitialize(nullptr);
                break;
            default:
                break; // Initialize over a loaded component
            }
            Load(random() % 2 == 0 ? stateFile : "");
            cycles.fetch_add(1);
        }
    });
    OnThreads(threadCount - 1, [&](int index) {
        std::mt19937 random(3000 + index);
        for (int i = 0; i < iterationsPerThread && Clock::now() < deadline; ++i) {
            Command command = RandomCommand(random);
            // Between the lifecycle thread's steps there may be no component, or one whose
            // callback is not yet registered.
            command.answers.insert(xmldef::error);
            CheckAnswer(command, gate.Execute(command.text));
            plugin.IsInitialized();
        }
    });
    done.store(true);
    lifecycle.join();
    gate.Drain();
    EXPECT_GT(cycles.load(), 0);

    // The last component loaded answers normally.
    EXPECT_TRUE(plugin.IsInitialized());
    Identify(gate);
    gate.Drain();
    plugin.Uninitialize(nullptr);
}

// Eight threads keep the component busy with commands that overlap one another, so that
// some command holds it at every moment; Uninitialize from another thread still gets in once
// the commands in progress when it came have left. The bound only catches a writer that is
// kept out for ever, never a slow machine.
TEST_F(ConcurrencyTest, UninitializeGetsInUnderEightThreadsOfCommands) {
    Load();
    AnswerGate gate(0);
    Identify(gate);
    gate.Drain();

    std::atomic<bool> stop{false};
    std::atomic<int> commandsDone{0};
    std::vector<std::thread> senders;
    for (int index = 0; index < threadCount; ++index) {
        senders.emplace_back([&, index] {
            std::mt19937 random(4000 + index);
            while (!stop.load()) {
                const char* device = devices[random() % 2];
                const char* test = tests[random() % 2];
                // Answers are not read: each thread releases one for the one it got.
                plugin.ExecuteXMLCommand(
                    RunCommand(device, test, "retries=\"3\" minports=\"10\"").c_str());
                plugin.FreeLastExecuteXMLCommandResult();
                commandsDone.fetch_add(1);
            }
        });
    }
    // The stream is under way before Uninitialize comes.
    const auto warmUp = Clock::now() + std::chrono::seconds(30);
    while (commandsDone.load() < 4 * threadCount && Clock::now() < warmUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    bool inTime = false;
    int commandsBefore = 0;
    {
        BoundedWork unloader([] { plugin.Uninitialize(nullptr); });
        inTime = unloader.EndsWithin(std::chrono::seconds(60));
        commandsBefore = commandsDone.load();
        stop.store(true);
        for (std::thread& sender : senders)
            sender.join();
    }

    EXPECT_TRUE(inTime) << "Uninitialize still waited after 60 s of commands (" << commandsBefore
                        << " done)";
    EXPECT_FALSE(plugin.IsInitialized());
}

// The front end's callback runs inside the command that sent the event and may send a
// command from there. While Uninitialize waits for that command, the nested command is already
// inside and gets its answer; it does not queue behind the waiting Uninitialize, which waits
// for it.
TEST_F(ConcurrencyTest, CommandFromACallbackWhileUninitializeWaitsIsAnswered) {
    Load();
    AnswerGate gate(0);
    Identify(gate);
    gate.Drain();

    std::atomic<bool> hooked{false};
    std::string nestedAnswer;
    std::thread unloader;
    SetEventHook([&](const XmlObject&) {
        if (hooked.exchange(true))
            return;
        unloader = std::thread([] { plugin.Uninitialize(nullptr); });
        // Time for Uninitialize to start waiting; should it come later, the nested command
        // meets no waiting writer and the test shows nothing, but it does not fail wrongly.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const char* answer = plugin.ExecuteXMLCommand("<getDiagVersion/>");
        nestedAnswer = answer != nullptr ? answer : "";
        plugin.FreeLastExecuteXMLCommandResult();
    });

    {
        BoundedWork runner([] {
            plugin.ExecuteXMLCommand(RunCommand("fwDevice0", "AdapterTest", "").c_str());
            plugin.FreeLastExecuteXMLCommandResult();
        });
        if (!runner.EndsWithin(std::chrono::seconds(60))) {
            // The run, the nested command and Uninitialize wait for one another: none can end.
            std::fprintf(stderr, "the nested command and Uninitialize deadlocked\n");
            std::abort();
        }
    }
    unloader.join();
    SetEventHook(nullptr);
    EXPECT_EQ(XmlObject(nestedAnswer).name, "diagVersion") << nestedAnswer;
    EXPECT_FALSE(plugin.IsInitialized());
}

// Initialize and Uninitialize from inside the front end's callback, on the thread of the
// command whose event it handles, would replace the component that this thread is working in:
// both are refused with an event-log line, and the command and the component go on.
TEST_F(ConcurrencyTest, InitializeAndUninitializeFromACallbackAreRefused) {
    Load();
    AnswerGate gate(0);
    Identify(gate);
    gate.Drain();

    std::atomic<bool> hooked{false};
    std::mutex mutex;
    std::vector<std::string> captions;
    bool initializedInside = false;
    SetEventHook([&](const XmlObject& event) {
        if (event.name == "diagEvent") {
            std::lock_guard<std::mutex> hold(mutex);
            captions.push_back(event.GetAttributeValue(xmldef::caption, ""));
        }
        if (hooked.exchange(true))
            return;
        plugin.Uninitialize(nullptr);
        plugin.Initialize(InitText().c_str());
        initializedInside = plugin.IsInitialized();
    });
    std::string answer;
    {
        BoundedWork runner([&] {
            const char* text =
                plugin.ExecuteXMLCommand(RunCommand("fwDevice0", "AdapterTest", "").c_str());
            answer = text != nullptr ? text : "";
            plugin.FreeLastExecuteXMLCommandResult();
        });
        if (!runner.EndsWithin(std::chrono::seconds(60))) {
            std::fprintf(stderr, "Initialize or Uninitialize deadlocked inside the callback\n");
            std::abort();
        }
    }
    SetEventHook(nullptr);

    EXPECT_TRUE(initializedInside);
    EXPECT_TRUE(plugin.IsInitialized());
    EXPECT_EQ(XmlObject(answer).GetAttributeValue(xmldef::currentState, ""), xmldef::passed)
        << answer;
    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> hold(mutex);
        seen = captions;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Uninitialize not allowed during a command"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Initialize not allowed during a command"), 1);
    // The devices identified before are still there.
    const Command run{RunCommand("fwDevice1", "PortCountTest", ""), {xmldef::testResult}};
    EXPECT_EQ(CheckAnswer(run, gate.Execute(run.text)).GetAttributeValue(xmldef::currentState, ""),
              xmldef::passed);
    gate.Drain();
}

} // namespace
