// Where the suites write: one directory per test process, made with mkdtemp under the system's
// temporary directory on first use and removed, with everything in it, when the process ends.
// Nothing a suite writes has a fixed name outside it, so a run leaves no trace and a file left
// by one user never meets the next user's run. Header-only: the suites that drive the built
// plug-in or the host program link none of the test support library.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace scratch {

namespace detail {

// Makes a directory from a mkdtemp pattern; throws when it cannot.
inline std::string MakeDirectory(std::string pattern) {
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

inline void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

class RunRoot {
public:
    RunRoot()
        : path(MakeDirectory((std::filesystem::temp_directory_path() /
                              (std::string("tc-") + program_invocation_short_name + ".XXXXXX"))
                                 .string())),
          owner(::getpid()) {}
    // A forked child that ends through exit() must not take its parent's files with it.
    ~RunRoot() {
        if (::getpid() == owner)
            RemoveTree(path);
    }
    RunRoot(const RunRoot&) = delete;
    RunRoot& operator=(const RunRoot&) = delete;

    const std::string path;

private:
    const pid_t owner;
};

} // namespace detail

// The directory of this test process, without a trailing slash.
inline const std::string& RunDirectory() {
    static const detail::RunRoot root;
    return root.path;
}

// A path inside the run's directory; nothing is created.
inline std::string Path(const std::string& name) {
    return RunDirectory() + "/" + name;
}

// A new, empty directory inside the run's directory, removed with its contents at the end of
// the scope: for a test that looks at what a directory holds, or that must not meet the files
// an earlier test of the same process left.
class ScratchDirectory {
public:
    ScratchDirectory() : path(detail::MakeDirectory(RunDirectory() + "/scratch.XXXXXX")) {}
    ~ScratchDirectory() { detail::RemoveTree(path); }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "/" + name; }
    // Names of the entries, sorted.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path;
};

} // namespace scratch
