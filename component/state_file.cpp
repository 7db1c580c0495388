#include "component/state_file.h"

#include "component/component_core.h"
#include "component/component_errors.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/persistence.h"
#include "framework/translate.h"
#include "runtime/file_replacement.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

namespace {

// The largest state file that is read: far above any component's, far below what would
// exhaust the front end's memory.
constexpr std::uint64_t stateFileReadLimit = std::uint64_t{256} << 20;

[[noreturn]] void ThrowInvalid(const std::string& detail) {
    throw OrvError(invalidStateFileKey, detail, "");
}

// Closes a descriptor on every way out of the scope that opened it.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

// A file's bytes as read, in a block of their own: not set to zero before they are read over.
struct ReadBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

// The bytes of the open file, which must still be the regular file that checked was; raises
// when it has changed since or is larger than a state file may be.
ReadBytes ReadOpened(const Descriptor& file, const std::string& path, const struct stat& checked) {
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0)
        ThrowInvalid("cannot look at " + path + ": " + std::strerror(errno));
    if (status.st_dev != checked.st_dev || status.st_ino != checked.st_ino)
        ThrowInvalid(path + " was replaced while it was opened");
    if (static_cast<std::uint64_t>(status.st_size) > stateFileReadLimit)
        ThrowInvalid(path + " is larger than 256 MiB");
    ReadBytes bytes;
    const auto size = static_cast<std::size_t>(status.st_size);
    bytes.data.reset(new char[size == 0 ? 1 : size]);
    while (bytes.size < size) {
        const ssize_t got = ::read(file.Get(), bytes.data.get() + bytes.size, size - bytes.size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ThrowInvalid("cannot read " + path + ": " + std::strerror(errno));
        if (got == 0)
            break; // the file shrank meanwhile: what was read is all there is
        bytes.size += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace

StateFile::StateFile() = default;
StateFile::~StateFile() = default;

bool StateFile::KeptFile::IsNamedBy(const std::string& other) const {
    if (other == path)
        return true;
    struct stat status {};
    return identified && ::stat(other.c_str(), &status) == 0 && status.st_dev == device &&
           status.st_ino == inode;
}

void StateFile::Keep(const std::string& path, const struct stat* status,
                     const std::string& reason) {
    kept = std::make_unique<KeptFile>();
    kept->path = path;
    if (status != nullptr) {
        kept->identified = true;
        kept->device = status->st_dev;
        kept->inode = status->st_ino;
    }
    kept->reason = reason;
}

// Moves a file that holds no component aside, so that it is neither lost nor read again,
// beside earlier ones and never over them; one that cannot be moved is kept from being saved
// over.
void StateFile::SetAside(const std::string& path, const struct stat& status,
                         const std::string& why) {
    // A link stays: the file it leads to is moved, and the next save writes through the link.
    const std::string file = FollowSymbolicLinks(path);
    std::string aside;
    if (MoveAside(file, ".damaged", aside)) {
        dbgprintf("State file %s not usable (%s); moved to %s\n", path.c_str(), why.c_str(),
                  aside.c_str());
        return;
    }
    const std::string error = std::strerror(errno);
    dbgprintf("State file %s not usable (%s) and not moved: %s; it is not saved over\n",
              path.c_str(), why.c_str(), error.c_str());
    Keep(path, &status,
         std::string("it held no usable state and could not be moved aside: ") + error);
}

std::unique_ptr<TestComponent> StateFile::Restore(const std::string& path) {
    kept.reset();
    // A name that is no link is looked at once; through a link, at the file it leads to.
    struct stat status {};
    int looked = ::lstat(path.c_str(), &status);
    int lookError = looked == 0 ? 0 : errno;
    std::string file = path;
    if (looked == 0 && S_ISLNK(status.st_mode)) {
        file = FollowSymbolicLinks(path);
        looked = ::stat(path.c_str(), &status);
        lookError = looked == 0 ? 0 : errno;
    }
    // What a save killed on the way left beside the state file goes before it is read.
    RemoveStaleReplacementsBeside(file);
    // A file that is there but cannot be looked at or read is not taken for an absent one.
    auto keepUnread = [&](const struct stat* found, const char* what, int error) {
        dbgprintf("State file %s cannot be %s (%s): starting with a fresh component; it is not "
                  "saved over\n",
                  path.c_str(), what, std::strerror(error));
        Keep(path, found,
             std::string("it could not be ") + what +
                 " when the component started: " + std::strerror(error));
        return std::unique_ptr<TestComponent>();
    };
    if (looked != 0) {
        // Nothing saved yet, or a name under which no file can be.
        if (lookError == ENOENT || lookError == ENOTDIR || lookError == ENAMETOOLONG)
            return nullptr;
        return keepUnread(nullptr, "looked at", lookError);
    }
    // Looked at before it is opened: a FIFO or a device is never opened, as opening some
    // devices changes them.
    if (!S_ISREG(status.st_mode)) {
        dbgprintf("State file %s is not a regular file: starting with a fresh component; it is "
                  "left as it was\n",
                  path.c_str());
        return nullptr;
    }
    // Without blocking all the same, should something else have been put at the path since.
    const Descriptor opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.Get() < 0)
        return keepUnread(&status, "read", errno);
    try {
        const ReadBytes bytes = ReadOpened(opened, path, status);
        return Deserialize(bytes.data.get(), bytes.size);
    } catch (const OrvError& error) {
        SetAside(path, status, error.what());
    } catch (const std::exception& error) {
        // Not the file's fault (memory ran out): it stays where it is, and is not saved over.
        dbgprintf("State file %s not read (%s): starting with a fresh component; it is not "
                  "saved over\n",
                  path.c_str(), error.what());
        Keep(path, &status,
             std::string("it could not be read when the component started: ") + error.what());
    }
    return nullptr;
}

std::string StateFile::Serialize(const TestComponent& component) {
    MemorySink sink;
    optstream out(sink, formatVersion);
    out << static_cast<const Persistent*>(&component);
    out.Finish();
    return std::move(sink.bytes);
}

std::unique_ptr<TestComponent> StateFile::Deserialize(const std::string& bytes) {
    return Deserialize(bytes.data(), bytes.size());
}

std::unique_ptr<TestComponent> StateFile::Deserialize(const char* bytes, std::size_t count) {
    iptstream in(bytes, count);
    const std::uint32_t version = in.FormatVersion();
    if (version < oldestFormatVersion || version > formatVersion)
        ThrowInvalid("unsupported format version " + std::to_string(version) + " at offset 8");
    std::unique_ptr<TestComponent> component(in.ReadOwned<TestComponent>());
    if (!component)
        ThrowInvalid("no component");
    // Bytes after the component belong to no field of this version: the file is not one that
    // this reader's writer made, and what was read of it may be misread.
    if (!in.AtEnd())
        ThrowInvalid(std::to_string(in.Remaining()) + " bytes after the component");
    return component;
}

// Saves the component so that the previous state survives a crash or a full disk: the new
// state goes to a file beside the target and replaces it only once it is complete on disk.
// Where the directory takes no new file, the state is written over the target in place.
void StateFile::SaveOrRaise(const TestComponent& component, const std::string& path) const {
    if (kept && kept->IsNamedBy(path))
        throw OrvError(stateFileKeptKey, path + ": " + kept->reason, "");
    FileReplacement replacement(path);
    try {
        optstream out(replacement.Sink(), formatVersion);
        out << static_cast<const Persistent*>(&component);
        out.Finish();
    } catch (const OrvError& error) {
        // The stream knows no name the user would recognise.
        throw OrvError(error.GetMessage(), path + ": " + error.GetDetail(), error.GetContext());
    }
    replacement.Commit();
    if (!replacement.InPlaceReason().empty())
        dbgprintf("Component state written in place to %s: no new file can be made beside it "
                  "(%s)\n",
                  replacement.TargetPath().c_str(), replacement.InPlaceReason().c_str());
}

void StateFile::Save(TestComponent& component, const std::string& path) const {
    std::string reason;
    try {
        SaveOrRaise(component, path);
        return;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
        reason = "an unexpected failure";
    }
    ReportNotSaved(component, reason);
}

void StateFile::ReportNotSaved(TestComponent& component, const std::string& reason) {
    // Said where the front end's user sees it; the previous state file stays as it was.
    dbgprintf("Component state not saved: %s\n", reason.c_str());
    try {
        component.WriteEventLog(Translate("Component state not saved"), reason);
    } catch (const std::exception& error) {
        dbgprintf("Event-log line not sent: %s\n", error.what());
    }
}
