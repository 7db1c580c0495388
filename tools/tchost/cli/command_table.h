// The command line's tables: the commands and the options, each a row of its own, which the
// parser (options.cpp) and the help (help.cpp) both read. The rows are in options.cpp; see
// options.h for how to add one.
#pragma once

#include "tools/tchost/cli/options.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tchost {

constexpr unsigned Bit(Command command) {
    return 1u << static_cast<unsigned>(command);
}

// The commands that load a component, and those that answer prompts.
constexpr unsigned forComponent =
    Bit(Command::Version) | Bit(Command::Catalog) | Bit(Command::Identify) | Bit(Command::Run) |
    Bit(Command::Diagnose) | Bit(Command::Check) | Bit(Command::Topology) | Bit(Command::Watch);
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

struct OptionInfo {
    const char* name;      // the long name, without "--"
    char letter;           // the short option, 0 for none
    const char* valueName; // null for a flag
    unsigned commands;     // Bit() of each command it applies to
    const char* help;
    void (*apply)(Options& options, const std::string& value);
};

const std::vector<CommandInfo>& Commands();
// One row per option, in the order the help lists them.
const std::vector<OptionInfo>& OptionTable();
// Options that say opposite things; given together, neither is obeyed.
const std::vector<std::pair<const char*, const char*>>& Contradictions();
const CommandInfo* FindCommand(const std::string& name);
const CommandInfo& CommandOf(Command command);
// The row of the option named name (without "--"); OptionTable().size() for none.
std::size_t IndexOf(const char* name);

// The help of the command named topic, or the general help when topic is empty; raises
// UsageError for a name that is no command.
std::string HelpFor(const std::string& topic);
// The line of one option in a help text.
std::string OptionEntry(const OptionInfo& option, std::size_t width);

} // namespace tchost
