// The readable forms of the component's answers: lines ready for the console.
#pragma once

#include "tools/tchost/protocol.h"

#include <string>
#include <vector>

namespace tchost {

// "Component: NAME" and "Version: TEXT", aligned.
std::vector<std::string> VersionReport(const std::string& component, const std::string& version);
std::vector<std::string> CatalogReport(const std::vector<DeviceInfo>& devices);
std::vector<std::string> IdentificationReport(const std::vector<DeviceInfo>& devices);
std::vector<std::string> TestOutcomeReport(const TestOutcome& outcome, const std::string& indent);
std::vector<std::string> DiagnosisReport(const DiagnosisOutcome& outcome);

struct CheckRow {
    std::string device;
    std::string test;
    TestOutcome outcome; // state "not run" for a test skipped after Ctrl-C
};
std::vector<std::string> CheckSummary(const std::vector<CheckRow>& rows);

// The outcome's errors on one line.
std::string JoinedErrors(const TestOutcome& outcome);

} // namespace tchost
