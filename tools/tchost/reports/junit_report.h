// check's results as a JUnit XML report, the format CI servers read: one test case per device
// and test, a failure's text the component's error.
#pragma once

#include "tools/tchost/reports/report.h"

#include <optional>
#include <string>
#include <vector>

namespace tchost {

struct JUnitSuite {
    std::string name;    // the component
    std::string machine; // the captured machine, empty for this machine's hardware
    std::vector<CheckRow> rows;
};

// The report as XML text. A passed test is a plain test case; a canceled test and one that was
// not run are skipped; any other end (failed, blocked, not answered) is a failure whose message
// is the first error and whose text holds every error.
std::string JUnitReport(const JUnitSuite& suite);

// Writes the report to path; why not, when it cannot.
std::optional<std::string> WriteJUnitReport(const std::string& path, const JUnitSuite& suite);

} // namespace tchost
