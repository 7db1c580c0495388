// tchost's side of the protocol with hostile answers: the input is a component's answer, read
// as tchost reads every kind of answer (devices, a test's result, a diagnosis, the version),
// and what was read is written as the JSON and JUnit reports write it. Whatever the answer
// says, the reports must be well-formed (the JSON parses again, the JUnit report is XML), and
// every time in them a finite, non-negative number of seconds: an answer's "0:00:nan" or
// "-1:00:00" must not become NaN or 1.5e13 s in a report a CI server reads.
#include "framework/xml_object.h"
#include "fuzz/support/fuzz_support.h"
#include "tools/tchost/reports/json_report.h"
#include "tools/tchost/reports/junit_report.h"
#include "tools/tchost/reports/report.h"
#include "tools/tchost/session/plugin_session.h"
#include "tools/tchost/session/protocol.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every "seconds" of the document: null, or a finite number that is not negative.
void ExpectSeconds(const tchost::Json& json) {
    if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            if (key == "seconds" && !value.is_null() &&
                (!value.is_number() || !std::isfinite(value.get<double>()) ||
                 value.get<double>() < 0))
                fuzzsupport::Fail("a JSON report's seconds " + value.dump());
            ExpectSeconds(value);
        }
    } else if (json.is_array()) {
        for (const auto& value : json)
            ExpectSeconds(value);
    }
}

void ExpectJson(const tchost::Json& document) {
    const std::string text = tchost::JsonText(document);
    tchost::Json parsed;
    try {
        parsed = tchost::Json::parse(text);
    } catch (const std::exception& error) {
        fuzzsupport::Fail(std::string("a JSON report that does not parse: ") + error.what());
    }
    ExpectSeconds(parsed);
}

// The JUnit report is XML, and every time attribute in it a finite, non-negative number that a
// day of tests does not pass by far.
void ExpectJUnit(const tchost::JUnitSuite& suite) {
    const std::string text = tchost::JUnitReport(suite);
    pugi::xml_document document;
    if (!document.load_string(text.c_str()))
        fuzzsupport::Fail("a JUnit report that is no XML: " + text);
    constexpr double hoursOfTimeAtMost = 1e9;
    for (const pugi::xpath_node& found : document.select_nodes("//@time")) {
        const std::string value = found.attribute().value();
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
            seconds > hoursOfTimeAtMost * 3600)
            fuzzsupport::Fail("a JUnit time " + value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    XmlObject root;
    try {
        root = tchost::ParseAnswer(answer, "the answer");
    } catch (const tchost::HostError&) {
        return 0; // tchost reports an answer that is no XML, and reads nothing of it
    }
    const std::vector<tchost::DeviceInfo> devices = tchost::ReadDevices(root);
    const tchost::TestOutcome outcome = tchost::ReadTestOutcome(root);
    const tchost::DiagnosisOutcome diagnosis = tchost::ReadDiagnosisOutcome(root);
    tchost::ReadVersion(root);
    tchost::ErrorAnswer(root);

    ExpectJson(tchost::DevicesJson(devices));
    ExpectJson(tchost::OutcomeJson(outcome));
    ExpectJson(tchost::DiagnosisJson(diagnosis));
    std::vector<tchost::CheckRow> rows = {{outcome.device, outcome.test, outcome},
                                          {"fwDevice0", "AdapterTest", outcome}};
    ExpectJson(tchost::CheckJson(rows));
    tchost::JUnitSuite suite;
    suite.name = "libtcfirewire.so";
    suite.machine = "machine";
    suite.rows = rows;
    ExpectJUnit(suite);
    tchost::CheckSummary(rows);
    tchost::CheckResultReport(outcome);
    return 0;
}
