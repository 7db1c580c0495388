/*
 * Turns a node's bus traffic into text, a "#" heading followed by one line per answer or event,
 * and rewrites such text afterwards. Each of the two recording functions opens a session of its
 * own on the device path and holds it until it returns, so no state is shared between calls. The
 * rewriting needs no hardware: it parses the recorded lines back, passes the quadlets of complete
 * answers through a callback and formats them with the same function that wrote them.
 */
#include "tools/tchost/capture/watch_capture.h"

#include "framework/firewire_node_session.h"
#include "framework/hardware.h"
#include "fwformat/config_rom.h"
#include "fwformat/topology_map.h"
#include "fwformat/watch_record.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <linux/firewire-constants.h>

namespace tchost {

namespace {
constexpr std::uint64_t watchSliceMicroseconds = 200000;
} // namespace

std::string CaptureReadAnswers(HardwareBackend& backend, const std::string& devicePath) {
    const std::unique_ptr<FirewireNodeSession> session = backend.OpenFirewireNode(devicePath);
    std::string text = "# " + devicePath + ": " + std::to_string(reachabilityDefaultReads) +
                       " reads of the bus information block: offset rcode quadlet microseconds\n";
    for (int read = 0; read < reachabilityDefaultReads; ++read) {
        // Set anew for each read of the block, not for each quadlet.
        int resetsLeft = reachabilityResetRetries;
        bool answered = true;
        // An answer that is not complete ends this read: the quadlets after it are not asked for,
        // and the next read begins again at index 0.
        for (unsigned index = 0; index < busInfoBlockReadQuadlets && answered; ++index) {
            const std::uint64_t offset =
                CSR_REGISTER_BASE + CSR_CONFIG_ROM + std::uint64_t{4} * index;
            // The lambda writes down each answer it is handed; the answer returned only decides
            // whether this read goes on.
            const FirewireQuadletAnswer answer = ReadFirewireQuadletAskingAgain(
                *session, offset, resetsLeft, reachabilityBusyRetries,
                [&](const FirewireQuadletAnswer& each) {
                    text += FormatRecordedReadAnswer(
                        {offset, each.rcode, each.quadlet, each.microseconds});
                });
            answered = FirewireAnswerComplete(answer);
        }
    }
    return text;
}

std::string
RewriteReadAnswers(const std::string& text,
                   const std::function<std::uint32_t(unsigned, std::uint32_t)>& rewrite) {
    const std::uint64_t romStart = CSR_REGISTER_BASE + CSR_CONFIG_ROM;
    const std::uint64_t blockEnd = romStart + std::uint64_t{4} * busInfoBlockReadQuadlets;
    std::string rewritten;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The line keeps its newline, so that an untouched one is copied byte for byte; a last
        // line without a newline ends at the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        const std::string bare = line.substr(0, line.find('\n'));
        RecordedReadAnswer answer;
        // The order matters: bare[0] needs a line that is not empty, and the fields of answer mean
        // something only once parsing has succeeded.
        if (bare.empty() || bare[0] == '#' || !ParseRecordedReadAnswer(bare, answer) ||
            answer.rcode != RCODE_COMPLETE || answer.offset < romStart ||
            answer.offset >= blockEnd) {
            rewritten += line;
            continue;
        }
        // Offsets count bytes and quadlets are four bytes long, so an offset 8 past romStart hands
        // index 2 to rewrite.
        answer.quadlet =
            rewrite(static_cast<unsigned>((answer.offset - romStart) / 4), answer.quadlet);
        rewritten += FormatRecordedReadAnswer(answer);
    }
    return rewritten;
}

std::string CaptureBusResets(HardwareBackend& backend, const std::string& devicePath, int seconds,
                             const std::function<bool()>& stop,
                             const std::function<void(const std::string&)>& seen) {
    const std::unique_ptr<FirewireNodeSession> session = backend.OpenFirewireNode(devicePath);
    // Widened before multiplying, as an int would overflow from 2148 seconds on.
    const std::uint64_t watched = static_cast<std::uint64_t>(seconds) * 1000000;
    std::string events;
    std::uint64_t now = session->ElapsedMicroseconds();
    while (now < watched && !(stop && stop())) {
        // The loop condition keeps now below watched, so the subtraction cannot wrap.
        const std::uint64_t wait = std::min(watchSliceMicroseconds, watched - now);
        // Rounded up to whole milliseconds: with 400 microseconds left this waits 1 ms, where
        // rounding down would ask for a wait of 0.
        const std::optional<FirewireResetEvent> reset =
            session->NextBusReset(static_cast<int>((wait + 999) / 1000));
        // Read before the continue below, since a wait without an event must also bring the loop
        // nearer its end.
        now = session->ElapsedMicroseconds();
        if (!reset || reset->microseconds >= watched)
            continue;
        const std::string line =
            FormatRecordedBusReset({reset->microseconds, reset->generation, reset->nodeId,
                                    reset->localNodeId, reset->rootNodeId});
        events += line;
        if (seen)
            seen(line);
    }
    // The heading is made last because only now is the time known: less than asked for if stop
    // ended the loop, and capped because the last wait can overrun.
    const std::uint64_t seenFor = std::min(now, watched);
    return "# " + devicePath + ": watched for " + std::to_string(seenFor / 1000) +
           " ms: microseconds generation node_id local_node_id root_node_id\n" + events;
}

} // namespace tchost
