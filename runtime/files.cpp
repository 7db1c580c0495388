#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// As many links as the kernel follows in one lookup.
constexpr int maximumLinkHops = 40;
// Numbered names tried after the plain one before moving aside gives up.
constexpr unsigned maximumAsideNumber = 9999;

bool ReadLink(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return false;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        if (buffer.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The process's file mode creation mask, read without changing it (umask() would, for a moment,
// for every thread); the usual 022 where the kernel does not say.
mode_t ProcessUmask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return 022;
    char line[256];
    unsigned mask = 022;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Umask: %o", &mask) == 1)
            break;
    }
    std::fclose(status);
    return static_cast<mode_t>(mask & 0777);
}

// The longest file name the directory takes.
std::size_t NameLimit(const std::string& directory) {
    const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// name + ending, with name cut so that the whole fits limit bytes; a cut never splits a UTF-8
// character.
std::string FittedName(const std::string& name, const std::string& ending, std::size_t limit) {
    if (name.size() + ending.size() <= limit || ending.size() >= limit)
        return name + ending;
    std::size_t keep = limit - ending.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80)
        --keep;
    return name.substr(0, keep) + ending;
}

// Renames from to to unless to exists; false with errno set (EEXIST when it does).
bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system that cannot refuse to replace in a rename: a second name, then the first
    // one removed, which fails as well when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno != EPERM && errno != ENOSYS)
        return false;
    // Nor links: looked at first, so that only a file made in between could be replaced.
    struct stat status {};
    if (::lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// Writes bytes to the stream at path (a FIFO or a character device), opened without creating
// or truncating anything.
bool WriteStream(const std::string& path, const std::string& bytes, std::string& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const bool written = WriteAll(fd, bytes.data(), bytes.size());
    const int error = errno;
    if (::close(fd) != 0 && written) {
        why = std::strerror(errno);
        return false;
    }
    if (!written)
        why = std::strerror(error);
    return written;
}

} // namespace

bool FileExists(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool FollowSymbolicLinks(const std::string& path, std::string& file, struct stat& status) {
    file = path;
    for (int hop = 0; hop <= maximumLinkHops; ++hop) {
        if (::lstat(file.c_str(), &status) != 0)
            return false;
        if (!S_ISLNK(status.st_mode) || hop == maximumLinkHops)
            return true;
        std::string target;
        if (!ReadLink(file, target) || target.empty())
            return true;
        if (target[0] == '/') {
            file = target;
        } else {
            file = DirectoryOf(file);
            file += '/';
            file += target;
        }
    }
    return true;
}

std::string FollowSymbolicLinks(const std::string& path) {
    std::string file;
    struct stat status {};
    FollowSymbolicLinks(path, file, status);
    return file;
}

bool WriteAll(int fd, const void* bytes, std::size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = ::write(fd, next, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ReplaceFileContent(const std::string& path, const std::string& text) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written =
        ::fchmod(fd, 0666 & ~ProcessUmask()) == 0 && WriteAll(fd, text.data(), text.size());
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    if (written)
        error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

bool ReplaceUserFile(const std::string& path, const std::string& bytes, std::string& why) {
    const auto fail = [&why](int error) {
        why = std::strerror(error);
        return false;
    };
    struct stat status {};
    // A stream (a FIFO, a terminal, /dev/stdout) has no old content to keep: it is written as it
    // is, and nothing is made or removed beside it. Asked of the path itself, as the kernel
    // follows its links, since /dev/stdout leads to a pipe through a link that names no file.
    if (::stat(path.c_str(), &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)))
        return WriteStream(path, bytes, why);
    const std::string target = FollowSymbolicLinks(path);
    mode_t mode = 0666 & ~ProcessUmask();
    if (::stat(target.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            why = S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "not a regular file";
            return false;
        }
        mode = status.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(errno);
    }
    const std::string::size_type slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string temporary = prefix + "." + name + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    bool written =
        ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), target.c_str()) == 0) {
        const int directory =
            ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            ::fsync(directory);
            ::close(directory);
        }
        return true;
    }
    if (written)
        error = errno;
    ::unlink(temporary.c_str());
    return fail(error);
}

bool MoveAside(const std::string& path, const std::string& suffix, std::string& movedTo) {
    const std::string directory = DirectoryOf(path);
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::size_t limit = NameLimit(directory);
    for (unsigned number = 0; number <= maximumAsideNumber; ++number) {
        const std::string ending = number == 0 ? suffix : suffix + "." + std::to_string(number);
        const std::string candidate = prefix + FittedName(name, ending, limit);
        if (RenameWithoutReplacing(path, candidate)) {
            movedTo = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}
