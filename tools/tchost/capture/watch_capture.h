// What `tchost capture` records of the bus in motion (fwformat/watch_record.h), through the
// same hardware calls the component uses: the answers to the reachability test's default reads
// of a node, and, with --watch, the bus reset events of a card's local node for a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class HardwareBackend;

namespace tchost {

// The text of reads.txt for the node behind devicePath; rewrite, when given, turns the quadlet
// of each answer (by its index in the bus information block) into the one written. Raises
// OrvError when the node cannot be opened or a request cannot be sent.
std::string
CaptureReadAnswers(HardwareBackend& backend, const std::string& devicePath,
                   const std::function<std::uint32_t(unsigned, std::uint32_t)>& rewrite = nullptr);

// The text of bus-resets.txt: the bus reset events of the node behind devicePath for seconds,
// or until stop answers true (it is asked between waits of a fifth of a second at most); each
// event is also handed to seen as the line written. Raises OrvError when the node cannot be
// opened or watched.
std::string CaptureBusResets(HardwareBackend& backend, const std::string& devicePath, int seconds,
                             const std::function<bool()>& stop,
                             const std::function<void(const std::string&)>& seen);

} // namespace tchost
