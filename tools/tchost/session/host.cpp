#include "tools/tchost/session/host.h"

#include "tools/tchost/session/watch_lines.h"

#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/xmldef.h"
#include "runtime/files.h"
#include "tools/tchost/cli/values.h"
#include "tools/tchost/reports/json_report.h"
#include "tools/tchost/reports/junit_report.h"
#include "tools/tchost/reports/metrics.h"
#include "tools/tchost/reports/report.h"
#include "tools/tchost/reports/states.h"
#include "tools/tchost/reports/topology.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/hints.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/paths.h"
#include "tools/tchost/session/state_file.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <sys/stat.h>
#include <thread>

#ifndef TCHOST_VERSION
#define TCHOST_VERSION "unknown"
#endif

namespace tchost {

std::string NameList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return list;
}

namespace {

int Percent(const std::string& text) {
    long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, -1000, 1000));
}

// The status of an answer printed raw: 1 when it is an error answer or not XML.
int RawAnswerStatus(const std::string& answer) {
    try {
        return ErrorAnswer(XmlObject(answer)) ? 1 : 0;
    } catch (const OrvError&) {
        return 1;
    }
}

// A captured machine that the framework cannot read is refused before the component sees it:
// the component would answer every hardware command with the same reason.
void CheckMachine(const std::string& directory) {
    if (directory.empty()) {
        return;
    }
    if (!IsDirectory(directory)) {
        throw HostError(exitUsage, Say("no captured machine at '{1}'", {directory}));
    }
    try {
        CreateReplayBackend(directory);
    } catch (const OrvError& error) {
        throw HostError(exitUsage, Say("the captured machine {1} cannot be used: {2}",
                                       {directory, error.GetText()}));
    }
}

// An answer that says the captured machine cannot be used ends tchost as the check above does.
// errors: each error's code (its errorCode attribute) and its text.
void RefuseUnusableMachine(const std::vector<std::pair<std::string, std::string>>& errors,
                           const std::string& directory) {
    for (const auto& [code, text] : errors) {
        if (code == std::to_string(capturedMachineUnreadableKey.code)) {
            throw HostError(exitUsage,
                            Say("the captured machine {1} cannot be used: {2}", {directory, text}));
        }
    }
}

void RefuseUnusableMachine(const XmlObject& answer, const std::string& directory) {
    std::vector<const XmlObject*> found = answer.FindObjects(xmldef::error);
    if (answer.name == xmldef::error) {
        found.insert(found.begin(), &answer);
    }
    std::vector<std::pair<std::string, std::string>> errors;
    errors.reserve(found.size());
    for (const XmlObject* error : found) {
        errors.emplace_back(error->GetAttributeValue(xmldef::errorCode, ""), ErrorText(*error));
    }
    RefuseUnusableMachine(errors, directory);
}

// The answer to a run as XML; nothing, and why in errors, when it is not XML: the run then
// counts as failed rather than ending tchost.
std::optional<XmlObject> ParseResult(const std::string& answer, const std::string& what,
                                     std::vector<std::string>& errors) {
    try {
        return ParseAnswer(answer, what);
    } catch (const HostError& error) {
        errors.emplace_back(error.what());
        return std::nullopt;
    }
}

const DeviceInfo& FindNamedDevice(const std::vector<DeviceInfo>& devices, const std::string& name) {
    std::vector<std::string> names;
    for (const DeviceInfo& device : devices) {
        if (device.name == name) {
            return device;
        }
        names.push_back(device.name);
    }
    throw HostError(exitUsage,
                    Say("unknown device '{1}'; the devices are: {2}", {name, NameList(names)}));
}

const TestInfo& FindTest(const DeviceInfo& device, const std::string& name) {
    std::vector<std::string> names;
    for (const TestInfo& test : device.tests) {
        if (test.name == name) {
            return test;
        }
        names.push_back(test.name);
    }
    if (names.empty()) {
        throw HostError(exitUsage, Say("device {1} has no test '{2}'", {device.name, name}));
    }
    throw HostError(exitUsage, Say("device {1} has no test '{2}'; its tests are: {3}",
                                   {device.name, name, NameList(names)}));
}

