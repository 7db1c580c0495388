/*
 * Turns the argument words of tchost into a ParsedCommandLine. Two static tables drive it:
 * Commands() gives each command's arguments and whether it needs a component, OptionTable() gives
 * each option's spelling, the commands it applies to and the function that stores it.
 * ParseCommandLine first has Scan split the words into options and positional words, then finds
 * the command, places its arguments, and only then applies the options, since whether an option is
 * allowed depends on the command. An option is known throughout by its row index in the table.
 * Errors leave as UsageError, and the help hint is written before anything can throw.
 */
#include "tools/tchost/cli/options.h"

#include "tools/tchost/cli/command_table.h"
#include "tools/tchost/reports/topology.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/paths.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TCHOST_PRIVATE_LIBDIR_FROM_BINDIR
// Must be a string literal with no leading slash, because DefaultLibrary joins "/" to it at
// compile time. It is relative to the directory that holds the program.
#define TCHOST_PRIVATE_LIBDIR_FROM_BINDIR "../lib/tcfirewire"
#endif
#ifndef TCHOST_INSTALLED_LIBRARY
// The last resort of DefaultLibrary, which returns it without looking whether the file exists.
#define TCHOST_INSTALLED_LIBRARY "/usr/lib/tcfirewire/libtcfirewire.so"
#endif

namespace tchost {
namespace {

// Number options carry a decimal number of the front end's kind: no sign, no blanks.
std::string Number(const char* option, const std::string& value) {
    // At most nine digits, so the largest value is 999999999, which fits a 32-bit int;
    // "1234567890" is refused although it is all digits. The cast is needed because isdigit is
    // undefined for negative char values.
    bool digits = !value.empty() && value.size() <= 9 &&
                  std::all_of(value.begin(), value.end(),
                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits) {
        throw UsageError(Say("{1} needs a number, not '{2}'", {option, value}));
    }
    // The text is passed on as typed, so "007" keeps its zeros.
    return value;
}

// A letter or underscore first, then letters, digits, '_', '-' or '.': "min-ports.2" passes,
// "2ports" and the empty name do not.
bool IsAttributeName(const std::string& name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// Splits at the first '=', so "a=b=c" sets a to "b=c" and "a=" sets a to the empty text. A name
// given twice is kept twice, in order; whether the test knows the name is not checked here.
void ApplySetting(Options& options, const std::string& value) {
    std::size_t equals = value.find('=');
    // Without '=' this takes the whole word, and the check below must come before equals + 1 is
    // used, which would wrap npos round to 0.
    std::string parameter = value.substr(0, equals);
    if (equals == std::string::npos || !IsAttributeName(parameter)) {
        throw UsageError(Say("--set needs NAME=VALUE, not '{1}'", {value}));
    }
    options.settings.emplace_back(parameter, value.substr(equals + 1));
}

// The commands of an option are a bit mask with one bit per Command, so a single AND answers the
// question.
bool Applies(const OptionInfo& option, Command command) {
    return (option.commands & Bit(command)) != 0;
}

// A guess that only picks the wording of an error for a lone word that names no command. A slash,
// ".so" in the name or an existing file system entry of any kind is enough.
bool LooksLikeLibrary(const std::string& word) {
    struct stat info {};
    return word.find('/') != std::string::npos || word.find(".so") != std::string::npos ||
           ::stat(word.c_str(), &info) == 0;
}

// What getopt_long returns for the option at table index i given in its long form; above
// every character so that it never meets a short option.
constexpr int longValueBase = 0x100;

// What Scan hands to ParseCommandLine. A flag is stored with an empty value, and an option given
// twice has two entries.
struct Scanned {
    std::vector<std::pair<std::size_t, std::string>> given; // table index and value, in order
    std::vector<std::string> positional;
};

// The option a long form that getopt_long refused names: "--mach=x" gives "--mach".
std::string LongName(const char* argument) {
    std::string name = argument;
    return name.substr(0, name.find('='));
}

// Builds getopt_long's two option descriptions from the table, runs it over private copies of the
// words and turns its error codes into UsageError. Whether an option suits the command is left to
// ParseCommandLine, since the command is not known yet.
Scanned Scan(const std::vector<std::string>& arguments) {
    const std::vector<OptionInfo>& table = OptionTable();
    std::vector<option> longOptions;
    // ':' first: a missing value is told apart from an unknown option.
    std::string shortOptions = ":";
    for (std::size_t i = 0; i < table.size(); ++i) {
        const OptionInfo& info = table[i];
        // With a null flag pointer getopt_long returns the last member, here the base plus the
        // row: "state" is row 2 and comes back as 0x102.
        longOptions.push_back({info.name,
                               info.valueName != nullptr ? required_argument : no_argument, nullptr,
                               longValueBase + static_cast<int>(i)});
        // A letter of 0 means the option has only a long form. A colon after a letter announces a
        // value, so the string starts ":l:m:dqv".
        if (info.letter != 0) {
            shortOptions += info.letter;
            if (info.valueName != nullptr) {
                shortOptions += ':';
            }
        }
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long reorders its argument vector; it gets copies of its own.
    std::vector<std::string> words;
    // getopt_long takes the first element for the program name and skips it; without this word the
    // first real argument would be lost.
    words.emplace_back("tchost");
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of words, so words must not grow or change until the scan
    // and the copying of the positional words are done.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // Ends the vector as C expects; argc is taken from words and so does not count it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    // Turns a value from getopt_long back into a table row: 0x102 gives 2, 'm' gives the row of
    // "machine". The table's size stands for no row and must be checked before indexing.
    auto indexOf = [&table](int value) -> std::size_t {
        if (value >= longValueBase) {
            return static_cast<std::size_t>(value - longValueBase);
        }
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i].letter == value) {
                return i;
            }
        }
        return table.size();
    };
    // Names an option for a message in the form it was given, short or long. An abbreviated long
    // form comes out in full: "--mach" becomes "--machine".
    auto spelled = [&table](std::size_t index, int value) {
        return value >= longValueBase ? std::string("--") + table[index].name
                                      : std::string("-") + static_cast<char>(value);
    };

