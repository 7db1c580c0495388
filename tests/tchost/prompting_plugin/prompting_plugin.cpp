// A small test component of the host suite's own. It implements the C entry points itself and
// answers with fixed XML, so that tchost can be tested without the FireWire component:
//
//   promptDevice0  PromptTest   asks two questions; passes only when both answers are option 0,
//                               is canceled when a cancel came while it asked
//                  QuickTest    four progress steps (parameter "steps"), an event line and
//                               output with control characters, passes
//   slowDevice0    SlowTest     sends progress until it is cancelled, then answers "canceled"
//                  StubbornTest ignores cancellation and passes after about a second
//
// promptDevice0's diagnosis has findings of every kind and no state; slowDevice0's passes. The
// slow device's description is partly Japanese, whose characters take two columns each.
//
// With TCHOST_PLUGIN_FAST set, identification lists promptDevice0 only; with
// TCHOST_PLUGIN_PLAIN set, also plainDevice0, which has no test and no diagnosis. With
// TCHOST_PLUGIN_TRACE set, Initialize and Uninitialize write their argument to standard error.
// Uninitialize with a "persistentFilename" saves a state file that holds only the header; with
// TCHOST_PLUGIN_SAVE_FAILS set it saves nothing and says why in a debug line, as the FireWire
// component does when a save fails.
// It reads no captured machines: given one, it answers identification with the error that a
// machine cannot be used, as the FireWire component does for a capture it cannot read.
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/persistence.h"
#include "framework/xml_object.h"
#include "plugin/plugin_interface.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// C linkage keeps the names unmangled, so the host can look them up by their plain names, and
// default visibility exports them even from a library built with hidden symbols.
#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

// These are atomic because entry points meet on different threads: a cancelTest has to arrive
// while another thread is still inside runTest.
std::atomic<bool> initialized{false};
std::atomic<EventCallback> callback{nullptr};
std::atomic<bool> cancelRequested{false};
std::mutex machineMutex;
std::string machine; // the "machine" of Initialize
// Guards both stacks below. Each holds buffers made with new[] that belong to the plug-in and stay
// valid until the matching free function takes them off.
std::mutex stacksMutex;
std::vector<char*> executeResults;
std::vector<char*> callbackResults;

// The escaped ampersand and apostrophe and the character references, with and without leading
// zeros, give the reader of the answer something to decode. The device has no number here, while
// identification calls it promptDevice0.
const char* const catalogAnswer =
    "<catResult><device name=\"promptDevice\" class=\"promptingDevice\" caption=\"Prompting "
    "device &amp; friends\" description=\"A device of the host&apos;s suite, &#x00FC;n&#xEF;code\" "
    "category=\"Test|Prompts\"><test name=\"PromptTest\" caption=\"Prompt Test\" "
    "description=\"Asks two questions\" interactive=\"1\" requiresMedia=\"0\" "
    "requiresEquipment=\"0\" quick=\"1\" complete=\"0\" requiresWindow=\"0\" localOnly=\"0\" "
    "singleThread=\"0\" destructive=\"0\" romTest=\"0\" fieldtest=\"0\">"
    "<parameter name=\"retries\" caption=\"Retries\" description=\"Number of retries if test "
    "fails\" type=\"int\" min=\"0\" max=\"5\" defaultValue=\"1\"/></test>"
    "<test name=\"QuickTest\" caption=\"Quick Test\" description=\"Four quick steps\" "
    "interactive=\"0\" quick=\"1\" complete=\"1\" romTest=\"1\">"
    "<parameter name=\"steps\" caption=\"Steps\" description=\"Number of steps\" type=\"int\" "
    "min=\"1\" max=\"10\" defaultValue=\"4\"/></test></device>\n</catResult>";

// This and the two records below are device elements without a root, which Answer joins and wraps
// into one idResult.
const char* const promptDeviceRecord =
    "<device name=\"promptDevice0\" class=\"promptingDevice\" caption=\"Prompting device\" "
    "description=\"Asks questions\" diagnosable=\"1\">"
    "<test name=\"PromptTest\" caption=\"Prompt Test\" interactive=\"1\">"
    "<parameter name=\"retries\" type=\"int\" min=\"0\" max=\"5\" defaultValue=\"1\"/></test>"
    "<test name=\"QuickTest\" caption=\"Quick Test\" romTest=\"1\">"
    "<parameter name=\"steps\" type=\"int\" min=\"1\" max=\"10\" defaultValue=\"4\"/></test>"
    "<property name=\"nodes\" caption=\"Nodes\" value=\"1\"/></device>";

const char* const slowDeviceRecord =
    "<device name=\"slowDevice0\" class=\"promptingDevice\" caption=\"Slow device\" "
    "description=\"Takes its time (&#x6642;&#x9593;&#x304C;&#x304B;&#x304B;&#x308B;)\" "
    "diagnosable=\"1\">"
    "<test name=\"SlowTest\" caption=\"Slow Test\"/>"
    "<test name=\"StubbornTest\" caption=\"Stubborn Test\"/></device>";

const char* const plainDeviceRecord =
    "<device name=\"plainDevice0\" class=\"promptingDevice\" caption=\"Plain device\" "
    "description=\"Offers no diagnosis\" diagnosable=\"0\"/>";

// Copies the text with its terminating zero and keeps the copy on the stack. The caller gets a
// pointer it must not delete; the buffer lives until PopAndFree reaches it.
char* Push(std::vector<char*>& stack, const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    std::lock_guard<std::mutex> lock(stacksMutex);
    stack.push_back(copy);
    return copy;
}

// Frees the newest result only: after A and then B were pushed, the first call frees B and the
// second A. On an empty stack it does nothing, so a call too many is harmless.
void PopAndFree(std::vector<char*>& stack) {
    std::lock_guard<std::mutex> lock(stacksMutex);
    if (!stack.empty()) {
        delete[] stack.back();
        stack.pop_back();
    }
}

std::string Send(const XmlObject& event) {
    // The pointer is loaded once, so a callback changed by another thread meanwhile cannot turn
    // null between the check and the call.
    EventCallback function = callback.load();
    if (function == nullptr) {
        return "";
    }
    // The host's function runs on this thread and holds up the test until it returns. The event
    // text is a temporary that is gone after this statement, so the host has to copy what it wants
    // to keep.
    char* reply = function(event.GetXmlString().c_str());
    std::string text = reply != nullptr ? reply : "";
    // The reply passes to the plug-in, so the host must allocate it with new[]. A null reply
    // counts as empty text, and deleting null does nothing.
    delete[] reply;
    return text;
}

// The state of one runTest call. The test functions fill it in while they run, and Result turns it
// into the final answer.
struct Run {
    std::string device;
    std::string test;
    std::string state = "running";
    std::string output;
    std::string error;

    void Progress(int percent, const std::string& operation) {
        XmlObject event;
        event.name = "diagUpdate";
        event.SetAttribute("device", device);
        event.SetAttribute("test", test);
        event.SetAttribute("percentComplete", std::to_string(percent));
        // The state is read at the moment of sending, which is how Ask makes a single event say
        // that the test is waiting.
        event.SetAttribute("currentState", state);
        event.SetAttribute("loop", "0");
        event.SetAttribute("recordNum", "0");
        event.SetAttribute("OperationCaption", operation);
        Send(event);
    }

