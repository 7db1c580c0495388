// tchost check: every test of every device, then each bus's diagnosis once, with the summary,
// the JSON document, the JUnit report and the metrics that a lab's CI and monitoring read.
#include "tools/tchost/session/host.h"

#include "framework/errors.h"
#include "framework/xmldef.h"
#include "runtime/files.h"
#include "tools/tchost/cli/values.h"
#include "tools/tchost/reports/json_report.h"
#include "tools/tchost/reports/junit_report.h"
#include "tools/tchost/reports/metrics.h"
#include "tools/tchost/reports/report.h"
#include "tools/tchost/reports/states.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/hints.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/paths.h"
#include "tools/tchost/session/state_file.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace tchost {

// Groups the devices by bus, has one device diagnose each bus, and appends one row for each bus
// that has a diagnosable device. Rows already in the list stay as they are.
void Host::DiagnoseBuses(const std::vector<DeviceInfo>& devices, std::vector<CheckRow>& rows) {
    // Devices behind one adapter share its bus: one diagnosis judges it for all of them.
    std::vector<std::pair<std::string, std::vector<const DeviceInfo*>>> buses;
    for (const DeviceInfo& device : devices) {
        // A device without an adapter is a bus of its own under its name. Two devices with adapter
        // "x" both get the key "adapter x" and share one entry; the prefix keeps that key apart
        // from a device named "x".
        std::string bus = device.name;
        for (const PropertyInfo& property : device.namedProperties) {
            if (property.name == "adapter" && !property.value.empty()) {
                bus = "adapter " + property.value;
            }
        }
        // A linear search over a vector keeps the buses in the order their first device appears.
        auto found = std::find_if(buses.begin(), buses.end(),
                                  [&bus](const auto& entry) { return entry.first == bus; });
        if (found == buses.end()) {
            buses.push_back({bus, {}});
            // push_back may move the elements and invalidate iterators, so found is taken anew.
            found = buses.end() - 1;
        }
        // The members point into devices, which must not change while buses is in use.
        found->second.push_back(&device);
    }
    for (const auto& [bus, members] : buses) {
        // The first diagnosable member stands for the whole bus; a bus without one gets no row.
        auto judge = std::find_if(members.begin(), members.end(),
                                  [](const DeviceInfo* device) { return device->diagnosable; });
        if (judge == members.end()) {
            continue;
        }
        CheckRow row;
        row.device = (*judge)->name;
        row.test = diagnosisRowName;
        row.diagnosis = true;
        for (const DeviceInfo* member : members) {
            row.bus.push_back(member->name);
        }
        // After a stop request the remaining buses still get their rows, marked as not run, so the
        // reports list them rather than leave them out.
        if (tracker.StopRequested()) {
            row.outcome.state = notRunState;
            rows.push_back(row);
            continue;
        }
        Commentary(Say("[diagnosis] {1}: the bus of {2}", {row.device, NameList(row.bus)}));
        DiagnosisOutcome outcome = Shown(RunDiagnosis(**judge, nullptr));
        // The diagnosis is copied into the row's test outcome, so that CheckResultReport and the
        // other users of rows can treat it like a test.
        row.outcome.device = row.device;
        row.outcome.test = row.test;
        row.outcome.state = outcome.state;
        row.outcome.time = outcome.time;
        for (const Finding& finding : outcome.findings) {
            if (finding.kind == "error") {
                row.outcome.errors.push_back(finding.text);
            } else if (finding.kind == "warning") {
                // Warnings go into the output, one to a line, and not into the errors.
                row.outcome.output += Say("warning: {1}", {finding.text}) + "\n";
            }
        }
        row.findings = outcome.findings;
        row.tree = outcome.tree;
        for (const std::string& line : CheckResultReport(row.outcome)) {
            Commentary(line);
        }
        rows.push_back(row);
    }
}

// Checks the report directories first, then runs CheckDevices and writes the metrics, whether it
// returns or raises a HostError. The exit status goes into the metrics as well as to the caller.
int Host::Check() {
    // A report that could not be written at the end would waste the whole check.
    if (!options.junitFile.empty() && !IsDirectory(DirectoryOf(options.junitFile))) {
        throw HostError(exitUsage, Say("cannot write the JUnit report {1}: the directory {2} does "
                                       "not exist",
                                       {options.junitFile, DirectoryOf(options.junitFile)}));
    }
    if (!options.metricsFile.empty() && !IsDirectory(DirectoryOf(options.metricsFile))) {
        throw HostError(exitUsage, Say("cannot write the metrics {1}: the directory {2} does not "
                                       "exist",
                                       {options.metricsFile, DirectoryOf(options.metricsFile)}));
    }
    // The steady clock is not affected when the system time is set during a long check.
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // Declared outside the try block and filled by reference, so the handler still has the devices
    // and rows gathered before the error.
    CheckRecord record;
    int status = exitFailed;
    try {
        status = CheckDevices(record);
    } catch (const HostError& error) {
        // A machine whose check broke off says so in its metrics too.
        if (std::optional<std::string> why =
                WriteCheckMetrics(record, error.exitStatus, seconds())) {
            // Only a warning here: the error that broke off the check is raised again below and
            // must keep its own exit status.
            Warn(Say("cannot write the metrics {1}: {2}", {options.metricsFile, *why}));
        }
        throw;
    }
    // After a check that ran to its end, metrics that cannot be written are an error of their own.
    // This stands outside the try block, so the handler does not write them a second time.
    if (std::optional<std::string> why = WriteCheckMetrics(record, status, seconds())) {
        throw HostError(exitUsage,
                        Say("cannot write the metrics {1}: {2}", {options.metricsFile, *why}));
    }
    return status;
}

