#include "component/failure_marker.h"

#include "component/version.h"
#include "framework/hardware.h"
#include "runtime/files.h"

#include <fstream>

void WriteFailureMarker(const std::string& componentFileName) {
    if (!zulIsFactory() || !zulIsDiagsCD())
        return;
    if (componentFileName.find(".so") == std::string::npos)
        return;
    // The name comes from the command: only a plain file name in the working directory.
    if (componentFileName.empty() || componentFileName == "." || componentFileName == ".." ||
        componentFileName.find('/') != std::string::npos)
        return;
    std::string path = "./" + componentFileName + ".failure.version";
    if (FileExists(path))
        return;
    std::ofstream marker(path, std::ios::out | std::ios::trunc);
    marker << "<diagVersion>" << GetComponentVersionText() << "</diagVersion>" << std::endl;
}
