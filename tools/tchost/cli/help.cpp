// The help texts, made from the command line's tables and wrapped to the terminal's width; the
// man page and the bash completion are made from them in turn.
#include "tools/tchost/cli/command_table.h"
#include "tools/tchost/cli/options.h"
#include "tools/tchost/reports/topology.h"
#include "tools/tchost/session/console.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace tchost {
namespace {

// The column at which the text beside a head begins, counted from 0.
constexpr std::size_t optionColumn = 26;

// One help entry: the head at the left, the text wrapped beside it.
// A head too long for its column stands on a line of its own, the text below it.
std::string Entry(const std::string& head, const std::string& text, std::size_t width) {
    // The 2 keeps at least two spaces between head and text: a head of 24 characters still fits
    // beside its text, one of 25 gets its own line.
    if (head.size() + 2 > optionColumn) {
        return head + "\n" + std::string(optionColumn, ' ') + Wrap(text, optionColumn, width) +
               "\n";
    }
    std::string line = head;
    line.resize(optionColumn, ' ');
    return line + Wrap(text, line.size(), width) + "\n";
}

// The options that apply to every command of commands.
std::string OptionLines(unsigned commands, std::size_t width) {
    std::string text;
    for (const OptionInfo& option : OptionTable()) {
        // Every bit asked for must be set. For a single command that is plain membership; for a
        // mask of several, an option that lacks even one of them is left out.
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
    // The table holds the untranslated texts, as it is built only once; Tr turns them into the
    // user's language each time the help is made.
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
        // The padding and the indent given to Wrap are the same 7 columns and must change
        // together, or continued lines no longer stand under the first.
        head.resize(7, ' ');
        text += head + Wrap(Tr(entry.meaning), 7, width) + "\n";
    }
    return text;
}

// Joins the name and the arguments with single spaces, so "run" with DEVICE and TEST gives "run
// DEVICE TEST". The usage lines and the general list of commands both use it.
std::string Synopsis(const CommandInfo& info) {
    std::string synopsis = info.name;
    for (const char* argument : info.arguments) {
        synopsis += std::string(" ") + argument;
    }
    return synopsis;
}

// Builds the page from the command's table row, in the order usage, summary, details, options,
// exit statuses. The width is measured once, so that all parts wrap alike.
std::string CommandHelp(const CommandInfo& info) {
    const std::size_t width = HelpWidth();
    std::string text =
        std::string("Usage: tchost ") + Synopsis(info) + " " + Tr("[OPTIONS]") + "\n";
    if (info.needsComponent) {
        text +=
            std::string("  or:  tchost LIBRARY ") + Synopsis(info) + " " + Tr("[OPTIONS]") + "\n";
    }
    std::string summary = Tr(info.summary);
    // Capitalised after translation, because the table's summary also serves as a lower-case entry
    // in the general help. The cast to unsigned char is needed: toupper is undefined for a
    // negative char, which a byte of a UTF-8 letter can be.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    text += "\n" + Wrap(summary + ".", 0, width) + "\n";
    if (info.details != nullptr) {
        text += Wrap(Tr(info.details), 0, width) + "\n";
    }
    if (info.command == Command::Topology) {
        // No newline is added here, unlike above: Wrap keeps the line breaks of its text, so
        // TopologyHelp settles how this part ends.
        text += Wrap(TopologyHelp(), 0, width);
    }
    text += "\n" + Tr("Options:") + "\n" + OptionLines(Bit(info.command), width);
    text += "\n" + ExitStatusHelp(width);
    return text;
}

// Whether a word that is no command names a library rather than a mistyped command.

} // namespace

// "  -m, --machine DIR  use the captured machine ...", or "      --state FILE  ...".
std::string OptionEntry(const OptionInfo& option, std::size_t width) {
    // Both forms are 8 characters long up to the name, so long names line up whether or not there
    // is a short option.
    std::string head =
        option.letter != 0 ? std::string("  -") + option.letter + ", --" : "      --";
    head += option.name;
    if (option.valueName != nullptr) {
        head += std::string(" ") + option.valueName;
    }
    return Entry(head, Tr(option.help), width);
}

std::string HelpFor(const std::string& topic) {
    if (topic.empty()) {
        return GeneralHelp();
    }
    const CommandInfo* info = FindCommand(topic);
    // The lookup answers null for an unknown name, so this must come before info is dereferenced
    // below.
    if (info == nullptr) {
        throw UsageError(Say("unknown command '{1}'", {topic}));
    }
    return CommandHelp(*info);
}

