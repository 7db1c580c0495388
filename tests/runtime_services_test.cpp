// File locks, FileExists, following links, library names and dynamic loading.
#include "framework/debug.h"
#include "runtime/dynamic_lib.h"
#include "runtime/file_lock.h"
#include "runtime/files.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Checks the runtime's file and library services against the real system. In the lock tests a
// TempFile supplies a descriptor of known size and offset for lockfile and unlockfile, while a
// LockProbe asks about the same file through a second descriptor. The replacement and link tests
// build a small tree in a scratch directory, then compare content, kind, mode and listing. The
// library tests parse names, and load a library with debug lines gathered in a shared vector, so
// the sink has to be installed before the call and taken out after it.
class TempFile {
public:
    explicit TempFile(size_t size) {
        // mkstemp overwrites the six X characters in this string, so afterwards path names the
        // file that was really created.
        path = scratch::Path("rt-lock-XXXXXX");
        fd = mkstemp(path.data());
        const std::string bytes(size, 'x');
        // Filling leaves the offset at the end of the file, so the lock tests move it before they
        // lock.
        if (fd >= 0 && size > 0 && write(fd, bytes.data(), bytes.size()) < 0)
            ADD_FAILURE() << "cannot fill " << path;
    }
    ~TempFile() {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
    int fd;
    std::string path;
};

// Looks at the locks of a file through an open file description of its own. Record locks
// taken with lockf conflict with open-file-description locks even within one process. The
// descriptor stays open for the prober's life: closing any descriptor of the file would
// drop the process's record locks on it.
class LockProbe {
public:
    explicit LockProbe(const std::string& path) : fd(open(path.c_str(), O_RDWR)) {}
    ~LockProbe() {
        if (fd >= 0)
            close(fd);
    }
    // The type of the lock that a write lock over [start, start + length) would collide
    // with; F_UNLCK when the range is free.
    short Conflict(off_t start, off_t length) const {
        // Must start zeroed: the kernel refuses open-file-description lock commands whose l_pid is
        // not 0.
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = start;
        // A length of 0 means from start to the end of the file and beyond, however far it grows.
        probe.l_len = length;
        // F_OFD_GETLK only asks and takes no lock. The -1 equals no lock type, so a probe that
        // fails cannot pass for a free or a locked range.
        if (fd < 0 || fcntl(fd, F_OFD_GETLK, &probe) != 0)
            return -1;
        return probe.l_type;
    }

private:
    int fd;
};

} // namespace

TEST(FileLockTest, LocksPresentContentsFromOffsetZeroAndKeepsOffset) {
    TempFile file(100);
    LockProbe probe(file.path);
    ASSERT_EQ(lseek(file.fd, 0, SEEK_SET), 0);
    ASSERT_EQ(lockfile(file.fd), 0);
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(probe.Conflict(0, 1), F_WRLCK);
    EXPECT_EQ(probe.Conflict(99, 1), F_WRLCK);
    // One hundred bytes from offset 0 cover 0 to 99, so byte 100 is the first free one.
    EXPECT_EQ(probe.Conflict(100, 1), F_UNLCK);
    ASSERT_EQ(unlockfile(file.fd), 0);
    EXPECT_EQ(probe.Conflict(0, 100), F_UNLCK);
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 0);
}

TEST(FileLockTest, SectionStartsAtCurrentOffset) {
    TempFile file(100);
    LockProbe probe(file.path);
    ASSERT_EQ(lseek(file.fd, 40, SEEK_SET), 40);
    ASSERT_EQ(lockfile(file.fd), 0);
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 40);
    EXPECT_EQ(probe.Conflict(39, 1), F_UNLCK);
    EXPECT_EQ(probe.Conflict(40, 1), F_WRLCK);
    // The length is the whole file size, not what remains after the offset: 40 + 100 = 140, so the
    // lock covers 40 to 139 and reaches past the end of the file.
    EXPECT_EQ(probe.Conflict(139, 1), F_WRLCK);
    EXPECT_EQ(probe.Conflict(140, 1), F_UNLCK);
    EXPECT_EQ(unlockfile(file.fd), 0);
}

TEST(FileLockTest, EmptyFileLocksEverythingFromOffset) {
    TempFile file(0);
    LockProbe probe(file.path);
    ASSERT_EQ(lockfile(file.fd), 0);
    // A size of 0 becomes a lock length of 0, which means without end, so even a byte a mebibyte
    // past the end is locked.
    EXPECT_EQ(probe.Conflict(1 << 20, 1), F_WRLCK);
    EXPECT_EQ(unlockfile(file.fd), 0);
    EXPECT_EQ(probe.Conflict(0, 0), F_UNLCK);
}

