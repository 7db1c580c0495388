// Host: carries out one tchost command against a loaded component and handles its events.
#pragma once

#include "tools/tchost/cli/options.h"
#include "tools/tchost/reports/json_report.h"
#include "tools/tchost/reports/report.h"
#include "tools/tchost/session/console.h"
#include "tools/tchost/session/interrupt.h"
#include "tools/tchost/session/plugin_session.h"
#include "tools/tchost/session/prompt_answerer.h"
#include "tools/tchost/session/protocol.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tchost {

// Names joined with ", ", as tchost lists devices and tests in its messages.
std::string NameList(const std::vector<std::string>& names);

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
    // What a check found so far, for the metrics, which are written however the check ends.
    struct CheckRecord {
        std::vector<DeviceInfo> devices;
        std::vector<CheckRow> rows; // the tests' and the diagnoses'
    };
    int CheckDevices(CheckRecord& record);
    // Writes --metrics FILE; why not, when it cannot.
    std::optional<std::string> WriteCheckMetrics(const CheckRecord& record, int exitStatus,
                                                 double seconds);
    int ShowTopology();
    int Watch();
    // During a watch, the stability test's operation in progress: a reset it met is shown as a
    // line of its own.
    void ShowWatchedReset(const std::string& operation);

    std::string IdentifyAnswer();
    std::vector<DeviceInfo> Identify(Detail detail = Detail::Full);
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
    // A line about the command's progress, on standard error beside the answer.
    void Commentary(const std::string& line);
    // check's diagnosis rows: one per bus, each diagnosed through its first device that has a
    // diagnosis, after the tests.
    void DiagnoseBuses(const std::vector<DeviceInfo>& devices, std::vector<CheckRow>& rows);
    // The outcome as it is shown: without the files of a write directory that is gone by then.
    DiagnosisOutcome Shown(DiagnosisOutcome outcome) const;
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
    Json document; // with --json, written when the command ends
    // The event-log lines of Uninitialize: why the state was not saved.
    std::atomic<bool> uninitializing{false};
    std::mutex eventMutex;
    std::vector<std::string> notSavedReasons;
    std::string temporaryFiles; // the write directory removed at the end, empty when none is
    std::mutex promptMutex;
    PromptRecord prompts;
    // While a watch runs: the resets it showed, and the operation last seen.
    bool watching = false;
    std::string watchedOperation;
    Json watchedResets = Json::array();
};

} // namespace tchost
