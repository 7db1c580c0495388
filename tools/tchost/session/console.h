// Console: everything tchost shows. Safe to call from several threads: the component's events
// arrive on its threads and Ctrl-C notices on the watcher's.
//
// On a terminal a running test shows one progress bar, redrawn in place; anywhere else (a pipe,
// a file, CI) progress is one plain line per state change and no control character is written.
// The state a run ends in, and the event-log lines that follow it, only repeat the result that
// tchost shows next: they are left out unless verbose.
// Texts that come from the component are cleaned of control characters in both cases.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tchost {

// Control characters (C0, DEL and C1) become blanks; everything else is kept.
std::string Clean(const std::string& text);
// Clean, appended to out.
void AppendClean(std::string& out, const std::string& text);
// Columns that text takes on screen, as the C library measures its characters (wide East
// Asian characters take two, combining marks none).
std::size_t DisplayWidth(const std::string& text);

// Writes all of text to fd, going on after interrupted writes; stops at the first failure.
void WriteAll(int fd, const std::string& text);

struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
};
// The table as aligned lines, each started with indent; cells are cleaned.
// Columns are apart by gap blanks.
std::vector<std::string> FormatTable(const Table& table, const std::string& indent,
                                     std::size_t gap = 2);

struct ProgressUpdate {
    std::string device;
    std::string test;
    int percent = 0;
    std::string state;
    std::string operation;
};

class Console {
public:
    // Results go to standard output. Messages (progress, events, prompts, notices) go there
    // too, or to standard error when standard output is reserved for raw answers.
    Console(bool messagesToStderr, bool quiet, bool verbose);

    bool MessagesOnTerminal() const { return terminal; }

    void Line(const std::string& text); // one result line on standard output
    void Lines(const std::vector<std::string>& lines);
    void Raw(const std::string& text);    // written unchanged, with a final newline
    void Error(const std::string& text);  // "tchost: text" on standard error
    void Notice(const std::string& text); // a message line, shown also with --quiet
    void Event(const std::string& caption, const std::string& description); // event-log line
    void Block(const std::vector<std::string>& lines); // message lines kept together (a prompt)
    // A question whose answer is typed on the same line; on a terminal no newline follows.
    void Ask(const std::string& question);

    // From now on nothing is written but errors: tchost is ending (a second Ctrl-C) and no
    // result may follow its last word.
    void EndOutput();
    // Why standard output could not be written (a full disk, /dev/full), or nothing.
    std::optional<std::string> OutputFailure();

    // The test whose progress events follow; its caption labels the bar.
    void BeginProgress(const std::string& device, const std::string& test,
                       const std::string& caption);
    void Progress(const ProgressUpdate& update);
    void EndProgress();

private:
    void WriteMessageLocked(const std::string& line);
    // Writes and flushes text, noting the first failure on standard output.
    void WriteLocked(std::FILE* stream, const std::string& text);
    void ClearBarLocked();
    void DrawBarLocked();
    int TerminalWidth() const;

    std::mutex mutex;
    std::FILE* messages;
    bool terminal;
    bool quiet;
    bool verbose;

    std::string runDevice;
    std::string runTest;
    std::string runCaption;
    std::string lastState;
    ProgressUpdate bar;
    bool barActive = false; // a run is in progress with a bar to show
    bool barShown = false;  // the bar is on screen now
    bool runEnded = false;  // the run in progress has reported its final state
    bool ended = false;
    int writeError = 0; // errno of the first failed write to standard output
};

} // namespace tchost
