// DebugTap: the framework's debug lines, which the component shares with tchost (both use the
// one framework library), caught while tchost needs them and passed on to standard error with
// --debug as before. The component says some things only there: why a state file was set
// aside or not saved, and which kernel interfaces it looked at for devices.
#pragma once

#include <mutex>
#include <string>

namespace tchost {

class DebugTap {
public:
    // forward: write every line to standard error, as the framework does without a tap.
    explicit DebugTap(bool forward);
    ~DebugTap();
    DebugTap(const DebugTap&) = delete;
    DebugTap& operator=(const DebugTap&) = delete;

    // Keeps the debug lines from now on, with debug output switched on if it was off.
    void BeginCapture();
    // The lines kept since BeginCapture; debug output is switched back as it was.
    std::string EndCapture();

private:
    static void Receive(const char* text, void* context);

    bool forward;
    std::mutex mutex;
    bool capturing = false;
    bool wasEnabled = false;
    std::string captured;
};

// Captures for the life of the object.
class DebugCapture {
public:
    explicit DebugCapture(DebugTap& debugTap) : tap(debugTap) { tap.BeginCapture(); }
    ~DebugCapture() {
        if (!ended) {
            tap.EndCapture();
        }
    }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::string End() {
        ended = true;
        return tap.EndCapture();
    }

private:
    DebugTap& tap;
    bool ended = false;
};

} // namespace tchost