// The progress display of one run, ended however the run ends.
class ProgressScope {
public:
    ProgressScope(Console& output, const std::string& device, const std::string& test,
                  const std::string& caption)
        : console(output) {
        console.BeginProgress(device, test, caption);
    }
    ~ProgressScope() { console.EndProgress(); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    Console& console;
};

// The test that a Ctrl-C would cancel, while its run command executes.
class RunScope {
public:
    RunScope(RunTracker& runTracker, const std::string& device, const std::string& test)
        : tracker(runTracker) {
        tracker.Begin(device, test);
    }
    ~RunScope() { tracker.End(); }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    RunTracker& tracker;
};

} // namespace

Host::Host(const Options& hostOptions)
    : options(hostOptions),
      // Standard output holds the answer alone: tables, tree or document. Messages go to
      // standard error, which on a terminal shows them among the answer as they come.
      console(true, hostOptions.quiet, hostOptions.verbose),
      answerer(console, hostOptions.answers, hostOptions.defaultAnswers) {
    document = DocumentHead(options.commandName);
    document["component"] = BaseName(options.library);
    document["machine"] = options.machineDir.empty() ? Json(nullptr) : Json(options.machineDir);
}

Host::~Host() = default;

int Host::Run() {
    int status = exitFailed;
    try {
        status = Carry();
    } catch (const HostError& error) {
        ReportError(error.what());
        status = error.exitStatus;
    } catch (const std::exception& error) {
        ReportError(Say("unexpected failure: {1}", {error.what()}));
        status = exitFailed;
    }
    if (options.json) {
        document["exitStatus"] = status;
        console.Raw(JsonText(document));
    }
    // Results that did not reach the reader are no results.
    if (std::optional<std::string> failure = console.OutputFailure()) {
        console.Error(Say("cannot write the output: {1}", {*failure}));
        return exitUsage;
    }
    return status;
}

int Host::Carry() {
    // tchost's own version stands even when the component then cannot be loaded.
    if (options.programVersion && !options.xml && !options.json) {
        console.Line(std::string("tchost ") + TCHOST_VERSION);
    }
    CheckMachine(options.machineDir);
    std::optional<StateFileGuard> state;
    if (!options.stateFile.empty()) {
        state.emplace(options.stateFile);
    }
    // Before the component first asks where it may write: the commands that diagnose keep the
    // files out of the working directory.
    ScopedWriteDirectory writeDirectory(
        options.command == Command::Topology || options.command == Command::Diagnose ||
            (options.command == Command::Check && !options.noDiagnosis),
        options.outputDir);
    temporaryFiles = writeDirectory.Temporary();
    session = std::make_unique<PluginSession>(options.library);
    InterruptWatcher watcher(*session, tracker, console, answerer);
    ScopedEventRoute route(*this);
    session->Initialize({options.stateFile, options.machineDir, options.debug});
    if (state) {
        if (std::optional<std::string> report = state->SetAsideReport()) {
            Warn(*report);
        }
    }
    int status = CarryCommand();
    // After a usage error the answers were not used up by the command's prompts.
    if (status != exitUsage) {
        ReportUnusedAnswers();
    }
    if (state) {
        state->BeforeSave();
    }
    // The component tells why it did not save in an event-log line; it sends no other while
    // it uninitialises.
    uninitializing.store(true);
    session->Uninitialize();
    uninitializing.store(false);
    if (state) {
        std::lock_guard<std::mutex> lock(eventMutex);
        if (std::optional<std::string> failure = state->SaveFailure(notSavedReasons)) {
            ReportError(*failure);
            status = exitUsage;
        }
    }

    return status;
}

// The command itself; a failure of it is reported here, so that the component is still
// uninitialised (and its state saved) after it.
int Host::CarryCommand() try {
    int status = exitFailed;
    switch (options.command) {
    case Command::Version:
        status = ShowVersion();
        break;
    case Command::Catalog:
        status = ShowCatalog();
        break;
    case Command::Identify:
        status = ShowIdentification();
        break;
    case Command::Run:
        status = RunOneTest();
        break;
    case Command::Diagnose:
        status = Diagnose();
        break;
    case Command::Check:
        status = Check();
        break;
    case Command::Topology:
        status = ShowTopology();
        break;
    case Command::Watch:
        status = Watch();
        break;
    case Command::Capture: // carried out without a component, in main
    case Command::Help:
        break;
    }
    return status;
} catch (const HostError& error) {
    ReportError(error.what());
    return error.exitStatus;
}

void Host::Warn(const std::string& text) {
    console.Error(text);
    document["warnings"].push_back(text);
}

