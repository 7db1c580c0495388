/*
 * Turns the words of the command line into filled-in Options or a help text, guided by one table
 * of commands and one of options. ParseCommandLine first sorts the words into positional ones and
 * name/value pairs, then finds the command, and only after that checks each pair against the
 * command's bit mask and hands it to ApplyOption. Options may therefore stand before, between or
 * after the positional words. Wrong input ends in a UsageError. The help texts are built from the
 * same tables, so a new row appears there by itself, but a new option also needs its branch in
 * ApplyOption.
 */
#include "tools/tchost/options.h"

#include <algorithm>
#include <cctype>

namespace tchost {
namespace {

struct CommandInfo {
    Command command;
    const char* name;
    // Their count also sets how many positional words ParseCommandLine accepts, and their text
    // names the first one missing.
    std::vector<const char*> arguments; // positional arguments after the command name
    const char* summary;
};

// Built on first use and not changed afterwards, so the pointers FindCommand returns into it stay
// good while the program runs. Row order is the order in the general help.
const std::vector<CommandInfo>& Commands() {
    static const std::vector<CommandInfo> commands = {
        {Command::Version, "version", {}, "show the component's version"},
        {Command::Catalog,
         "catalog",
         {},
         "show the device types and the tests the component offers"},
        {Command::Identify, "identify", {}, "show the devices the component finds on this machine"},
        {Command::Run, "run", {"DEVICE", "TEST"}, "run one test of one device and show its result"},
        {Command::Diagnose, "diagnose", {"DEVICE"}, "run the diagnosis of one device"},
        {Command::Check, "check", {}, "run every test of every device and show a summary"},
    };
    return commands;
}

// One bit per command, at the position of its Command value, so that an option row can join its
// commands with |. forAll is put together by hand: a new command needs its own bit and a place in
// forAll, or the options meant for all commands are refused for it.
enum CommandMask : unsigned {
    forVersion = 1u << static_cast<unsigned>(Command::Version),
    forCatalog = 1u << static_cast<unsigned>(Command::Catalog),
    forIdentify = 1u << static_cast<unsigned>(Command::Identify),
    forRun = 1u << static_cast<unsigned>(Command::Run),
    forDiagnose = 1u << static_cast<unsigned>(Command::Diagnose),
    forCheck = 1u << static_cast<unsigned>(Command::Check),
    forAll = forVersion | forCatalog | forIdentify | forRun | forDiagnose | forCheck,
};

// A null valueName also keeps ParseCommandLine from taking the next word as a value; commands is a
// union of CommandMask bits.
struct OptionInfo {
    const char* name;
    const char* valueName; // null for a flag
    unsigned commands;
    const char* help;
};

// The --help row is here for the option lists: ParseCommandLine handles the plain word before any
// lookup, and only a form such as "--help=x" reaches the row, to be refused as a flag with a
// value.
const std::vector<OptionInfo>& OptionTable() {
    static const std::vector<OptionInfo> table = {
        {"--machine", "DIR", forAll,
         "use the captured machine in DIR instead of this machine's hardware"},
        {"--state", "FILE", forAll,
         "restore the component from FILE when it exists, and save it there at the end"},
        {"--debug", nullptr, forAll, "switch on the component's debug output (standard error)"},
        {"--quiet", nullptr, forAll, "do not show the component's event-log lines"},
        {"--xml", nullptr, forVersion | forCatalog | forIdentify | forRun | forDiagnose,
         "print the component's answer as it is, instead of tables"},
        {"--answer", "VALUE", forRun | forDiagnose | forCheck,
         "answer the next prompt with option VALUE (its number as shown, from 1, or its "
         "caption); repeat for later prompts"},
        {"--retries", "N", forRun | forCheck,
         "retries after a failed try (the component allows 0 to 5)"},
        {"--loop", "N", forRun | forCheck, "loop number that the run reports"},
        {"--record", "N", forRun | forCheck, "record number that the run reports"},
        {"--set", "NAME=VALUE", forRun,
         "set the test parameter NAME (see 'catalog'), for instance --set minports=3"},
        {"--help", nullptr, forAll, "show this help"},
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

// --set carries only the forRun bit, for instance, so the result is false for Command::Check.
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
        // The help column starts at 22, or two blanks after a longer head: "  --machine DIR" has
        // 15 characters and is padded to 22, while a head of 21 would become 23.
        head.resize(std::max<std::size_t>(head.size() + 2, 22), ' ');
        text += head + option.help + "\n";
    }
    return text;
}

std::string CommandHelp(const CommandInfo& info) {
    std::string usage = std::string("Usage: tchost LIBRARY ") + info.name;
    for (const char* argument : info.arguments) {
        usage += std::string(" ") + argument;
    }
    std::string text = usage + " [OPTIONS]\n\n";
    std::string summary = info.summary;
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    text += summary + ".\n";
    switch (info.command) {
    case Command::Run:
        text += "The devices are identified first; DEVICE is a device name that 'identify' shows\n"
                "and TEST the name of one of its tests.\n";
        break;
    case Command::Diagnose:
        text +=
            "The devices are identified first; DEVICE is a device name that 'identify' shows.\n";
        break;
    case Command::Check:
        text += "The devices are identified first, then each test of each device runs in turn.\n"
                "The first Ctrl-C cancels the running test and skips the rest; a second one ends\n"
                "tchost.\n";
        break;
    default:
        break;
    }
    text += "\nOptions:\n" + OptionLines(info.command);
    if (info.command == Command::Run || info.command == Command::Diagnose ||
        info.command == Command::Check) {
        text += "\nExit status: 0 when everything passed; 1 when something failed, was blocked or\n"
                "was cancelled; 2 for a usage error or a library that cannot be loaded.\n";
    }
    return text;
}

// Number options carry a decimal number of the front end's kind: no sign, no blanks.
void CheckNumber(const std::string& option, const std::string& value) {
    // The empty test is needed because all_of is true for an empty range. Nine digits at most keep
    // the number, up to 999999999, within a 32-bit int. Only the form is checked here, not the
    // range an option allows.
    bool digits = !value.empty() && value.size() <= 9 &&
                  std::all_of(value.begin(), value.end(),
                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits) {
        throw UsageError(option + " needs a number, not '" + value + "'");
    }
}

// True for a letter or underscore followed by letters, digits, '_', '-' or '.': "min-ports" fits,
// "3ports" and the empty string do not.
bool IsAttributeName(const std::string& name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// A repeated option overwrites the earlier value, except --answer and --set, which collect their
// values in the order given. Flags arrive with an empty value that is not looked at.
void ApplyOption(Options& options, const std::string& name, const std::string& value) {
    if (name == "--machine") {
        options.machineDir = value;
    } else if (name == "--state") {
        options.stateFile = value;
    } else if (name == "--debug") {
        options.debug = true;
    } else if (name == "--quiet") {
        options.quiet = true;
    } else if (name == "--xml") {
        options.xml = true;
    } else if (name == "--answer") {
        options.answers.push_back(value);
    } else if (name == "--retries") {
        CheckNumber(name, value);
        options.retries = value;
    } else if (name == "--loop") {
        CheckNumber(name, value);
        options.loop = value;
    } else if (name == "--record") {
        CheckNumber(name, value);
        options.record = value;
    } else if (name == "--set") {
        std::size_t equals = value.find('=');
        // Without '=' this takes the whole value, and the npos test below must then throw before
        // equals + 1 is used. Only the first '=' splits: "a=b=c" sets a to "b=c", and "a=" sets it
        // to an empty string.
        std::string parameter = value.substr(0, equals);
        if (equals == std::string::npos || !IsAttributeName(parameter)) {
            throw UsageError("--set needs NAME=VALUE, not '" + value + "'");
        }
        options.settings.emplace_back(parameter, value.substr(equals + 1));
    }
}

} // namespace

std::string GeneralHelp() {
    std::string text =
        "Usage: tchost LIBRARY COMMAND [OPTIONS]\n"
        "\n"
        "Loads a test-component library and drives it as a diagnostics front end does:\n"
        "identifies devices, runs tests and diagnoses, shows their progress and answers\n"
        "their prompts.\n"
        "\n"
        "Commands:\n";
    for (const CommandInfo& info : Commands()) {
        std::string head = std::string("  ") + info.name;
        for (const char* argument : info.arguments) {
            head += std::string(" ") + argument;
        }
        // The same column rule as in OptionLines, so commands and options line up in one help
        // text.
        head.resize(std::max<std::size_t>(head.size() + 2, 22), ' ');
        text += head + info.summary + "\n";
    }
    text += "\nOptions of every command:\n" + OptionLines(Command::Version);
    text += "\n'tchost COMMAND --help' lists the options of one command.\n"
            "\n"
            "Exit status: 0 when everything passed; 1 when a test or diagnosis failed, was\n"
            "blocked or was cancelled, or the component answered with an error; 2 for a usage\n"
            "error, a library that cannot be loaded, or an unknown device or test.\n"
            "\n"
            "Example: tchost build/lib/libtcfirewire.so check --machine "
            "samples/machines/two-node-bus\n";
    return text;
}

// Complaints come in a fixed order: malformed or unknown options first, even beside --help, then
// the help request, then the positional words, and last the options that do not fit the command.
// So --help works without a library or command, but not next to an unknown option.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    // Held back because the command may come after its options; the order matters to repeated ones
    // such as --answer.
    std::vector<std::pair<std::string, std::string>> given; // options in order, with values
    std::vector<std::string> positional;
    bool help = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and an empty word are positional too.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            positional.push_back(argument);
            continue;
        }
        // The marker itself is dropped; it lets a positional word after it begin with '-'.
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            help = true;
            continue;
        }
        std::size_t equals = argument.find('=');
        // With no '=' the name is the whole word. "--set=minports=3" splits at the first '=' into
        // "--set" and "minports=3".
        std::string name = argument.substr(0, equals);
        const OptionInfo* option = FindOption(name);
        if (option == nullptr) {
            throw UsageError("unknown option '" + name + "'");
        }
        std::string value;
        if (option->valueName == nullptr) {
            // Testing for the '=' rather than for a value refuses "--debug=" as well.
            if (equals != std::string::npos) {
                throw UsageError(name + " takes no value");
            }
        } else if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next word is taken whatever it looks like, so a value may begin with '-'.
            // Advancing i keeps it from being read again as an option or positional word.
            value = arguments[++i];
        } else {
            throw UsageError(name + " needs a value (" + option->valueName + ")");
        }
        given.emplace_back(name, value);
    }

    ParsedCommandLine parsed;
    if (help) {
        // "tchost run --help" and "tchost LIBRARY run --help" both explain the command.
        for (const std::string& word : positional) {
            // The first word that names a command wins, wherever it stands, and missing or surplus
            // positional words do not matter here.
            if (const CommandInfo* info = FindCommand(word)) {
                parsed.helpText = CommandHelp(*info);
                return parsed;
            }
        }
        parsed.helpText = GeneralHelp();
        return parsed;
    }

    if (positional.empty()) {
        throw UsageError("missing LIBRARY and COMMAND");
    }
    if (positional.size() < 2) {
        // "tchost check" lacks the library, while "tchost lib.so" lacks the command; the single
        // word tells which.
        if (FindCommand(positional[0]) != nullptr) {
            throw UsageError("missing LIBRARY before the command '" + positional[0] + "'");
        }
        throw UsageError("missing COMMAND after the library");
    }
    const CommandInfo* info = FindCommand(positional[1]);
    if (info == nullptr) {
        throw UsageError("unknown command '" + positional[1] + "'");
    }
    // Library and command take the first two places, so run expects four words and check two.
    std::size_t expected = 2 + info->arguments.size();
    if (positional.size() < expected) {
        // At least two words are present here, so the index is that of the first missing argument:
        // three words for run give arguments[1], TEST.
        throw UsageError(std::string("'") + info->name + "' needs " +
                         info->arguments[positional.size() - 2]);
    }
    if (positional.size() > expected) {
        throw UsageError(std::string("unexpected argument '") + positional[expected] + "' for '" +
                         info->name + "'");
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
    // Each name passed FindOption in the loop above, so the pointer is not null here.
    for (const auto& [name, value] : given) {
        if (!Applies(*FindOption(name), info->command)) {
            throw UsageError(name + " does not apply to '" + info->name + "'");
        }
        ApplyOption(options, name, value);
    }
    return parsed;
}

} // namespace tchost
