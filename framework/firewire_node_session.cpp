/*
 * Reads a quadlet from a FireWire node despite bus resets and busy answers, and names response
 * codes. The retry loop asks an abstract session, shows each answer to the caller's observer
 * before judging it, then returns, retries or gives up. Two budgets bound the loop: the caller's
 * reset count, which stays used up between calls, and a busy count that starts afresh in each
 * call.
 */
#include "framework/firewire_node_session.h"

#include "framework/strings.h"

#include <linux/firewire-constants.h>

FirewireNodeSession::~FirewireNodeSession() = default;

unsigned FirewireResetNodeCount(const FirewireResetEvent& event) {
    // The low 6 bits are the physical ID, counted from 0, and the bits above hold the bus number:
    // 0xFFC2 gives 2 + 1 = 3 nodes.
    return (event.rootNodeId & 0x3F) + 1;
}

bool FirewireAnswerComplete(const FirewireQuadletAnswer& answer) {
    return answer.rcode == RCODE_COMPLETE && !answer.busReset;
}

FirewireQuadletAnswer
ReadFirewireQuadletAskingAgain(FirewireNodeSession& session, std::uint64_t offset, int& resetsLeft,
                               int busyRetries,
                               const std::function<void(const FirewireQuadletAnswer&)>& seen) {
    int busyLeft = busyRetries;
    for (;;) {
        const FirewireQuadletAnswer answer = session.ReadQuadlet(offset);
        if (seen)
            seen(answer);
        if (FirewireAnswerComplete(answer))
            return answer;
        // RCODE_COMPLETE with busReset set also counts as overtaken, so its quadlet is asked for
        // again.
        const bool overtaken =
            answer.busReset || answer.rcode == RCODE_GENERATION || answer.rcode == RCODE_CANCELLED;
        if (overtaken && resetsLeft > 0) {
            --resetsLeft;
            continue;
        }
        if (answer.rcode == RCODE_BUSY && busyLeft > 0) {
            --busyLeft;
            continue;
        }
        return answer;
    }
}

std::string FirewireResponseCodeName(std::uint32_t rcode) {
    switch (rcode) {
    case RCODE_COMPLETE:
        return "RCODE_COMPLETE";
    case RCODE_CONFLICT_ERROR:
        return "RCODE_CONFLICT_ERROR";
    case RCODE_DATA_ERROR:
        return "RCODE_DATA_ERROR";
    case RCODE_TYPE_ERROR:
        return "RCODE_TYPE_ERROR";
    case RCODE_ADDRESS_ERROR:
        return "RCODE_ADDRESS_ERROR";
    case RCODE_SEND_ERROR:
        return "RCODE_SEND_ERROR";
    case RCODE_CANCELLED:
        return "RCODE_CANCELLED";
    case RCODE_BUSY:
        return "RCODE_BUSY";
    case RCODE_GENERATION:
        return "RCODE_GENERATION";
    case RCODE_NO_ACK:
        return "RCODE_NO_ACK";
    default:
        return strprintf("RCODE_%u", rcode);
    }
}
