// tchost topology DEVICE [--picture FILE]: the bus diagnosis of DEVICE, shown as the tree it
// writes, with what is wrong with the bus, and drawn from the graph it writes.
#pragma once

#include "tools/tchost/session/protocol.h"

#include <optional>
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

// While it exists, the component writes its diagnosis files into output when it is given
// (raising a usage error when it is no directory), else into the directory ZENTRIXWRITEDIR
// names, else into a new directory of tchost's own, removed with them at the end. It must exist
// before the component first asks for the directory.
class ScopedWriteDirectory {
public:
    ScopedWriteDirectory(bool wanted, const std::string& output);
    ~ScopedWriteDirectory();
    ScopedWriteDirectory(const ScopedWriteDirectory&) = delete;
    ScopedWriteDirectory& operator=(const ScopedWriteDirectory&) = delete;

    // The directory of tchost's own that goes at the end; empty where the files stay.
    const std::string& Temporary() const { return made; }

private:
    std::string made;                    // empty when none was made
    std::optional<std::string> previous; // ZENTRIXWRITEDIR before output replaced it
    bool replaced = false;
};

} // namespace tchost