    Scanned scanned;
    optind = 0; // a fresh scan, also for a second command line in one process
    opterr = 0; // the messages are ours, in the user's language
    for (;;) {
        const int found =
            getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
        if (found == -1) {
            break;
        }
        // One code covers three errors, told apart by optopt: a long flag given a value leaves
        // that flag's table value there, an unknown short option leaves its letter, and an unknown
        // or ambiguous long form leaves 0.
        if (found == '?') {
            if (optopt >= longValueBase) {
                throw UsageError(Say("{1} takes no value", {spelled(indexOf(optopt), optopt)}));
            }
            if (optopt != 0) {
                throw UsageError(
                    Say("unknown option '{1}'", {std::string("-") + static_cast<char>(optopt)}));
            }
            // getopt_long has already stepped past the refused word, so it is the one before
            // optind.
            const std::string name = LongName(argv[optind - 1]);
            std::string candidates;
            for (const OptionInfo& info : table) {
                // Collects the long names that begin with what was typed. "--ver" finds
                // "--verbose" and "--version", so it is reported as ambiguous with both names; a
                // word that begins no name is reported as unknown.
                if (std::string("--") + info.name != name &&
                    std::string("--").append(info.name).rfind(name, 0) == 0) {
                    candidates += (candidates.empty() ? "--" : ", --") + std::string(info.name);
                }
            }
            // For a word such as "--=x" the name is just "--", which begins every option; the size
            // test keeps the whole table out of the message.
            if (name.size() > 2 && !candidates.empty()) {
                throw UsageError(Say("ambiguous option '{1}': {2}", {name, candidates}));
            }
            throw UsageError(Say("unknown option '{1}'", {name}));
        }
        // For a missing value getopt_long returns ':' and puts the option itself into optopt.
        const std::size_t index = indexOf(found == ':' ? optopt : found);
        if (index >= table.size()) {
            throw UsageError(Tr("unknown option"));
        }
        // valueName is not null here, since only options declared with a value can lack one.
        if (found == ':') {
            throw UsageError(
                Say("{1} needs a value ({2})", {spelled(index, optopt), table[index].valueName}));
        }
        // optarg is null for a flag, and a std::string must not be built from a null pointer.
        scanned.given.emplace_back(index, optarg != nullptr ? optarg : "");
    }
    // By the end of the scan getopt_long has moved the words that are no options behind the
    // others, so they start at optind. Words after "--" are among them, even those that begin with
    // a dash.
    for (int i = optind; i < argc; ++i) {
        scanned.positional.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    return scanned;
}

// Puts the command's arguments where Options keeps them.
void PlaceArguments(Options& options, const CommandInfo& info,
                    const std::vector<std::string>& values) {
    // An argument whose name starts with '[' is optional: "run" requires 2, "help" requires 0.
    // Optional arguments have to follow the required ones, because the values are matched by
    // position.
    std::size_t required = 0;
    for (const char* argument : info.arguments) {
        required += argument[0] == '[' ? 0 : 1;
    }
    if (values.size() < required) {
        // The first name without a value is the missing one: "run" with only a device has one
        // value, so arguments[1], TEST, is named.
        throw UsageError(Say("'{1}' needs {2}", {info.name, info.arguments[values.size()]}));
    }
    if (values.size() > info.arguments.size()) {
        throw UsageError(
            Say("unexpected argument '{1}' for '{2}'", {values[info.arguments.size()], info.name}));
    }
    // The argument's name in the command table picks the member. Any name other than the three
    // tested here goes to topic, so a new kind of argument needs its own branch.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string name = info.arguments[i];
        if (name == "DEVICE") {
            options.device = values[i];
        } else if (name == "TEST") {
            options.test = values[i];
        } else if (name == "DIR") {
            options.directory = values[i];
        } else {
            options.topic = values[i];
        }
    }
}

} // namespace

