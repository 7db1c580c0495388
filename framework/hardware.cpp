/*
 * Routes the program's hardware and kernel file calls to one installed backend, and supplies the
 * file reading that backends share. A free function takes a shared copy of the backend from a
 * mutex-guarded slot, creating the live one when the slot is empty, and forwards the call. The
 * shared file methods turn a live path into the backend's own path with MapPath before touching
 * the disk, while errors keep the live path. Sysfs reads also check that the file lies inside the
 * backend's sysfs tree, whose resolved location and open directory are cached under a second
 * mutex.
 */
#include "framework/hardware.h"

#include "framework/directory_reader.h"
#include "framework/file_descriptor.h"
#include "framework/firewire_node_session.h"
#include "framework/resolved_path.h"
#include "fwformat/machine_layout.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The key is fixed, so a handler that catches only OrvError reports this as any other refused
// access, while one that catches this type can turn to another source.
PhysicalMemoryRefused::PhysicalMemoryRefused(const std::string& detailText)
    : OrvError(physicalMemoryRefusedKey, detailText, "") {}
PhysicalMemoryRefused::PhysicalMemoryRefused(const PhysicalMemoryRefused&) = default;
PhysicalMemoryRefused& PhysicalMemoryRefused::operator=(const PhysicalMemoryRefused&) = default;
PhysicalMemoryRefused::~PhysicalMemoryRefused() = default;

FirewireBusReset::FirewireBusReset(const std::string& detailText)
    : OrvError(firewireRequestFailedKey, detailText, "") {}
FirewireBusReset::FirewireBusReset(const FirewireBusReset&) = default;
FirewireBusReset& FirewireBusReset::operator=(const FirewireBusReset&) = default;
FirewireBusReset::~FirewireBusReset() = default;

HardwareAccess::~HardwareAccess() = default;
MachineFacts::~MachineFacts() = default;
HardwareBackend::~HardwareBackend() = default;

namespace {
// Being noreturn, it lets the value-returning defaults below end without a return statement.
[[noreturn]] void FailWithoutFirewireDevices(const std::string& devicePath) {
    throw OrvError(firewireRequestFailedKey,
                   devicePath + ": this machine has no FireWire character devices", "");
}
} // namespace

std::vector<std::uint8_t> HardwareAccess::FirewireReadBlock(const std::string& devicePath,
                                                            std::uint64_t /*offset*/,
                                                            std::size_t /*length*/) {
    FailWithoutFirewireDevices(devicePath);
}

FirewireBusState HardwareAccess::GetFirewireBusState(const std::string& devicePath) {
    FailWithoutFirewireDevices(devicePath);
}

std::unique_ptr<FirewireNodeSession>
HardwareAccess::OpenFirewireNode(const std::string& devicePath) {
    FailWithoutFirewireDevices(devicePath);
}

namespace {

// Overrides the calls that could answer without asking for a path. The ones left out, such as
// ListKernelDirectory and ReadKernelLink, call MapPath before they open anything, so they raise
// the reason too. A new virtual method with a default that does not go through MapPath needs an
// override here.
class RefusingBackend : public HardwareBackend {
public:
    explicit RefusingBackend(const OrvError& why)
        : message(why.GetMessage()), detail(why.GetDetail()) {}

    std::uint32_t PciConfigRead32(const PciAddress&, std::uint8_t) override { Refuse(); }
    std::vector<PciFunctionInfo> ListPciFunctions() override { Refuse(); }
    void CopyPhysicalMemory(void*, std::uint64_t, std::size_t) override { Refuse(); }
    std::uint32_t ReadPhysical32(std::uint64_t) override { Refuse(); }
    int GetCurrentCPU() override { Refuse(); }
    std::uint64_t GetCpuAvailMask() override { Refuse(); }
    void SetTaskAffinity(std::uint64_t) override { Refuse(); }
    int IsFactory() override { Refuse(); }
    int IsDiagsCD() override { Refuse(); }
    std::string MapPath(const std::string&) override { Refuse(); }
    std::vector<std::uint8_t> FirewireReadBlock(const std::string&, std::uint64_t,
                                                std::size_t) override {
        Refuse();
    }
    FirewireBusState GetFirewireBusState(const std::string&) override { Refuse(); }
    std::unique_ptr<FirewireNodeSession> OpenFirewireNode(const std::string&) override { Refuse(); }
    std::vector<std::uint8_t> ReadKernelFile(const std::string&, std::size_t) override { Refuse(); }
    std::optional<std::vector<std::uint8_t>> ReadSysfsFile(const std::string&,
                                                           std::size_t) override {
        Refuse();
    }

private:
    // The reason is kept as its texts and raised afresh by every call.
    [[noreturn]] void Refuse() const { throw OrvError(message, detail, ""); }

