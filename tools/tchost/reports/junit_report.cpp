#include "tools/tchost/reports/junit_report.h"

#include "framework/xmldef.h"
#include "runtime/files.h"
#include "tools/tchost/reports/states.h"
#include "tools/tchost/session/protocol.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace tchost {
namespace {

enum class Verdict { Passed, Skipped, Failed };

Verdict VerdictOf(const TestOutcome& outcome) {
    if (outcome.state == xmldef::passed) {
        return Verdict::Passed;
    }
    if (outcome.state == xmldef::canceled || outcome.state == notRunState) {
        return Verdict::Skipped;
    }
    return Verdict::Failed;
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// The lines as one text that XML 1.0 can hold: the C0 controls it forbids become blanks.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    for (char& c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            c = ' ';
        }
    }
    return text;
}

} // namespace

std::string JUnitReport(const JUnitSuite& suite) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    double total = 0;
    for (const CheckRow& row : suite.rows) {
        Verdict verdict = VerdictOf(row.outcome);
        failures += verdict == Verdict::Failed ? 1 : 0;
        skipped += verdict == Verdict::Skipped ? 1 : 0;
        total += TestTimeSeconds(row.outcome.time).value_or(0);
    }

    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node suites = document.append_child("testsuites");
    pugi::xml_node testsuite = suites.append_child("testsuite");
    for (pugi::xml_node node : {suites, testsuite}) {
        node.append_attribute("name") = node == suites ? "tchost" : suite.name.c_str();
        node.append_attribute("tests") = static_cast<unsigned long long>(suite.rows.size());
        node.append_attribute("failures") = static_cast<unsigned long long>(failures);
        node.append_attribute("errors") = 0;
        node.append_attribute("skipped") = static_cast<unsigned long long>(skipped);
        node.append_attribute("time") = SecondsText(total).c_str();
    }
    if (!suite.machine.empty()) {
        pugi::xml_node property = testsuite.append_child("properties").append_child("property");
        property.append_attribute("name") = "machine";
        property.append_attribute("value") = suite.machine.c_str();
    }
    for (const CheckRow& row : suite.rows) {
        pugi::xml_node testcase = testsuite.append_child("testcase");
        testcase.append_attribute("classname") = row.device.c_str();
        testcase.append_attribute("name") = row.test.c_str();
        testcase.append_attribute("time") =
            SecondsText(TestTimeSeconds(row.outcome.time).value_or(0)).c_str();
        const TestOutcome& outcome = row.outcome;
        switch (VerdictOf(outcome)) {
        case Verdict::Passed:
            break;
        case Verdict::Skipped:
            testcase.append_child("skipped").append_attribute("message") = outcome.state.c_str();
            break;
        case Verdict::Failed: {
            pugi::xml_node failure = testcase.append_child("failure");
            std::string message =
                outcome.errors.empty() ? outcome.state : Joined({outcome.errors.front()});
            failure.append_attribute("message") = message.c_str();
            failure.append_attribute("type") = outcome.state.c_str();
            std::string text = outcome.errors.empty() ? outcome.state : Joined(outcome.errors);
            failure.append_child(pugi::node_pcdata).set_value(text.c_str());
            break;
        }
        }
        std::vector<std::string> output = OutputLines(outcome.output);
        if (!output.empty()) {
            testcase.append_child("system-out")
                .append_child(pugi::node_pcdata)
                .set_value(Joined(output).c_str());
        }
    }
    std::ostringstream text;
    document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    return text.str();
}

std::optional<std::string> WriteJUnitReport(const std::string& path, const JUnitSuite& suite) {
    // Written beside the report and renamed over it: a failure keeps the report that was there.
    std::string why;
    if (!ReplaceUserFile(path, JUnitReport(suite), why)) {
        return why;
    }
    return std::nullopt;
}

} // namespace tchost