    // The reply's value for a prompt with the given options.
    std::string Ask(const std::string& message, const std::vector<std::string>& options) {
        XmlObject log;
        log.name = "diagEvent";
        log.SetAttribute("component", "libtchostprompting.so");
        log.SetAttribute("caption", "Test Prompts User");
        log.SetAttribute("description", device + " - " + test + ";" + message);
        Send(log);
        XmlObject prompt;
        prompt.name = "diagPrompt";
        prompt.text = message;
        prompt.SetAttribute("test", test);
        prompt.SetAttribute("device", device);
        prompt.SetAttribute("type", "button");
        // Options carry no number of their own; the host answers with the position, so the first
        // caption is "0" and the second "1".
        for (const std::string& caption : options) {
            XmlObject option;
            option.name = "option";
            option.SetAttribute("caption", caption);
            prompt.AddObject(option);
        }
        // Saved so that progress sent after the answer shows the earlier state again.
        std::string previous = state;
        state = "waitingForPrompt";
        // Has to go out before the prompt, because sending the prompt blocks until the host has an
        // answer.
        Progress(50, "Waiting for the user");
        std::string reply = Send(prompt);
        state = previous;
        // A reply that cannot be parsed gives the same empty string as one without a value. It
        // matches no option, so PromptTest does not pass on it.
        try {
            return XmlObject(reply).GetAttributeValue("value", "");
        } catch (const OrvError&) {
            return "";
        }
    }

    std::string Result(const std::string& finalState) {
        XmlObject result;
        result.name = "testResult";
        result.SetAttribute("device", device);
        result.SetAttribute("test", test);
        // A result says 100 percent however the test ended, canceled and failed ones too.
        result.SetAttribute("percentComplete", "100");
        result.SetAttribute("currentState", finalState);
        result.SetAttribute("loop", "0");
        result.SetAttribute("recordNum", "0");
        result.SetAttribute("OperationCaption", "");
        // A fixed time keeps the answer the same in every run.
        result.SetAttribute("testTime", "0:00:00.010");
        XmlObject outputElement;
        outputElement.name = "output";
        outputElement.text = output;
        result.AddObject(outputElement);
        // The error element is added only when a test has set a message, so passed and canceled
        // results carry none.
        if (!error.empty()) {
            result.AddObject(OrvError(error, "", "").MakeXmlObject());
        }
        return result.GetXmlString();
    }
};

void Pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string PromptTest(Run& run) {
    run.Progress(0, "");
    std::string first = run.Ask("Does the LED blink?", {"Yes, it blinks", "No"});
    // The second question follows whatever the first answer was, and also after a cancel, so the
    // host sees two prompts in every run.
    std::string second = run.Ask("Is the sound clear?", {"Clear", "Noisy"});
    run.output = "answers: " + first + "," + second;
    // Checked before the answers, so a cancel wins even when both of them are "0".
    if (cancelRequested.load()) {
        return run.Result("canceled");
    }
    if (first == "0" && second == "0") {
        return run.Result("passed");
    }
    run.error = "The user saw a fault";
    return run.Result("failed");
}

std::string QuickTest(Run& run, const XmlObject& command) {
    // The value is not held to the range the catalog gives. Text that is no number becomes 0,
    // which sends no step and still passes.
    int steps = std::atoi(command.GetAttributeValue("steps", "4").c_str());
    XmlObject log;
    log.name = "diagEvent";
    // Tab, CR and the C1 control CSI survive XML; the host must not pass them to the screen.
    log.SetAttribute("caption", "Quick\tTest");
    // C2 9B is the UTF-8 form of U+009B. The literal is split because a hexadecimal escape takes
    // in all hex digits that follow, and the 2 would become part of it.
    log.SetAttribute("description", "starts\r\nnow\xC2\x9B"
                                    "2J");
    Send(log);
    for (int step = 0; step < steps; ++step) {
        // Multiplying before the integer division keeps the fraction: four steps report 0, 25, 50
        // and 75, and the result brings the 100.
        run.Progress(step * 100 / steps, "Step " + std::to_string(step + 1));
        Pause(5);
    }
    run.output = "line one\nline\ttwo\r\xC2\x9B"
                 "2J";
    return run.Result("passed");
}

std::string SlowTest(Run& run) {
    // Bounded so that a host that never cancels cannot hang the suite.
    for (int tick = 0; tick < 3000; ++tick) {
        if (cancelRequested.load()) {
            return run.Result("canceled");
        }
        // The percentage starts again at 0 after 99, since the test has no real end to count
        // towards.
        run.Progress(tick % 100, "Waiting to be cancelled");
        Pause(20);
    }
    run.error = "SlowTest was never cancelled";
    return run.Result("failed");
}

