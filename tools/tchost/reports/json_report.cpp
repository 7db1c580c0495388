/*
 * Turns device, test, diagnosis and check records into JSON values and serialises them. Small
 * converters decide for a single value between number, boolean, string and null, and the record
 * builders nest on top of them: DevicesJson goes through DeviceJson, TestJson and ParameterJson,
 * while CheckJson extends what OutcomeJson gives for a row. Text that does not fit its expected
 * type is kept as a string instead of being dropped. AsksForJson stands apart from this and looks
 * at raw command-line arguments.
 */
#include "tools/tchost/reports/json_report.h"

#include "framework/xmldef.h"
#include "tools/tchost/reports/states.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tchost {
namespace {

// Empty text becomes null, so a reader of the document has one test for a missing value.
Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// A decimal integer as a number; nothing for any other text.
std::optional<long long> Integer(const std::string& text) {
    // The largest long long has 19 digits, so longer text is refused at once. The limit counts the
    // sign too: the 20 characters of "-9223372036854775808" are refused although the number would
    // fit, and the callers then keep them as text.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    // A lone "-" leaves no digits after start and is refused. The digit check also turns away
    // "+5", " 5" and "5.0", of which strtoll would accept at least a part.
    std::size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size() ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // strtoll reports overflow through errno and does not reset it on success, so a stale value
    // must be cleared first. "9999999999999999999" passes the length check with its 19 digits,
    // overflows here and comes back as nothing.
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0) {
        return std::nullopt;
    }
    return value;
}

// Three outcomes: "" gives null, "63" the number 63, and "0x1F" the string unchanged. Leading
// zeros are lost, as "007" becomes 7.
Json IntegerOrText(const std::string& text) {
    if (text.empty()) {
        return nullptr;
    }
    std::optional<long long> value = Integer(text);
    return value ? Json(*value) : Json(text);
}

// The comparison is exact, so "True" or "yes" stays a string and empty text becomes null.
Json BooleanOrText(const std::string& text) {
    if (text == "1" || text == "true") {
        return true;
    }
    if (text == "0" || text == "false") {
        return false;
    }
    return TextOrNull(text);
}

// A parameter's value in the JSON type of its catalog type.
Json ParameterValue(const std::string& type, const std::string& text) {
    // A type outside these names and the two boolean ones falls through to text: a "double" limit
    // of "1.5" is written as the string "1.5".
    static const char* const integers[] = {"int", "integer", "uint", "long", "unsigned"};
    if (std::find(std::begin(integers), std::end(integers), type) != std::end(integers)) {
        return IntegerOrText(text);
    }
    if (type == "bool" || type == "boolean") {
        return BooleanOrText(text);
    }
    return TextOrNull(text);
}

// The JSON type of a property's value, by its stable name; a property not listed is text.
Json PropertyValue(const std::string& name, const std::string& value) {
    static const char* const booleans[] = {"local"};
    static const char* const integers[] = {"node"};
    if (std::find(std::begin(booleans), std::end(booleans), name) != std::end(booleans)) {
        return BooleanOrText(value);
    }
    if (std::find(std::begin(integers), std::end(integers), name) != std::end(integers)) {
        return IntegerOrText(value);
    }
    // An unlisted property keeps an empty value as "", whereas the listed ones turn it into null.
    return value;
}

Json ParameterJson(const ParameterInfo& parameter) {
    return Json{{"name", parameter.name},
                {"caption", parameter.caption},
                {"description", parameter.description},
                {"type", parameter.type},
                {"min", ParameterValue(parameter.type, parameter.min)},
                {"max", ParameterValue(parameter.type, parameter.max)},
                {"default", ParameterValue(parameter.type, parameter.defaultValue)}};
}

Json TestJson(const TestInfo& test) {
    // Created as an array before the loop, so a test without parameters gives [] and not null.
    Json parameters = Json::array();
    for (const ParameterInfo& parameter : test.parameters) {
        parameters.push_back(ParameterJson(parameter));
    }
    return Json{{"name", test.name},
                {"caption", test.caption},
                {"description", test.description},
                {"flags", test.flags},
                {"unavailable", TextOrNull(test.unavailable)},
                {"disableUITime", TextOrNull(test.disableUITime)},
                {"parameters", parameters}};
}

Json DeviceJson(const DeviceInfo& device) {
    // Keyed by the property's stable name, so that a filter does not depend on the language
    // of the captions; a property the component adds appears without a change here.
    Json properties = Json::object();
    for (const PropertyInfo& property : device.namedProperties) {
        // A property without a stable name is filed under its caption. Two properties that end up
        // with the same key share one entry, and the later one replaces the earlier. PropertyValue
        // still gets the empty name, so such a value is written as text.
        const std::string& key = property.name.empty() ? property.caption : property.name;
        properties[key] = Json{{"caption", property.caption},
                               {"value", PropertyValue(property.name, property.value)}};
    }
    Json tests = Json::array();
    for (const TestInfo& test : device.tests) {
        tests.push_back(TestJson(test));
    }
    return Json{{"name", device.name},         {"class", device.className},
                {"caption", device.caption},   {"description", device.description},
                {"category", device.category}, {"diagnosable", device.diagnosable},
                {"properties", properties},    {"tests", tests},
                {"errors", device.errors}};
}

Json SecondsOrNull(const std::string& time) {
    std::optional<double> seconds = TestTimeSeconds(time);
    // The time text itself is written beside this under "time", so a time that yields no seconds
    // can still be read there.
    return seconds ? Json(*seconds) : Json(nullptr);
}