// Built on the first call and kept until the program ends, so pointers and references to its rows
// stay valid. Rows are found by name or enumerator, never by position, and need not follow the
// order of the enum. The boolean says whether the command needs a component; capture and help do
// not, so no default library is looked up for them. An argument name in brackets is optional.
const std::vector<CommandInfo>& Commands() {
    static const std::vector<CommandInfo> commands = {
        {Command::Version, "version", {}, true, N_("show the component's version"), nullptr},
        {Command::Catalog,
         "catalog",
         {},
         true,
         N_("show the device types and the tests the component offers"),
         nullptr},
        {Command::Identify,
         "identify",
         {},
         true,
         N_("show the devices the component finds on this machine"),
         nullptr},
        {Command::Run,
         "run",
         {"DEVICE", "TEST"},
         true,
         N_("run one test of one device and show its result"),
         N_("The devices are identified first; DEVICE is a device name that 'identify' shows "
            "and TEST the name of one of its tests.")},
        {Command::Diagnose,
         "diagnose",
         {"DEVICE"},
         true,
         N_("run the diagnosis of one device"),
         N_("The devices are identified first; DEVICE is a device name that 'identify' "
            "shows.")},
        {Command::Check,
         "check",
         {},
         true,
         N_("run every test of every device, then the diagnosis of each bus, and show a "
            "summary"),
         N_("The devices are identified first, then each test of each device runs in turn. The "
            "first Ctrl-C cancels the running test and skips the rest; a second one ends "
            "tchost.")},
        {Command::Topology,
         "topology",
         {"DEVICE"},
         true,
         N_("show how the nodes of DEVICE's bus hang together, and draw it"),
         nullptr},
        {Command::Capture,
         "capture",
         {"DIR"},
         false,
         N_("write this machine's FireWire bus into DIR as a captured machine"),
         N_("DIR must be new or empty; nothing outside it is written and the bus is only read. "
            "--machine DIR replays the capture. Exit status 3 when no FireWire controller and "
            "no node entry was found.")},
        {Command::Watch,
         "watch",
         {"DEVICE"},
         true,
         N_("watch DEVICE's bus and show each bus reset as it happens, until Ctrl-C"),
         N_("The devices are identified first; DEVICE is a device name that 'identify' shows. "
            "Its bus stability test watches the bus through the card's local node; each bus "
            "reset is one line, or with --json one JSON object a line, before the document. "
            "Ctrl-C ends the watch.")},
        {Command::Help,
         "help",
         {"[COMMAND]"},
         false,
         N_("show this help, or what COMMAND does and the options it takes"),
         nullptr},
    };
    return commands;
}