// Asks the terminal first, and falls back to COLUMNS when standard output is no terminal or its
// size is not known, then to 80. The limits at the end apply to whichever was found: output to a
// pipe with COLUMNS=200 is wrapped at 120.
std::size_t HelpWidth() {
    std::size_t width = 80;
    winsize size{};
    if (::isatty(STDOUT_FILENO) != 0 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0) {
        width = size.ws_col;
    } else if (const char* columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        // strtol gives 0 for text that is no number, which keeps the 80; a negative value must not
        // reach the cast, which would make it a huge width.
        if (value > 0) {
            width = static_cast<std::size_t>(value);
        }
    }
    // Narrower leaves no room beside the options; wider lines are hard to follow.
    return std::clamp<std::size_t>(width, 40, 120);
}

// Fills lines word by word. The caller has already written the first indent columns, so only the
// following lines are indented here, and width counts the indent too. Runs of spaces shrink to
// one, line breaks in the text are kept, and a word wider than the room left stands uncut on a
// line of its own.
std::string Wrap(const std::string& text, std::size_t indent, std::size_t width) {
    std::string wrapped;
    std::size_t column = indent;
    std::size_t start = 0;
    bool lineEmpty = true;
    while (start <= text.size()) {
        // The min turns "no separator found" into the end of the text; start then moves one past
        // it, which ends the loop.
        const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
        const std::string word = text.substr(start, end - start);
        if (!word.empty()) {
            // Measured in columns, not bytes: an umlaut takes two bytes in UTF-8 but one column on
            // the screen.
            const std::size_t length = DisplayWidth(word);
            // With indent 26 and width 40, "use the" reaches column 33; "captured" would need 33 +
            // 1 + 8 = 42 and moves to the next line. Testing lineEmpty first avoids a blank line
            // before an overlong word.
            if (!lineEmpty && column + 1 + length > width) {
                wrapped += "\n" + std::string(indent, ' ');
                column = indent;
                lineEmpty = true;
            }
            // The space is written only in front of a further word, so a wrapped line never ends
            // in one.
            if (!lineEmpty) {
                wrapped += ' ';
                ++column;
            }
            wrapped += word;
            column += length;
            lineEmpty = false;
        }
        if (end < text.size() && text[end] == '\n') {
            // A line break that ends the text gets no indent after it, so whatever the caller
            // appends starts at the left edge.
            wrapped += "\n" + std::string(end + 1 < text.size() ? indent : 0, ' ');
            column = indent;
            lineEmpty = true;
        }
        start = end + 1;
    }
    return wrapped;
}

// Puts the rows of the command and option tables between fixed sections, so a new command appears
// here by its row alone, while the environment variables and examples have to be kept up by hand.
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
    // The mask picks the options shared by all commands that load a component. The version row is
    // added by name: it must exist, since IndexOf otherwise gives an index past the end, and it
    // must not carry the whole mask itself, or it would be listed twice.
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
    // This head is longer than the column allows, so Entry puts its text on the line below.
    text += Entry("  LANGUAGE, LC_ALL, LC_MESSAGES, LANG",
                  Tr("the language of the messages (German and English)"), width);
    text += "\n" + Tr("Examples:") + "\n";
    // The command lines are shown as they are in every language; only the purposes are translated,
    // when they are printed.
    static const std::pair<const char*, const char*> examples[] = {
        {"tchost check", N_("run every test of this machine's FireWire devices (as root)")},
        {"tchost check -m /usr/share/tcfirewire/machines/consistent-bus",
         N_("the same on a captured machine, without the hardware")},
        {"tchost run fwDevice0 PortCountTest --set minports=3",
         N_("run one test with a parameter of its own")},
        {"tchost topology fwDevice0 --picture bus.svg",
         N_("show the bus as a tree and draw it (Graphviz)")},
        {"tchost check --junit report.xml --json",
         N_("for CI: a JUnit report, and a JSON document on standard output")},
        {"tchost capture /tmp/fw-capture --anonymize",
         N_("capture this machine's bus for a bug report")},
    };
    for (const auto& [example, purpose] : examples) {
        text += Entry(std::string("  ") + example, Tr(purpose), width);
    }
    return text;
}

} // namespace tchost
