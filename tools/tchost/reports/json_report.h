// The component's answers as JSON, for scripts: the same records the tables show, with the
// component's own words (states, names) and nothing translated.
#pragma once

#include "tools/tchost/reports/report.h"
#include "tools/tchost/session/protocol.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tchost {

// Keys stay in the order written, so that a person reading a document finds it in the order
// of the tables.
using Json = nlohmann::ordered_json;

Json DevicesJson(const std::vector<DeviceInfo>& devices);
Json OutcomeJson(const TestOutcome& outcome);
Json DiagnosisJson(const DiagnosisOutcome& outcome);
// check's rows, and how many ended in each state, in the order the states first came.
Json CheckJson(const std::vector<CheckRow>& rows);

// The document as text: indented, invalid UTF-8 from the component replaced, one final newline.
std::string JsonText(const Json& document);

} // namespace tchost