std::string StubbornTest(Run& run) {
    // 50 rounds of 20 ms make the second, with 0 to 98 percent reported. The cancel flag is not
    // read at all, although cancelTest still answers success.
    for (int tick = 0; tick < 50; ++tick) {
        run.Progress(tick * 2, "Not stopping");
        Pause(20);
    }
    return run.Result("passed");
}

std::string RunTest(const XmlObject& command) {
    Run run;
    run.device = command.GetAttributeValue("device", "");
    run.test = command.GetAttributeValue("test", "");
    // A cancel left from an earlier run must not end this one, so only a cancel that arrives after
    // this point counts.
    cancelRequested.store(false);
    // A test is found only on its own device: QuickTest on slowDevice0 gives "Test not found", and
    // an unknown device gives "Device not found".
    bool promptDevice = run.device == "promptDevice0";
    bool slowDevice = run.device == "slowDevice0";
    if (promptDevice && run.test == "PromptTest") {
        return PromptTest(run);
    }
    if (promptDevice && run.test == "QuickTest") {
        return QuickTest(run, command);
    }
    if (slowDevice && run.test == "SlowTest") {
        return SlowTest(run);
    }
    if (slowDevice && run.test == "StubbornTest") {
        return StubbornTest(run);
    }
    run.error = promptDevice || slowDevice ? "Test not found" : "Device not found";
    return run.Result("failed");
}

std::string Diagnosis(const XmlObject& command) {
    std::string device = command.GetAttributeValue("device", "");
    // The name is not compared with the identified devices, so any name but promptDevice0 is
    // answered with a passed diagnosis.
    if (device != "promptDevice0") {
        return "<diagnosisResult device=\"" + device +
               "\" caption=\"Device Diagnosis\" currentState=\"passed\" testTime=\"0:00:00.000\"/>";
    }
    return "<diagnosisResult device=\"promptDevice0\" caption=\"Device Diagnosis for Prompting "
           "device\"><deviceAction caption=\"Reseat the cable\" component=\"c\" "
           "device=\"promptDevice0\"><reseat/></deviceAction><warning errorCode=\"1\" "
           "key=\"Cable loose\">Cable loose</warning><info caption=\"Firmware 1.2\"/>"
           "<formattedTextFile filename=\"/tmp/report.txt\"/></diagnosisResult>";
}

// Parses the command and picks the answer by the name of its root element. Text that cannot be
// parsed and unknown commands are answered with error XML, so the caller gets an XML text in these
// cases too.
std::string Answer(const std::string& text) {
    XmlObject command;
    try {
        command = XmlObject(text);
    } catch (const OrvError& error) {
        return error.GetXml();
    }
    if (command.name == "catalog") {
        return catalogAnswer;
    }
    if (command.name == "id") {
        std::string refused;
        {
            // The name is copied under the lock and used after it is released, so a concurrent
            // Initialize cannot change it while the error is put together.
            std::lock_guard<std::mutex> lock(machineMutex);
            refused = machine;
        }
        if (!refused.empty()) {
            return OrvError("Captured machine cannot be read",
                            refused + ": the prompting plug-in reads no captured machines", "")
                .GetXml();
        }
        // The order is prompt, plain, slow. The environment is read at each identification: with
        // both PLAIN and FAST set the answer lists promptDevice0 and plainDevice0.
        std::string devices = promptDeviceRecord;
        if (std::getenv("TCHOST_PLUGIN_PLAIN") != nullptr) {
            devices += plainDeviceRecord;
        }
        if (std::getenv("TCHOST_PLUGIN_FAST") == nullptr) {
            devices += slowDeviceRecord;
        }
        return "<idResult>" + devices + "</idResult>";
    }
    if (command.name == "getDiagVersion") {
        return "<diagVersion>9.8.7.0006B (x86_64)</diagVersion>";
    }
    if (command.name == "runTest") {
        // Returns only when the test has ended, so a host that wants to cancel must send
        // cancelTest from another thread.
        return RunTest(command);
    }
    if (command.name == "cancelTest") {
        // Only raises the flag and answers at once; it neither waits for the test nor checks that
        // one is running.
        cancelRequested.store(true);
        return "<diagOutput loop=\"0\" recordNum=\"0\" type=\"cancelTest\" status=\"Success\"/>";
    }
    if (command.name == "runDiagnosis") {
        return Diagnosis(command);
    }
    return OrvError("Invalid Command", command.name, "").GetXml();
}

