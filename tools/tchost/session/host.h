// Host: carries out one tchost command against a loaded component and handles its events.
#pragma once

#include "tools/tchost/cli/options.h"
#include "tools/tchost/reports/json_report.h"
#include "tools/tchost/session/console.h"
#include "tools/tchost/session/debug_tap.h"
#include "tools/tchost/session/interrupt.h"
#include "tools/tchost/session/plugin_session.h"
#include "tools/tchost/session/prompt_answerer.h"
#include "tools/tchost/session/protocol.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tchost {

class Host : public EventSink {
public:
    explicit Host(const Options& options);
    ~Host() override;

    // The exit status: 0 passed, 1 failed (or the component answered with an error), 2 usage or
    // load error. Every failure has been reported when it returns.
    int Run();

    std::string OnEvent(const std::string& eventXml) override;

private:
    int Carry();
    int CarryCommand();
    int ShowVersion();
    int ShowCatalog();
    int ShowIdentification();
    int RunOneTest();
    int Diagnose();
    int Check();
    int ShowTopology();
    int Watch();
    // During a watch, a bus reset's event-log line: shown as a line of its own; true when it
    // was one.
    bool ShowWatchedReset(const std::string& description);

    std::string IdentifyAnswer();
    std::vector<DeviceInfo> Identify();
    // A usage error for a device not found; with no devices at all, nothing can be tested.
    const DeviceInfo& FindDevice(const std::vector<DeviceInfo>& devices, const std::string& name);
    // Says why no devices were found; the exit status for it.
    int NothingTested();
    TestOutcome RunTest(const DeviceInfo& device, const TestInfo& test, const RunSettings& settings,
                        std::string* rawAnswer);
    DiagnosisOutcome RunDiagnosis(const DeviceInfo& device, std::string* rawAnswer);
    RunSettings SettingsFor(const TestInfo& test) const;

    // A warning on standard error, kept for the JSON document too.
    void Warn(const std::string& text);
    // The error the command ends with, on standard error and in the JSON document.
    void ReportError(const std::string& text);
    // Tables and lines, not the component's answers or a JSON document, on standard output.
    bool TextOutput() const;
    // A line about the command's progress: a result line for a person, a message beside the
    // answers or the document.
    void Commentary(const std::string& line);
    std::string PromptReply(const XmlObject& prompt);
    void CancelForPrompt();
    void ReportUnusedAnswers();

    // What the prompts of the run in progress came to; filled on the component's threads.
    struct PromptRecord {
        std::vector<std::string> unanswered; // why each prompt that was not answered was not
        std::optional<std::string> refused;  // the first --answer that named no option
    };
    PromptRecord TakePromptRecord();
    static void MarkNotAnswered(std::string& state, std::vector<std::string>& errors,
                                const PromptRecord& record);

    const Options& options;
    Console console;
    PromptAnswerer answerer;
    RunTracker tracker;
    std::unique_ptr<PluginSession> session;
    std::unique_ptr<DebugTap> tap;
    Json document;                               // with --json, written when the command ends
    std::vector<std::string> interfacesLookedAt; // by the last identification
    std::mutex promptMutex;
    PromptRecord prompts;
    // While a watch runs: when it began, and the resets it showed.
    std::optional<std::chrono::steady_clock::time_point> watchStart;
    Json watchedResets = Json::array();
};

} // namespace tchost
