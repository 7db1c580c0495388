#include "framework/debug.h"

#include "framework/strings.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> debugEnabled{false};

// The sink and its context change together and are read under the same lock that keeps
// lines whole.
std::mutex& OutputMutex() {
    static std::mutex mutex;
    return mutex;
}
DebugSink currentSink = nullptr;
void* currentContext = nullptr;

void WriteWhole(const std::string& text) {
    const char* data = text.data();
    std::size_t remaining = text.size();
    while (remaining > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, remaining);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

} // namespace

void EnableDebugOutput(bool enabled) {
    debugEnabled.store(enabled);
}

bool IsDebugOutputEnabled() {
    return debugEnabled.load();
}

void SetDebugSink(DebugSink sink, void* context) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    currentSink = sink;
    currentContext = context;
}

void dbgprintf(const char* format, ...) {
    if (!debugEnabled.load() || !format)
        return;
    va_list args;
    va_start(args, format);
    std::string text = vstrprintf(format, args);
    va_end(args);

    // A sink that itself writes debug output would wait for the lock it holds: such nested
    // lines are dropped.
    thread_local bool emitting = false;
    if (emitting)
        return;
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (currentSink) {
        struct Emitting {
            Emitting() { emitting = true; }
            ~Emitting() { emitting = false; }
        } guard;
        try {
            currentSink(text.c_str(), currentContext);
        } catch (...) {
            // Debug output never makes the caller fail.
        }
        return;
    }
    WriteWhole(text);
}