void Host::ReportError(const std::string& text) {
    console.Error(text);
    // The first error is the one the command ended with.
    if (!document.contains("error")) {
        document["error"] = text;
    }
}

void Host::Commentary(const std::string& line) {
    console.Notice(line); // standard output holds the answer alone
}

std::string Host::OnEvent(const std::string& eventXml) {
    // Read with pugixml straight: an identification of thousands of nodes sends an event for
    // each, and XmlObject's copy of each would cost more than showing it.
    // Parsed in place in a copy kept for the thread's next event, so that an event costs no
    // allocation of its text; an event that comes while one is handled on this thread (from a
    // prompt's reply) gets a copy of its own.
    thread_local std::string reused;
    thread_local bool reusedInUse = false;
    std::string own;
    std::string& text = reusedInUse ? own : reused;
    const bool holdsReused = !reusedInUse;
    reusedInUse = true;
    struct Release {
        bool holds;
        ~Release() {
            if (holds) {
                reusedInUse = false;
            }
        }
    } release{holdsReused};
    text.assign(eventXml);
    pugi::xml_document parsed;
    if (!parsed.load_buffer_inplace(text.data(), text.size(), answerParseOptions,
                                    pugi::encoding_utf8)) {
        return "";
    }
    const pugi::xml_node event = parsed.document_element();
    const std::string name = event.name();
    auto attribute = [&event](const char* attributeName) -> std::string {
        return event.attribute(attributeName).value();
    };
    if (name == "diagEvent") {
        if (uninitializing.load()) {
            std::lock_guard<std::mutex> lock(eventMutex);
            notSavedReasons.push_back(attribute(xmldef::description));
        }
        if (watching && !options.verbose) {
            return ""; // each reset is shown as a line of its own
        }
        console.Event(attribute(xmldef::caption), attribute(xmldef::description));
        return "";
    }
    if (name == xmldef::diagUpdate) {
        if (event.attribute(xmldef::resourceState)) {
            std::string who = attribute(xmldef::device);
            console.Event(who.empty() ? Say("Resource {1}", {attribute(xmldef::name)})
                                      : Say("Resource {1} of {2}", {attribute(xmldef::name), who}),
                          attribute(xmldef::resourceState));
            return "";
        }
        if (watching) {
            ShowWatchedReset(attribute(xmldef::OperationCaption));
        }
        console.Progress({attribute(xmldef::device), attribute(xmldef::test),
                          Percent(attribute(xmldef::percentComplete)),
                          attribute(xmldef::currentState), attribute(xmldef::OperationCaption)});
        return "";
    }
    if (name == xmldef::diagPrompt) {
        try {
            return PromptReply(XmlObject(eventXml));
        } catch (const OrvError&) {
            return "";
        }
    }
    return "";
}

std::string Host::PromptReply(const XmlObject& prompt) {
    PromptRequest request;
    request.device = prompt.GetAttributeValue(xmldef::device, "");
    request.test = prompt.GetAttributeValue(xmldef::test, "");
    request.message = prompt.text;
    for (const XmlObject* option : prompt.FindObjects(xmldef::option)) {
        request.options.push_back(option->GetAttributeValue(xmldef::caption, ""));
    }
    PromptAnswer answer = answerer.Answer(request);
    if (answer.kind == PromptAnswer::Kind::Given) {
        XmlObject reply;
        reply.name = "reply";
        reply.SetAttribute(xmldef::value, answer.value);
        return reply.GetXmlString();
    }
    {
        std::lock_guard<std::mutex> lock(promptMutex);
        if (answer.kind == PromptAnswer::Kind::NotAnswered) {
            prompts.unanswered.push_back(
                Say("the prompt '{1}' was not answered: {2}", {request.message, answer.reason}));
        } else if (!prompts.refused) {
            prompts.refused = answer.reason;
        }
    }
    if (answer.kind == PromptAnswer::Kind::Refused) {
        tracker.RequestStop(); // a usage error: nothing more is started
    }
    // The test must not take a choice nobody made: it is cancelled before the prompt returns,
    // and the prompt gets no reply.
    CancelForPrompt();
    return "";
}

void Host::CancelForPrompt() {
    std::optional<RunTracker::Running> running = tracker.Current();
    if (!running) {
        return; // a diagnosis, which has no cancel
    }
    // This runs on the component's thread that waits for the reply: the cancel goes from a
    // thread of its own.
    std::thread canceller([this, &running] { SendCancel(*session, console, *running); });
    canceller.join();
}

