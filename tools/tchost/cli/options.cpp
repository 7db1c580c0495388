#include "tools/tchost/cli/options.h"

#include "tools/tchost/reports/topology.h"
#include "tools/tchost/session/console.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TCHOST_PRIVATE_LIBDIR_FROM_BINDIR
#define TCHOST_PRIVATE_LIBDIR_FROM_BINDIR "../lib/tcfirewire"
#endif
#ifndef TCHOST_INSTALLED_LIBRARY
#define TCHOST_INSTALLED_LIBRARY "/usr/lib/tcfirewire/libtcfirewire.so"
#endif

namespace tchost {
namespace {

constexpr unsigned Bit(Command command) {
    return 1u << static_cast<unsigned>(command);
}

// The commands that load a component, and those that answer prompts.
constexpr unsigned forComponent =
    Bit(Command::Version) | Bit(Command::Catalog) | Bit(Command::Identify) | Bit(Command::Run) |
    Bit(Command::Diagnose) | Bit(Command::Check) | Bit(Command::Topology);
constexpr unsigned forPrompts = Bit(Command::Run) | Bit(Command::Diagnose) | Bit(Command::Check);

struct CommandInfo {
    Command command;
    const char* name;
    // Its arguments in order: DEVICE, TEST, DIR, and [COMMAND] for one that may be left out.
    std::vector<const char*> arguments;
    bool needsComponent;
    const char* summary;
    const char* details; // more for its own help; null for none
};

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
         N_("run every test of every device and show a summary"),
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
        {Command::Help,
         "help",
         {"[COMMAND]"},
         false,
         N_("show this help, or what COMMAND does and the options it takes"),
         nullptr},
    };
    return commands;
}

// Number options carry a decimal number of the front end's kind: no sign, no blanks.
std::string Number(const char* option, const std::string& value) {
    bool digits = !value.empty() && value.size() <= 9 &&
                  std::all_of(value.begin(), value.end(),
                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits) {
        throw UsageError(Say("{1} needs a number, not '{2}'", {option, value}));
    }
    return value;
}

bool IsAttributeName(const std::string& name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

void ApplySetting(Options& options, const std::string& value) {
    std::size_t equals = value.find('=');
    std::string parameter = value.substr(0, equals);
    if (equals == std::string::npos || !IsAttributeName(parameter)) {
        throw UsageError(Say("--set needs NAME=VALUE, not '{1}'", {value}));
    }
    options.settings.emplace_back(parameter, value.substr(equals + 1));
}

struct OptionInfo {
    const char* name;      // the long name, without "--"
    char letter;           // the short option, 0 for none
    const char* valueName; // null for a flag
    unsigned commands;     // Bit() of each command it applies to
    const char* help;
    void (*apply)(Options& options, const std::string& value);
};

// One row per option, in the order the help lists them.
const std::vector<OptionInfo>& OptionTable() {
    using V = const std::string&;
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
        {"set", 0, "NAME=VALUE", Bit(Command::Run),
         N_("set the test parameter NAME to VALUE, which must fit its type and range in the "
            "catalog, for instance --set minports=3"),
         ApplySetting},
        {"picture", 0, "FILE", Bit(Command::Topology),
         N_("also draw the bus into FILE, as SVG or PNG by its extension (.svg, .png)"),
         [](Options& o, V v) {
             CheckPictureFile(v);
             o.pictureFile = v;
         }},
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
    static const std::vector<std::pair<const char*, const char*>> pairs = {
        {"json", "xml"},
        {"quiet", "verbose"},
    };
    return pairs;
}

const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& info : Commands()) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

const CommandInfo& CommandOf(Command command) {
    for (const CommandInfo& info : Commands()) {
        if (info.command == command) {
            return info;
        }
    }
    return Commands().front();
}

bool Applies(const OptionInfo& option, Command command) {
    return (option.commands & Bit(command)) != 0;
}

std::size_t IndexOf(const char* name) {
    const std::vector<OptionInfo>& table = OptionTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (std::string(table[i].name) == name) {
            return i;
        }
    }
    return table.size();
}

constexpr std::size_t optionColumn = 26;

// One help entry: the head at the left, the text wrapped beside it.
std::string Entry(const std::string& head, const std::string& text, std::size_t width) {
    std::string line = head;
    line.resize(std::max(optionColumn, head.size() + 2), ' ');
    return line + Wrap(text, line.size(), width) + "\n";
}

