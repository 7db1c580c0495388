// The run loop: retries, errors of every kind, cancellation, the device hold, the CPU record,
// set-up and clean-up, parameters and the error texts.

#include "tests/support/engine_support.h"

#include "framework/errors.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

using namespace engine;

namespace {

// Every test here starts from a fresh fixture: one device, fwDevice0, holding one test, T, inside
// a component, with a backend standing in for the CPU calls. A test steers the run through the
// hooks it assigns (step, onSetup, onCleanup, onSetParameters), then checks the counters on the
// test object and the result that Run returns. With no step assigned, a try passes.
class RunLoop : public ::testing::Test {
protected:
    // The 3 and the 0xF set here come back in later expectations: the error text ends in CPU 3,
    // and each widening of the affinity passes 0xF. AddTest already makes one set-parameters call,
    // before a test body can assign its hook.
    RunLoop() {
        device = new EngineDevice("fwDevice0", false);
        device->description = "Adapter";
        scope.Insert(device);
        test = new EngineTest("T", device);
        device->AddTest(test);
        backend.Backend().SetCpu(3);
        backend.Backend().SetCpuAvailMask(0xF);
    }

    // The run writes the current try into the command it is given, so the command is a local
    // variable here and is dropped afterwards. A test that wants to look at the command after the
    // run builds its own and calls test->Run directly. The engine answers with XML text, which is
    // parsed into a tree for the checks.
    XmlObject Run(const std::vector<std::pair<std::string, std::string>>& attributes = {}) {
        XmlObject command = Command(attributes);
        return XmlObject(test->Run(command));
    }

    // A result without a state reads as the empty text, which matches none of the expected states,
    // so the comparison fails plainly.
    static std::string State(const XmlObject& result) {
        return result.GetAttributeValue(xmldef::currentState, "");
    }

    static std::vector<XmlObject> Errors(const XmlObject& result) {
        return Children(result, "error");
    }

    // Members are destroyed in reverse order, so the component scope goes first, while the backend
    // is still in place. The two pointers below are not deleted by the fixture: the device was
    // handed to scope.Insert and the test to AddTest.
    ScopedBackend backend;
    ScopedComponent scope;
    EngineDevice* device;
    EngineTest* test;
};

// --- Retries -------------------------------------------------------------------------------

struct RetriesCase {
    // Becomes part of the generated test name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* label;
    const char* retriesText; // null: no attribute
    // A ROM test ignores the retries text altogether: "9" gives a single try and no range error.
    bool romTest;
    // The number of retries plus one, so "5" expects 6. Zero marks a range error, where the run
    // ends before set-up.
    int expectedTries;
    const char* expectedErrorKey;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const RetriesCase& c) {
    return out << c.label;
}

class Retries : public RunLoop, public ::testing::WithParamInterface<RetriesCase> {};

// The step fails by returning false, which records no error. The failed result then carries the
// stand-by key for a missing description, unless the retries text itself was refused.
TEST_P(Retries, AFailingStepIsTriedAsOftenAsAllowed) {
    const RetriesCase& c = GetParam();
    test->romTest = c.romTest;
    test->step = [](EngineTest&, const XmlObject&, int) { return false; };
    std::vector<std::pair<std::string, std::string>> attributes;
    // Leaving the attribute out and sending it empty are separate cases, although both end in the
    // default.
    if (c.retriesText != nullptr)
        attributes.emplace_back(xmldef::retries, c.retriesText);

    const XmlObject result = Run(attributes);

    EXPECT_EQ(State(result), xmldef::failed);
    EXPECT_EQ(test->tries, c.expectedTries);
    const std::vector<XmlObject> errors = Errors(result);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetAttributeValue(xmldef::key, ""), c.expectedErrorKey);
    // Derived from the case so that it needs no field of its own. A refused count stops the run
    // before set-up; otherwise set-up and clean-up run once for the whole run, not once for each
    // try.
    const bool rangeError = c.expectedTries == 0;
    EXPECT_EQ(test->setupCalls, rangeError ? 0 : 1);
    EXPECT_EQ(test->cleanupCalls, rangeError ? 0 : 1);
    if (rangeError) {
        // The refused value came with the command, so the error points at the front end and not at
        // the device and test.
        EXPECT_EQ(errors[0].GetAttributeValue(xmldef::crossReference, ""), "frontEnd:frontEnd");
    }
}

