#include "tools/tchost/session/debug_tap.h"

#include "framework/debug.h"
#include "tools/tchost/session/console.h"

#include <unistd.h>

namespace tchost {

DebugTap::DebugTap(bool forwardLines) : forward(forwardLines) {
    SetDebugSink(&DebugTap::Receive, this);
}

DebugTap::~DebugTap() {
    SetDebugSink(nullptr, nullptr);
}

void DebugTap::BeginCapture() {
    std::lock_guard<std::mutex> lock(mutex);
    captured.clear();
    capturing = true;
    wasEnabled = IsDebugOutputEnabled();
    EnableDebugOutput(true);
}

std::string DebugTap::EndCapture() {
    std::lock_guard<std::mutex> lock(mutex);
    capturing = false;
    // The component switches debug output on itself when --debug asked it to.
    EnableDebugOutput(wasEnabled || forward);
    return std::move(captured);
}

void DebugTap::Receive(const char* text, void* context) {
    DebugTap& tap = *static_cast<DebugTap*>(context);
    std::string line = text;
    std::lock_guard<std::mutex> lock(tap.mutex);
    if (tap.capturing) {
        tap.captured += line;
    }
    // Lines that only the capture switched on stay out of the user's sight.
    if (tap.forward) {
        WriteAll(STDERR_FILENO, line);
    }
}

} // namespace tchost
