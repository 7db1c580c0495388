// tchost capture DIR [--machine SRC] [--anonymize] [--watch SECONDS]: turns a FireWire bus into
// a captured machine directory that the replay backend reads, through the same hardware calls
// the component uses.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class HardwareBackend;

namespace tchost {

struct CaptureOptions {
    std::string directory;  // DIR: new or empty, never a link; nothing beside it is left
    std::string machine;    // --machine SRC: capture a replayed machine instead of this one
    bool anonymize = false; // --anonymize: replace every GUID by a made-up one
    int watchSeconds = 0;   // --watch SECONDS: record the card's bus resets for that time
};

struct CaptureSummary {
    unsigned controllers = 0;         // OHCI controllers written to pci.lspci
    unsigned nodeEntries = 0;         // sysfs node entries captured
    bool deviceList = false;          // ieee1394-devices captured
    unsigned deviceListNodes = 0;     // its "Node[" entries
    std::vector<std::string> missing; // what could not be read, and why
    std::vector<std::string> refused; // what was there but must not be read, and why

    bool NothingFound() const { return nodeEntries == 0 && deviceListNodes == 0; }
};

// Raised when the capture cannot be written at all (DIR not new or empty, not writable, the
// disk full); nothing is left behind then.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Captures the machine that backend answers for into options.directory.
CaptureSummary CaptureMachine(HardwareBackend& backend, const CaptureOptions& options);

// The command: captures as options say, prints what it did, returns the exit status.
int RunCaptureCommand(const CaptureOptions& options);

} // namespace tchost
