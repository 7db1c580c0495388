#include "runtime/file_replacement.h"

#include "framework/errors.h"
#include "framework/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string DirectoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Reserves a new file beside target with a name no other file has; returns its path.
std::string CreateFileBeside(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = strprintf("%s.tmp.%ld.%u", target.c_str(),
                                          static_cast<long>(getpid()), counter.fetch_add(1));
        int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return candidate;
        }
        if (errno != EEXIST)
            throw OrvError("Cannot create file", candidate + ": " + std::strerror(errno), "");
    }
    throw OrvError("Cannot create file", target + ": no free temporary name", "");
}

void SyncDirectory(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw OrvError("Cannot open directory", directory + ": " + std::strerror(errno), "");
    int result = fsync(fd);
    int savedErrno = errno;
    close(fd);
    if (result != 0)
        throw OrvError("Cannot write directory", directory + ": " + std::strerror(savedErrno), "");
}

} // namespace

FileReplacement::FileReplacement(const std::string& targetPath)
    : target(targetPath), writePath(CreateFileBeside(targetPath)) {}

FileReplacement::~FileReplacement() {
    if (!committed)
        std::remove(writePath.c_str());
}

void FileReplacement::Commit() {
    if (std::rename(writePath.c_str(), target.c_str()) != 0)
        throw OrvError("Cannot rename file", writePath + ": " + std::strerror(errno), "");
    committed = true;
    SyncDirectory(DirectoryOf(target));
}
