#include "runtime/file_replacement.h"

#include "framework/errors.h"
#include "framework/strings.h"
#include "runtime/files.h"
#include "runtime/runtime_errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// The name of a file beside a target: prefix, process id, separator, unique part.
const char replacementPrefix[] = ".tcstate.";
constexpr std::size_t prefixLength = sizeof replacementPrefix - 1;
constexpr std::size_t pidDigits = 7; // process ids stay below 2^22 = 4194304
constexpr std::size_t uniqueLength = 6;
constexpr std::size_t replacementNameLength = prefixLength + pidDigits + 1 + uniqueLength;
constexpr int maximumAttempts = 100;

std::string JoinPath(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

// What this unit keeps per process: its id, asked of the kernel once, and the directories it
// swept. Files of writers that died before are swept once, when the process first saves or
// restores in a directory; what a writer that dies later leaves, the next process sweeps (a
// file left over does no harm, and a sweep reads the whole directory). A child of fork is a
// process of its own: it asks its id again and sweeps again.
struct ProcessMemory {
    std::mutex mutex;
    pid_t pid = 0;
    std::set<std::string> swept;
};

ProcessMemory& Memory();

void LockMemory() {
    Memory().mutex.lock();
}

void UnlockMemory() {
    Memory().mutex.unlock();
}

void ForgetInChild() {
    ProcessMemory& memory = Memory();
    memory.pid = 0;
    memory.swept.clear();
    memory.mutex.unlock();
}

// Held across fork, so that the child never finds it locked by a thread it does not have.
ProcessMemory& Memory() {
    static ProcessMemory memory;
    static const int registered = ::pthread_atfork(&LockMemory, &UnlockMemory, &ForgetInChild);
    static_cast<void>(registered);
    return memory;
}

pid_t ProcessId() {
    ProcessMemory& memory = Memory();
    std::lock_guard<std::mutex> hold(memory.mutex);
    if (memory.pid == 0)
        memory.pid = ::getpid();
    return memory.pid;
}

bool FirstSweepOf(const std::string& directory) {
    ProcessMemory& memory = Memory();
    std::lock_guard<std::mutex> hold(memory.mutex);
    return memory.swept.insert(directory).second;
}

// Six letters and digits that differ from call to call; O_EXCL settles any clash.
std::string UniquePart() {
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t bits = counter.fetch_add(1) * 0x9e3779b97f4a7c15ull ^
                         static_cast<std::uint64_t>(now.tv_nsec) ^
                         static_cast<std::uint64_t>(now.tv_sec) << 32;
    bits ^= bits >> 30;
    bits *= 0xbf58476d1ce4e5b9ull;
    bits ^= bits >> 27;
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string unique;
    for (std::size_t i = 0; i < uniqueLength; ++i) {
        unique += alphabet[bits % (sizeof alphabet - 1)];
        bits /= sizeof alphabet - 1;
    }
    return unique;
}

// The process id in a name of a file beside a target, or 0 when name is not one.
pid_t WriterOf(const char* name) {
    if (std::strlen(name) != replacementNameLength ||
        std::strncmp(name, replacementPrefix, prefixLength) != 0)
        return 0;
    pid_t pid = 0;
    for (std::size_t i = prefixLength; i < prefixLength + pidDigits; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    if (name[prefixLength + pidDigits] != '.')
        return 0;
    for (std::size_t i = prefixLength + pidDigits + 1; i < replacementNameLength; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return 0;
    }
    return pid;
}

// Whether a process of that id runs; one of another user's counts too.
bool ProcessRuns(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the files beside targets in directory whose writer died. A dead writer's lock is
// gone with it; a file still locked belongs to a writer this process cannot see (one in
// another process-id namespace sharing the directory) and stays.
void RemoveStaleIn(const std::string& directory) {
    if (!FirstSweepOf(directory))
        return;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr)
        return;
    const int directoryFd = ::dirfd(listing);
    const pid_t self = ProcessId();
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t writer = WriterOf(entry->d_name);
        if (writer <= 0 || writer == self || ProcessRuns(writer))
            continue;
        const int fd = ::openat(directoryFd, entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(directoryFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

const char* KindOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link that cannot be followed";
    default:
        return "not a regular file";
    }
}

[[noreturn]] void RefuseKind(const std::string& path, mode_t mode) {
    throw OrvError(notARegularFileKey, path + " is " + KindOf(mode), "");
}

// Follows the links of path to the file it leads to, target, and looks at what is there: true
// for a regular file (status then describes it), false when nothing is there; raises for
// anything else.
bool LookAt(const std::string& path, std::string& target, struct stat& status) {
    if (!FollowSymbolicLinks(path, target, status)) {
        if (errno == ENOENT)
            return false;
        throw OrvError(cannotCreateFileKey, target + ": " + ErrorText(errno), "");
    }
    if (!S_ISREG(status.st_mode))
        RefuseKind(target, status.st_mode);
    return true;
}

// Creates a new file of mode in directory under a name no other file has and locks it; the
// open file, or -1 with errno set.
int CreateBeside(const std::string& directory, mode_t mode, std::string& path) {
    const std::string stem =
        JoinPath(directory, strprintf("%s%0*ld.", replacementPrefix, static_cast<int>(pidDigits),
                                      static_cast<long>(ProcessId())));
    for (int attempt = 0; attempt < maximumAttempts; ++attempt) {
        std::string candidate = stem + UniquePart();
        const int fd =
            ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // Only fails where the file system has no locks; the process id still protects it.
            ::flock(fd, LOCK_EX | LOCK_NB);
            path = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Gives the new file the old one's owner, group and mode. The owner only root may give away;
// the group the owner may set to one of its own groups. What cannot be set stays the writer's.
// The file was made with the old permissions, which the umask may have narrowed: its mode is
// set only where it differs, or where a new owner cleared the set-id bits.
void TakeOver(int fd, const struct stat& old) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0)
        mine.st_mode = 0;
    bool setMode = (mine.st_mode & 07777) != (old.st_mode & 07777);
    if (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) {
        setMode = true;
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, -1, old.st_gid) != 0) {
            // Neither may be set: the file is the writer's, as any file it creates.
        }
    }
    // After the owner, which clears the set-id bits.
    if (setMode && ::fchmod(fd, old.st_mode & 07777) != 0) {
        // Only fails on a file system without modes; the file keeps the one it was made with.
    }
}

// The errors of a directory that takes no new file while its files may still be written.
bool RefusesNewFiles(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

void SyncDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw OrvError(cannotOpenDirectoryKey, directory + ": " + ErrorText(errno), "");
    int result = ::fsync(fd);
    int savedErrno = errno;
    ::close(fd);
    if (result != 0)
        throw OrvError(cannotWriteDirectoryKey, directory + ": " + ErrorText(savedErrno), "");
}

} // namespace