// One row per option, in the order the help lists them.
const std::vector<OptionInfo>& OptionTable() {
    using V = const std::string&;
    // A row's position is what Scan records for the option, so the table must stay constant once
    // built. A row's function runs only after its command mask has been checked, and it may throw
    // UsageError for a bad value, as Number and ApplySetting do. Flags ignore the value they are
    // passed. The mask ~0u lets --help go with every command, while --xml takes the component
    // commands without check.
    static const std::vector<OptionInfo> table = {
        {"library", 'l', "FILE", forComponent,
         N_("load the test component FILE instead of the installed FireWire component"),
         [](Options& o, V v) { o.library = v; }},
        {"machine", 'm', "DIR", forComponent | Bit(Command::Capture),
         N_("use the captured machine in DIR instead of this machine's hardware"),
         [](Options& o, V v) { o.machineDir = v; }},
        {"state", 0, "FILE", forComponent,
         N_("restore the component from FILE when it exists, and save it there at the end"),
         [](Options& o, V v) { o.stateFile = v; }},
        {"debug", 'd', nullptr, forComponent,
         N_("switch on the component's debug output (standard error)"),
         [](Options& o, V) { o.debug = true; }},
        {"quiet", 'q', nullptr, forComponent, N_("do not show the component's event-log lines"),
         [](Options& o, V) { o.quiet = true; }},
        {"verbose", 'v', nullptr, forComponent,
         N_("also show the state a test ends in and the event-log lines after it, which repeat "
            "the result"),
         [](Options& o, V) { o.verbose = true; }},
        {"json", 'j', nullptr, forComponent,
         N_("print one JSON document on standard output instead of tables; messages go to "
            "standard error"),
         [](Options& o, V) { o.json = true; }},
        {"xml", 0, nullptr, forComponent & ~Bit(Command::Check),
         N_("print the component's answer as it is, instead of tables"),
         [](Options& o, V) { o.xml = true; }},
        {"junit", 0, "FILE", Bit(Command::Check),
         N_("also write the results as a JUnit XML report to FILE, for CI servers"),
         [](Options& o, V v) { o.junitFile = v; }},
        {"metrics", 0, "FILE", Bit(Command::Check),
         N_("also write the results as Prometheus metrics to FILE, for the node exporter"),
         [](Options& o, V v) { o.metricsFile = v; }},
        {"answer", 'a', "VALUE", forPrompts,
         N_("answer the next prompt with option VALUE (its number as shown, from 1, or its "
            "caption); repeat for later prompts"),
         [](Options& o, V v) { o.answers.push_back(v); }},
        {"default-answers", 0, nullptr, forPrompts,
         N_("with no terminal to answer on and no --answer left, take each prompt's first "
            "option instead of cancelling the test as not answered"),
         [](Options& o, V) { o.defaultAnswers = true; }},
        {"retries", 0, "N", Bit(Command::Run) | Bit(Command::Check),
         N_("retries after a failed try, within the test's range in the catalog"),
         [](Options& o, V v) { o.retries = Number("--retries", v); }},
        {"loop", 0, "N", Bit(Command::Run) | Bit(Command::Check),
         N_("loop number that the run reports"),
         [](Options& o, V v) { o.loop = Number("--loop", v); }},
        {"record", 0, "N", Bit(Command::Run) | Bit(Command::Check),
         N_("record number that the run reports"),
         [](Options& o, V v) { o.record = Number("--record", v); }},
        {"set", 0, "NAME=VALUE", Bit(Command::Run) | Bit(Command::Check),
         N_("set the test parameter NAME to VALUE, which must fit its type and range in the "
            "catalog, for instance --set minports=3"),
         ApplySetting},
        {"picture", 0, "FILE", Bit(Command::Topology),
         N_("also draw the bus into FILE, as SVG or PNG by its extension (.svg, .png)"),
         [](Options& o, V v) {
             // Runs while the command line is still being parsed, so before the command does any
             // work.
             CheckPictureFile(v);
             o.pictureFile = v;
         }},
        {"output", 0, "DIR", Bit(Command::Diagnose) | Bit(Command::Topology) | Bit(Command::Check),
         N_("keep the diagnosis files in DIR, which must exist (else they are removed at the "
            "end)"),
         [](Options& o, V v) { o.outputDir = v; }},
        {"no-diagnosis", 0, nullptr, Bit(Command::Check),
         N_("run the tests only, not the bus diagnosis"),
         [](Options& o, V) { o.noDiagnosis = true; }},
        {"seconds", 0, "N", Bit(Command::Watch),
         N_("end the watch after N seconds (1 to 3600) instead of at Ctrl-C"),
         [](Options& o, V v) { o.watchSeconds = Number("--seconds", v); }},
        {"watch", 0, "SECONDS", Bit(Command::Capture),
         N_("also record the card's bus resets for SECONDS (1 to 3600)"),
         [](Options& o, V v) { o.watchSeconds = Number("--watch", v); }},
        {"anonymize", 0, nullptr, Bit(Command::Capture),
         N_("replace every GUID by a made-up one that keeps the company ID"),
         [](Options& o, V) { o.anonymize = true; }},
        {"version", 'V', nullptr, Bit(Command::Version),
         N_("show tchost's version and the component's, and end"),
         [](Options& o, V) { o.programVersion = true; }},
        {"help", 'h', nullptr, ~0u, N_("show this help and end"), [](Options&, V) {}},
    };
    return table;
}