Json FindingsJson(const std::vector<Finding>& findings) {
    Json list = Json::array();
    for (const Finding& finding : findings) {
        list.push_back(
            Json{{"kind", finding.kind}, {"key", TextOrNull(finding.key)}, {"text", finding.text}});
    }
    return list;
}

// Ports are nested in their node, while marks form a separate list and point at a place by phyId
// and port. The numbers arrive as text, so an empty one, such as the parent of a node that has
// none recorded, becomes null.
Json TreeJson(const BusTreeInfo& tree) {
    Json nodes = Json::array();
    for (const BusNodeInfo& node : tree.nodes) {
        Json ports = Json::array();
        for (const BusPortInfo& port : node.ports) {
            ports.push_back(Json{{"number", IntegerOrText(port.number)},
                                 {"status", port.status},
                                 {"peer", IntegerOrText(port.peer)},
                                 {"peerPort", IntegerOrText(port.peerPort)}});
        }
        nodes.push_back(Json{{"phyId", IntegerOrText(node.phyId)},
                             {"device", TextOrNull(node.device)},
                             {"vendor", TextOrNull(node.vendor)},
                             {"local", node.local},
                             {"speed", node.speed},
                             {"link", node.link},
                             {"gapCount", IntegerOrText(node.gapCount)},
                             {"powerClass", IntegerOrText(node.powerClass)},
                             {"contender", node.contender},
                             {"parent", IntegerOrText(node.parent)},
                             {"ports", ports}});
    }
    Json marks = Json::array();
    for (const BusMarkInfo& mark : tree.marks) {
        marks.push_back(Json{{"key", mark.key},
                             {"kind", mark.kind},
                             {"phyId", IntegerOrText(mark.phyId)},
                             {"port", IntegerOrText(mark.port)}});
    }
    return Json{{"root", IntegerOrText(tree.root)}, {"nodes", nodes}, {"marks", marks}};
}

} // namespace

Json DocumentHead(const std::string& command) {
    // The JSON type keeps insertion order, so keys a caller adds to this object come after these
    // three.
    return Json{{"formatVersion", jsonFormatVersion},
                {"tchost", TCHOST_VERSION},
                {"command", TextOrNull(command)}};
}

Json DevicesJson(const std::vector<DeviceInfo>& devices) {
    Json list = Json::array();
    for (const DeviceInfo& device : devices) {
        list.push_back(DeviceJson(device));
    }
    return list;
}

Json OutcomeJson(const TestOutcome& outcome) {
    return Json{{"device", outcome.device},
                {"test", outcome.test},
                {"state", outcome.state},
                {"time", TextOrNull(outcome.time)},
                {"seconds", SecondsOrNull(outcome.time)},
                {"output", OutputLines(outcome.output)},
                {"errors", outcome.errors}};
}

Json DiagnosisJson(const DiagnosisOutcome& outcome) {
    // The keys are the same for every outcome: without a bus tree, "tree" is present and null.
    return Json{{"device", outcome.device},
                {"caption", outcome.caption},
                {"state", outcome.state},
                {"time", TextOrNull(outcome.time)},
                {"seconds", SecondsOrNull(outcome.time)},
                {"findings", FindingsJson(outcome.findings)},
                {"tree", outcome.tree ? TreeJson(*outcome.tree) : Json(nullptr)}};
}

Json CheckJson(const std::vector<CheckRow>& rows) {
    Json results = Json::array();
    Json counts = Json::object();
    for (const char* state : {xmldef::passed, xmldef::failed, xmldef::blocked, xmldef::canceled,
                              notAnsweredState, notRunState}) {
        // Seeding the states fixes their order in the document and makes a state that no row
        // reached show up as 0.
        counts[state] = 0;
    }
    for (const CheckRow& row : rows) {
        // The row's own device and test names replace those in the outcome. This is done on a copy
        // because the rows are const.
        TestOutcome outcome = row.outcome;
        outcome.device = row.device;
        outcome.test = row.test;
        Json result = OutcomeJson(outcome);
        result["kind"] = row.diagnosis ? "diagnosis" : "test";
        // "bus" and "findings" appear on diagnosis rows only, so a reader should look at "kind"
        // before expecting them.
        if (row.diagnosis) {
            result["bus"] = row.bus;
            result["findings"] = FindingsJson(row.findings);
        }
        results.push_back(result);
        // For a state that was not seeded, operator[] inserts null, which then becomes 1. Rows
        // ending passed, passed, failed leave passed at 2, failed at 1 and the other seeded states
        // at 0.
        Json& count = counts[row.outcome.state];
        count = count.is_null() ? 1 : count.get<int>() + 1;
    }
    return Json{{"results", results}, {"counts", counts}, {"total", rows.size()}};
}

bool AsksForJson(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        // What follows "--" is not an option, so "-- --json" does not ask for JSON while "--json
        // --" does.
        if (argument == "--") {
            return false;
        }
        // --json, or its short form -j, alone or among other short flags (-qj).
        if (argument == "--json" ||
            (argument.size() > 1 && argument[0] == '-' && argument[1] != '-' &&
             argument.find('j') != std::string::npos)) {
            // The size check leaves out a lone "-", and the check of the second character keeps
            // long options that contain a j, such as "--jobs", from matching.
            return true;
        }
    }
    return false;
}

std::string JsonText(const Json& document) {
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace tchost