// Returns nothing when the metrics were written or none were asked for, otherwise the reason for
// the failure.
std::optional<std::string> Host::WriteCheckMetrics(const CheckRecord& record, int exitStatus,
                                                   double seconds) {
    if (options.metricsFile.empty()) {
        return std::nullopt;
    }
    CheckMetrics metrics = MetricsOfCheck(record.devices, record.rows);
    // The timestamp needs wall-clock time since the epoch, unlike the duration, which the caller
    // measured with the steady clock.
    metrics.timestamp =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    metrics.duration = seconds;
    metrics.exitStatus = exitStatus;
    return WriteMetrics(options.metricsFile, metrics);
}

// Identifies the devices, checks all settings, runs the tests, then the diagnoses, and writes the
// reports last. Results go into record as they come, because Check needs them even if this method
// throws.
int Host::CheckDevices(CheckRecord& record) {
    const std::string startedAt = JUnitTimestampNow();
    record.devices = Identify();
    const std::vector<DeviceInfo>& devices = record.devices;
    // Every test's settings are checked before the first one runs.
    std::vector<std::vector<RunSettings>> settings;
    // Collects the parameter names of all tests, to find a setting that none of them takes.
    std::vector<std::string> settingsUsed;
    for (const DeviceInfo& device : devices) {
        settings.emplace_back();
        for (const TestInfo& test : device.tests) {
            // The settings are stored in the order of devices and their tests, so settings[d][t]
            // belongs to devices[d].tests[t] in the run loop below.
            settings.back().push_back(SettingsFor(test));
            for (const auto& setting : settings.back().back().parameters) {
                settingsUsed.push_back(setting.first);
            }
        }
    }
    // A --set that no test takes would be a typing error that goes unnoticed.
    for (const auto& setting : options.settings) {
        // Without devices there are no tests to know any parameter, so the setting is not blamed
        // and the end of the method reports that nothing was tested.
        if (!devices.empty() && std::find(settingsUsed.begin(), settingsUsed.end(),
                                          setting.first) == settingsUsed.end()) {
            throw HostError(exitUsage, Say("{1} (see '{2}')",
                                           {Say("no test has the parameter '{1}'", {setting.first}),
                                            "tchost " + options.commandName + " --help"}));
        }
    }

    // Counted ahead because each progress line shows it, such as "[3/12] " for the third of twelve
    // tests.
    std::size_t total = 0;
    for (const DeviceInfo& device : devices) {
        total += device.tests.size();
    }
    std::string deviceCount =
        SayN("{1} device", "{1} devices", devices.size(), {std::to_string(devices.size())});
    std::string testCount = SayN("{1} test", "{1} tests", total, {std::to_string(total)});
    Commentary(
        options.machineDir.empty()
            ? Say("Checking {1} with {2} on this machine", {deviceCount, testCount})
            : Say("Checking {1} with {2} on {3}", {deviceCount, testCount, options.machineDir}));

    std::vector<CheckRow>& rows = record.rows;
    bool allPassed = true;
    std::size_t number = 0;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const DeviceInfo& device = devices[d];
        for (std::size_t t = 0; t < device.tests.size(); ++t) {
            const TestInfo& test = device.tests[t];
            ++number;
            // The loop goes on after a stop request instead of breaking off, so that each
            // remaining test gets a row marked as not run; the check then no longer counts as
            // passed.
            if (tracker.StopRequested()) {
                TestOutcome skipped;
                skipped.state = notRunState;
                rows.push_back({device.name, test.name, skipped, false, {}, {}, {}});
                allPassed = false;
                continue;
            }
            std::string counter = "[" + std::to_string(number) + "/" + std::to_string(total) + "] ";
            Commentary(counter + device.name + " " + test.name +
                       (test.caption.empty() ? "" : " (" + test.caption + ")"));
            TestOutcome outcome = RunTest(device, test, settings[d][t], nullptr);
            for (const std::string& line : CheckResultReport(outcome)) {
                Commentary(line);
            }
            allPassed = allPassed && outcome.Passed();
            rows.push_back({device.name, test.name, outcome, false, {}, {}, {}});
        }
    }
    if (!options.noDiagnosis) {
        // Only the rows from this index on come from the diagnoses; the tests before it are
        // already part of allPassed.
        const std::size_t before = rows.size();
        DiagnoseBuses(devices, rows);
        for (std::size_t i = before; i < rows.size(); ++i) {
            allPassed = allPassed && rows[i].outcome.Passed();
        }
    }
    if (options.json) {
        document.update(CheckJson(rows));
    } else {
        console.Line("");
        console.Lines(CheckSummary(rows));
    }
    if (!options.junitFile.empty()) {
        // startedAt was taken before the devices were identified, so the suite's start covers that
        // step too.
        JUnitSuite suite{session->ComponentName(), options.machineDir, rows, startedAt, HostName()};
        if (std::optional<std::string> why = WriteJUnitReport(options.junitFile, suite)) {
            throw HostError(exitUsage, Say("cannot write the JUnit report {1}: {2}",
                                           {options.junitFile, *why}));
        }
    }
    // These cases come after the reports, so a check that found nothing still leaves its files.
    if (devices.empty()) {
        return NothingTested();
    }
    // With no test run, allPassed could still be true from its initial value and would read as
    // success; a status of its own prevents that.
    if (total == 0) {
        Warn(Tr("nothing was tested: the devices offer no tests"));
        return exitNothingTested;
    }
    return allPassed ? exitPassed : exitFailed;
}

} // namespace tchost
