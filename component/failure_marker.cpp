#include "component/failure_marker.h"

#include "component/version.h"
#include "framework/hardware.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <unistd.h>

void WriteFailureMarker(const std::string& componentFileName) {
    if (!zulIsFactory() || !zulIsDiagsCD())
        return;
    if (componentFileName.find(".so") == std::string::npos)
        return;
    // The name comes from the command: only a plain file name in the working directory.
    if (componentFileName.empty() || componentFileName == "." || componentFileName == ".." ||
        componentFileName.find('/') != std::string::npos)
        return;
    const std::string path = "./" + componentFileName + ".failure.version";
    // Made only under its own name, as a new file: anything already there, an earlier marker,
    // a link to somewhere else or a FIFO, is left as it is and never opened.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const std::string line = "<diagVersion>" + GetComponentVersionText() + "</diagVersion>\n";
    const bool written = WriteAll(fd, line.data(), line.size());
    // A marker cut short would stand for ever, as an existing one is never rewritten.
    if (close(fd) != 0 || !written)
        unlink(path.c_str());
}
