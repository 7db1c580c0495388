// The run loop of a test: the device hold, the run's settings from the command, set-up, the
// tries with their CPU record, cancellation, clean-up, and every error turned into a result.

#include "engine/test.h"

#include "engine/device.h"
#include "engine/engine_errors.h"
#include "framework/debug.h"
#include "framework/hardware.h"
#include "framework/strings.h"
#include "framework/timing.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <utility>

namespace {

// Marks a test as running for the life of one run, so that a second run of the same test that
// arrives meanwhile on another thread can tell.
class RunMark {
public:
    explicit RunMark(std::atomic<bool>& flag) : mark(flag), taken(!flag.exchange(true)) {}
    RunMark(const RunMark&) = delete;
    RunMark& operator=(const RunMark&) = delete;
    ~RunMark() {
        if (taken)
            mark.store(false);
    }
    bool Taken() const { return taken; }

private:
    std::atomic<bool>& mark;
    bool taken;
};

// The answer to a run of a test whose own earlier run is still going: blocked, as a run stopped
// by the device hold is, but made without writing anything into the running test, whose state,
// output, error and events stay its own. It reports the loop and record numbers the test holds.
std::string BlockedByRunInProgress(const Test& test, std::uint64_t startTicks) {
    XmlObject result;
    result.name = xmldef::testResult;
    if (test.device != nullptr)
        result.SetAttribute(xmldef::device, test.device->name);
    result.SetAttribute(xmldef::test, test.name);
    result.SetAttribute<int>(xmldef::percentComplete, 0, 10);
    result.SetAttribute(xmldef::currentState, xmldef::blocked);
    result.SetAttribute<int>(xmldef::loop, test.loop.load(), 10);
    result.SetAttribute<int>(xmldef::recordNum, test.recordNum.load(), 10);
    result.SetAttribute(xmldef::OperationCaption, "");
    XmlObject outputElement;
    outputElement.name = xmldef::output;
    result.AddObject(outputElement);
    const double seconds = static_cast<double>(TickTimer::GetCurrentTimeInTicks() - startTicks) /
                           static_cast<double>(TickTimer::ms_ticksPerSecond);
    result.SetAttribute(xmldef::testTime, GetElapsedTimeString(seconds));
    return result.GetXmlString();
}

// Holds a device exclusively for one run and lets it go on every way out of the run.
class DeviceHold {
public:
    DeviceHold() = default;
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;
    ~DeviceHold() {
        if (held != nullptr)
            held->Unlock();
    }

    // One atomic test-and-set: of two runs that try at the same moment, one gets the device.
    bool Take(Device& device) {
        if (!device.TryLock())
            return false;
        held = &device;
        return true;
    }

private:
    Device* held = nullptr;
};

// Notes the CPU the try ended on and undoes any pinning the try made.
void RecordTryCpu(int& cpu) {
    cpu = zulGetCurrentCPU();
    dbgprintf("current test running on CPU %d\n", cpu);
    zulSetTaskAffinity(zulGetCpuAvailMask());
}

// The run's count of retries, read as the front end has always had it read: its leading
// digits, the default where it starts with none; none for a ROM test. A huge count saturates,
// so it is out of range instead of wrapping into it.
int RetriesOf(const XmlObject& command, bool romTest) {
    const IntegerParameterDeclaration& declared = Test::retriesParameter;
    const std::string text = command.GetAttributeValue(declared.name, "");
    const bool startsWithDigit = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
    const int retries = romTest           ? 0
                        : startsWithDigit ? SaturatingAtoi(text)
                                          : declared.defaultValue;
    if (!declared.Holds(retries))
        // The key stays the source text; the error translates it where it is shown.
        throw FrontendError(parameterOutOfRangeKey, "");
    return retries;
}

} // namespace

std::string Test::Run(XmlObject& command) {
    return RunWithVerdict(command).xml;
}

