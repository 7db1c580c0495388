// PromptAnswerer: answers the component's prompts for a person or a script.
//
// Answers come, in this order of preference, from the --answer values (taken one per prompt) and
// from the terminal (standard input when it is one, else /dev/tty). With neither, nothing is
// chosen: the prompt is not answered, unless --default-answers asked for the first option. No
// prompt is ever answered "yes" in silence.
#pragma once

#include "tools/tchost/session/console.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tchost {

struct PromptRequest {
    std::string device;
    std::string test;
    std::string message;
    std::vector<std::string> options; // captions, in the component's order
};

// The option that an answer names: its number as shown (from 1) or its caption, ignoring case.
std::optional<std::size_t> MatchOption(const std::string& answer,
                                       const std::vector<std::string>& options);

struct PromptAnswer {
    enum class Kind {
        Given,       // value is the reply
        NotAnswered, // nobody could answer; reason says why
        Refused,     // an --answer names no option of the prompt; reason says so
    };
    Kind kind = Kind::Given;
    std::string value;
    std::string reason;
};

class PromptAnswerer {
public:
    // defaultAnswers: with no terminal and no --answer left, take the first option.
    PromptAnswerer(Console& console, std::vector<std::string> scriptedAnswers, bool defaultAnswers);
    ~PromptAnswerer();
    PromptAnswerer(const PromptAnswerer&) = delete;
    PromptAnswerer& operator=(const PromptAnswerer&) = delete;

    // The reply value, when there is one: the chosen option's position counted from 0, or, for a
    // prompt without options, the text given. Prompts from several threads are answered one
    // after another.
    PromptAnswer Answer(const PromptRequest& prompt);

    // The --answer values that no prompt took, in order.
    std::vector<std::string> Unused();

    // Ctrl-C: a prompt waiting for the terminal takes the first option, and so do later ones.
    // Safe from any thread.
    void Interrupt();

private:
    int InputTerminal();
    std::optional<std::string> ReadLine(int fd);
    PromptAnswer FirstChoice(const PromptRequest& prompt, const std::string& why);
    PromptAnswer NotAnswered(const std::string& why);

    Console& console;
    std::mutex mutex;
    std::deque<std::string> scripted;
    bool defaults;
    bool refused = false; // an --answer named no option: the command ends
    std::atomic<bool> interrupted{false};
    int wakePipe[2] = {-1, -1};
    int terminalFd = -2; // -2: not looked for yet; -1: none
    bool ownTerminalFd = false;
};

} // namespace tchost
