/*
 * Turns one prompt at a time into a reply value, shown on the console as a numbered list and
 * answered from queued text, the terminal or the first option. Answer does all the choosing: it
 * holds one mutex from printing the prompt to returning, so the queue, the refused flag and the
 * terminal descriptor have a single user at a time. Interrupt stays outside that mutex and reaches
 * a waiting ReadLine through an atomic flag and a pipe that its poll watches. Once set, neither
 * the interrupted flag nor the refused flag is cleared.
 */
#include "tools/tchost/session/prompt_answerer.h"

#include "tools/tchost/session/messages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tchost {
namespace {

constexpr std::size_t maxAnswerLength = 4096;

std::string Trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return "";
    }
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, hence the casts to
               // unsigned char; the comparison goes byte by byte.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string OptionLabel(const PromptRequest& prompt, std::size_t index) {
    return std::to_string(index + 1) + " (" + prompt.options[index] + ")";
}

} // namespace

std::optional<std::size_t> MatchOption(const std::string& answer,
                                       const std::vector<std::string>& options) {
    std::string text = Trim(answer);
    // At most nine digits reach stoul, so it cannot overflow or throw; a longer run of digits is
    // compared with the captions instead.
    if (!text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        std::size_t number = std::stoul(text);
        // Shown numbers start at 1 and the result at 0: with three options, "2" gives 1, while "0"
        // and "4" give nothing, even if a caption reads "4".
        if (number >= 1 && number <= options.size()) {
            return number - 1;
        }
        return std::nullopt;
    }
    // Of captions that differ only in case or outer blanks, the first wins; a blank answer matches
    // none.
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (!text.empty() && EqualIgnoringCase(text, Trim(options[i]))) {
            return i;
        }
    }
    return std::nullopt;
}

PromptAnswerer::PromptAnswerer(Console& output, std::vector<std::string> scriptedAnswers,
                               bool defaultAnswers)
    : console(output), scripted(scriptedAnswers.begin(), scriptedAnswers.end()),
      defaults(defaultAnswers) {
    // Non-blocking, so that the write in Interrupt cannot hang on a full pipe. On failure both
    // ends become -1, which the other methods test before using them.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
    }
}

PromptAnswerer::~PromptAnswerer() {
    for (int fd : wakePipe) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Standard input, when it serves as the terminal, is not ours to close.
    if (ownTerminalFd) {
        ::close(terminalFd);
    }
}

void PromptAnswerer::Interrupt() {
    // The flag is set before the byte is written, so a ReadLine woken by the pipe finds it set.
    // Taking the mutex here would block until the prompt was answered, since Answer holds it while
    // waiting.
    interrupted.store(true);
    if (wakePipe[1] >= 0) {
        char byte = 'i';
        [[maybe_unused]] ssize_t n = ::write(wakePipe[1], &byte, 1);
    }
}

std::vector<std::string> PromptAnswerer::Unused() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<std::string>(scripted.begin(), scripted.end());
}

