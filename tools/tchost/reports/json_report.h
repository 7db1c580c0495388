// The component's answers as JSON, for scripts: the same records the tables show, with the
// component's own words (states, names, keys) and nothing translated but the texts a person
// reads (captions, messages). The documents are a contract: every one carries formatVersion,
// which changes when a key changes its meaning or goes; a new key keeps it.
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

// The version of the documents' keys and their meaning.
inline constexpr int jsonFormatVersion = 1;

// The keys every document begins with: formatVersion, tchost's version, the command.
Json DocumentHead(const std::string& command);

Json DevicesJson(const std::vector<DeviceInfo>& devices);
Json OutcomeJson(const TestOutcome& outcome);
// The diagnosis with its findings (kind, key, text) and, where it gave one, its bus as data.
Json DiagnosisJson(const DiagnosisOutcome& outcome);
// check's rows, and how many ended in each state: every state a row can end in, 0 where none.
Json CheckJson(const std::vector<CheckRow>& rows);

// Whether a command line asks for JSON: --json before any "--"; used where the line itself
// cannot be read, so that a usage error still gives a document.
bool AsksForJson(const std::vector<std::string>& arguments);

// The document as text: indented, invalid UTF-8 from the component replaced, one final newline.
std::string JsonText(const Json& document);

} // namespace tchost