// Options that say opposite things; given together, neither is obeyed.
const std::vector<std::pair<const char*, const char*>>& Contradictions() {
    // Long names as OptionTable() spells them. A misspelt name would make its pair ineffective
    // without any error, since IndexOf then returns an index that no given option has.
    static const std::vector<std::pair<const char*, const char*>> pairs = {
        {"json", "xml"},
        {"quiet", "verbose"},
    };
    return pairs;
}

// Exact, case-sensitive match; null when no command has the name, which ParseCommandLine uses to
// tell a command from a library.
const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& info : Commands()) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// Every enumerator has a row, so the search succeeds; the first row is returned otherwise only
// because a reference must refer to something.
const CommandInfo& CommandOf(Command command) {
    for (const CommandInfo& info : Commands()) {
        if (info.command == command) {
            return info;
        }
    }
    return Commands().front();
}

// Returns the table's size for an unknown name. That is harmless in given(), which then finds
// nothing, but it must not be used to index the table.
std::size_t IndexOf(const char* name) {
    const std::vector<OptionInfo>& table = OptionTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (std::string(table[i].name) == name) {
            return i;
        }
    }
    return table.size();
}

// Tries the environment, then the places relative to the program, then the fixed path. Only the
// middle step tests that a file is there; the other two results are returned as they are.
std::string DefaultLibrary() {
    // A variable that is set but empty counts as not set.
    if (const char* named = std::getenv("TCHOST_LIBRARY"); named != nullptr && *named != '\0') {
        return named;
    }
    const std::string program = ProgramDirectory();
    if (!program.empty()) {
        // Installed (also where dpkg -x unpacked the package), then the build tree's bin/../lib.
        for (const char* relative : {"/" TCHOST_PRIVATE_LIBDIR_FROM_BINDIR, "/../lib"}) {
            // With the program in /usr/bin and the default macro, the first candidate is
            // /usr/bin/../lib/tcfirewire/libtcfirewire.so. realpath then removes the ".." and any
            // symbolic links.
            const std::string candidate = program + relative + "/libtcfirewire.so";
            // realpath may write up to PATH_MAX bytes into a buffer it is given.
            char resolved[PATH_MAX];
            if (IsRegularFile(candidate) && ::realpath(candidate.c_str(), resolved) != nullptr) {
                return resolved;
            }
        }
    }
    return TCHOST_INSTALLED_LIBRARY;
}