void Trace(const char* entry, const char* text) {
    if (std::getenv("TCHOST_PLUGIN_TRACE") != nullptr) {
        // Null is replaced by a text because printing a null pointer with %s is undefined.
        std::fprintf(stderr, "prompting plugin: %s %s\n", entry, text != nullptr ? text : "(null)");
    }
}

} // namespace

PLUGIN_API void Initialize(const char* text) {
    Trace("Initialize", text);
    {
        std::lock_guard<std::mutex> lock(machineMutex);
        // Cleared first, so a text that cannot be parsed leaves no machine from an earlier
        // Initialize behind.
        machine.clear();
        try {
            machine =
                XmlObject(text != nullptr ? text : "<init/>").GetAttributeValue("machine", "");
        } catch (const OrvError&) {
        }
    }
    initialized.store(true);
    // Drops the callback of an earlier session, so the host has to call SetCallback after
    // Initialize and not before it.
    callback.store(nullptr);
}

// Writes the state file that Uninitialize's text names, if it names one.
void SaveState(const char* text) {
    std::string path;
    try {
        path = XmlObject(text != nullptr ? text : "<uninit/>")
                   .GetAttributeValue("persistentFilename", "");
    } catch (const OrvError&) {
        return;
    }
    if (path.empty()) {
        return;
    }
    if (std::getenv("TCHOST_PLUGIN_SAVE_FAILS") != nullptr) {
        // As the FireWire component says it: in its debug output and in the event log.
        const std::string reason = "Cannot create file: " + path + ".tmp: Read-only file system";
        dbgprintf("Component state not saved: %s\n", reason.c_str());
        XmlObject log;
        log.name = "diagEvent";
        log.SetAttribute("caption", "Component state not saved");
        log.SetAttribute("description", reason);
        Send(log);
        return;
    }
    const std::uint32_t version = 1;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(stateFileMagic, sizeof stateFileMagic);
    out.write(reinterpret_cast<const char*>(&version), sizeof version);
}

PLUGIN_API void Uninitialize(const char* text) {
    // Reading and clearing the flag is one step, so of several calls, even at the same time, only
    // one traces and saves. A call without Initialize does nothing.
    if (!initialized.exchange(false)) {
        return;
    }
    Trace("Uninitialize", text);
    SaveState(text);
}

PLUGIN_API bool IsInitialized() {
    return initialized.load();
}

PLUGIN_API char* ExecuteXMLCommand(const char* text) {
    // A result is pushed in either case, the error of an uninitialized component included, so each
    // call needs its own FreeLastExecuteXMLCommandResult. Once initialized, the text must not be
    // null, because it is made into a string.
    return Push(executeResults, initialized.load()
                                    ? Answer(text)
                                    : OrvError("Uninitialized Test Component", "", "").GetXml());
}

PLUGIN_API void FreeLastExecuteXMLCommandResult() {
    PopAndFree(executeResults);
}

PLUGIN_API char* SetCallback(EventCallback function) {
    // Replaces the earlier callback. Null is allowed and turns events off: Send then returns an
    // empty reply, so prompts stay unanswered.
    callback.store(function);
    return Push(callbackResults, "<diagOutput type=\"setCallback\" status=\"Success\"/>");
}

PLUGIN_API void FreeLastSetCallbackResult() {
    // These answers have a stack of their own, so freeing one leaves the results of commands
    // untouched.
    PopAndFree(callbackResults);
}