// A run whose prompt nobody answered did not test what it says, whatever its state.
void Host::MarkNotAnswered(std::string& state, std::vector<std::string>& errors,
                           const PromptRecord& record) {
    if (record.unanswered.empty()) {
        return;
    }
    state = notAnsweredState;
    errors.insert(errors.begin(), record.unanswered.begin(), record.unanswered.end());
}

Host::PromptRecord Host::TakePromptRecord() {
    std::lock_guard<std::mutex> lock(promptMutex);
    PromptRecord record = std::move(prompts);
    prompts = PromptRecord{};
    return record;
}

void Host::ReportUnusedAnswers() {
    std::vector<std::string> unused = answerer.Unused();
    if (unused.empty()) {
        return;
    }
    std::string list;
    for (const std::string& answer : unused) {
        list += (list.empty() ? "" : ", ") + answer;
    }
    Warn(SayN("{1} --answer value was not used: {2}", "{1} --answer values were not used: {2}",
              unused.size(), {std::to_string(unused.size()), list}));
}

int Host::ShowVersion() {
    std::string answer = session->Execute(SimpleCommand("getDiagVersion"));
    if (options.xml) {
        console.Raw(answer);
        return RawAnswerStatus(answer);
    }
    XmlObject root = ParseAnswer(answer, "getDiagVersion");
    if (std::optional<std::string> error = ErrorAnswer(root)) {
        throw HostError(exitFailed, Say("the component answered with an error: {1}", {*error}));
    }
    if (options.json) {
        document["version"] = ReadVersion(root);
        if (options.programVersion) {
            document["tchostVersion"] = TCHOST_VERSION;
        }
    } else if (options.programVersion) {
        console.Line(Say("{1} {2} from {3}",
                         {session->ComponentName(), ReadVersion(root), options.library}));
    } else {
        console.Lines(VersionReport(session->ComponentName(), ReadVersion(root)));
    }
    return exitPassed;
}

int Host::ShowCatalog() {
    std::string answer = session->Execute(SimpleCommand(xmldef::catalog));
    if (options.xml) {
        console.Raw(answer);
        return RawAnswerStatus(answer);
    }
    DeviceListAnswer list = ReadDeviceList(std::move(answer), "catalog");
    if (list.error) {
        throw HostError(exitFailed,
                        Say("the component answered with an error: {1}", {*list.error}));
    }
    std::vector<DeviceInfo>& types = list.devices;
    if (options.json) {
        document["deviceTypes"] = DevicesJson(types);
    } else {
        console.Lines(CatalogReport(types));
    }
    return exitPassed;
}

std::string Host::IdentifyAnswer() {
    return session->Execute(SimpleCommand(xmldef::id));
}

std::vector<DeviceInfo> Host::Identify(Detail detail) {
    // Read where the component wrote it: an identification of thousands of nodes is megabytes.
    DeviceListAnswer list;
    session->ExecuteReading(SimpleCommand(xmldef::id),
                            [&list, detail](char* text, std::size_t size) {
                                list = ReadDeviceList(text, size, "identification", detail);
                            });
    RefuseUnusableMachine(list.errorCodes, options.machineDir);
    if (list.error) {
        throw HostError(exitFailed, Say("identification failed: {1}", {*list.error}));
    }
    return std::move(list.devices);
}

int Host::ShowIdentification() {
    if (options.xml) {
        std::string answer = IdentifyAnswer();
        console.Raw(answer);
        DeviceListAnswer list;
        try {
            list = ReadDeviceList(std::move(answer), "identification", Detail::Count);
        } catch (const HostError&) {
            return exitFailed; // printed as it came; not XML
        }
        if (list.error) {
            return exitFailed;
        }
        return list.devices.empty() ? NothingTested() : exitPassed;
    }
    // The table shows less of each record than the document: its tests' details are not read.
    std::vector<DeviceInfo> devices = Identify(options.json ? Detail::Full : Detail::Summary);
    if (options.json) {
        document["devices"] = DevicesJson(devices);
    } else {
        console.Lines(IdentificationReport(devices));
    }
    return devices.empty() ? NothingTested() : exitPassed;
}

int Host::NothingTested() {
    Warn(NoDevicesHint(InterfacesLookedAt(options.machineDir)));
    return exitNothingTested;
}