const char* const missing = "Missing Error Description";

// The count is read from the leading digits: "3abc" gives 3 retries and so 4 tries. Text that does
// not start with a digit, such as "-1", " 2" or "x", falls back to one retry, like an absent or
// empty attribute, and gives 2 tries. The highest count accepted is 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retries,
    ::testing::Values(RetriesCase{"Absent", nullptr, false, 2, missing},
                      RetriesCase{"Zero", "0", false, 1, missing},
                      RetriesCase{"Five", "5", false, 6, missing},
                      RetriesCase{"SixIsOutOfRange", "6", false, 0,
                                  "Parameter outside acceptable range"},
                      RetriesCase{"DigitThenLetters", "3abc", false, 4, missing},
                      RetriesCase{"Empty", "", false, 2, missing},
                      RetriesCase{"Negative", "-1", false, 2, missing},
                      RetriesCase{"LeadingBlank", " 2", false, 2, missing},
                      RetriesCase{"Letter", "x", false, 2, missing},
                      RetriesCase{"TooLargeWrapsAndIsRefused", "4294967295", false, 0,
                                  "Parameter outside acceptable range"},
                      // A number beyond int does not wrap around into the range either.
                      RetriesCase{"TooLargeForIntIsRefused", "4294967296", false, 0,
                                  "Parameter outside acceptable range"},
                      RetriesCase{"RomTestIgnoresNine", "9", true, 1, missing}),
    [](const ::testing::TestParamInfo<RetriesCase>& paramInfo) { return paramInfo.param.label; });

// An error belongs to its try: once a later try passes, the earlier error must not show up in the
// result. No retries attribute is sent, so the default single retry supplies the second try.
TEST_F(RunLoop, AnErrorOnTheFirstTryThenAPassGivesAPassedResultWithoutError) {
    test->step = [](EngineTest&, const XmlObject&, int tryNumber) -> bool {
        if (tryNumber == 1)
            throw OrvError("Flaky", "", "");
        return true;
    };
    const XmlObject result = Run();
    EXPECT_EQ(State(result), xmldef::passed);
    EXPECT_TRUE(Errors(result).empty());
    EXPECT_EQ(test->tries, 2);
    EXPECT_EQ(test->percentComplete, 100);
}

