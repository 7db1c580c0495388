// tchost topology DEVICE [--picture FILE]: the bus diagnosis of DEVICE, shown as the tree it
// writes, with what is wrong with the bus, and drawn from the graph it writes.
#pragma once

#include "tools/tchost/session/protocol.h"

#include <string>

namespace tchost {

// What 'tchost topology --help' says the command does.
std::string TopologyHelp();

// Raises UsageError for a picture file whose name ends neither in .svg nor in .png.
void CheckPictureFile(const std::string& file);

// The files a bus diagnosis refers to: its text tree (".txt") and its graph (".dot"); empty
// where it refers to none.
struct TopologyFiles {
    std::string tree;
    std::string graph;
};
TopologyFiles FindTopologyFiles(const DiagnosisOutcome& outcome);

class Console;

// Shows the tree the outcome's text file holds, the errors and warnings, and the state (when
// text is set: nothing but a JSON document may go to standard output otherwise); draws the
// graph into pictureFile when it is not empty. The exit status: 0 when the bus passed.
int ShowBus(Console& console, const DiagnosisOutcome& outcome, const std::string& pictureFile,
            bool text);

// While it exists, the component writes its diagnosis files into a new directory of tchost's
// own, removed with them at the end, unless the user named one with ZENTRIXWRITEDIR. It must
// exist before the component first asks for the directory.
class ScopedWriteDirectory {
public:
    explicit ScopedWriteDirectory(bool wanted);
    ~ScopedWriteDirectory();
    ScopedWriteDirectory(const ScopedWriteDirectory&) = delete;
    ScopedWriteDirectory& operator=(const ScopedWriteDirectory&) = delete;

private:
    std::string made; // empty when none was made
};

} // namespace tchost