const DeviceInfo& Host::FindDevice(const std::vector<DeviceInfo>& devices,
                                   const std::string& name) {
    if (devices.empty()) {
        throw HostError(exitNothingTested, NoDevicesHint(InterfacesLookedAt(options.machineDir)));
    }
    return FindNamedDevice(devices, name);
}

// The settings of the command line for test; raises a usage error for a value the test cannot
// take, before anything runs.
RunSettings Host::SettingsFor(const TestInfo& test) const {
    RunSettings settings{options.retries, options.loop, options.record, options.settings};
    // check runs many tests: each takes the parameters it has.
    if (options.command == Command::Check) {
        settings.parameters.clear();
        for (const auto& setting : options.settings) {
            bool itsOwn = std::any_of(test.parameters.begin(), test.parameters.end(),
                                      [&setting](const ParameterInfo& parameter) {
                                          return parameter.name == setting.first;
                                      });
            if (itsOwn) {
                settings.parameters.push_back(setting);
            }
        }
    }
    if (std::optional<std::string> complaint = SettingsComplaint(test, settings)) {
        // An option's value the catalog refuses is a usage error like any other: it points to
        // the command's help.
        throw HostError(exitUsage, Say("{1} (see '{2}')",
                                       {*complaint, "tchost " + options.commandName + " --help"}));
    }
    return settings;
}

TestOutcome Host::RunTest(const DeviceInfo& device, const TestInfo& test,
                          const RunSettings& settings, std::string* rawAnswer) {
    std::string command =
        RunTestCommand(device.name, test.name, session->ComponentName(), settings);
    std::string answer;
    TakePromptRecord();
    {
        ProgressScope progress(console, device.name, test.name, test.caption);
        RunScope running(tracker, device.name, test.name);
        answer = session->Execute(command);
    }
    PromptRecord record = TakePromptRecord();
    if (record.refused) {
        throw HostError(exitUsage, *record.refused);
    }
    if (rawAnswer != nullptr) {
        *rawAnswer = answer;
    }
    TestOutcome outcome;
    if (std::optional<XmlObject> root = ParseResult(answer, "runTest", outcome.errors)) {
        RefuseUnusableMachine(*root, options.machineDir);
        outcome = ReadTestOutcome(*root);
    } else {
        outcome.state = xmldef::failed;
    }
    if (outcome.device.empty()) {
        outcome.device = device.name;
    }
    if (outcome.test.empty()) {
        outcome.test = test.name;
    }
    MarkNotAnswered(outcome.state, outcome.errors, record);
    return outcome;
}

int Host::RunOneTest() {
    std::vector<DeviceInfo> devices = Identify();
    const DeviceInfo& device = FindDevice(devices, options.device);
    const TestInfo& test = FindTest(device, options.test);
    RunSettings settings = SettingsFor(test);

    if (!options.xml) {
        Commentary(test.caption.empty()
                       ? Say("Running {1} on {2}", {test.name, device.name})
                       : Say("Running {1} on {2} ({3})", {test.name, device.name, test.caption}));
    }
    std::string raw;
    TestOutcome outcome = RunTest(device, test, settings, &raw);
    if (options.xml) {
        console.Raw(raw);
    } else if (options.json) {
        document["result"] = OutcomeJson(outcome);
    } else {
        console.Line(Say("Result of {1} on {2}:", {outcome.test, outcome.device}));
        console.Lines(TestOutcomeReport(outcome, "  "));
    }
    return outcome.Passed() ? exitPassed : exitFailed;
}

// The watch is the bus stability test, for the seconds asked (or the longest it watches) with
// every reset allowed: it ends at Ctrl-C, which cancels it, or when the time is up.
int Host::Watch() {
    std::vector<DeviceInfo> devices = Identify();
    const DeviceInfo& device = FindDevice(devices, options.device);
    const TestInfo& test = FindTest(device, "BusStabilityTest");
    RunSettings settings;
    settings.retries = "0";
    settings.parameters = {{"seconds", options.watchSeconds.value_or("3600")},
                           {"maxresets", "1000"}};
    if (std::optional<std::string> complaint = SettingsComplaint(test, settings)) {
        throw HostError(exitUsage, *complaint);
    }
    Commentary(options.watchSeconds
                   ? Say("Watching the bus of {1} for {2} s", {device.name, *options.watchSeconds})
                   : Say("Watching the bus of {1} until Ctrl-C", {device.name}));
    watching = true;
    TestOutcome outcome;
    try {
        outcome = RunTest(device, test, settings, nullptr);
    } catch (...) {
        watching = false;
        throw;
    }
    watching = false;
    const bool watched = outcome.state == xmldef::passed || outcome.state == xmldef::canceled;
    if (options.json) {
        document["resets"] = watchedResets;
        document["result"] = OutcomeJson(outcome);
    } else {
        console.Line(SayN("{1} bus reset", "{1} bus resets", watchedResets.size(),
                          {std::to_string(watchedResets.size())}));
        if (!watched) {
            console.Lines(TestOutcomeReport(outcome, "  "));
        }
    }
    return watched ? exitPassed : exitFailed;
}

