// Command line of tchost: LIBRARY COMMAND [ARGUMENTS] [OPTIONS], with options anywhere.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tchost {

enum class Command { Version, Catalog, Identify, Run, Diagnose, Check, Topology, Watch };

struct Options {
    std::string library;
    Command command = Command::Version;
    std::string commandName;
    std::string device; // run, diagnose, topology, watch
    std::string test;   // run

    std::string stateFile;
    std::string machineDir;
    bool debug = false;
    bool xml = false;
    bool json = false;
    std::string junitFile; // check
    bool quiet = false;
    bool verbose = false;
    std::vector<std::string> answers;
    bool defaultAnswers = false;
    std::string pictureFile;                 // topology: where the drawing of the bus goes
    std::string outputDir;                   // diagnose, topology, check: diagnosis files stay
    bool noDiagnosis = false;                // check: the tests alone
    std::optional<std::string> watchSeconds; // watch --seconds N

    // Run settings, passed to the component as written (each a decimal number).
    std::optional<std::string> retries;
    std::optional<std::string> loop;
    std::optional<std::string> record;
    std::vector<std::pair<std::string, std::string>> settings; // --set NAME=VALUE, in order
};

// A command line that cannot be carried out; tchost prints it and exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedCommandLine {
    Options options;
    // Not empty when --help was asked for: the text to print instead of doing anything.
    std::string helpText;
};

// Raises UsageError for unknown options, missing values and wrong argument counts.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string GeneralHelp();

} // namespace tchost