// "  -m, --machine DIR  use the captured machine ...", or "      --state FILE  ...".
std::string OptionEntry(const OptionInfo& option, std::size_t width) {
    std::string head =
        option.letter != 0 ? std::string("  -") + option.letter + ", --" : "      --";
    head += option.name;
    if (option.valueName != nullptr) {
        head += std::string(" ") + option.valueName;
    }
    return Entry(head, Tr(option.help), width);
}

// The options that apply to every command of commands.
std::string OptionLines(unsigned commands, std::size_t width) {
    std::string text;
    for (const OptionInfo& option : OptionTable()) {
        if ((option.commands & commands) == commands) {
            text += OptionEntry(option, width);
        }
    }
    return text;
}

// The one list of exit statuses, in every help text (and so in a page made from the help).
std::string ExitStatusHelp(std::size_t width) {
    struct Status {
        ExitStatus status;
        const char* meaning;
    };
    static const Status statuses[] = {
        {exitPassed, N_("everything passed, or the command showed what was asked")},
        {exitFailed, N_("a test or diagnosis failed, was blocked, cancelled or not answered, or "
                        "the component answered with an error")},
        {exitUsage, N_("a usage error, an unknown device or test, a library that cannot be "
                       "loaded, a captured machine that cannot be used, a state file refused or "
                       "not saved, or output that cannot be written")},
        {exitNothingTested, N_("nothing was tested: no devices were found")},
        {exitInterrupted, N_("a second Ctrl-C ended tchost")},
    };
    std::string text = Tr("Exit status:") + "\n";
    for (const Status& entry : statuses) {
        std::string head = "  " + std::to_string(entry.status);
        head.resize(7, ' ');
        text += head + Wrap(Tr(entry.meaning), 7, width) + "\n";
    }
    return text;
}

std::string Synopsis(const CommandInfo& info) {
    std::string synopsis = info.name;
    for (const char* argument : info.arguments) {
        synopsis += std::string(" ") + argument;
    }
    return synopsis;
}

std::string CommandHelp(const CommandInfo& info) {
    const std::size_t width = HelpWidth();
    std::string text =
        std::string("Usage: tchost ") + Synopsis(info) + " " + Tr("[OPTIONS]") + "\n";
    if (info.needsComponent) {
        text +=
            std::string("  or:  tchost LIBRARY ") + Synopsis(info) + " " + Tr("[OPTIONS]") + "\n";
    }
    std::string summary = Tr(info.summary);
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    text += "\n" + Wrap(summary + ".", 0, width) + "\n";
    if (info.details != nullptr) {
        text += Wrap(Tr(info.details), 0, width) + "\n";
    }
    if (info.command == Command::Topology) {
        text += Wrap(TopologyHelp(), 0, width);
    }
    text += "\n" + Tr("Options:") + "\n" + OptionLines(Bit(info.command), width);
    text += "\n" + ExitStatusHelp(width);
    return text;
}

std::string HelpFor(const std::string& topic) {
    if (topic.empty()) {
        return GeneralHelp();
    }
    const CommandInfo* info = FindCommand(topic);
    if (info == nullptr) {
        throw UsageError(Say("unknown command '{1}'", {topic}));
    }
    return CommandHelp(*info);
}

// Whether a word that is no command names a library rather than a mistyped command.
bool LooksLikeLibrary(const std::string& word) {
    struct stat info {};
    return word.find('/') != std::string::npos || word.find(".so") != std::string::npos ||
           ::stat(word.c_str(), &info) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ProgramDirectory() {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return "";
    }
    std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.find_last_of('/'));
}

// What getopt_long returns for the option at table index i given in its long form; above
// every character so that it never meets a short option.
constexpr int longValueBase = 0x100;

struct Scanned {
    std::vector<std::pair<std::size_t, std::string>> given; // table index and value, in order
    std::vector<std::string> positional;
};

// The option a long form that getopt_long refused names: "--mach=x" gives "--mach".
std::string LongName(const char* argument) {
    std::string name = argument;
    return name.substr(0, name.find('='));
}

