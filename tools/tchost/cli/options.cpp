#include "tools/tchost/cli/options.h"

#include "tools/tchost/reports/topology.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"

#include <algorithm>
#include <cctype>

namespace tchost {
namespace {

struct CommandInfo {
    Command command;
    const char* name;
    std::vector<const char*> arguments; // positional arguments after the command name
    const char* summary;
};

const std::vector<CommandInfo>& Commands() {
    static const std::vector<CommandInfo> commands = {
        {Command::Version, "version", {}, N_("show the component's version")},
        {Command::Catalog,
         "catalog",
         {},
         N_("show the device types and the tests the component offers")},
        {Command::Identify,
         "identify",
         {},
         N_("show the devices the component finds on this machine")},
        {Command::Run,
         "run",
         {"DEVICE", "TEST"},
         N_("run one test of one device and show its result")},
        {Command::Diagnose, "diagnose", {"DEVICE"}, N_("run the diagnosis of one device")},
        {Command::Check,
         "check",
         {},
         N_("run every test of every device, then the diagnosis of each bus, and show a summary")},
        {Command::Topology,
         "topology",
         {"DEVICE"},
         N_("show how the nodes of DEVICE's bus hang together, and draw it")},
        {Command::Watch,
         "watch",
         {"DEVICE"},
         N_("watch DEVICE's bus and show each bus reset as it happens, until Ctrl-C")},
    };
    return commands;
}

enum CommandMask : unsigned {
    forVersion = 1u << static_cast<unsigned>(Command::Version),
    forCatalog = 1u << static_cast<unsigned>(Command::Catalog),
    forIdentify = 1u << static_cast<unsigned>(Command::Identify),
    forRun = 1u << static_cast<unsigned>(Command::Run),
    forDiagnose = 1u << static_cast<unsigned>(Command::Diagnose),
    forCheck = 1u << static_cast<unsigned>(Command::Check),
    forTopology = 1u << static_cast<unsigned>(Command::Topology),
    forWatch = 1u << static_cast<unsigned>(Command::Watch),
    forAll = forVersion | forCatalog | forIdentify | forRun | forDiagnose | forCheck | forTopology |
             forWatch,
};

struct OptionInfo {
    const char* name;
    const char* valueName; // null for a flag
    unsigned commands;
    const char* help;
};

const std::vector<OptionInfo>& OptionTable() {
    static const std::vector<OptionInfo> table = {
        {"--machine", "DIR", forAll,
         N_("use the captured machine in DIR instead of this machine's hardware")},
        {"--state", "FILE", forAll,
         N_("restore the component from FILE when it exists, and save it there at the end")},
        {"--debug", nullptr, forAll, N_("switch on the component's debug output (standard error)")},
        {"--quiet", nullptr, forAll, N_("do not show the component's event-log lines")},
        {"--verbose", nullptr, forAll,
         N_("also show the state a test ends in and the event-log lines after it, which repeat "
            "the result")},
        {"--json", nullptr, forAll,
         N_("print one JSON document on standard output instead of tables; messages go to "
            "standard error")},
        {"--xml", nullptr, forVersion | forCatalog | forIdentify | forRun | forDiagnose,
         N_("print the component's answer as it is, instead of tables")},
        {"--junit", "FILE", forCheck,
         N_("also write the results as a JUnit XML report to FILE, for CI servers")},
        {"--answer", "VALUE", forRun | forDiagnose | forCheck,
         N_("answer the next prompt with option VALUE (its number as shown, from 1, or its "
            "caption); repeat for later prompts")},
        {"--default-answers", nullptr, forRun | forDiagnose | forCheck,
         N_("with no terminal to answer on and no --answer left, take each prompt's first "
            "option instead of cancelling the test as not answered")},
        {"--retries", "N", forRun | forCheck,
         N_("retries after a failed try, within the test's range in the catalog")},
        {"--loop", "N", forRun | forCheck, N_("loop number that the run reports")},
        {"--record", "N", forRun | forCheck, N_("record number that the run reports")},
        {"--set", "NAME=VALUE", forRun,
         N_("set the test parameter NAME to VALUE, which must fit its type and range in the "
            "catalog, for instance --set minports=3")},
        {"--picture", "FILE", forTopology,
         N_("also draw the bus into FILE, as SVG or PNG by its extension (.svg, .png)")},
        {"--output", "DIR", forDiagnose | forTopology | forCheck,
         N_("keep the diagnosis files in DIR, which must exist (else they are removed at the "
            "end)")},
        {"--no-diagnosis", nullptr, forCheck, N_("run the tests only, not the bus diagnosis")},
        {"--seconds", "N", forWatch,
         N_("end the watch after N seconds (1 to 3600) instead of at Ctrl-C")},
        {"--help", nullptr, forAll, N_("show this help")},
    };
    return table;
}

const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& info : Commands()) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

const OptionInfo* FindOption(const std::string& name) {
    for (const OptionInfo& info : OptionTable()) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

bool Applies(const OptionInfo& option, Command command) {
    return (option.commands & (1u << static_cast<unsigned>(command))) != 0;
}

std::string OptionLines(Command command) {
    std::string text;
    for (const OptionInfo& option : OptionTable()) {
        if (!Applies(option, command)) {
            continue;
        }
        std::string head = std::string("  ") + option.name;
        if (option.valueName != nullptr) {
            head += std::string(" ") + option.valueName;
        }
        head.resize(std::max<std::size_t>(head.size() + 2, 22), ' ');
        text += head + Tr(option.help) + "\n";
    }
    return text;
}

// The one list of exit statuses, in every help text (and so in a page made from the help).
std::string ExitStatusHelp() {
    struct Status {
        ExitStatus status;
        const char* meaning;
    };
    static const Status statuses[] = {
        {exitPassed, N_("everything passed, or the command showed what was asked")},
        {exitFailed, N_("a test or diagnosis failed, was blocked, cancelled or not answered, or "
                        "the component\nanswered with an error")},
        {exitUsage, N_("a usage error, an unknown device or test, a library that cannot be "
                       "loaded, a captured\nmachine that cannot be used, a state file refused or "
                       "not saved, or output that\ncannot be written")},
        {exitNothingTested, N_("nothing was tested: no devices were found")},
        {exitInterrupted, N_("a second Ctrl-C ended tchost")},
    };
    std::string text = Tr("Exit status:") + "\n";
    for (const Status& entry : statuses) {
        std::string head = "  " + std::to_string(entry.status);
        head.resize(7, ' ');
        std::string meaning = Tr(entry.meaning);
        for (std::size_t at = meaning.find('\n'); at != std::string::npos;
             at = meaning.find('\n', at + 8)) {
            meaning.insert(at + 1, 7, ' ');
        }
        text += head + meaning + "\n";
    }
    return text;
}

std::string CommandHelp(const CommandInfo& info) {
    std::string usage = std::string("Usage: tchost LIBRARY ") + info.name;
    for (const char* argument : info.arguments) {
        usage += std::string(" ") + argument;
    }
    std::string text = usage + " " + Tr("[OPTIONS]") + "\n\n";
    std::string summary = Tr(info.summary);
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    text += summary + ".\n";
    switch (info.command) {
    case Command::Run:
        text += Tr("The devices are identified first; DEVICE is a device name that 'identify' "
                   "shows\nand TEST the name of one of its tests.\n");
        break;
    case Command::Diagnose:
        text += Tr("The devices are identified first; DEVICE is a device name that 'identify' "
                   "shows.\n");
        break;
    case Command::Check:
        text += Tr("The devices are identified first, then each test of each device runs in "
                   "turn.\nThe first Ctrl-C cancels the running test and skips the rest; a second "
                   "one ends\ntchost.\n");
        break;
    case Command::Topology:
        text += TopologyHelp();
        break;
    case Command::Watch:
        text += Tr("The devices are identified first; DEVICE is a device name that 'identify' "
                   "shows.\nIts bus stability test watches the bus through the card's local "
                   "node; each bus\nreset is one line, or with --json one JSON object a line, "
                   "before the document.\nCtrl-C ends the watch.\n");
        break;
    default:
        break;
    }
    text += "\n" + Tr("Options:") + "\n" + OptionLines(info.command);
    text += "\n" + ExitStatusHelp();
    return text;
}

// Number options carry a decimal number of the front end's kind: no sign, no blanks.
void CheckNumber(const std::string& option, const std::string& value) {
    bool digits = !value.empty() && value.size() <= 9 &&
                  std::all_of(value.begin(), value.end(),
                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits) {
        throw UsageError(Say("{1} needs a number, not '{2}'", {option, value}));
    }
}

bool IsAttributeName(const std::string& name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

void ApplyOption(Options& options, const std::string& name, const std::string& value) {
    if (name == "--machine") {
        options.machineDir = value;
    } else if (name == "--state") {
        options.stateFile = value;
    } else if (name == "--debug") {
        options.debug = true;
    } else if (name == "--quiet") {
        options.quiet = true;
    } else if (name == "--verbose") {
        options.verbose = true;
    } else if (name == "--xml") {
        options.xml = true;
    } else if (name == "--json") {
        options.json = true;
    } else if (name == "--junit") {
        options.junitFile = value;
    } else if (name == "--answer") {
        options.answers.push_back(value);
    } else if (name == "--default-answers") {
        options.defaultAnswers = true;
    } else if (name == "--retries") {
        CheckNumber(name, value);
        options.retries = value;
    } else if (name == "--loop") {
        CheckNumber(name, value);
        options.loop = value;
    } else if (name == "--record") {
        CheckNumber(name, value);
        options.record = value;
    } else if (name == "--seconds") {
        CheckNumber(name, value);
        options.watchSeconds = value;
    } else if (name == "--picture") {
        CheckPictureFile(value);
        options.pictureFile = value;
    } else if (name == "--output") {
        options.outputDir = value;
    } else if (name == "--no-diagnosis") {
        options.noDiagnosis = true;
    } else if (name == "--set") {
        std::size_t equals = value.find('=');
        std::string parameter = value.substr(0, equals);
        if (equals == std::string::npos || !IsAttributeName(parameter)) {
            throw UsageError(Say("--set needs NAME=VALUE, not '{1}'", {value}));
        }
        options.settings.emplace_back(parameter, value.substr(equals + 1));
    }
}

} // namespace

std::string GeneralHelp() {
    std::string text =
        Tr("Usage: tchost LIBRARY COMMAND [OPTIONS]") + "\n" +
        "       tchost capture DIR [--machine SRC] [--anonymize] [--watch SECONDS]\n\n" +
        Tr("Loads a test-component library and drives it as a diagnostics front "
           "end does:\nidentifies devices, runs tests and diagnoses, shows their "
           "progress and answers\ntheir prompts.\n") +
        "\n" + Tr("Commands:") + "\n";
    for (const CommandInfo& info : Commands()) {
        std::string head = std::string("  ") + info.name;
        for (const char* argument : info.arguments) {
            head += std::string(" ") + argument;
        }
        head.resize(std::max<std::size_t>(head.size() + 2, 22), ' ');
        text += head + Tr(info.summary) + "\n";
    }
    text += "\n" + Tr("Options of every command:") + "\n" + OptionLines(Command::Version);
    text += "\n" + Tr("'tchost COMMAND --help' lists the options of one command.") + "\n\n";
    text += Tr("For scripts and CI: --json on every command; --xml, the component's answers "
               "unchanged,\non every command but check; check --junit FILE writes a JUnit XML "
               "report.") +
            "\n\n";
    text += ExitStatusHelp();
    text += "\n" + Tr("Example:") +
            " tchost build/lib/libtcfirewire.so check --machine samples/machines/two-node-bus\n";
    return text;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    std::vector<std::pair<std::string, std::string>> given; // options in order, with values
    std::vector<std::string> positional;
    bool help = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            help = true;
            continue;
        }
        std::size_t equals = argument.find('=');
        std::string name = argument.substr(0, equals);
        const OptionInfo* option = FindOption(name);
        if (option == nullptr) {
            throw UsageError(Say("unknown option '{1}'", {name}));
        }
        std::string value;
        if (option->valueName == nullptr) {
            if (equals != std::string::npos) {
                throw UsageError(Say("{1} takes no value", {name}));
            }
        } else if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            throw UsageError(Say("{1} needs a value ({2})", {name, option->valueName}));
        }
        given.emplace_back(name, value);
    }

    ParsedCommandLine parsed;
    if (help) {
        // "tchost run --help" and "tchost LIBRARY run --help" both explain the command.
        for (const std::string& word : positional) {
            if (const CommandInfo* info = FindCommand(word)) {
                parsed.helpText = CommandHelp(*info);
                return parsed;
            }
        }
        parsed.helpText = GeneralHelp();
        return parsed;
    }

    if (positional.empty()) {
        throw UsageError(Tr("missing LIBRARY and COMMAND"));
    }
    if (positional.size() < 2) {
        if (FindCommand(positional[0]) != nullptr) {
            throw UsageError(Say("missing LIBRARY before the command '{1}'", {positional[0]}));
        }
        throw UsageError(Tr("missing COMMAND after the library"));
    }
    const CommandInfo* info = FindCommand(positional[1]);
    if (info == nullptr) {
        throw UsageError(Say("unknown command '{1}'", {positional[1]}));
    }
    std::size_t expected = 2 + info->arguments.size();
    if (positional.size() < expected) {
        throw UsageError(
            Say("'{1}' needs {2}", {info->name, info->arguments[positional.size() - 2]}));
    }
    if (positional.size() > expected) {
        throw UsageError(
            Say("unexpected argument '{1}' for '{2}'", {positional[expected], info->name}));
    }

    Options& options = parsed.options;
    options.library = positional[0];
    options.command = info->command;
    options.commandName = info->name;
    if (info->arguments.size() >= 1) {
        options.device = positional[2];
    }
    if (info->arguments.size() >= 2) {
        options.test = positional[3];
    }
    for (const auto& [name, value] : given) {
        if (!Applies(*FindOption(name), info->command)) {
            throw UsageError(Say("{1} does not apply to '{2}'", {name, info->name}));
        }
        ApplyOption(options, name, value);
    }
    if (options.xml && options.json) {
        throw UsageError(Tr("--json and --xml cannot be used together"));
    }
    return parsed;
}

} // namespace tchost
