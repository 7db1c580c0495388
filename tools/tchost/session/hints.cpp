#include "tools/tchost/session/hints.h"

#include "framework/directory_reader.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "fwformat/machine_layout.h"
#include "tools/tchost/session/messages.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tchost {
namespace {

// The interfaces discovery reads, in its order, and why each may hold no devices.
struct KnownInterface {
    const char* path;
    const char* why;
};
const KnownInterface knownInterfaces[] = {
    {machinelayout::liveDeviceList, N_("only kernels before 2.6.37 have it")},
    {machinelayout::liveNodeEntries,
     N_("the firewire-ohci module fills it for each FireWire controller; see 'lsmod | grep "
        "firewire'")},
};

// What path holds now, as a person reads it; empty when it holds something.
std::string WhatIsThere(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? Tr("absent") : Say("not readable: {1}", {std::strerror(errno)});
    }
    if (S_ISDIR(info.st_mode)) {
        DirectoryReader reader(path);
        if (reader.Handle() == nullptr) {
            return Say("not readable: {1}", {std::strerror(errno)});
        }
        while (dirent* entry = ::readdir(reader.Handle())) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                return "";
            }
        }
        return Tr("empty");
    }
    // Kernel files show a size of 0 whatever they hold: read to know.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return Say("not readable: {1}", {std::strerror(errno)});
    }
    char byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    ::close(fd);
    return n > 0 ? "" : Tr("empty");
}

} // namespace

std::vector<std::string> InterfacesLookedAt(const std::string& machineDir) {
    std::shared_ptr<HardwareBackend> capture;
    if (!machineDir.empty()) {
        try {
            capture = CreateReplayBackend(machineDir);
        } catch (const OrvError&) {
            return {}; // a machine that cannot be used was refused before anything ran
        }
    }
    std::vector<std::string> paths;
    for (const KnownInterface& known : knownInterfaces) {
        const std::string path = capture ? capture->MapPath(known.path) : known.path;
        paths.push_back(path);
        // Discovery goes on to the next interface only when this one cannot be opened.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
    }
    return paths;
}

std::string NoDevicesHint(const std::vector<std::string>& interfaces) {
    if (interfaces.empty()) {
        return Tr("no devices found; run with --debug to see what the component looked at");
    }
    std::string looked;
    for (const std::string& path : interfaces) {
        std::string state = WhatIsThere(path);
        for (const KnownInterface& known : knownInterfaces) {
            if (path == known.path) {
                state = state.empty() ? Tr(known.why) : Say("{1}: {2}", {state, Tr(known.why)});
            }
        }
        std::string entry = state.empty() ? path : Say("{1} ({2})", {path, state});
        looked += (looked.empty() ? "" : "; ") + entry;
    }
    return Say("no devices found; looked at {1}", {looked});
}

} // namespace tchost