RunAnswer Test::RunWithVerdict(XmlObject& command) {
    // Two runs of one test object would share all of its members.
    const std::uint64_t arrivalTicks = TickTimer::GetCurrentTimeInTicks();
    RunMark mark(runInProgress);
    if (!mark.Taken())
        return {RunVerdict::blocked, BlockedByRunInProgress(*this, arrivalTicks)};

    operationCaption.clear();
    superLedTest = command.GetAttributeValue(xmldef::superLedTest, "0") != "0";
    errorObject.reset();

    if (device == nullptr)
        throw OrvError(deviceNotFoundKey, "", "");

    DeviceHold hold;
    if (IsBlocked() || (LocksDevice() && !hold.Take(*device)))
        return {RunVerdict::blocked, Block()};

    loop.store(SaturatingAtoi(command.GetAttributeValue(xmldef::loop, "")));
    recordNum.store(SaturatingAtoi(command.GetAttributeValue(xmldef::recordNum, "")));
    cancelRequested.store(false);
    Begin();

    RunAnswer result{RunVerdict::failed, std::string()};
    try {
        retries = RetriesOf(command, romTest);

        startTicks = TickTimer::GetCurrentTimeInTicks();
        DoSetup(command);
        cpu = 0;
        dbgprintf("%s\n", command.GetXmlString().c_str());
        SetParameters();
        parameters.Parse(command);

        bool verdict = false;
        for (int i = 0; i <= retries && !verdict; ++i) {
            currentTry = i + 1;
            command.SetAttribute<int>(xmldef::currentTry, currentTry, 10);
            try {
                ClearOutput();
                if (cancelRequested.load())
                    break;
                try {
                    verdict = DoRun(command);
                } catch (OrvError&) {
                    RecordTryCpu(cpu);
                    throw;
                }
                RecordTryCpu(cpu);
            } catch (OrvError& error) {
                // Only the last try's error is kept, and as the base error class.
                if (i == retries)
                    throw OrvError(error);
            }
        }

        DoCleanup(command);
        if (cancelRequested.load())
            result = {RunVerdict::canceled, Abort()};
        else if (verdict)
            result = {RunVerdict::passed, Pass()};
        else
            result.xml = Fail();
    } catch (FrontendError& error) {
        error.CrossReference("frontEnd", "frontEnd");
        SetErrorObject(error);
        result.xml = Fail();
    } catch (OrvError& error) {
        if (device != nullptr)
            error.CrossReference(device->GetClassName(), name);
        else
            error.CrossReference("frontEnd", "frontEnd");
        SetErrorObject(error);
        result.xml = Fail();
    } catch (const char* text) {
        result.xml = HandleError(text != nullptr ? text : "");
    } catch (std::string& text) {
        result.xml = HandleError(text);
    } catch (std::exception& exception) {
        result.xml = HandleError(exception.what());
    } catch (abi::__forced_unwind&) {
        // A cancelled thread must go on unwinding.
        throw;
    } catch (...) {
        result.xml = HandleError("");
    }
    return result;
}

bool Test::DirectDoRun(const XmlObject& command) {
    SetParameters();
    parameters.Parse(command);
    return DoRun(command);
}

void Test::SetErrorObject(OrvError& error) {
    auto recorded = std::make_unique<XmlObject>(error.MakeXmlObject());

    std::string text = device != nullptr ? device->description : std::string();
    if (!text.empty())
        text += ", ";
    if (!recorded->text.empty())
        text += recorded->text + ", ";
    text += Translate("Ran on CPU ") + strprintf("%d", cpu);
    recorded->text = text;
    errorObject = std::move(recorded);
}

std::string Test::HandleError(std::string message) {
    std::string detail = device != nullptr ? device->name + ", " : std::string();
    detail += name + ", " + message;
    OrvError error(internalErrorKey, detail, "");
    error.CrossReference("frontEnd", "frontEnd");
    SetErrorObject(error);
    return Fail();
}
