/*
 * Turns the outcome of a bus diagnosis into text on the console and, on request, a picture. The
 * diagnosis names its files in findings of kind "file"; FindTopologyFiles picks the tree and the
 * graph from them, and ShowBus reads both from disk. ScopedWriteDirectory steers where those files
 * go through an environment variable. Its destructor deletes a directory it made itself, so
 * ShowBus has to run while that object still exists.
 */
#include "tools/tchost/reports/topology.h"

#include "tools/tchost/cli/options.h"
#include "tools/tchost/reports/picture.h"
#include "tools/tchost/reports/states.h"
#include "tools/tchost/session/console.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/plugin_session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tchost {
namespace {

// The size test comes first because the subtraction is unsigned and would wrap around for a text
// shorter than the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file the component wrote; more than a bus of 63 nodes needs is not taken.
std::string ReadSmallFile(const std::string& path) {
    // 1 << 20 is 1048576 bytes; a longer file is cut there without an error.
    constexpr std::streamsize limit = 1 << 20;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        throw HostError(exitFailed, Say("cannot read {1}", {path}));
    std::string text(static_cast<std::size_t>(limit), '\0');
    file.read(text.data(), limit);
    // Reading a file shorter than the limit sets the stream's fail bit, yet gcount still holds the
    // bytes read; resizing to it drops the NUL padding.
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

} // namespace

std::string TopologyHelp() {
    return Tr("The devices are identified first; DEVICE is a device name that 'identify' "
              "shows.\nThe device's bus diagnosis runs and its tree of the bus is shown, root "
              "first, with\nwhat is wrong with the bus; --picture draws the bus with Graphviz.\n");
}

void CheckPictureFile(const std::string& file) {
    if (PictureFormat(file).empty())
        throw UsageError(Say("--picture needs a file ending in .svg or .png, not '{1}'", {file}));
}

TopologyFiles FindTopologyFiles(const DiagnosisOutcome& outcome) {
    TopologyFiles files;
    for (const Finding& finding : outcome.findings) {
        if (finding.kind != "file")
            continue;
        // The first file of each ending wins; later ones are passed over.
        if (EndsWith(finding.text, ".txt") && files.tree.empty())
            files.tree = finding.text;
        if (EndsWith(finding.text, ".dot") && files.graph.empty())
            files.graph = finding.text;
    }
    return files;
}

ScopedWriteDirectory::ScopedWriteDirectory(bool wanted, const std::string& output) {
    const char* given = std::getenv("ZENTRIXWRITEDIR");
    if (!output.empty()) {
        // With an error_code, a path that cannot be examined counts as no directory instead of
        // raising a filesystem exception.
        std::error_code error;
        if (!std::filesystem::is_directory(output, error))
            throw HostError(exitUsage,
                            Say("--output needs a directory that exists, not '{1}'", {output}));
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (given != nullptr)
            previous = given;
        // Tells the destructor to restore the variable; previous stays empty if it was unset, and
        // then it is unset again.
        replaced = true;
        ::setenv("ZENTRIXWRITEDIR", output.c_str(), 1);
        return;
    }
    // A variable that is set but empty counts as not given. On this return both made and replaced
    // keep their defaults, so the destructor changes nothing.
    if (!wanted || (given != nullptr && given[0] != '\0'))
        return;
    const char* temporary = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string.
    // TMPDIR=/var/tmp gives /var/tmp/tchost-bus.XXXXXX.
    std::string pattern =
        std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") +
        "/tchost-bus.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw HostError(exitUsage, Say("cannot make a directory for the diagnosis files: {1}",
                                       {std::strerror(errno)}));
    made = pattern;
    ::setenv("ZENTRIXWRITEDIR", made.c_str(), 1);
}

ScopedWriteDirectory::~ScopedWriteDirectory() {
    if (replaced) {
        if (previous)
            ::setenv("ZENTRIXWRITEDIR", previous->c_str(), 1);
        else
            ::unsetenv("ZENTRIXWRITEDIR");
        return;
    }
    if (made.empty())
        return;
    // A destructor must not throw, so a failed removal is dropped.
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
    ::unsetenv("ZENTRIXWRITEDIR");
}

namespace {

// The tree the diagnosis wrote, what is wrong with the bus, and the verdict.
void ShowBusText(Console& console, const DiagnosisOutcome& outcome, const TopologyFiles& files) {
    if (files.tree.empty()) {
        console.Line(
            Say("The diagnosis of {1} wrote no tree of the bus.", {Clean(outcome.device)}));
    } else {
        const std::string tree = ReadSmallFile(files.tree);
        std::size_t start = 0;
        while (start < tree.size()) {
            const std::size_t end = tree.find('\n', start);
            // A last line without a line break is still shown, and a final line break adds no
            // empty line: "a\nb\n" starts at 0 and 2, then stops at 4.
            console.Line(Clean(tree.substr(start, end == std::string::npos ? end : end - start)));
            start = end == std::string::npos ? tree.size() : end + 1;
        }
    }
    for (const Finding& finding : outcome.findings) {
        if (finding.kind == "error")
            console.Line(Say("error: {1}", {Clean(finding.text)}));
        if (finding.kind == "warning")
            console.Line(Say("warning: {1}", {Clean(finding.text)}));
    }
    console.Line(Say("Bus of {1}: {2}",
                     {Clean(outcome.device),
                      outcome.state.empty() ? Tr("no state") : ShownState(outcome.state)}));
}

} // namespace

int ShowBus(Console& console, const DiagnosisOutcome& outcome, const std::string& pictureFile,
            bool text) {
    const TopologyFiles files = FindTopologyFiles(outcome);
    if (text)
        ShowBusText(console, outcome, files);
    if (!pictureFile.empty()) {
        // Checked after the text is out, so the user still gets the tree and the findings when
        // there is no graph.
        if (files.graph.empty())
            throw HostError(exitFailed,
                            Say("the diagnosis of {1} wrote no graph to draw", {outcome.device}));
        DrawPicture(ReadSmallFile(files.graph), PictureFormat(pictureFile), pictureFile);
        if (text)
            console.Line(Say("Drawn into {1}", {pictureFile}));
    }
    return outcome.Passed() ? exitPassed : exitFailed;
}

} // namespace tchost