PromptAnswer PromptAnswerer::Answer(const PromptRequest& prompt) {
    std::lock_guard<std::mutex> lock(mutex);
    if (refused) {
        // tchost is ending with the usage error: later prompts of the test are not shown.
        return {PromptAnswer::Kind::NotAnswered, "", Tr("an earlier --answer named no option")};
    }
    std::vector<std::string> lines;
    std::string who = prompt.device + (prompt.test.empty() ? "" : " " + prompt.test);
    lines.push_back(Say("Prompt from {1}:", {who}));
    std::string message = prompt.message.empty() ? Tr("(no message)") : prompt.message;
    lines.push_back("  " + message);
    for (std::size_t i = 0; i < prompt.options.size(); ++i) {
        lines.push_back("    " + std::to_string(i + 1) + ") " + prompt.options[i]);
    }
    console.Block(lines);

    if (!scripted.empty()) {
        std::string given = scripted.front();
        // The value leaves the queue before it is matched, so one that names no option is not
        // reported by Unused.
        scripted.pop_front();
        if (prompt.options.empty()) {
            console.Notice("  " + Say("Answer: '{1}', from --answer", {given}));
            return {PromptAnswer::Kind::Given, given, ""};
        }
        if (std::optional<std::size_t> index = MatchOption(given, prompt.options)) {
            console.Notice("  " + Say("Answer: {1}, from --answer", {OptionLabel(prompt, *index)}));
            return {PromptAnswer::Kind::Given, std::to_string(*index), ""};
        }
        std::string options;
        for (std::size_t i = 0; i < prompt.options.size(); ++i) {
            options += (i == 0 ? "" : ", ") + OptionLabel(prompt, i);
        }
        refused = true;
        return {PromptAnswer::Kind::Refused, "",
                Say("--answer {1} names no option of the prompt '{2}'; its options are: {3}",
                    {given, message, options})};
    }
    // Tested after the queue, so scripted answers still apply after an interrupt.
    if (interrupted.load()) {
        return FirstChoice(prompt, Tr("interrupted"));
    }
    int fd = InputTerminal();
    if (fd < 0) {
        std::string why = Tr("no terminal to answer on and no --answer left");
        return defaults ? FirstChoice(prompt, Say("{1}; --default-answers", {why}))
                        : NotAnswered(why);
    }
    std::string question =
        "  " + (prompt.options.empty()
                    ? Tr("Answer: ")
                    : Say("Answer [1-{1}]: ", {std::to_string(prompt.options.size())}));
    for (;;) {
        console.Ask(question);
        if (!console.MessagesOnTerminal()) {
            // The person answering sees the terminal, not where the messages go.
            WriteAll(fd, Clean(question));
        }
        std::optional<std::string> line = ReadLine(fd);
        // ReadLine returns nothing for an interrupt, the end of input and a failed read alike; the
        // flag tells the first from the others.
        if (!line) {
            return interrupted.load() ? FirstChoice(prompt, Tr("interrupted"))
                                      : NotAnswered(Tr("no answer typed"));
        }
        // An empty line counts as an answer here, whereas with options it matches nothing and the
        // question is asked again.
        if (prompt.options.empty()) {
            return {PromptAnswer::Kind::Given, Trim(*line), ""};
        }
        if (std::optional<std::size_t> index = MatchOption(*line, prompt.options)) {
            return {PromptAnswer::Kind::Given, std::to_string(*index), ""};
        }
        console.Notice("  " + Say("Please type a number from 1 to {1}.",
                                  {std::to_string(prompt.options.size())}));
    }
}

PromptAnswer PromptAnswerer::FirstChoice(const PromptRequest& prompt, const std::string& why) {
    if (prompt.options.empty()) {
        console.Notice("  " + Say("{1}: answering with an empty text", {why}));
        return {PromptAnswer::Kind::Given, "", ""};
    }
    console.Notice("  " + Say("{1}: choosing option {2}", {why, OptionLabel(prompt, 0)}));
    // The reply is a position from 0, so "0" is the option shown as 1.
    return {PromptAnswer::Kind::Given, "0", ""};
}

PromptAnswer PromptAnswerer::NotAnswered(const std::string& why) {
    console.Notice("  " + Say("Not answered: {1}; the test is cancelled (give --answer, or "
                              "--default-answers to take the first option)",
                              {why}));
    return {PromptAnswer::Kind::NotAnswered, "", why};
}

int PromptAnswerer::InputTerminal() {
    // The search happens once; a failed open leaves -1, which is kept too, so later prompts do not
    // try again.
    if (terminalFd != -2) {
        return terminalFd;
    }
    if (::isatty(STDIN_FILENO) == 1) {
        terminalFd = STDIN_FILENO;
        return terminalFd;
    }
    // Opened for writing as well because Answer may print the question on this descriptor;
    // O_NOCTTY keeps the open from giving the process a controlling terminal.
    terminalFd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    ownTerminalFd = terminalFd >= 0;
    return terminalFd;
}

// One line from fd; nothing at the end of input or when interrupted.
std::optional<std::string> PromptAnswerer::ReadLine(int fd) {
    std::string line;
    for (;;) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int ready = ::poll(watched, wakePipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        // Comes before the read, so an interrupt discards a partly typed line. The pipe is never
        // drained, which makes later polls return at once, in keeping with the flag.
        if (interrupted.load()) {
            return std::nullopt;
        }
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char byte = 0;
        // Reading single bytes leaves whatever follows the newline for the next prompt.
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            // A last line without a newline still counts as an answer.
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        }
        if (byte == '\n') {
            return line;
        }
        // Bytes past the limit are dropped but still read up to the newline; otherwise the rest of
        // a long line would answer the next prompt.
        if (line.size() < maxAnswerLength) {
            line += byte;
        }
    }
}

} // namespace tchost