// Four retries would allow five tries, but the pass on the third ends the loop. The number is
// written into the caller's own command, which is why that command still says 3 after the run.
TEST_F(RunLoop, EachTrySeesItsNumberInTheCommand) {
    test->step = [](EngineTest&, const XmlObject&, int tryNumber) { return tryNumber == 3; };
    XmlObject command = Command({{xmldef::retries, "4"}});
    const XmlObject result(test->Run(command));
    EXPECT_EQ(State(result), xmldef::passed);
    EXPECT_EQ(test->seenTryAttributes, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(test->currentTry, 3);
    EXPECT_EQ(command.GetAttributeValue(xmldef::currentTry, ""), "3");
}

// --- Errors on every try -------------------------------------------------------------------

struct ThrowCase {
    const char* label;
    // A plain function pointer, so the lambdas in the case list cannot capture anything.
    void (*raise)();
    // Two for the engine's own error classes, which use up the default retry, and one for anything
    // else, which ends the run at once.
    int expectedTries;
    const char* expectedKey;
    // For the engine's errors this is the detail they were thrown with. For the others the run
    // builds it as device name, test name and message, for example "fwDevice0, T, boom".
    const char* expectedDetail;
    const char* expectedCrossReference;
};

// Names the case in test output.
std::ostream& operator<<(std::ostream& out, const ThrowCase& c) {
    return out << c.label;
}

class ErrorOnEveryTry : public RunLoop, public ::testing::WithParamInterface<ThrowCase> {};

// Whatever the step throws must come back as a failed result with exactly one error and must not
// escape from Run.
TEST_P(ErrorOnEveryTry, BecomesTheFailedResultsError) {
    const ThrowCase& c = GetParam();
    // The return is never reached, because each raise function throws; it only completes the bool
    // lambda. The case is captured by reference, which holds because the parameter outlives the
    // run.
    test->step = [&c](EngineTest&, const XmlObject&, int) -> bool {
        c.raise();
        return true;
    };
    const XmlObject result = Run();
    EXPECT_EQ(State(result), xmldef::failed);
    EXPECT_EQ(test->tries, c.expectedTries);
    const std::vector<XmlObject> errors = Errors(result);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetAttributeValue(xmldef::key, ""), c.expectedKey);
    EXPECT_EQ(errors[0].GetAttributeValue("detail", ""), c.expectedDetail);
    EXPECT_EQ(errors[0].GetAttributeValue(xmldef::crossReference, ""), c.expectedCrossReference);
    // An error that ends the run skips clean-up, unlike a step that returns false on its last try,
    // where clean-up is called once. The device hold is given back all the same.
    EXPECT_EQ(test->cleanupCalls, 0);
    EXPECT_FALSE(device->IsLocked());
}

const char* const internalError = "Velquor Diagnostics internal error";

// A null C string is treated as an empty message and a thrown int has no message to show, so both
// details end after "T, ".
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorOnEveryTry,
    ::testing::Values(ThrowCase{"OrvError",
                                [] { throw OrvError("Driver not loaded", "bus 2", ""); }, 2,
                                "Driver not loaded", "bus 2", "device:T"},
                      // The last try's error is kept as the base error class, so it is
                      // cross-referenced with the device like any other error of the step.
                      ThrowCase{"FrontendError", [] { throw FrontendError("Bad value", ""); }, 2,
                                "Bad value", "", "device:T"},
                      ThrowCase{"StandardException", [] { throw std::runtime_error("boom"); }, 1,
                                internalError, "fwDevice0, T, boom", "frontEnd:frontEnd"},
                      ThrowCase{"CString", [] { throw "c text"; }, 1, internalError,
                                "fwDevice0, T, c text", "frontEnd:frontEnd"},
                      ThrowCase{"NullCString", [] { throw static_cast<const char*>(nullptr); }, 1,
                                internalError, "fwDevice0, T, ", "frontEnd:frontEnd"},
                      ThrowCase{"StdString", [] { throw std::string("s text"); }, 1, internalError,
                                "fwDevice0, T, s text", "frontEnd:frontEnd"},
                      ThrowCase{"UnrelatedType", [] { throw 42; }, 1, internalError,
                                "fwDevice0, T, ", "frontEnd:frontEnd"}),
    [](const ::testing::TestParamInfo<ThrowCase>& paramInfo) { return paramInfo.param.label; });

// The text is joined from the device description, the translated message and the CPU the try ran
// on. The CPU must therefore be recorded before the error object is built. The 3 is the number the
// fixture gave the backend.
TEST_F(RunLoop, TheRecordedErrorTextNamesDeviceMessageAndCpu) {
    test->step = [](EngineTest&, const XmlObject&, int) -> bool { throw OrvError("Boom", "", ""); };
    const XmlObject result = Run({{xmldef::retries, "0"}});
    ASSERT_EQ(Errors(result).size(), 1u);
    EXPECT_EQ(Errors(result)[0].text,
              "Adapter, " + Translate("Boom") + ", " + Translate("Ran on CPU ") + "3");
}

