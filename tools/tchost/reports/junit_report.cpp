/*
 * Builds a JUnit XML tree with pugixml from the rows of a check and writes it to a file.
 * JUnitReport goes over the rows twice, first for the totals that the outer elements carry as
 * attributes, then for one test case per row. Both passes ask VerdictOf, which keeps the totals in
 * step with the elements below them. XmlSafe, called directly or through Joined, mends bytes and
 * control characters that pugixml's escaping of markup does not deal with.
 */
#include "tools/tchost/reports/junit_report.h"

#include "framework/xmldef.h"
#include "runtime/files.h"
#include "tools/tchost/reports/states.h"
#include "tools/tchost/session/protocol.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include <unistd.h>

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
    // Any state not named above lands here, so a state added later counts as a failure until it is
    // given a verdict.
    return Verdict::Failed;
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// text as XML 1.0 can hold it: bytes that are not UTF-8 become U+FFFD, the C0 controls it
// forbids become blanks.
std::string XmlSafe(const std::string& text) {
    std::string safe;
    const std::string replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            safe += byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' ? ' ' : text[i];
            ++i;
            continue;
        }
        // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte (0x80
        // to 0xBF) or one from 0xF8 up.
        std::size_t length = 0;
        unsigned code = 0;
        if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        }
        // The length check comes first so that the loop never reads past the end of a text cut off
        // inside a sequence. Each continuation byte adds six bits: C3 A9 starts with 0x03 and ends
        // as 0xE9.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates, the two non-characters XML forbids and beyond U+10FFFF.
        static const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // smallest is indexed by sequence length, and a code below its entry had a shorter form.
        // C0 80 decodes to 0, which is under 0x80, and is refused.
        valid = valid && code >= smallest[length] && !(code >= 0xD800 && code <= 0xDFFF) &&
                code != 0xFFFE && code != 0xFFFF && code <= 0x10FFFF;
        if (!valid) {
            safe += replacement;
            // Only one byte is skipped, so the bytes after a bad lead are judged on their own. E2
            // 82 41 gives two replacement characters and then the intact "A".
            ++i;
            continue;
        }
        safe.append(text, i, length);
        i += length;
    }
    return safe;
}

std::string Joined(const std::vector<std::string>& lines, const std::string& separator = "\n") {
    std::string text;
    for (const std::string& line : lines) {
        // The separator depends on the text so far being empty, so empty lines at the start leave
        // no trace: "", "a", "b" gives "a" and "b" joined once.
        text += (text.empty() ? "" : separator) + line;
    }
    return XmlSafe(text);
}

// The failure's message: what went wrong, by its key, and the figures that explain it.
std::string FailureMessage(const CheckRow& row) {
    const TestOutcome& outcome = row.outcome;
    if (row.diagnosis) {
        // A diagnosis is summed up by its error findings alone; one without a key contributes its
        // text. With no error finding, the state has to serve as the message.
        std::vector<std::string> keys;
        for (const Finding& finding : row.findings) {
            if (finding.kind == "error") {
                keys.push_back(finding.key.empty() ? finding.text : finding.key);
            }
        }
        return keys.empty() ? outcome.state : Joined(keys, "; ");
    }
    // A test that did not answer is described by its first error alone, without figures from its
    // output.
    if (outcome.state == notAnsweredState && !outcome.errors.empty()) {
        return Joined({outcome.errors.front()});
    }
    std::string what;
    // The first non-empty key wins, then the first error text, then the state, so there is
    // something to say even when the component gave no error.
    for (const std::string& key : outcome.errorKeys) {
        if (!key.empty()) {
            what = key;
            break;
        }
    }
    if (what.empty()) {
        what = outcome.errors.empty() ? outcome.state : outcome.errors.front();
    }
    std::vector<std::string> figures = OutputLines(outcome.output);
    return figures.empty() ? Joined({what}) : Joined({what + ": " + Joined(figures, ", ")});
}

// The machine part of a classname: the captured machine's folder, or this host.
std::string MachineName(const JUnitSuite& suite) {
    if (suite.machine.empty()) {
        return suite.hostname.empty() ? "localhost" : suite.hostname;
    }
    std::string machine = suite.machine;
    // Trailing slashes go first, or the part after the last slash would be empty:
    // "captures/two-node-bus/" becomes "two-node-bus". The size check stops the loop before the
    // string is emptied.
    while (machine.size() > 1 && machine.back() == '/') {
        machine.pop_back();
    }
    const std::size_t slash = machine.rfind('/');
    return slash == std::string::npos ? machine : machine.substr(slash + 1);
}

} // namespace

