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
    std::string timestamp; // when the check began, ISO 8601 local time without a zone
    std::string hostname;  // the machine tchost ran on
};

// The report as XML text. A passed test is a plain test case; a canceled test and one that was
// not run are skipped; any other end (failed, blocked, not answered) is a failure whose message
// is the error's key with the figures the test measured ("Not Enough Ports: Nodes = 1, Ports =
// 1, MinPorts = 2") and whose text holds every error and the whole output. A diagnosis row is
// a test case of its own, its message the keys of its errors. Each classname names the machine
// and the device ("two-node-bus.fwDevice0"), so that two devices' tests never share one. Texts
// that are not valid UTF-8, or hold characters XML cannot, are mended so the report stays
// well-formed.
std::string JUnitReport(const JUnitSuite& suite);

// The local time now as a JUnit timestamp, and this machine's host name.
std::string JUnitTimestampNow();
std::string HostName();

// Writes the report to path; why not, when it cannot.
std::optional<std::string> WriteJUnitReport(const std::string& path, const JUnitSuite& suite);

} // namespace tchost