// Empty parts are left out together with their separator, so only the CPU part remains. In the
// same way, the detail for a test without a device starts with the test name: "O, why".
TEST_F(RunLoop, ErrorTextWithoutDeviceDescriptionOrMessage) {
    device->description.clear();
    test->cpu = 5;
    OrvError empty("", "", "");
    test->SetErrorObject(empty);
    EXPECT_EQ(test->ErrorObject().name, xmldef::error);
    EXPECT_EQ(test->ErrorObject().text, Translate("Ran on CPU ") + "5");

    EngineTest orphan("O", nullptr);
    const XmlObject result(orphan.HandleError("why"));
    ASSERT_EQ(Errors(result).size(), 1u);
    EXPECT_EQ(Errors(result)[0].GetAttributeValue("detail", ""), "O, why");
    EXPECT_EQ(Errors(result)[0].GetAttributeValue(xmldef::crossReference, ""), "frontEnd:frontEnd");
}

// --- CPU record ----------------------------------------------------------------------------

TEST_F(RunLoop, AffinityIsWidenedAfterEveryTryAlsoAfterAnError) {
    // The backend's CPU changes inside the step, so the number recorded shows that it is read
    // after the try and not before it. The first try ends in an error and the others in a plain
    // failure, and both ways must widen the affinity.
    test->step = [this](EngineTest&, const XmlObject&, int tryNumber) -> bool {
        backend.Backend().SetCpu(tryNumber == 1 ? 1 : 2);
        if (tryNumber == 1)
            throw OrvError("Flaky", "", "");
        return false;
    };
    const XmlObject result = Run({{xmldef::retries, "2"}});
    EXPECT_EQ(test->tries, 3);
    // One call for each of the three tries, each with the whole available mask from the fixture.
    EXPECT_EQ(backend.Backend().affinityCalls, (std::vector<std::uint64_t>{0xF, 0xF, 0xF}));
    EXPECT_EQ(test->cpu, 2);
}

TEST_F(RunLoop, OtherErrorsSkipTheCpuRecord) {
    // A value neither the backend nor a reset would give, so that a stale number, a recorded 3 and
    // a reset 0 can be told apart.
    test->cpu = 7;
    test->step = [](EngineTest&, const XmlObject&, int) -> bool { throw std::runtime_error("x"); };
    Run();
    EXPECT_TRUE(backend.Backend().affinityCalls.empty());
    EXPECT_EQ(test->cpu, 0); // reset after set-up, never recorded
}

