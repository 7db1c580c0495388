/*
 * Writes the program's output, keeping results, messages and a live progress bar from running into
 * each other. Results go to standard output; messages and the bar go to the stream the constructor
 * chose. Methods ending in Locked expect the caller to hold the mutex, which is not recursive. The
 * bar occupies the terminal's current line, so text for that terminal has to clear it first, and
 * notices draw it again afterwards. Once EndOutput has run, WriteLocked drops what it is given,
 * while Error still reaches standard error.
 */
#include "tools/tchost/session/console.h"

#include "framework/xmldef.h"
#include "runtime/files.h"
#include "tools/tchost/reports/states.h"
#include "tools/tchost/session/messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>
#include <wchar.h>

namespace tchost {
namespace {

// Carriage return goes to the start of the line, and ESC [ K erases from there to its end.
constexpr const char* clearLine = "\r\033[K";
constexpr int barCells = 24;

// The characters of text in the locale's character type (UTF-8, which main sees to), each with
// the bytes it takes. A byte that starts no character stands for U+FFFD, one column wide.
struct Character {
    wchar_t wide;
    std::size_t bytes;
};

// Splits text into characters together with their byte lengths, which add up to the size of text;
// CutToWidth relies on that to find its cut.
std::vector<Character> Characters(const std::string& text) {
    std::vector<Character> characters;
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        wchar_t wide = 0;
        std::size_t length = std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
        // -1 marks an invalid sequence and -2 an incomplete one. The conversion state is unusable
        // after an error, so it is reset, and decoding resumes one byte further on.
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            state = std::mbstate_t{};
            wide = L'\uFFFD';
            length = 1;
        } else if (length == 0) {
            // mbrtowc returns 0 for a NUL; without this the loop would stay on the same byte
            // forever.
            length = 1; // an embedded NUL
        }
        characters.push_back({wide, length});
        i += length;
    }
    return characters;
}

// Columns of one character; one for what the library cannot measure (it is shown as one).
std::size_t Columns(wchar_t wide) {
    int width = ::wcwidth(wide);
    return width < 0 ? 1 : static_cast<std::size_t>(width);
}

// Cuts text to at most width columns on screen, never inside a character.
std::string CutToWidth(const std::string& text, std::size_t width) {
    std::size_t shown = 0;
    std::size_t bytes = 0;
    for (const Character& character : Characters(text)) {
        // The width is added before the test and the bytes after it, so a character that crosses
        // the limit is left out whole. With width 5 and 4 columns used, a two-column character
        // ends the text at 4.
        shown += Columns(character.wide);
        if (shown > width) {
            return text.substr(0, bytes);
        }
        bytes += character.bytes;
    }
    return text;
}

} // namespace

void WriteAll(int fd, const std::string& text) {
    ::WriteAll(fd, text.data(), text.size());
}

void AppendClean(std::string& out, const std::string& text) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0; // where the bytes not yet appended start
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // C1 controls are U+0080..U+009F, in UTF-8 the bytes C2 80..C2 9F.
        const bool control = c < 0x20 || c == 0x7F;
        // The bound on i + 1 keeps the look ahead inside the text. Other pairs that start with C2,
        // such as C2 A0, pass unchanged.
        const bool c1 = c == 0xC2 && i + 1 < size &&
                        static_cast<unsigned char>(data[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(data[i + 1]) <= 0x9F;
        if (!control && !c1) {
            continue;
        }
        // Runs of plain bytes go out whole; each control becomes one blank.
        out.append(data + run, i - run);
        out += ' ';
        if (c1) {
            // Skips the second byte of the pair, so the two bytes give one blank.
            ++i;
        }
        run = i + 1;
    }
    // Appends what follows the last control character, or the whole text if there was none.
    out.append(data + run, size - run);
}

std::string Clean(const std::string& text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    AppendClean(cleaned, text);
    return cleaned;
}

std::size_t DisplayWidth(const std::string& text) {
    // ASCII, as most of a table is: one column a character (a control one is shown as one).
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; })) {
        return text.size();
    }
    std::vector<Character> characters = Characters(text);
    std::wstring wide;
    wide.reserve(characters.size());
    for (const Character& character : characters) {
        wide += character.wide;
    }
    // wcswidth gives -1 as soon as one character has no known width.
    int width = ::wcswidth(wide.c_str(), wide.size());
    if (width >= 0) {
        return static_cast<std::size_t>(width);
    }
    // Some character the library cannot measure: count it as one column and the rest as
    // measured.
    std::size_t columns = 0;
    for (wchar_t character : wide) {
        columns += Columns(character);
    }
    return columns;
}

