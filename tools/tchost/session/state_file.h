// The --state file in a user's hands: a file that is not a component's state is refused before
// the component can set it aside and write over it, and what the component does to the file
// (setting a damaged one aside, failing to save) is found out and said: from the file itself
// and from the component's event-log lines, never from its debug output.
#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tchost {

class StateFileGuard {
public:
    // Raises HostError (status 2) when path cannot be a state file: something that exists and
    // is no regular file, cannot be read, or does not start with the state file mark; or a new
    // file in a directory that does not exist.
    explicit StateFileGuard(const std::string& path);

    // After Initialize: what to tell the user when the component set the file aside (it could
    // not read it), found by what is at the path now, or nothing.
    std::optional<std::string> SetAsideReport() const;

    // Before Uninitialize; SaveFailure compares the file with what it was here.
    void BeforeSave();
    // After Uninitialize, given the descriptions of the event-log lines it sent (the component
    // sends one, with the reason, when it does not save): why the state was not saved, or
    // nothing when it was.
    std::optional<std::string> SaveFailure(const std::vector<std::string>& reasons) const;

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed{};
        timespec modified{};
        off_t size = 0;
    };
    static Stamp StampOf(const std::string& path);
    static Stamp StampOf(const struct stat& info);
    std::optional<std::string> FindSetAside() const;

    std::string path;
    std::string file; // what path leads to when it is a symbolic link, else path itself
    Stamp original;   // before Initialize
    Stamp beforeSave; // before Uninitialize
};

} // namespace tchost