// Works in a fixed order: hint, scan, --help, command, arguments, options, contradictions,
// library. The first problem found is the one reported, so a wrong argument count hides an option
// that does not apply.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                                   std::string* hintOut) {
    // Gives the reference below something to bind to when the caller wants no hint, so the code
    // can set it without asking.
    std::string ignoredHint;
    std::string& hint = hintOut != nullptr ? *hintOut : ignoredHint;
    // A usage error points to the help of the command it was given for, also an error found
    // before the words are told apart: the command is the first word that names one.
    hint = "tchost --help";
    // Looks at the raw words, where an option's value may also match: "--state run catalog" first
    // points to run. The hint is set again below once the real command is known.
    for (const std::string& word : arguments) {
        if (word == "--") {
            break;
        }
        if (FindCommand(word) != nullptr) {
            hint = "tchost " + word + " --help";
            break;
        }
    }
    Scanned scanned = Scan(arguments);
    const std::vector<OptionInfo>& table = OptionTable();
    auto given = [&scanned](std::size_t index) {
        return std::any_of(scanned.given.begin(), scanned.given.end(),
                           [index](const auto& entry) { return entry.first == index; });
    };

    ParsedCommandLine parsed;
    Options& options = parsed.options;
    std::vector<std::string>& words = scanned.positional;
    // Answered before the command and its arguments are checked, so "tchost run --help" works
    // without DEVICE and TEST. The scan has already passed, so an unknown option beside --help is
    // still an error.
    if (given(IndexOf("help"))) {
        // "tchost run --help" and "tchost LIBRARY run --help" both explain the command.
        for (const std::string& word : words) {
            if (FindCommand(word) != nullptr) {
                parsed.helpText = HelpFor(word);
                return parsed;
            }
        }
        parsed.helpText = GeneralHelp();
        return parsed;
    }

    // [LIBRARY] COMMAND ARGUMENTS: a first word that is no command names the library.
    const CommandInfo* info = nullptr;
    std::string positionalLibrary;
    // No positional words at all is allowed only for --version, which then acts as the version
    // command.
    if (words.empty()) {
        if (!given(IndexOf("version"))) {
            throw UsageError(Tr("missing COMMAND"));
        }
        info = &CommandOf(Command::Version);
    } else if ((info = FindCommand(words[0])) != nullptr) {
        // A command name wins over a library of the same name; a library file called "run" can
        // still be given as "./run". What stays in words are the command's arguments.
        words.erase(words.begin());
    } else if (words.size() == 1 && given(IndexOf("version"))) {
        // "tchost LIBRARY --version": the versions of tchost and of that library.
        positionalLibrary = words[0];
        // The version command takes no arguments, so the library's name must not reach
        // PlaceArguments as one.
        words.clear();
        info = &CommandOf(Command::Version);
    } else if (words.size() == 1) {
        // A lone word is either a library without a command or a mistyped command: "./my.so" gets
        // the first message, "chek" the second unless a file of that name exists.
        throw UsageError(LooksLikeLibrary(words[0])
                             ? Say("missing COMMAND after the library {1}", {words[0]})
                             : Say("unknown command '{1}'", {words[0]}));
    } else {
        positionalLibrary = words[0];
        info = FindCommand(words[1]);
        if (info == nullptr) {
            throw UsageError(Say("unknown command '{1}'", {words[1]}));
        }
        // Drops the library and the command, leaving the arguments.
        words.erase(words.begin(), words.begin() + 2);
    }
    hint = "tchost " + std::string(info->name) + " --help";
    options.command = info->command;
    options.commandName = info->name;
    PlaceArguments(options, *info, words);

    // Applied in the order given, so for "--loop 1 --loop 2" the 2 remains, while --answer and
    // --set collect their values.
    for (const auto& [index, value] : scanned.given) {
        if (!Applies(table[index], info->command)) {
            throw UsageError(Say("{1} does not apply to '{2}'",
                                 {std::string("--") + table[index].name, info->name}));
        }
        table[index].apply(options, value);
    }
    // Goes by which options were given, not by their values or order, and so needs the scan rather
    // than Options.
    for (const auto& [first, second] : Contradictions()) {
        if (given(IndexOf(first)) && given(IndexOf(second))) {
            throw UsageError(Say("{1} and {2} cannot be used together",
                                 {std::string("--") + first, std::string("--") + second}));
        }
    }
    // Refused even when both name the same file, so neither form silently overrides the other.
    if (!positionalLibrary.empty() && !options.library.empty()) {
        throw UsageError(Say("two libraries given: {1} and --library {2}",
                             {positionalLibrary, options.library}));
    }
    if (options.library.empty()) {
        options.library = positionalLibrary;
    }
    // Reached with an empty library only when neither form named one, so TCHOST_LIBRARY never
    // overrides the command line.
    if (options.library.empty() && info->needsComponent) {
        options.library = DefaultLibrary();
    }
    // topic is empty when "help" was given without a command name.
    if (info->command == Command::Help) {
        parsed.helpText = HelpFor(options.topic);
    }
    return parsed;
}

} // namespace tchost
