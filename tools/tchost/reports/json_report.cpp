#include "tools/tchost/reports/json_report.h"

namespace tchost {
namespace {

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json ParameterJson(const ParameterInfo& parameter) {
    return Json{{"name", parameter.name},
                {"caption", parameter.caption},
                {"description", parameter.description},
                {"type", parameter.type},
                {"min", TextOrNull(parameter.min)},
                {"max", TextOrNull(parameter.max)},
                {"default", TextOrNull(parameter.defaultValue)}};
}

Json TestJson(const TestInfo& test) {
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
    Json properties = Json::array();
    for (const auto& [caption, value] : device.properties) {
        properties.push_back(Json{{"caption", caption}, {"value", value}});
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
    return seconds ? Json(*seconds) : Json(nullptr);
}

} // namespace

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
    Json findings = Json::array();
    for (const Finding& finding : outcome.findings) {
        findings.push_back(Json{{"kind", finding.kind}, {"text", finding.text}});
    }
    return Json{{"device", outcome.device},
                {"caption", outcome.caption},
                {"state", outcome.state},
                {"time", TextOrNull(outcome.time)},
                {"seconds", SecondsOrNull(outcome.time)},
                {"findings", findings}};
}

Json CheckJson(const std::vector<CheckRow>& rows) {
    Json results = Json::array();
    Json counts = Json::object();
    for (const CheckRow& row : rows) {
        TestOutcome outcome = row.outcome;
        outcome.device = row.device;
        outcome.test = row.test;
        results.push_back(OutcomeJson(outcome));
        Json& count = counts[row.outcome.state];
        count = count.is_null() ? 1 : count.get<int>() + 1;
    }
    return Json{{"results", results}, {"counts", counts}, {"total", rows.size()}};
}

std::string JsonText(const Json& document) {
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace tchost