// Lays out the table in two passes: the first cleans and measures the cells and finds each
// column's width, the second joins them with padding. Cells lie row after row in one vector, so
// with 3 columns row r starts at index 3 * r, the headers being row 0.
std::vector<std::string> FormatTable(const Table& table, const std::string& indent,
                                     std::size_t gap) {
    // Every cell cleaned and measured once: a table of devices has thousands of rows.
    const std::size_t columns = table.headers.size();
    std::vector<std::string> cells;
    std::vector<std::size_t> cellWidths;
    cells.reserve((table.rows.size() + 1) * columns);
    cellWidths.reserve(cells.capacity());
    std::vector<std::size_t> widths(columns, 0);
    const auto addRow = [&](const std::vector<std::string>& row) {
        for (std::size_t column = 0; column < columns; ++column) {
            // A short row is filled up with empty cells, and cells beyond the headers are ignored.
            cells.push_back(column < row.size() ? Clean(row[column]) : std::string());
            cellWidths.push_back(DisplayWidth(cells.back()));
            widths[column] = std::max(widths[column], cellWidths.back());
        }
    };
    addRow(table.headers);
    for (const auto& row : table.rows) {
        addRow(row);
    }
    std::vector<std::string> lines;
    lines.reserve(table.rows.size() + 1);
    // Without headers cells is empty, so the loop does not start and a step of 0 does no harm.
    for (std::size_t first = 0; first < cells.size(); first += columns) {
        std::string line = indent;
        for (std::size_t column = 0; column < columns; ++column) {
            line += cells[first + column];
            if (column + 1 < columns) {
                // Padding is counted in screen columns, not bytes. A cell of 5 in a column of 8
                // with a gap of 2 gets 8 - 5 + 2 = 5 blanks.
                line.append(widths[column] - cellWidths[first + column] + gap, ' ');
            }
        }
        // Empty cells at the end of a row would otherwise leave their padding behind.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// terminal describes the stream that carries the messages, so the bar depends on that stream even
// if standard output is redirected.
Console::Console(bool messagesToStderr, bool quietEvents, bool verboseProgress)
    : messages(messagesToStderr ? stderr : stdout),
      terminal(::isatty(::fileno(messagesToStderr ? stderr : stdout)) == 1), quiet(quietEvents),
      verbose(verboseProgress) {}

void Console::Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearBarLocked(); // a bar on the same terminal
    WriteLocked(stdout, Clean(text) + "\n");
}

void Console::Lines(const std::vector<std::string>& lines) {
    // One write for a whole table, however many thousand rows it has.
    std::size_t size = 0;
    // An upper bound for the reservation: AppendClean never makes a text longer, and each line
    // adds one line break.
    for (const std::string& line : lines) {
        size += line.size() + 1;
    }
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) {
        AppendClean(text, line);
        text += '\n';
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (messages == stdout) {
        ClearBarLocked();
    }
    WriteLocked(stdout, text);
}

// Skips Clean, so line breaks inside the text survive; a final one is added only where it is
// missing.
void Console::Raw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    WriteLocked(stdout, text.empty() || text.back() != '\n' ? text + "\n" : text);
}

void Console::Error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (messages == stderr || ::isatty(STDERR_FILENO) == 1) {
        ClearBarLocked();
    }
    // Flushed first, so that output written earlier comes before the error when both go to the
    // same place.
    std::fflush(stdout);
    // Errors are written even after the output has ended: they say why it ends.
    std::fputs(("tchost: " + Clean(text) + "\n").c_str(), stderr);
    std::fflush(stderr);
    DrawBarLocked();
}

void Console::Notice(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    WriteMessageLocked(Clean(text));
}

void Console::Event(const std::string& caption, const std::string& description) {
    if (quiet) {
        return;
    }
    std::string line;
    line.reserve(caption.size() + description.size() + 7);
    line += "  * ";
    AppendClean(line, caption);
    if (!description.empty()) {
        line += ": ";
        AppendClean(line, description);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (barActive && runEnded && !verbose) {
        return; // "Test passed: ..." after the run said so
    }
    WriteMessageLocked(line);
}

void Console::Block(const std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearBarLocked();
    std::string text;
    for (const std::string& line : lines) {
        text += Clean(line) + "\n";
    }
    WriteLocked(messages, text);
}

// On a terminal the answer is typed behind the question, so no line break follows. The bar is not
// drawn again here, since that would erase the question.
void Console::Ask(const std::string& question) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearBarLocked();
    WriteLocked(messages, Clean(question) + (terminal ? "" : "\n"));
}

void Console::EndOutput() {
    std::lock_guard<std::mutex> lock(mutex);
    // The bar has to go before ended is set, because WriteLocked would drop the clearing sequence
    // afterwards.
    ClearBarLocked();
    ended = true;
}

