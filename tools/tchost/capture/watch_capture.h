// What `tchost capture` records of the bus in motion (fwformat/watch_record.h), through the
// same hardware calls the component uses: the answers to the reachability test's default reads
// of a node, and, with --watch, the bus reset events of a card's local node for a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class HardwareBackend;

namespace tchost {

// The text of reads.txt for the node behind devicePath. Raises OrvError when the node cannot
// be opened or a request cannot be sent.
std::string CaptureReadAnswers(HardwareBackend& backend, const std::string& devicePath);

// The text of reads.txt with the quadlet of each complete answer of the bus information block
// turned by rewrite (which gets its index in the block); other lines stay as they are.
std::string
RewriteReadAnswers(const std::string& text,
                   const std::function<std::uint32_t(unsigned, std::uint32_t)>& rewrite);

// The text of bus-resets.txt: the bus reset events of the node behind devicePath for seconds,
// or until stop answers true (it is asked between waits of a fifth of a second at most); each
// event is also handed to seen as the line written. Raises OrvError when the node cannot be
// opened or watched.
std::string CaptureBusResets(HardwareBackend& backend, const std::string& devicePath, int seconds,
                             const std::function<bool()>& stop,
                             const std::function<void(const std::string&)>& seen);

} // namespace tchost