std::string JUnitReport(const JUnitSuite& suite) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    double total = 0;
    // The totals must be known before the tree is built, since they are attributes of its
    // outermost elements. A row whose time gives no seconds adds 0.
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
    // There is a single suite, so the outer element repeats its figures. "errors" stays 0 because
    // VerdictOf has no such class and counts every unsuccessful end as a failure.
    for (pugi::xml_node node : {suites, testsuite}) {
        // The temporary behind c_str() lives until the end of this statement, and pugixml copies
        // the string on assignment.
        node.append_attribute("name") = node == suites ? "tchost" : XmlSafe(suite.name).c_str();
        node.append_attribute("tests") = static_cast<unsigned long long>(suite.rows.size());
        node.append_attribute("failures") = static_cast<unsigned long long>(failures);
        node.append_attribute("errors") = 0;
        node.append_attribute("skipped") = static_cast<unsigned long long>(skipped);
        node.append_attribute("time") = SecondsText(total).c_str();
    }
    testsuite.append_attribute("timestamp") = XmlSafe(suite.timestamp).c_str();
    testsuite.append_attribute("hostname") = XmlSafe(suite.hostname).c_str();
    if (!suite.machine.empty()) {
        pugi::xml_node property = testsuite.append_child("properties").append_child("property");
        property.append_attribute("name") = "machine";
        property.append_attribute("value") = XmlSafe(suite.machine).c_str();
    }
    const std::string machine = MachineName(suite);
    for (const CheckRow& row : suite.rows) {
        pugi::xml_node testcase = testsuite.append_child("testcase");
        testcase.append_attribute("classname") = XmlSafe(machine + "." + row.device).c_str();
        testcase.append_attribute("name") = XmlSafe(row.test).c_str();
        testcase.append_attribute("time") =
            SecondsText(TestTimeSeconds(row.outcome.time).value_or(0)).c_str();
        const TestOutcome& outcome = row.outcome;
        switch (VerdictOf(outcome)) {
        case Verdict::Passed:
            break;
        case Verdict::Skipped:
            testcase.append_child("skipped").append_attribute("message") =
                XmlSafe(outcome.state).c_str();
            break;
        case Verdict::Failed: {
            pugi::xml_node failure = testcase.append_child("failure");
            failure.append_attribute("message") = FailureMessage(row).c_str();
            failure.append_attribute("type") = XmlSafe(outcome.state).c_str();
            // Every error, then the whole output: what a reader of the failure needs.
            std::vector<std::string> body =
                outcome.errors.empty() ? std::vector<std::string>{outcome.state} : outcome.errors;
            for (const std::string& line : OutputLines(outcome.output)) {
                body.push_back(line);
            }
            failure.append_child(pugi::node_pcdata).set_value(Joined(body).c_str());
            break;
        }
        }
        // Output is attached whatever the verdict, so a passed test keeps its figures; for a
        // failed one it repeats what the failure's body holds.
        std::vector<std::string> output = OutputLines(outcome.output);
        if (!output.empty()) {
            testcase.append_child("system-out")
                .append_child(pugi::node_pcdata)
                .set_value(Joined(output).c_str());
        }
    }
    std::ostringstream text;
    // The declaration node added above is the one written; pugixml adds its own only to a document
    // that has none.
    document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    return text.str();
}

std::string JUnitTimestampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, unlike localtime, whose result is shared by the whole
    // process.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::string HostName() {
    // gethostname need not terminate a name it cuts short. The buffer starts zeroed and its last
    // byte is not offered, so the result is terminated either way.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::optional<std::string> WriteJUnitReport(const std::string& path, const JUnitSuite& suite) {
    // Written beside the report and renamed over it: a failure keeps the report that was there.
    std::string why;
    // The sense turns round here: success gives an empty optional, and a value is the reason for
    // failure. The report is rendered completely before ReplaceUserFile is called.
    if (!ReplaceUserFile(path, JUnitReport(suite), why)) {
        return why;
    }
    return std::nullopt;
}

} // namespace tchost
