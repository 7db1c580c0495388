// The readable forms of the component's answers: lines ready for the console.
#pragma once

#include "tools/tchost/session/protocol.h"

#include <string>
#include <vector>

namespace tchost {

// "Component: NAME" and "Version: TEXT", aligned.
std::vector<std::string> VersionReport(const std::string& component, const std::string& version);
std::vector<std::string> CatalogReport(const std::vector<DeviceInfo>& devices);
std::vector<std::string> IdentificationReport(const std::vector<DeviceInfo>& devices);
std::vector<std::string> TestOutcomeReport(const TestOutcome& outcome, const std::string& indent);
std::vector<std::string> DiagnosisReport(const DiagnosisOutcome& outcome);

// One row of check's results, plain data for every report that shows them.
struct CheckRow {
    std::string device;
    std::string test;    // the test's name; "diagnosis" for a diagnosis row
    TestOutcome outcome; // state "not run" for a test skipped after Ctrl-C
    // A row of the bus diagnosis: its outcome's errors are the error findings' texts, and
    // findings holds them all; bus names the devices whose bus it judged.
    bool diagnosis = false;
    std::vector<Finding> findings;
    std::vector<std::string> bus;
};
inline constexpr const char* diagnosisRowName = "diagnosis";
std::vector<std::string> CheckSummary(const std::vector<CheckRow>& rows);

// The lines check shows under a test's name: its state and time, its errors and its output
// (the figures the test measured).
std::vector<std::string> CheckResultReport(const TestOutcome& outcome);

// A test's output text as lines, without line ends and without a last empty line.
std::vector<std::string> OutputLines(const std::string& output);

// The outcome's errors on one line.
std::string JoinedErrors(const TestOutcome& outcome);

} // namespace tchost