TEST(FileLockTest, BadDescriptorFails) {
    EXPECT_EQ(lockfile(-1), -1);
    EXPECT_EQ(unlockfile(-1), -1);
}

TEST(FileExistsTest, ReadableFileExistsMissingDoesNot) {
    TempFile file(1);
    EXPECT_TRUE(FileExists(file.path));
    EXPECT_FALSE(FileExists(file.path + ".missing"));
    EXPECT_FALSE(FileExists(""));
}

TEST(FileExistsTest, UnreadableFileCountsAsAbsent) {
    TempFile file(1);
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads files without read permission";
    // The file is still there and still open; only the read permission is gone, and that alone
    // makes it count as absent.
    ASSERT_EQ(chmod(file.path.c_str(), 0), 0);
    EXPECT_FALSE(FileExists(file.path));
}

TEST(ReplaceFileContentTest, PutsTheWholeTextInPlaceAndLeavesNothingElse) {
    scratch::ScratchDirectory directory;
    const std::string path = directory.File("bus.txt");
    // The longer text goes first, so that any remainder of it would show after the second call.
    ASSERT_TRUE(ReplaceFileContent(path, "first, and longer\n"));
    ASSERT_TRUE(ReplaceFileContent(path, "second\n"));
    std::ifstream file(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "second\n");
    EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"bus.txt"}));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask can only be read by setting it, so it is put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // The mode is that of an ordinarily created file, 0644 under a mask of 022, and not the 0600
    // that mkstemp gives a temporary file.
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST(ReplaceFileContentTest, ReplacesALinkOrFifoWithoutFollowingItAndRefusesADirectory) {
    scratch::ScratchDirectory directory;
    const std::string victim = directory.File("victim");
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), directory.File("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(directory.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(directory.File("dir").c_str(), 0700), 0);
    for (const char* name : {"link", "fifo"}) {
        EXPECT_TRUE(ReplaceFileContent(directory.File(name), "ours\n")) << name;
        struct stat status {};
        // lstat looks at the entry itself; stat would follow a link left in place and report the
        // regular file behind it.
        ASSERT_EQ(::lstat(directory.File(name).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    }
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    // Cleared so that the value checked below can only come from the call.
    errno = 0;
    EXPECT_FALSE(ReplaceFileContent(directory.File("dir"), "x"));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(ReplaceFileContent(directory.File("missing/bus.txt"), "x"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"dir", "fifo", "link", "victim"}));
}

// The walk along a path's links ends at what opening it would reach and says what is there:
// a file at the end of a chain, nothing at the end of a dangling link, a link where links loop.
TEST(FollowSymbolicLinksTest, EndsWhereOpeningWouldAndSaysWhatIsThere) {
    scratch::ScratchDirectory directory;
    std::ofstream(directory.File("state")) << "x";
    ASSERT_EQ(::symlink("state", directory.File("near").c_str()), 0);
    // Gives a chain of two, far to near to state, the first link absolute and the second relative
    // to its own directory.
    ASSERT_EQ(::symlink(directory.File("near").c_str(), directory.File("far").c_str()), 0);
    ASSERT_EQ(::symlink("gone", directory.File("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop-b", directory.File("loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", directory.File("loop-b").c_str()), 0);
    struct Case {
        const char* name;
        // Null where links loop: which link the walk stops at is left open, only that it stops at
        // one.
        const char* end;
        bool found;
        mode_t kind;
    };
    const Case cases[] = {
        {"state", "state", true, S_IFREG}, {"near", "state", true, S_IFREG},
        {"far", "state", true, S_IFREG},   {"dangling", "gone", false, 0},
        {"missing", "missing", false, 0},  {"loop-a", nullptr, true, S_IFLNK},
    };
    for (const Case& c : cases) {
        std::string file;
        struct stat status {};
        errno = 0;
        const bool found = FollowSymbolicLinks(directory.File(c.name), file, status);
        // Saved at once, because the checks that follow may change errno.
        const int error = errno;
        EXPECT_EQ(found, c.found) << c.name;
        // The overload that only returns the path has to end at the same place.
        EXPECT_EQ(file, FollowSymbolicLinks(directory.File(c.name))) << c.name;
        if (c.end != nullptr) {
            EXPECT_EQ(file, directory.File(c.end)) << c.name;
        }
        if (found) {
            EXPECT_EQ(status.st_mode & S_IFMT, c.kind) << c.name;
        } else {
            EXPECT_EQ(error, ENOENT) << c.name;
        }
    }
}

// A user's file: replaced whole through its link, keeping its mode; a stream is written as it
// is; a directory is refused; nothing is left beside any of them.
TEST(ReplaceUserFileTest, FollowsTheLinkKeepsTheModeAndWritesAStreamAsItIs) {
    scratch::ScratchDirectory directory;
    const std::string picture = directory.File("bus.svg");
    std::ofstream(picture) << "old picture";
    // Differs from the 0644 that a new file gets under the usual mask, so finding it afterwards
    // shows that the mode was carried over.
    ASSERT_EQ(::chmod(picture.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("bus.svg", directory.File("link.svg").c_str()), 0);
    // A device reached through a link: it has to be written to, since a rename would put a regular
    // file in its place.
    ASSERT_EQ(::symlink("/dev/null", directory.File("null.svg").c_str()), 0);
    ASSERT_EQ(::mkdir(directory.File("dir.svg").c_str(), 0700), 0);
    std::string why;
    ASSERT_TRUE(ReplaceUserFile(directory.File("link.svg"), "new picture", why)) << why;
    std::ifstream replaced(picture);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(replaced), {}), "new picture");
    struct stat status {};
    ASSERT_EQ(::lstat(picture.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    ASSERT_EQ(::lstat(directory.File("link.svg").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays a link";
    EXPECT_TRUE(ReplaceUserFile(directory.File("null.svg"), "to a stream", why)) << why;
    EXPECT_FALSE(ReplaceUserFile(directory.File("dir.svg"), "x", why));
    EXPECT_EQ(why, std::strerror(EISDIR));
    EXPECT_FALSE(ReplaceUserFile(directory.File("missing/bus.svg"), "x", why));
    // Neither the successful calls nor the refused ones leave a temporary file.
    EXPECT_EQ(directory.Entries(),
              (std::vector<std::string>{"bus.svg", "dir.svg", "link.svg", "null.svg"}));
}

TEST(GetLibNameTest, ShortNames) {
    struct Case {
        std::string path;
        std::string name;
    };
    // Long enough that a short fixed buffer for the path or the name would cut the result.
    const std::string longDirectory = "/" + std::string(400, 'd') + "/";
    const std::string longName(600, 'n');
    // The directory goes first, then a leading "lib", then everything from the first ".so":
    // "/usr/lib/libabc.so.2" becomes "libabc.so.2", "abc.so.2" and "abc". A "lib" elsewhere stays,
    // as in "mylib", and "li" is too short to hold the prefix.
    const std::vector<Case> cases = {
        {"/usr/lib/libabc.so.2", "abc"},
        {"abc.so", "abc"},
        {"/opt/x/libdef", "def"},
        {"lib.so", ""},
        {"mylib.so", "mylib"},
        {"li", "li"},
        {"", ""},
        {"/usr/lib/", ""},
        {"libx.so.so", "x"},
        {longDirectory + "lib" + longName + ".so.1", longName},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetLibName(c.path.c_str()), c.name) << c.path.substr(0, 60);
}

namespace {
// At namespace scope because the sink is a plain function and the test passes it no context.
std::vector<std::string> debugLines;
void CollectLine(const char* text, void* /*context*/) {
    debugLines.push_back(text);
}
} // namespace

TEST(DynamicLibTest, MissingLibraryGivesNullAndOneDebugLineWithTheText) {
    debugLines.clear();
    EnableDebugOutput(true);
    SetDebugSink(CollectLine, nullptr);
    // Conversion specifiers in the path must come out as written.
    void* library = OpenDynamicLib("/nonexistent/%s%n%d.so");
    // Taken out before the checks, so that no later test adds lines to the vector.
    SetDebugSink(nullptr, nullptr);
    EnableDebugOutput(false);
    EXPECT_EQ(library, DLIB_NONE);
    EXPECT_EQ(DLIB_NONE, nullptr);
    ASSERT_EQ(debugLines.size(), 1u);
    // Had the path been used as a format string, its specifiers would have been replaced, and %n
    // would have written to memory.
    EXPECT_NE(debugLines[0].find("/nonexistent/%s%n%d.so"), std::string::npos) << debugLines[0];
}

TEST(DynamicLibTest, LoadsLooksUpAndCloses) {
    // The C library of glibc systems, which the test program normally has loaded already, so no
    // library of the test's own is needed.
    void* library = OpenDynamicLib("libc.so.6");
    ASSERT_NE(library, DLIB_NONE);
    using Length = size_t (*)(const char*);
    auto length = reinterpret_cast<Length>(GetFnAddress(library, "strlen"));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(GetFnAddress(library, "no_such_symbol_here"), nullptr);
    // The looked-up function must not be called after this, since closing may unload its code.
    EXPECT_EQ(CloseDynamicLib(library), 0);
}