Scanned Scan(const std::vector<std::string>& arguments) {
    const std::vector<OptionInfo>& table = OptionTable();
    std::vector<option> longOptions;
    // ':' first: a missing value is told apart from an unknown option.
    std::string shortOptions = ":";
    for (std::size_t i = 0; i < table.size(); ++i) {
        const OptionInfo& info = table[i];
        longOptions.push_back({info.name,
                               info.valueName != nullptr ? required_argument : no_argument, nullptr,
                               longValueBase + static_cast<int>(i)});
        if (info.letter != 0) {
            shortOptions += info.letter;
            if (info.valueName != nullptr) {
                shortOptions += ':';
            }
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long reorders its argument vector; it gets copies of its own.
    std::vector<std::string> words;
    words.emplace_back("tchost");
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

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
        if (found == '?') {
            if (optopt >= longValueBase) {
                throw UsageError(Say("{1} takes no value", {spelled(indexOf(optopt), optopt)}));
            }
            if (optopt != 0) {
                throw UsageError(
                    Say("unknown option '{1}'", {std::string("-") + static_cast<char>(optopt)}));
            }
            const std::string name = LongName(argv[optind - 1]);
            std::string candidates;
            for (const OptionInfo& info : table) {
                if (std::string("--") + info.name != name &&
                    std::string("--").append(info.name).rfind(name, 0) == 0) {
                    candidates += (candidates.empty() ? "--" : ", --") + std::string(info.name);
                }
            }
            if (name.size() > 2 && !candidates.empty()) {
                throw UsageError(Say("ambiguous option '{1}': {2}", {name, candidates}));
            }
            throw UsageError(Say("unknown option '{1}'", {name}));
        }
        const std::size_t index = indexOf(found == ':' ? optopt : found);
        if (index >= table.size()) {
            throw UsageError(Tr("unknown option"));
        }
        if (found == ':') {
            throw UsageError(
                Say("{1} needs a value ({2})", {spelled(index, optopt), table[index].valueName}));
        }
        scanned.given.emplace_back(index, optarg != nullptr ? optarg : "");
    }
    for (int i = optind; i < argc; ++i) {
        scanned.positional.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    return scanned;
}

// Puts the command's arguments where Options keeps them.
void PlaceArguments(Options& options, const CommandInfo& info,
                    const std::vector<std::string>& values) {
    std::size_t required = 0;
    for (const char* argument : info.arguments) {
        required += argument[0] == '[' ? 0 : 1;
    }
    if (values.size() < required) {
        throw UsageError(Say("'{1}' needs {2}", {info.name, info.arguments[values.size()]}));
    }
    if (values.size() > info.arguments.size()) {
        throw UsageError(
            Say("unexpected argument '{1}' for '{2}'", {values[info.arguments.size()], info.name}));
    }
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

std::size_t HelpWidth() {
    std::size_t width = 80;
    winsize size{};
    if (::isatty(STDOUT_FILENO) != 0 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0) {
        width = size.ws_col;
    } else if (const char* columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        if (value > 0) {
            width = static_cast<std::size_t>(value);
        }
    }
    // Narrower leaves no room beside the options; wider lines are hard to follow.
    return std::clamp<std::size_t>(width, 40, 120);
}

std::string Wrap(const std::string& text, std::size_t indent, std::size_t width) {
    std::string wrapped;
    std::size_t column = indent;
    std::size_t start = 0;
    bool lineEmpty = true;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
        const std::string word = text.substr(start, end - start);
        if (!word.empty()) {
            const std::size_t length = DisplayWidth(word);
            if (!lineEmpty && column + 1 + length > width) {
                wrapped += "\n" + std::string(indent, ' ');
                column = indent;
                lineEmpty = true;
            }
            if (!lineEmpty) {
                wrapped += ' ';
                ++column;
            }
            wrapped += word;
            column += length;
            lineEmpty = false;
        }
        if (end < text.size() && text[end] == '\n') {
            wrapped += "\n" + std::string(end + 1 < text.size() ? indent : 0, ' ');
            column = indent;
            lineEmpty = true;
        }
        start = end + 1;
    }
    return wrapped;
}

std::string DefaultLibrary() {
    if (const char* named = std::getenv("TCHOST_LIBRARY"); named != nullptr && *named != '\0') {
        return named;
    }
    const std::string program = ProgramDirectory();
    if (!program.empty()) {
        // Installed (also where dpkg -x unpacked the package), then the build tree's bin/../lib.
        for (const char* relative : {"/" TCHOST_PRIVATE_LIBDIR_FROM_BINDIR, "/../lib"}) {
            const std::string candidate = program + relative + "/libtcfirewire.so";
            char resolved[PATH_MAX];
            if (IsRegularFile(candidate) && ::realpath(candidate.c_str(), resolved) != nullptr) {
                return resolved;
            }
        }
    }
    return TCHOST_INSTALLED_LIBRARY;
}

std::string GeneralHelp() {
    const std::size_t width = HelpWidth();
    std::string text = Tr("Usage: tchost COMMAND [ARGUMENTS] [OPTIONS]") + "\n" +
                       "  or:  tchost LIBRARY COMMAND [ARGUMENTS] [OPTIONS]\n" +
                       "  or:  tchost capture DIR [--machine SRC] [--anonymize]\n\n" +
                       Wrap(Tr("Loads a test-component library and drives it as a diagnostics "
                               "front end does: identifies devices, runs tests and diagnoses, "
                               "shows their progress and answers their prompts. Without "
                               "--library or LIBRARY it loads the installed FireWire component."),
                            0, width) +
                       "\n\n" + Tr("Commands:") + "\n";
    for (const CommandInfo& info : Commands()) {
        text += Entry("  " + Synopsis(info), Tr(info.summary), width);
    }
    text += "\n" + Tr("Options of every command:") + "\n" + OptionLines(forComponent, width) +
            OptionEntry(OptionTable()[IndexOf("version")], width);
    text += "\n" +
            Wrap(Tr("'tchost COMMAND --help' or 'tchost help COMMAND' lists the options of one "
                    "command."),
                 0, width) +
            "\n\n";
    text += Wrap(Tr("For scripts and CI: --json on every command; --xml, the component's answers "
                    "unchanged, on every command but check; check --junit FILE writes a JUnit XML "
                    "report."),
                 0, width) +
            "\n\n";
    text += ExitStatusHelp(width) + "\n";
    text += Tr("Environment:") + "\n";
    text +=
        Entry("  TCHOST_LIBRARY", Tr("the test component to load when no LIBRARY is named"), width);
    text += Entry("  ZENTRIXWRITEDIR",
                  Tr("where the component writes its diagnosis files (for topology, a directory "
                     "of tchost's own otherwise, removed at the end)"),
                  width);
    text += Entry("  TMPDIR", Tr("where that directory of tchost's own is made"), width);
    text += Entry("  LANGUAGE, LC_ALL, LC_MESSAGES, LANG",
                  Tr("the language of the messages (German and English)"), width);
    text += "\n" + Tr("Examples:") + "\n";
    for (const char* example :
         {"tchost check", "tchost check --machine /usr/share/tcfirewire/machines/consistent-bus",
          "tchost run fwDevice0 PortCountTest --set minports=3",
          "tchost topology fwDevice0 --picture bus.svg", "tchost check --junit report.xml --json",
          "tchost capture /tmp/fw-capture --anonymize"}) {
        text += std::string("  ") + example + "\n";
    }
    return text;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                                   std::string* hintOut) {
    std::string ignoredHint;
    std::string& hint = hintOut != nullptr ? *hintOut : ignoredHint;
    // A usage error points to the help of the command it was given for, also an error found
    // before the words are told apart: the command is the first word that names one.
    hint = "tchost --help";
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
    if (words.empty()) {
        if (!given(IndexOf("version"))) {
            throw UsageError(Tr("missing COMMAND"));
        }
        info = &CommandOf(Command::Version);
    } else if ((info = FindCommand(words[0])) != nullptr) {
        words.erase(words.begin());
    } else if (words.size() == 1) {
        throw UsageError(LooksLikeLibrary(words[0])
                             ? Say("missing COMMAND after the library {1}", {words[0]})
                             : Say("unknown command '{1}'", {words[0]}));
    } else {
        positionalLibrary = words[0];
        info = FindCommand(words[1]);
        if (info == nullptr) {
            throw UsageError(Say("unknown command '{1}'", {words[1]}));
        }
        words.erase(words.begin(), words.begin() + 2);
    }
    hint = "tchost " + std::string(info->name) + " --help";
    options.command = info->command;
    options.commandName = info->name;
    PlaceArguments(options, *info, words);

    for (const auto& [index, value] : scanned.given) {
        if (!Applies(table[index], info->command)) {
            throw UsageError(Say("{1} does not apply to '{2}'",
                                 {std::string("--") + table[index].name, info->name}));
        }
        table[index].apply(options, value);
    }
    for (const auto& [first, second] : Contradictions()) {
        if (given(IndexOf(first)) && given(IndexOf(second))) {
            throw UsageError(Say("{1} and {2} cannot be used together",
                                 {std::string("--") + first, std::string("--") + second}));
        }
    }
    if (!positionalLibrary.empty() && !options.library.empty()) {
        throw UsageError(Say("two libraries given: {1} and --library {2}",
                             {positionalLibrary, options.library}));
    }
    if (options.library.empty()) {
        options.library = positionalLibrary;
    }
    if (options.library.empty() && info->needsComponent) {
        options.library = DefaultLibrary();
    }
    if (info->command == Command::Help) {
        parsed.helpText = HelpFor(options.topic);
    }
    return parsed;
}

} // namespace tchost
