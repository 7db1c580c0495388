// How many threads the process has, for suites that must see threads of the component end
// before they go on (a thread is gone from /proc/self/task only once it has ended).
// Header-only, for the unit suites and the plug-in suites alike.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace testsupport {

inline std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(tasks);
    }
    return count;
}

// Waits until the process has at most most threads; false when that takes more than a
// generous time (a thread that never ends fails the case instead of hanging it).
inline bool WaitForThreadCount(std::size_t most) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ThreadCount() > most) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport
