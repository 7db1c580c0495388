#include "framework/replay_events.h"

#include "framework/errors.h"
#include "framework/resolved_path.h"
#include "framework/strings.h"
#include "fwformat/watch_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/firewire-constants.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void FailCapture(const std::string& path, const std::string& reason) {
    throw OrvError(capturedMachineUnreadableKey, path + ": " + reason, "");
}

// The text of a recorded file, or none when the capture has none: only a regular file that
// resolves inside root, read without blocking, and not longer than limit.
std::optional<std::string> ReadRecord(const std::string& root, const std::string& path,
                                      std::size_t limit) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    const std::string resolved = ResolvedPath(path);
    const std::string inside = ResolvedPath(root) + "/";
    if (resolved.empty() || resolved.compare(0, inside.size(), inside) != 0)
        FailCapture(path, "resolves outside the captured machine");
    const int fd = open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        FailCapture(path, std::generic_category().message(errno));
    std::string text;
    std::string failure;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        failure = "not a regular file";
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failure = std::generic_category().message(errno);
                break;
            }
            if (got == 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.size() > limit) {
                failure = strprintf("longer than the %zu bytes a record may have", limit);
                break;
            }
        }
    }
    close(fd);
    if (!failure.empty())
        FailCapture(path, failure);
    return text;
}

// The records of a file, one a line, comments and blank lines passed over.
template <class Record, class Parse>
std::vector<Record> ParseRecords(const std::string& path, const std::string& text, Parse parse) {
    std::vector<Record> records;
    std::size_t start = 0;
    unsigned number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        Record record;
        if (!parse(line, record))
            FailCapture(path, strprintf("line %u is not a record", number));
        records.push_back(record);
    }
    return records;
}

class ReplayNodeSession : public FirewireNodeSession {
public:
    ReplayNodeSession(std::string device, std::optional<std::vector<RecordedBusReset>> resets,
                      std::optional<std::vector<RecordedReadAnswer>> reads,
                      const FirewireBusState& initial)
        : devicePath(std::move(device)), events(std::move(resets)), answers(std::move(reads)) {
        state.generation = initial.generation;
        state.nodeId = initial.nodeId;
        state.localNodeId = initial.localNodeId;
    }

    FirewireResetEvent BusState() override { return state; }

    // The recorded events at their offsets from the session's opening, on the replay's own
    // clock, which moves on at once to the next event or to the end of the wait: a replayed
    // watch of minutes takes no time and gives what the bus gave.
    std::optional<FirewireResetEvent> NextBusReset(int timeoutMs) override {
        if (!events)
            throw OrvError(firewireRequestFailedKey, noRecordedBusEventsDetail, "");
        const std::uint64_t until = now + static_cast<std::uint64_t>(timeoutMs) * 1000;
        if (nextEvent >= events->size() || (*events)[nextEvent].microseconds > until) {
            now = until;
            return std::nullopt;
        }
        const RecordedBusReset& recorded = (*events)[nextEvent++];
        now = std::max(now, recorded.microseconds);
        state.microseconds = recorded.microseconds;
        state.generation = recorded.generation;
        state.nodeId = recorded.nodeId;
        state.localNodeId = recorded.localNodeId;
        state.rootNodeId = recorded.rootNodeId;
        return state;
    }

    // The next recorded answer to a read of that address, in the order they were recorded,
    // from the first again once all were given.
    FirewireQuadletAnswer ReadQuadlet(std::uint64_t offset) override {
        if (!answers)
            throw OrvError(firewireRequestFailedKey, noRecordedReadsDetail, "");
        FirewireQuadletAnswer answer;
        answer.generation = state.generation;
        const std::size_t count = answers->size();
        for (std::size_t step = 0; step < count; ++step) {
            const RecordedReadAnswer& recorded = (*answers)[(nextAnswer + step) % count];
            if (recorded.offset != offset)
                continue;
            nextAnswer = (nextAnswer + step + 1) % count;
            answer.rcode = recorded.rcode;
            answer.quadlet = recorded.quadlet;
            answer.microseconds = recorded.microseconds;
            now += recorded.microseconds; // the answer took the time it took
            return answer;
        }
        // The node was never asked there when the machine was captured.
        answer.rcode = RCODE_ADDRESS_ERROR;
        return answer;
    }

    std::uint64_t ElapsedMicroseconds() override { return now; }

private:
    std::string devicePath;
    std::optional<std::vector<RecordedBusReset>> events;
    std::optional<std::vector<RecordedReadAnswer>> answers;
    std::uint64_t now = 0; // the replay's clock, from the session's opening
    std::size_t nextEvent = 0;
    std::size_t nextAnswer = 0;
    FirewireResetEvent state;
};

} // namespace

std::unique_ptr<FirewireNodeSession> OpenReplayNodeSession(const std::string& root,
                                                           const std::string& devicePath,
                                                           const std::string& nodeDirectory,
                                                           const FirewireBusState& initial) {
    std::optional<std::vector<RecordedBusReset>> resets;
    const std::string resetsPath = nodeDirectory + "/" + busResetsFileName;
    if (const std::optional<std::string> text = ReadRecord(root, resetsPath, busResetsFileLimit))
        resets = ParseRecords<RecordedBusReset>(resetsPath, *text, ParseRecordedBusReset);
    std::optional<std::vector<RecordedReadAnswer>> reads;
    const std::string readsPath = nodeDirectory + "/" + readAnswersFileName;
    if (const std::optional<std::string> text = ReadRecord(root, readsPath, readAnswersFileLimit))
        reads = ParseRecords<RecordedReadAnswer>(readsPath, *text, ParseRecordedReadAnswer);
    return std::make_unique<ReplayNodeSession>(devicePath, std::move(resets), std::move(reads),
                                               initial);
}