std::optional<std::string> Console::OutputFailure() {
    std::lock_guard<std::mutex> lock(mutex);
    // The flush brings out an error that buffered output has not shown yet. EIO stands in when
    // errno says nothing, since 0 in writeError means no failure.
    if (writeError == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
        writeError = errno != 0 ? errno : EIO;
    }
    if (writeError == 0) {
        return std::nullopt;
    }
    return std::string(std::strerror(writeError));
}

void Console::WriteLocked(std::FILE* stream, const std::string& text) {
    if (ended) {
        return;
    }
    std::fputs(text.c_str(), stream);
    // Only the first failure on standard output is kept for OutputFailure; one on standard error
    // is not recorded.
    if ((std::fflush(stream) != 0 || std::ferror(stream) != 0) && stream == stdout &&
        writeError == 0) {
        writeError = errno != 0 ? errno : EIO;
    }
}

void Console::BeginProgress(const std::string& device, const std::string& test,
                            const std::string& caption) {
    std::lock_guard<std::mutex> lock(mutex);
    runDevice = device;
    runTest = test;
    runCaption = caption.empty() ? test : caption;
    // Forgotten so that the new run's first state is printed even if it equals the last state of
    // the run before.
    lastState.clear();
    bar = ProgressUpdate{};
    barActive = true;
    runEnded = false;
}

// On a terminal each update during a run redraws the bar; elsewhere a line is written only when
// the state changes.
void Console::Progress(const ProgressUpdate& update) {
    std::lock_guard<std::mutex> lock(mutex);
    bool final = IsFinalState(update.state);
    // Event reads this flag to leave out what would repeat the end of the run.
    if (final && barActive) {
        runEnded = true;
    }
    if (terminal) {
        if (!barActive) {
            return;
        }
        bar = update;
        DrawBarLocked();
        return;
    }
    // Updates that change only the percentage or the operation end here, which keeps a log file
    // short.
    if (update.state.empty() || update.state == lastState) {
        return;
    }
    lastState = update.state;
    if (final && !verbose) {
        return;
    }
    // An update may name its own device and test; the names from BeginProgress fill in where it
    // does not.
    std::string who = update.device.empty() ? runDevice : update.device;
    std::string what = update.test.empty() ? runTest : update.test;
    std::string line =
        "  " + who + (what.empty() ? "" : " " + what) + ": " + ShownState(update.state);
    if (!update.operation.empty()) {
        line += " - " + update.operation;
    }
    WriteLocked(messages, Clean(line) + "\n");
}

void Console::EndProgress() {
    std::lock_guard<std::mutex> lock(mutex);
    ClearBarLocked();
    barActive = false;
}

void Console::WriteMessageLocked(const std::string& line) {
    ClearBarLocked();
    std::string text;
    text.reserve(line.size() + 1);
    text += line;
    text += '\n';
    WriteLocked(messages, text);
    DrawBarLocked();
}

void Console::ClearBarLocked() {
    // Only DrawBarLocked sets barShown, and only on a terminal, so this escape sequence does not
    // get into a file or pipe.
    if (barShown) {
        WriteLocked(messages, clearLine);
        barShown = false;
    }
}

void Console::DrawBarLocked() {
    if (!terminal || !barActive || ended) {
        return;
    }
    // Without the clamp, a percentage outside 0 to 100 could give a negative number of cells,
    // which the string constructor would take as a huge count. At 37 percent, 37 * 24 / 100 gives
    // 8 filled cells and 16 empty ones.
    int percent = std::clamp(bar.percent, 0, 100);
    int filled = percent * barCells / 100;
    std::string line = "  " + Clean(runCaption) + " [" + std::string(filled, '#') +
                       std::string(barCells - filled, '-') + "] ";
    std::string number = std::to_string(percent) + "%";
    // Right-aligns the number in four places, so the text behind it stays put: "7%" gets two
    // blanks, "100%" none.
    line += std::string(4 - std::min<std::size_t>(4, number.size()), ' ') + number;
    if (!bar.operation.empty()) {
        line += "  " + Clean(bar.operation);
    }
    if (bar.state == xmldef::waitingForPrompt) {
        line += "  " + Say("({1})", {ShownState(bar.state)});
    }
    // A line that wraps could not be redrawn in place.
    line = CutToWidth(line, static_cast<std::size_t>(std::max(TerminalWidth() - 1, 10)));
    // Erasing the old line in the same write leaves nothing of a longer one behind a shorter one.
    WriteLocked(messages, clearLine + line);
    barShown = true;
}

// Asked anew for each drawing, so a resized window counts from the next update; 80 serves when the
// size is unknown or reported as 0.
int Console::TerminalWidth() const {
    winsize size{};
    if (::ioctl(::fileno(messages), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace tchost
