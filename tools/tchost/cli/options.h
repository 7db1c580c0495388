// Command line of tchost: [LIBRARY] COMMAND [ARGUMENTS] [OPTIONS], options anywhere, scanned by
// glibc's getopt_long (GNU conventions: short options that combine, --name=value, unambiguous
// abbreviations, -- ending the options).
//
// To add an option: one row in OptionTable() in options.cpp (long name, short letter or 0, the
// name of its value or null for a flag, the commands it applies to, its help text marked N_,
// and a function that stores it in Options), plus the member here that it sets. Help, man page
// and bash completion read the option from the help, so nothing else needs to know it. Options
// that contradict each other: one row in Contradictions(). A command: one enumerator here and
// one row in Commands(); its arguments (DEVICE, TEST, DIR) land in the members named below.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tchost {

enum class Command {
    Version,
    Catalog,
    Identify,
    Run,
    Diagnose,
    Check,
    Topology,
    Capture,
    Help,
    Watch
};

struct Options {
    // The component: --library, else the positional LIBRARY, else TCHOST_LIBRARY, else the
    // component installed beside tchost.
    std::string library;
    Command command = Command::Version;
    std::string commandName;
    std::string device;    // DEVICE: run, diagnose, topology, watch
    std::string test;      // TEST: run
    std::string directory; // DIR: capture
    std::string topic;     // [COMMAND]: help

    bool programVersion = false; // --version: tchost's version before the component's
    std::string stateFile;
    std::string machineDir;
    bool debug = false;
    bool xml = false;
    bool json = false;
    std::string junitFile;   // check
    std::string metricsFile; // check: Prometheus text exposition
    bool quiet = false;
    bool verbose = false;
    std::vector<std::string> answers;
    bool defaultAnswers = false;
    std::string pictureFile;  // topology: where the drawing of the bus goes
    std::string outputDir;    // diagnose, topology, check: where the diagnosis files stay
    bool noDiagnosis = false; // check: the tests alone
    bool anonymize = false;   // capture
    // watch --seconds N, capture --watch N: the seconds the bus is watched for.
    std::optional<std::string> watchSeconds;

    // Run settings, passed to the component as written (each a decimal number).
    std::optional<std::string> retries;
    std::optional<std::string> loop;
    std::optional<std::string> record;
    std::vector<std::pair<std::string, std::string>> settings; // --set NAME=VALUE, in order
};

// A command line that cannot be carried out; tchost prints it with the help to read and exits
// with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedCommandLine {
    Options options;
    // Not empty when help was asked for: the text to print instead of doing anything.
    std::string helpText;
    // The help that a usage error points to: "tchost --help" or "tchost COMMAND --help".
    std::string helpHint;
};

// Raises UsageError for unknown options, missing values, contradictions and wrong argument
// counts; hintOut (when given) receives the help to point to even then.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                                   std::string* hintOut = nullptr);

// The component tchost loads when no LIBRARY is named: TCHOST_LIBRARY, else the one installed
// beside the program (the package's private library directory), else the build tree's.
std::string DefaultLibrary();

std::string GeneralHelp();

// Text wrapped to width columns as if it began at column indent: the lines after the first are
// indented by indent spaces. Words are never split; each '\n' begins a new line.
std::string Wrap(const std::string& text, std::size_t indent, std::size_t width);

// The width help is wrapped to: the terminal's, else COLUMNS, else 80.
std::size_t HelpWidth();

} // namespace tchost