    const std::string message;
    const std::string detail;
};

} // namespace

// MapPath is virtual, so this one body serves each backend that keeps its kernel files as plain
// files under other paths.
std::vector<std::uint8_t> HardwareBackend::ReadKernelFile(const std::string& livePath,
                                                          std::size_t maxBytes) {
    return ReadMappedKernelFile(livePath, MapPath(livePath), maxBytes);
}

namespace {

// Takes the live path, not the mapped one, so a message reads the same whichever machine is
// installed.
[[noreturn]] void FailKernelRead(const std::string& livePath, const std::string& reason) {
    throw OrvError(hardwareReadFailedKey, livePath + ": " + reason, "");
}

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

// Up to maxBytes of the regular file open at descriptor; errors name livePath.
std::vector<std::uint8_t> ReadOpenKernelFile(const std::string& livePath, int descriptor,
                                             std::size_t maxBytes) {
    // The type is checked on the open descriptor rather than on the path, so the file checked is
    // the file read even if the path is replaced meanwhile.
    struct stat status {};
    if (fstat(descriptor, &status) != 0)
        FailKernelRead(livePath, ErrorText(errno));
    if (!S_ISREG(status.st_mode))
        FailKernelRead(livePath, "not a regular file");

    // Grown as the file yields, so that a generous limit costs nothing for a small file (a
    // /proc file says no size to allocate for).
    constexpr std::size_t chunk = std::size_t{64} << 10;
    // With a limit of 100000 and a file of 70000 bytes, the buffer starts at 65536, grows by
    // min(65536, 34464) to 100000 once full, and is cut to 70000 at the end.
    std::vector<std::uint8_t> bytes;
    std::size_t filled = 0;
    while (filled < maxBytes) {
        // Grows only when full, so a short read is followed by another into the space left. The
        // length passed to read is therefore never 0, and a result of 0 can only mean the end of
        // the file.
        if (bytes.size() == filled)
            bytes.resize(filled + std::min(chunk, maxBytes - filled));
        const ssize_t got = read(descriptor, bytes.data() + filled, bytes.size() - filled);
        // A signal arrived before any byte was read; nothing is lost by asking again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            FailKernelRead(livePath, ErrorText(errno));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // Drops the zero bytes that resize put beyond the last byte read.
    bytes.resize(filled);
    return bytes;
}

// Not blocking: a FIFO where an attribute should be must not wait for a writer.
constexpr int kernelFileOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

} // namespace

// The descriptor is held by a local object, so it is released when ReadOpenKernelFile throws as
// well as when it returns.
std::vector<std::uint8_t> HardwareBackend::ReadMappedKernelFile(const std::string& livePath,
                                                                const std::string& path,
                                                                std::size_t maxBytes) {
    const FileDescriptor file(open(path.c_str(), kernelFileOpenFlags));
    if (file.Get() < 0)
        FailKernelRead(livePath, ErrorText(errno));
    return ReadOpenKernelFile(livePath, file.Get(), maxBytes);
}

namespace {

// The kernel's sysfs tree on the live machine.
constexpr const char* sysfsRootPath = machinelayout::liveSysfsRoot;

} // namespace

bool HardwareBackend::ListKernelDirectory(const std::string& livePath,
                                          std::vector<std::string>& names) {
    // Cleared before the directory is opened, so a failure cannot leave the names of an earlier
    // call behind.
    names.clear();
    const DirectoryReader reader(MapPath(livePath));
    // False tells a directory that cannot be opened from an empty one, which gives true and no
    // names.
    if (reader.Handle() == nullptr)
        return false;
    while (const dirent* entry = readdir(reader.Handle())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return true;
}

// Returns a copy, so the caller can use the paths and the descriptor after the lock is released,
// even while another thread replaces the cached root.
HardwareBackend::SysfsRoot HardwareBackend::CurrentSysfsRoot() {
    // Called before the lock is taken, so a backend's MapPath never runs while sysfsRootMutex is
    // held.
    const std::string mapped = MapPath(sysfsRootPath);
    const std::lock_guard<std::mutex> lock(sysfsRootMutex);
    // An empty resolved path means the last attempt failed or none was made, so it is tried again
    // on each call. A root that resolved but could not be opened stays without a descriptor until
    // the mapping changes, and ReadSysfsFile then goes by path.
    if (sysfsRoot.resolved.empty() || mapped != sysfsRoot.mapped) {
        // The old descriptor is only let go here; it is closed when the last copy of the old root
        // is gone.
        sysfsRoot = SysfsRoot{mapped, ResolvedPath(mapped), nullptr};
        const int directory = sysfsRoot.resolved.empty() ? -1
                                                         : open(sysfsRoot.resolved.c_str(),
                                                                O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0)
            sysfsRoot.directory =
                std::shared_ptr<const int>(new int(directory), [](const int* held) {
                    // Runs once, when the last holder lets go, so the number cannot be reused for
                    // another file while a read still walks from it.
                    close(*held);
                    delete held;
                });
    }
    return sysfsRoot;
}

// Resolves both the file and the root, then swaps the root for the live one. With the root at
// /cap/sys, a path that resolves to /cap/sys/devices/a comes back as /sys/devices/a.
std::string HardwareBackend::ResolveSysfsPath(const std::string& livePath) {
    const std::string resolved = ResolvedPath(MapPath(livePath));
    const std::string root = CurrentSysfsRoot().resolved;
    if (resolved.empty() || root.empty())
        return "";
    if (resolved == root)
        return sysfsRootPath;
    // The added slash keeps a neighbour such as /cap/sys2 from passing as part of /cap/sys. A root
    // of "/" already ends in one, and a second would match nothing.
    const std::string prefix = root == "/" ? root : root + "/";
    if (resolved.compare(0, prefix.size(), prefix) != 0)
        return "";
    return sysfsRootPath + resolved.substr(prefix.size());
}

namespace {

// livePath's file opened beneath the sysfs root open at root, in one walk of the kernel's that
// refuses to leave the tree (no "..", no absolute link, no /proc link above it); -1 where that
// cannot be done (a kernel or a sandbox without openat2, a path that leaves the tree, no file).
int OpenBeneath(int root, const char* relative) {
#ifdef SYS_openat2
    // Must start zeroed: openat2 rejects a call whose mode is not 0 when no file is to be created.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kernelFileOpenFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // Called by number through syscall, which gives -1 on failure as open does, so the caller
    // needs one test for both an old kernel and a refused path.
    return static_cast<int>(syscall(SYS_openat2, root, relative, &how, sizeof how));
#else
    (void)root;
    (void)relative;
    return -1;
#endif
}

} // namespace

// Tries three ways in turn: an open that the kernel confines to the root, an open by path whose
// descriptor is then checked, and a path check followed by ReadKernelFile. A way that cannot open
// or place the file leads on to the next, but an error while reading an opened file is raised at
// once.
std::optional<std::vector<std::uint8_t>> HardwareBackend::ReadSysfsFile(const std::string& livePath,
                                                                        std::size_t maxBytes) {
    const std::string mapped = MapPath(livePath);
    // Where the file lies under the mapped root as livePath lies under /sys/, the kernel opens
    // it beneath the root it keeps open: no second look at what was opened is needed.
    const std::size_t rootLength = std::char_traits<char>::length(sysfsRootPath);
    // Strictly longer than the root, so at least one character is left to serve as the relative
    // path.
    if (livePath.size() > rootLength && livePath.compare(0, rootLength, sysfsRootPath) == 0) {
        const SysfsRoot root = CurrentSysfsRoot();
        std::string underRoot = root.mapped;
        if (underRoot.empty() || underRoot.back() != '/')
            underRoot += '/';
        // With the root mapped to /cap/sys/, /sys/class/a becomes /cap/sys/class/a here.
        underRoot.append(livePath, rootLength, std::string::npos);
        // A backend may map a single file somewhere other than under its mapped root. The confined
        // open would then reach a different file, so it is used only when both ways of building
        // the path agree.
        const bool sameTree = root.directory != nullptr && mapped == underRoot;
        if (sameTree) {
            const FileDescriptor beneath(
                OpenBeneath(*root.directory, livePath.c_str() + rootLength));
            // A failure here is not yet an error: the confined open also refuses an absolute link
            // that leads back into the tree, which the next way can still accept.
            if (beneath.Get() >= 0) {
                std::vector<std::uint8_t> bytes =
                    ReadOpenKernelFile(livePath, beneath.Get(), maxBytes);
                // Told only after the read succeeded; a read that throws is not reported.
                KernelFileRead(bytes.size());
                return bytes;
            }
        }
    }
    const FileDescriptor file(open(mapped.c_str(), kernelFileOpenFlags));
    const std::string root = CurrentSysfsRoot().resolved;
    // Empty when the open failed or the descriptor's path cannot be found, and either case leads
    // to the check by path below.
    const std::string opened = file.Get() >= 0 ? DescriptorPath(file.Get()) : std::string();
    // Compares whole path components, as ResolveSysfsPath does: /cap/sys/a is inside /cap/sys,
    // /cap/sys2/a is not. The root "/" is tested apart because root + "/" would be "//".
    const bool inside =
        !opened.empty() && !root.empty() &&
        (opened == root || root == "/" || opened.compare(0, root.size() + 1, root + "/") == 0);
    if (inside) {
        std::vector<std::uint8_t> bytes = ReadOpenKernelFile(livePath, file.Get(), maxBytes);
        KernelFileRead(bytes.size());
        return bytes;
    }
    // Not opened, or where /proc cannot tell, or outside: checked by its path, then read, so
    // that every failure says what it said before.
    if (ResolveSysfsPath(livePath).empty())
        return std::nullopt;
    // Reached with a file that resolves inside the tree but may not open, for example for lack of
    // permission. The caller then gets an error with the reason rather than the empty result that
    // stands for an absent file.
    return ReadKernelFile(livePath, maxBytes);
}

std::string HardwareBackend::ReadKernelLink(const std::string& livePath) {
    char target[PATH_MAX];
    const ssize_t length = readlink(MapPath(livePath).c_str(), target, sizeof target - 1);
    if (length <= 0)
        return "";
    // readlink writes no terminating null, so the string is built from the returned length.
    return std::string(target, static_cast<std::size_t>(length));
}

// More lenient than ReadKernelFile: there is no check for a regular file, and a read error ends
// the text instead of raising. True therefore means that the file was opened, not that it was read
// to its end.
bool HardwareBackend::ReadKernelAttribute(const std::string& livePath, std::size_t maxBytes,
                                          std::string& text) {
    text.clear();
    // O_NOFOLLOW refuses a link only as the last part of the path; links among the directories
    // before it are still followed.
    const FileDescriptor file(
        open(MapPath(livePath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.Get() < 0)
        return false;
    // Allocated in full at once, unlike the growing buffer of ReadOpenKernelFile, so maxBytes is
    // the memory each call costs.
    std::vector<char> bytes(maxBytes);
    std::size_t filled = 0;
    while (filled < maxBytes) {
        const ssize_t got = read(file.Get(), bytes.data() + filled, maxBytes - filled);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and a failed read both stop here, keeping the bytes already read.
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    text.assign(bytes.data(), filled);
    return true;
}

namespace {

struct BackendSlot {
    std::mutex mutex;
    std::shared_ptr<HardwareBackend> backend;
};

// A local static is built on first use, and by one thread only, so the slot is ready even for a
// call made while other static objects are still being initialised.
BackendSlot& Slot() {
    static BackendSlot slot;
    return slot;
}

// A copy of the installed backend, so that a call in progress keeps its backend alive even if
// another thread installs a new one meanwhile.
std::shared_ptr<HardwareBackend> Current() {
    BackendSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Checked and filled under the same lock, so two first calls on different threads cannot each
    // create a live backend. The mutex is not recursive: CreateLiveBackend must not call anything
    // that goes through Current(), or it would wait for itself.
    if (!slot.backend)
        slot.backend = CreateLiveBackend();
    return slot.backend;
}

} // namespace

// The result can be passed back later to restore what was installed. It is null when no backend
// had been installed or created yet, and passing null back restores that state too.
std::shared_ptr<HardwareBackend> SetHardwareBackend(std::shared_ptr<HardwareBackend> backend) {
    BackendSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Handed to the caller rather than dropped here, so the old backend's destructor does not run
    // under the lock.
    std::shared_ptr<HardwareBackend> previous = std::move(slot.backend);
    slot.backend = std::move(backend); // null: the live backend is created when next needed
    return previous;
}

// Creates the live backend when the slot is empty, whereas SetHardwareBackend would return null in
// that case.
std::shared_ptr<HardwareBackend> GetHardwareBackend() {
    return Current();
}

std::shared_ptr<HardwareBackend> CreateRefusingBackend(const OrvError& reason) {
    return std::make_shared<RefusingBackend>(reason);
}

std::uint32_t zulGetPciConfigDWORD(const PciAddress& address, std::uint8_t reg) {
    // The temporary shared pointer lives until the end of the full expression, so the backend
    // outlasts the call even if another is installed meanwhile. The other forwarding functions
    // rely on the same.
    return Current()->PciConfigRead32(address, reg);
}

std::uint32_t zulGetPciConfigDWORD(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                   std::uint8_t reg) {
    return zulGetPciConfigDWORD(PciAddress{0, bus, device, function}, reg);
}

void CopyPhysicalMemory(void* destination, std::uint64_t address, std::size_t count) {
    Current()->CopyPhysicalMemory(destination, address, count);
}

std::uint32_t zulReadPhysicalDWORD(std::uint64_t address) {
    return Current()->ReadPhysical32(address);
}

// Each free function looks up the backend anew, so two calls in a row can reach different machines
// if one is installed between them. Code that needs a single machine throughout should keep the
// pointer from GetHardwareBackend.
int zulGetCurrentCPU() {
    return Current()->GetCurrentCPU();
}

std::uint64_t zulGetCpuAvailMask() {
    return Current()->GetCpuAvailMask();
}

void zulSetTaskAffinity(std::uint64_t mask) {
    Current()->SetTaskAffinity(mask);
}

int zulIsFactory() {
    return Current()->IsFactory();
}

int zulIsDiagsCD() {
    return Current()->IsDiagsCD();
}

std::vector<PciFunctionInfo> zulListPciFunctions() {
    return Current()->ListPciFunctions();
}

std::string zulMapPath(const std::string& livePath) {
    return Current()->MapPath(livePath);
}

std::vector<std::uint8_t> zulFirewireReadBlock(const std::string& devicePath, std::uint64_t offset,
                                               std::size_t length) {
    return Current()->FirewireReadBlock(devicePath, offset, length);
}

std::vector<std::uint8_t> zulReadKernelFile(const std::string& livePath, std::size_t maxBytes) {
    return Current()->ReadKernelFile(livePath, maxBytes);
}

FirewireBusState zulGetFirewireBusState(const std::string& devicePath) {
    return Current()->GetFirewireBusState(devicePath);
}

namespace {
// A session that holds the backend it was opened on, so that installing another backend
// while a test watches the bus leaves the session's machine in place.
class BackendHeldSession : public FirewireNodeSession {
public:
    // The inner session must not be null, since the forwarding methods use it unchecked;
    // zulOpenFirewireNode tests it beforehand.
    BackendHeldSession(std::shared_ptr<HardwareBackend> owner,
                       std::unique_ptr<FirewireNodeSession> inner)
        : backend(std::move(owner)), session(std::move(inner)) {}
    ~BackendHeldSession() override {
        session.reset(); // before the backend it may point into
    }
    BackendHeldSession(const BackendHeldSession&) = delete;
    BackendHeldSession& operator=(const BackendHeldSession&) = delete;

    FirewireResetEvent BusState() override { return session->BusState(); }
    std::optional<FirewireResetEvent> NextBusReset(int timeoutMs) override {
        return session->NextBusReset(timeoutMs);
    }
    FirewireQuadletAnswer ReadQuadlet(std::uint64_t offset) override {
        return session->ReadQuadlet(offset);
    }
    std::uint64_t ElapsedMicroseconds() override { return session->ElapsedMicroseconds(); }

private:
    // Declared before session, and members are destroyed in reverse order, so the backend would go
    // last even without the reset in the destructor. Keep this order.
    std::shared_ptr<HardwareBackend> backend;
    std::unique_ptr<FirewireNodeSession> session;
};
} // namespace

std::unique_ptr<FirewireNodeSession> zulOpenFirewireNode(const std::string& devicePath) {
    // One copy serves both to open the node and to be held by the session. A second call to
    // Current() could return a backend installed in between, and the wrong one would be kept
    // alive.
    std::shared_ptr<HardwareBackend> backend = Current();
    std::unique_ptr<FirewireNodeSession> session = backend->OpenFirewireNode(devicePath);
    // A backend that returns null instead of raising is reported as a machine without FireWire
    // devices, so callers never receive a null session.
    if (!session)
        FailWithoutFirewireDevices(devicePath);
    return std::make_unique<BackendHeldSession>(std::move(backend), std::move(session));
}

bool zulListKernelDirectory(const std::string& livePath, std::vector<std::string>& names) {
    return Current()->ListKernelDirectory(livePath, names);
}

std::string zulResolveSysfsPath(const std::string& livePath) {
    return Current()->ResolveSysfsPath(livePath);
}

// An empty optional means that the file is absent or outside the tree; a file inside it that
// cannot be read raises OrvError, so callers must handle both.
std::optional<std::vector<std::uint8_t>> zulReadSysfsFile(const std::string& livePath,
                                                          std::size_t maxBytes) {
    return Current()->ReadSysfsFile(livePath, maxBytes);
}

// The target may be relative to the link's own directory and is not checked against the sysfs
// tree; zulResolveSysfsPath follows links and does check.
std::string zulReadKernelLink(const std::string& livePath) {
    return Current()->ReadKernelLink(livePath);
}

bool zulReadKernelAttribute(const std::string& livePath, std::size_t maxBytes, std::string& text) {
    return Current()->ReadKernelAttribute(livePath, maxBytes, text);
}