void Host::ShowWatchedReset(const std::string& operation) {
    if (operation == watchedOperation) {
        return; // the progress of the watch, after the reset it showed
    }
    watchedOperation = operation;
    const std::optional<WatchedReset> reset = ParseResetLine(operation);
    if (!reset) {
        return;
    }
    watchedResets.push_back(Json::parse(ResetJsonLine(*reset)));
    if (options.json) {
        console.Raw(ResetJsonLine(*reset));
    } else {
        console.Line(ResetLine(*reset));
    }
}

DiagnosisOutcome Host::RunDiagnosis(const DeviceInfo& device, std::string* rawAnswer) {
    // A device without a diagnosis would answer "passed" for a diagnosis that never ran.
    if (!device.diagnosable) {
        throw HostError(exitUsage, Say("device {1} offers no diagnosis", {device.name}));
    }

    std::string answer;
    TakePromptRecord();
    {
        ProgressScope progress(console, device.name, "", Say("Diagnosis of {1}", {device.name}));
        answer = session->Execute(RunDiagnosisCommand(device.name, session->ComponentName()));
    }
    PromptRecord record = TakePromptRecord();
    if (record.refused) {
        throw HostError(exitUsage, *record.refused);
    }
    if (rawAnswer != nullptr) {
        *rawAnswer = answer;
    }
    DiagnosisOutcome outcome;
    std::vector<std::string> unreadable;
    if (std::optional<XmlObject> root = ParseResult(answer, "runDiagnosis", unreadable)) {
        RefuseUnusableMachine(*root, options.machineDir);
        outcome = ReadDiagnosisOutcome(*root);
    } else {
        outcome.state = xmldef::failed;
        outcome.findings.push_back({"error", unreadable.front(), ""});
    }
    if (outcome.device.empty()) {
        outcome.device = device.name;
    }
    std::vector<std::string> unanswered;
    MarkNotAnswered(outcome.state, unanswered, record);
    for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
        outcome.findings.insert(outcome.findings.begin(), {"error", *it, ""});
    }
    return outcome;
}

int Host::Diagnose() {
    std::vector<DeviceInfo> devices = Identify();
    const DeviceInfo& device = FindDevice(devices, options.device);
    std::string answer;
    DiagnosisOutcome outcome = RunDiagnosis(device, &answer);
    if (options.xml) {
        console.Raw(answer);
    }
    if (options.json) {
        document["diagnosis"] = DiagnosisJson(Shown(outcome));
    } else if (!options.xml) {
        console.Lines(DiagnosisReport(Shown(outcome)));
    }
    return outcome.Passed() ? exitPassed : exitFailed;
}

DiagnosisOutcome Host::Shown(DiagnosisOutcome outcome) const {
    if (temporaryFiles.empty()) {
        return outcome;
    }
    const std::string inside = temporaryFiles + "/";
    outcome.findings.erase(std::remove_if(outcome.findings.begin(), outcome.findings.end(),
                                          [&inside](const Finding& finding) {
                                              return finding.kind == "file" &&
                                                     finding.text.compare(0, inside.size(),
                                                                          inside) == 0;
                                          }),
                           outcome.findings.end());
    return outcome;
}

int Host::ShowTopology() {
    std::vector<DeviceInfo> devices = Identify();
    const DeviceInfo& device = FindDevice(devices, options.device);
    DiagnosisOutcome outcome = RunDiagnosis(device, nullptr);
    if (options.json) {
        document["diagnosis"] = DiagnosisJson(Shown(outcome));
    }
    return ShowBus(console, outcome, options.pictureFile, !options.json);
}

} // namespace tchost