FileReplacement::FileReplacement(const std::string& path) {
    struct stat old {};
    const bool exists = LookAt(path, target, old);
    const std::string directory = DirectoryOf(target);
    RemoveStaleIn(directory);
    // Never more open than the file it replaces, not even before its mode is set.
    writeFd = CreateBeside(directory, exists ? (old.st_mode & 0777) : 0666, writePath);
    if (writeFd >= 0) {
        if (exists)
            TakeOver(writeFd, old);
        return;
    }
    const int createError = errno;
    if (!exists || !RefusesNewFiles(createError))
        throw OrvError(cannotCreateFileKey,
                       "no file can be made in " + directory + ": " + ErrorText(createError), "");
    PrepareInPlace(ErrorText(createError));
}

void FileReplacement::PrepareInPlace(const std::string& reason) {
    targetFd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (targetFd < 0)
        throw OrvError(cannotCreateFileKey,
                       target + ": no file can be made beside it (" + reason +
                           ") and it cannot be written in place (" + ErrorText(errno) + ")",
                       "");
    struct stat status {};
    if (::fstat(targetFd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(targetFd);
        targetFd = -1;
        RefuseKind(target, status.st_mode);
    }
    inPlaceReason = reason;
}

void FileReplacement::FailWrite(const std::string& path, int error) const {
    throw OrvError(cannotWriteFileKey, path + ": " + ErrorText(error), "");
}

void FileReplacement::ContentSink::Write(const void* bytes, std::size_t count) {
    FileReplacement& owner = replacement;
    if (owner.committed)
        throw OrvError(cannotWriteFileKey, owner.target + ": the replacement is committed", "");
    if (!owner.inPlaceReason.empty()) {
        owner.gathered.append(static_cast<const char*>(bytes), count);
        return;
    }
    if (!WriteAll(owner.writeFd, bytes, count))
        owner.FailWrite(owner.writePath, errno);
}

FileReplacement::~FileReplacement() {
    // Removed while still locked, so that no sweep takes it for a dead writer's.
    if (!committed && !writePath.empty())
        ::unlink(writePath.c_str());
    if (writeFd >= 0)
        ::close(writeFd);
    if (targetFd >= 0)
        ::close(targetFd);
}

void FileReplacement::Commit() {
    if (committed)
        return;
    if (!inPlaceReason.empty()) {
        CopyInPlace();
        committed = true;
        return;
    }
    if (::fsync(writeFd) != 0)
        FailWrite(writePath, errno);
    if (std::rename(writePath.c_str(), target.c_str()) != 0)
        throw OrvError(cannotRenameFileKey, writePath + ": " + ErrorText(errno), "");
    committed = true;
    ::close(writeFd);
    writeFd = -1;
    SyncDirectory(DirectoryOf(target));
}

void FileReplacement::CopyInPlace() {
    if (::ftruncate(targetFd, 0) != 0 || !WriteAll(targetFd, gathered.data(), gathered.size()) ||
        ::fsync(targetFd) != 0)
        FailWrite(target, errno);
    const int fd = targetFd;
    targetFd = -1;
    if (::close(fd) != 0)
        FailWrite(target, errno);
}

void RemoveStaleReplacements(const std::string& target) {
    RemoveStaleIn(DirectoryOf(FollowSymbolicLinks(target)));
}

void RemoveStaleReplacementsBeside(const std::string& file) {
    RemoveStaleIn(DirectoryOf(file));
}