// The retries value is checked before the CPU is reset, so the error text still ends in the 6 left
// from before, and not in 0 or the backend's 3.
TEST_F(RunLoop, ARangeErrorShowsTheCpuOfThePreviousRun) {
    test->cpu = 6;
    const XmlObject result = Run({{xmldef::retries, "6"}});
    ASSERT_EQ(Errors(result).size(), 1u);
    const std::string text = Errors(result)[0].text;
    const std::string suffix = Translate("Ran on CPU ") + "6";
    // Stops here if the text is too short, because the unsigned subtraction on the next line would
    // otherwise wrap to a huge position.
    ASSERT_GE(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
}

// --- Set-up, clean-up and parameters -------------------------------------------------------

TEST_F(RunLoop, ACleanupErrorFailsAPassedRun) {
    // The step is unset and passes, so the error comes from clean-up alone. It turns the pass into
    // a failure but does not start another try.
    test->onCleanup = [](EngineTest&) { throw OrvError("Cleanup failed", "", ""); };
    const XmlObject result = Run();
    EXPECT_EQ(State(result), xmldef::failed);
    ASSERT_EQ(Errors(result).size(), 1u);
    EXPECT_EQ(Errors(result)[0].GetAttributeValue(xmldef::key, ""), "Cleanup failed");
    EXPECT_EQ(test->tries, 1);
}

// Set-up errors go through the same handling as errors of a try, so a thrown string becomes the
// detail of a failed result. Clean-up is not called for a set-up that did not finish.
TEST_F(RunLoop, ASetupErrorEndsTheRunBeforeAnyTry) {
    test->onSetup = [](EngineTest&) { throw std::string("no setup"); };
    const XmlObject result = Run();
    EXPECT_EQ(State(result), xmldef::failed);
    EXPECT_EQ(test->tries, 0);
    EXPECT_EQ(test->cleanupCalls, 0);
    EXPECT_EQ(Errors(result)[0].GetAttributeValue("detail", ""), "fwDevice0, T, no setup");
}

TEST_F(RunLoop, ParametersReceiveTheCommandBeforeTheFirstTry) {
    EngineParameter count("count", "Count", "How many");
    std::string valueAtFirstTry;
    test->onSetParameters = [&count](EngineTest& self) {
        // The hook is called again by each run, and the check keeps the same parameter from being
        // listed twice.
        if (self.parameters.items.empty())
            self.AddParameter(&count);
    };
    // The value is copied inside the step, since reading it after the run would not show that it
    // had arrived before the try.
    test->step = [&](EngineTest&, const XmlObject&, int) {
        valueAtFirstTry = count.value;
        return true;
    };
    Run({{"count", "7"}});
    EXPECT_EQ(valueAtFirstTry, "7");
    EXPECT_EQ(test->setParametersCalls, 2); // once when added to the device, once by the run

    // From here on the parameter refuses its value by raising. That happens inside the run's error
    // handling, so the caller gets a failed result and no exception.
    count.rejectWith = "bad count";
    const XmlObject result = Run({{"count", "x"}});
    EXPECT_EQ(State(result), xmldef::failed);
    EXPECT_EQ(Errors(result)[0].GetAttributeValue("detail", ""), "fwDevice0, T, bad count");
}

// The direct path has none of the run loop around it: the step's error reaches the caller
// unchanged, the state stays empty, no event is sent and the device is not held.
TEST_F(RunLoop, DirectDoRunOnlyPreparesParametersAndRunsTheStep) {
    EngineParameter count("count", "Count", "How many");
    test->AddParameter(&count);
    test->step = [](EngineTest&, const XmlObject&, int) -> bool { throw OrvError("Raw", "", ""); };
    XmlObject command = Command({{"count", "3"}});
    EXPECT_THROW(test->DirectDoRun(command), OrvError);
    EXPECT_EQ(count.value, "3");
    EXPECT_EQ(test->GetState(), "");
    EXPECT_TRUE(EventRecorder::Instance().Events().empty());
    EXPECT_FALSE(device->IsLocked());
}

// --- Settings from the command -------------------------------------------------------------

TEST_F(RunLoop, LoopRecordAndSuperLedSettings) {
    struct Case {
        const char* superLed; // null: absent
        bool expected;
    };
    // Only an absent attribute and the exact text "0" switch the setting off. It is a text
    // comparison, not a number, so "00" and the empty text both switch it on.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"", true}, {"1", true}, {"00", true}};
    for (const Case& c : cases) {
        // Both numbers are read from their leading digits: "12abc" gives 12, and "x" has none and
        // gives 0.
        std::vector<std::pair<std::string, std::string>> attributes = {{xmldef::loop, "12abc"},
                                                                       {xmldef::recordNum, "x"}};
        if (c.superLed != nullptr)
            attributes.emplace_back(xmldef::superLedTest, c.superLed);
        const XmlObject result = Run(attributes);
        EXPECT_EQ(test->superLedTest, c.expected) << (c.superLed ? c.superLed : "<absent>");
        EXPECT_EQ(result.GetAttributeValue(xmldef::loop, ""), "12");
        EXPECT_EQ(result.GetAttributeValue(xmldef::recordNum, ""), "0");
    }
}

// With no device there is nothing to hold, so the error goes to the caller instead of into a
// failed result. It is caught by hand because its message and cross-references are checked too.
TEST_F(RunLoop, ARunWithoutDeviceRaises) {
    EngineTest orphan("O", nullptr);
    XmlObject command = Command({});
    try {
        orphan.Run(command);
        FAIL() << "no error raised";
    } catch (OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Device not found");
        EXPECT_TRUE(error.GetCrossReferences().empty());
    }
}

// --- Cancellation --------------------------------------------------------------------------

TEST_F(RunLoop, CancelDuringTheFirstOfTwoTriesSkipsTheSecond) {
    test->step = [](EngineTest& self, const XmlObject&, int) {
        // Set from inside the step, so the request is certain to arrive while the first try is
        // running. The default retry would allow a second try, and only the request prevents it.
        self.cancelRequested = true;
        return false;
    };
    const XmlObject result = Run();
    EXPECT_EQ(State(result), xmldef::canceled);
    EXPECT_EQ(test->tries, 1);
    // A canceled run still cleans up, unlike a run ended by an error.
    EXPECT_EQ(test->cleanupCalls, 1);
}

// With no retries the first try is also the last. The request is looked at even after a passing
// step, and the percentage stays at the 40 the step reported instead of going to 100 as a pass
// would.
TEST_F(RunLoop, CancelDuringTheLastTryWinsOverItsPass) {
    test->percentComplete = 0;
    test->step = [](EngineTest& self, const XmlObject&, int) {
        self.SetProgress(40, 100);
        self.cancelRequested = true;
        return true;
    };
    const XmlObject result = Run({{xmldef::retries, "0"}});
    EXPECT_EQ(State(result), xmldef::canceled);
    EXPECT_EQ(result.GetAttributeValue(xmldef::percentComplete, ""), "40");
}

TEST_F(RunLoop, CancelFromAnotherThreadWhileATryRuns) {
    // Tells the canceller that the first try has begun. The try in turn waits for the request, so
    // the two overlap however the threads are scheduled.
    std::atomic<bool> inTry{false};
    test->step = [&](EngineTest& self, const XmlObject&, int tryNumber) {
        if (tryNumber == 1) {
            inTry = true;
            while (!self.cancelRequested.load())
                std::this_thread::yield();
        }
        return false;
    };
    std::thread canceller([&] {
        while (!inTry.load())
            std::this_thread::yield();
        // The request takes the front end's way, through the device and the test's name, instead
        // of setting the flag directly.
        device->CancelTest(Command({{xmldef::test, "T"}}));
    });
    const XmlObject result = Run();
    canceller.join();
    EXPECT_EQ(State(result), xmldef::canceled);
    EXPECT_EQ(test->tries, 1);
}

// --- Device hold ---------------------------------------------------------------------------

TEST_F(RunLoop, ASecondTestOfTheDeviceIsBlockedWhileALockingTestRuns) {
    // The second test takes no hold of its own, yet it must still respect the hold of another.
    auto* other = new EngineTest("U", device, /*locks=*/false);
    device->AddTest(other);
    // An ordinary run first, so that the test holds known numbers, 7 and 8. The blocked answer
    // must repeat these and not the 9 and 10 of the refused command.
    XmlObject earlier = Command({{xmldef::loop, "7"}, {xmldef::recordNum, "8"}});
    other->Run(earlier);
    const std::uint64_t previousStart = other->startTicks;

    std::string blockedAnswer;
    test->step = [&](EngineTest&, const XmlObject&, int) {
        XmlObject command = Command({{xmldef::loop, "9"}, {xmldef::recordNum, "10"}});
        // Called on the thread that already holds the device, so Run has to answer at once;
        // waiting for the hold here would never end.
        blockedAnswer = other->Run(command);
        return true;
    };
    // Clears what the earlier run counted, so that anything above zero afterwards comes from the
    // blocked run.
    other->setupCalls = 0;
    other->tries = 0;
    const XmlObject result = Run();

    EXPECT_EQ(State(result), xmldef::passed);
    const XmlObject blocked(blockedAnswer);
    EXPECT_EQ(State(blocked), xmldef::blocked);
    EXPECT_EQ(blocked.GetAttributeValue(xmldef::percentComplete, ""), "0");
    EXPECT_EQ(blocked.GetAttributeValue(xmldef::loop, ""), "7"); // the previous run's numbers
    EXPECT_EQ(blocked.GetAttributeValue(xmldef::recordNum, ""), "8");
    EXPECT_TRUE(Errors(blocked).empty());
    EXPECT_EQ(other->startTicks, previousStart);
    EXPECT_EQ(other->setupCalls, 0);
    EXPECT_EQ(other->tries, 0);
    EXPECT_FALSE(device->IsLocked());
}

TEST_F(RunLoop, TheHoldIsReleasedWhenAnErrorLeavesTheRun) {
    {
        // A second component without a callback, limited to this block so that the fixture's own
        // is in use again below.
        ScopedComponent silent(/*withCallback=*/false); // Begin cannot send its event
        XmlObject command = Command({});
        EXPECT_THROW(test->Run(command), OrvError);
        EXPECT_FALSE(device->IsLocked());
    }

    // A handler's own Fail() raising leaves the device free too.
    test->onSetup = [this](EngineTest&) {
        // Taking the callback away during set-up makes the error handler's own event fail as well.
        // The second error leaves Run, but the state was already set to failed before the event
        // was tried.
        scope.Component().SetEventCallback(nullptr);
        throw OrvError("x", "", "");
    };
    XmlObject command = Command({});
    EXPECT_THROW(test->Run(command), OrvError);
    EXPECT_EQ(test->GetState(), xmldef::failed);
    EXPECT_FALSE(device->IsLocked());
}

TEST_F(RunLoop, ANonLockingTestLeavesTheDeviceFree) {
    test->locks = false;
    // Starts as true, so the expectation also fails if the step never ran.
    bool lockedDuringTry = true;
    test->step = [&](EngineTest&, const XmlObject&, int) {
        lockedDuringTry = device->IsLocked();
        return true;
    };
    Run();
    EXPECT_FALSE(lockedDuringTry);
}

// The front end sends the same run again from another thread while the first is still going.
TEST_F(RunLoop, ASecondRunOfTheSameTestIsBlockedAndLeavesTheFirstAlone) {
    std::string twinAnswer;
    std::size_t updatesBeforeTwin = 0;
    std::size_t updatesAfterTwin = 0;
    test->step = [&](EngineTest& self, const XmlObject&, int) {
        self.output << "first run";
        self.SetOperationCaption("Reading");
        updatesBeforeTwin = EventRecorder::Instance().EventsNamed(xmldef::diagUpdate).size();
        // The second run needs a thread of its own to be like a repeated request from the front
        // end. The step joins it before going on, so the second run must be refused without
        // waiting for the first.
        std::thread twin([&] {
            XmlObject command = Command({{xmldef::loop, "9"}, {xmldef::recordNum, "10"}});
            twinAnswer = self.Run(command);
        });
        twin.join();
        updatesAfterTwin = EventRecorder::Instance().EventsNamed(xmldef::diagUpdate).size();
        return true;
    };
    const XmlObject result = Run({{xmldef::loop, "4"}, {xmldef::recordNum, "5"}});

    EXPECT_EQ(State(result), xmldef::passed);
    EXPECT_EQ(result.GetAttributeValue(xmldef::OperationCaption, ""), "Reading");
    ASSERT_EQ(Children(result, xmldef::output).size(), 1u);
    EXPECT_EQ(Children(result, xmldef::output)[0].text, "first run");
    EXPECT_EQ(test->tries, 1);
    EXPECT_EQ(test->setupCalls, 1);
    EXPECT_EQ(updatesAfterTwin, updatesBeforeTwin); // no event claims the running test blocked

    const XmlObject twin(twinAnswer);
    EXPECT_EQ(twin.name, xmldef::testResult);
    // A refused run answers with the same attributes in the same order as a real result, so a
    // reader of results needs no special case.
    EXPECT_EQ(AttributeNames(twin), AttributeNames(result));
    EXPECT_EQ(State(twin), xmldef::blocked);
    EXPECT_EQ(twin.GetAttributeValue(xmldef::device, ""), "fwDevice0");
    EXPECT_EQ(twin.GetAttributeValue(xmldef::test, ""), "T");
    EXPECT_EQ(twin.GetAttributeValue(xmldef::percentComplete, ""), "0");
    EXPECT_EQ(twin.GetAttributeValue(xmldef::loop, ""), "4"); // the numbers the test holds
    EXPECT_EQ(twin.GetAttributeValue(xmldef::recordNum, ""), "5");
    // The "?" default tells an empty caption from a missing one. The first run's caption "Reading"
    // must not leak into this answer, nor must its output.
    EXPECT_EQ(twin.GetAttributeValue(xmldef::OperationCaption, "?"), "");
    ASSERT_EQ(twin.children.size(), 1u);
    EXPECT_EQ(twin.children[0].name, xmldef::output);
    EXPECT_EQ(twin.children[0].text, "");
    EXPECT_FALSE(device->IsLocked());

    // Once the first run is over the test runs again as usual.
    test->step = nullptr;
    EXPECT_EQ(State(Run()), xmldef::passed);
}

// Two locking tests of one device started at the same moment: exactly one runs.
TEST_F(RunLoop, OfTwoRacingRunsExactlyOneIsBlocked) {
    auto* other = new EngineTest("U", device);
    device->AddTest(other);

    // Which thread wins differs from round to round, so the race is repeated with new
    // synchronisation objects each time.
    for (int round = 0; round < 50; ++round) {
        std::mutex mutex;
        std::condition_variable changed;
        // Counts the Run calls that have come back; ready, below it, counts the threads that have
        // reached the start line.
        int returned = 0;
        int ready = 0;
        // The run that holds the device waits until the other has answered, so that the two
        // runs overlap whichever starts first.
        auto holdUntilOtherReturned = [&](EngineTest&, const XmlObject&, int) {
            std::unique_lock<std::mutex> lock(mutex);
            // The time limit only matters if both runs are let in: neither would return, and the
            // wait would hang. After ten seconds they go on, both pass, and the count of blocked
            // runs fails the round.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned > 0; });
            return true;
        };
        test->step = holdUntilOtherReturned;
        other->step = holdUntilOtherReturned;

        std::string answers[2];
        EngineTest* racers[2] = {test, other};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                XmlObject command = Command({{xmldef::retries, "0"}});
                {
                    // This lock must end with its block, before Run is called: the step takes the
                    // same mutex on the same thread, which a std::mutex does not allow twice.
                    std::unique_lock<std::mutex> lock(mutex);
                    ++ready;
                    changed.notify_all();
                    changed.wait(lock, [&] { return ready == 2; });
                }
                answers[i] = racers[i]->Run(command);
                std::lock_guard<std::mutex> lock(mutex);
                ++returned;
                changed.notify_all();
            });
        }
        // The answers are plain strings written by the threads, so they are read only after both
        // threads are joined.
        for (std::thread& thread : threads)
            thread.join();

        const std::string states[2] = {State(XmlObject(answers[0])), State(XmlObject(answers[1]))};
        // Each comparison counts as 0 or 1, so the sums say how many of the two runs ended in that
        // state.
        const int blocked = (states[0] == xmldef::blocked) + (states[1] == xmldef::blocked);
        const int passed = (states[0] == xmldef::passed) + (states[1] == xmldef::passed);
        ASSERT_EQ(blocked, 1) << "round " << round;
        ASSERT_EQ(passed, 1) << "round " << round;
        ASSERT_FALSE(device->IsLocked());
    }
}

} // namespace
