#include "framework/pci_bus.h"

#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/strings.h"

extern "C" {
#include <pci/pci.h>
}

#include "framework/file_descriptor.h"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What libpci reported during the guarded call in progress on this thread. It lives in static
// storage, not on the stack of the function that calls setjmp, so its contents survive the
// jump back.
struct PciReport {
    std::jmp_buf* jump = nullptr;
    char error[512] = "";
    char warning[512] = "";
};

thread_local PciReport report;

// The GNU attribute, as libpci declares its error hook: clang counts it as part of the type.
extern "C" __attribute__((noreturn, format(printf, 1, 2))) void OnPciError(char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(report.error, sizeof report.error, format, args);
    va_end(args);
    if (report.jump != nullptr)
        std::longjmp(*report.jump, 1);
    // Every call into libpci runs inside RunGuarded, so this is never reached; returning would
    // let libpci go on in a state it does not expect, so fail the call the C++ way instead.
    throw OrvError(driverNotLoadedKey, std::string("libpci: ") + report.error, "");
}

extern "C" __attribute__((format(printf, 1, 2))) void OnPciWarning(char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(report.warning, sizeof report.warning, format, args);
    va_end(args);
}

// libpci's own debugging text is of no use to the front end.
extern "C" __attribute__((format(printf, 1, 2))) void OnPciDebug(char*, ...) {}

// Runs body, which calls libpci and does nothing else: no object with a destructor may live in
// its frames, because a libpci error leaves them by longjmp. Answers false, with report.error
// set, when libpci reported an error. Not inlined, so that the caller's locals are not locals
// of the function that calls setjmp.
template <typename Body> __attribute__((noinline)) bool RunGuarded(Body& body) {
    std::jmp_buf jump;
    report.error[0] = '\0';
    report.warning[0] = '\0';
    report.jump = &jump;
    if (setjmp(jump) != 0) {
        report.jump = nullptr;
        return false;
    }
    body();
    report.jump = nullptr;
    return true;
}

// What libpci said last, for an error's detail.
std::string LastReport() {
    if (report.error[0] != '\0')
        return std::string("libpci: ") + report.error;
    if (report.warning[0] != '\0')
        return std::string("libpci: ") + report.warning;
    return "";
}

void ForwardWarning() {
    if (report.warning[0] != '\0')
        dbgprintf("libpci: %s\n", report.warning);
}

// A new access object that reports through the handlers above; null where libpci has no
// memory. Called inside a guarded body: pci_alloc may report an error.
pci_access* AllocateAccess() {
    pci_access* access = pci_alloc();
    if (access != nullptr) {
        access->error = OnPciError;
        access->warning = OnPciWarning;
        access->debug = OnPciDebug;
    }
    return access;
}

void Close(pci_access* access) {
    auto body = [access] { pci_cleanup(access); };
    RunGuarded(body);
}

PciAddress AddressOf(const pci_dev* device) {
    return PciAddress{static_cast<std::uint16_t>(device->domain), device->bus, device->dev,
                      device->func};
}

} // namespace

PciBus::PciBus() = default;

PciBus::PciBus(const std::string& path) : fromDump(true), dumpPath(path) {}

PciBus::~PciBus() {
    if (access != nullptr)
        Close(access);
}

pci_access* PciBus::Open() {
    if (access != nullptr)
        return access;

    pci_access* opened = nullptr;
    bool paramSet = true;
    const char* path = dumpPath.c_str();
    const bool dump = fromDump;
    auto body = [&opened, &paramSet, path, dump] {
        opened = AllocateAccess();
        if (opened == nullptr)
            return;
        opened->numeric_ids = 1;
        if (dump) {
            opened->method = PCI_ACCESS_DUMP;
            char name[] = "dump.name";
            // libpci keeps its own copy of the value.
            if (pci_set_param(opened, name, const_cast<char*>(path)) != 0) {
                paramSet = false;
                return;
            }
        }
        pci_init(opened);
        pci_scan_bus(opened);
    };
    const bool ok = RunGuarded(body);
    ForwardWarning();
    if (ok && opened != nullptr && paramSet) {
        access = opened;
        return access;
    }

    std::string reason = LastReport();
    if (opened == nullptr)
        reason = "libpci: out of memory";
    else if (!paramSet)
        reason = "libpci: no dump access method";
    if (opened != nullptr)
        Close(opened);
    throw OrvError(driverNotLoadedKey,
                   (fromDump ? "PCI dump " + dumpPath : std::string("PCI bus")) +
                       " cannot be read: " + reason,
                   "");
}

std::uint32_t PciBus::ReadConfig32(const PciAddress& address, std::uint8_t reg) {
    std::lock_guard<std::mutex> lock(mutex);
    pci_access* bus0 = Open();
    const std::string where =
        "PCI " + PciFunctionName(address) + strprintf(" word %u", static_cast<unsigned>(reg));

    pci_dev* found = nullptr;
    for (pci_dev* d = bus0->devices; d != nullptr; d = d->next) {
        if (AddressOf(d) == address) {
            found = d;
            break;
        }
    }
    if (found == nullptr)
        throw OrvError(driverNotLoadedKey, where + ": no such function on the bus", "");

    u8 bytes[4] = {0xff, 0xff, 0xff, 0xff};
    int readOk = 0;
    auto body = [found, reg, &bytes, &readOk] {
        readOk = pci_read_block(found, 4 * reg, bytes, sizeof bytes);
    };
    const bool ok = RunGuarded(body);
    ForwardWarning();
    if (!ok || readOk == 0) {
        std::string reason = LastReport();
        throw OrvError(driverNotLoadedKey,
                       where + ": cannot be read" + (reason.empty() ? "" : " (" + reason + ")"),
                       "");
    }
    // Configuration space is little-endian.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::vector<PciFunctionInfo> PciBus::ListFunctions() {
    std::lock_guard<std::mutex> lock(mutex);
    pci_access* bus0 = Open();

    std::vector<PciFunctionInfo> functions;
    for (pci_dev* d = bus0->devices; d != nullptr; d = d->next) {
        // Bytes 8 to 11: revision, programming interface, subclass, base class.
        u8 classBytes[4] = {0, 0, 0, 0};
        int classRead = 0;
        int known = 0;
        auto body = [d, &classBytes, &classRead, &known] {
            known = pci_fill_info(d, PCI_FILL_IDENT | PCI_FILL_CLASS | PCI_FILL_CLASS_EXT |
                                         PCI_FILL_BASES);
            classRead = pci_read_block(d, 8, classBytes, sizeof classBytes);
        };
        const bool ok = RunGuarded(body);
        ForwardWarning();
        if (!ok) {
            throw OrvError(
                driverNotLoadedKey,
                "PCI " + PciFunctionName(AddressOf(d)) + " cannot be listed: " + LastReport(), "");
        }

        PciFunctionInfo info;
        info.address = AddressOf(d);
        info.vendorId = d->vendor_id;
        info.deviceId = d->device_id;
        if (classRead != 0) {
            info.progIf = classBytes[1];
            info.subClass = classBytes[2];
            info.baseClass = classBytes[3];
        } else {
            // No configuration access (a restricted method): what the kernel lists.
            info.progIf = d->prog_if;
            info.subClass = static_cast<std::uint8_t>(d->device_class & 0xff);
            info.baseClass = static_cast<std::uint8_t>(d->device_class >> 8);
        }
        if ((known & PCI_FILL_BASES) != 0) {
            for (std::size_t bar = 0; bar < info.baseAddresses.size(); ++bar)
                info.baseAddresses[bar] = d->base_addr[bar];
        }
        functions.push_back(info);
    }

    std::sort(
        functions.begin(), functions.end(),
        [](const PciFunctionInfo& a, const PciFunctionInfo& b) { return a.address < b.address; });
    return functions;
}

PciBus& LivePciBus() {
    static PciBus bus;
    return bus;
}

namespace {

// The lines of the database that belong to the vendor: each line at the top level (no tab
// before it, no comment) whose ID is the vendor's, with the lines under it up to the next line at
// the top level. libpci parses the whole file into a table on the first lookup, 1.3 MB of text
// for the one name a run needs; the vendor's own lines give the same name.
bool VendorLines(const std::string& idsPath, std::uint16_t vendorId, std::string& lines) {
    const FileDescriptor file(open(idsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (file.Get() < 0 || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size == 0)
        return true;
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.Get(), 0);
    if (mapped == MAP_FAILED)
        return false;
    const char* const text = static_cast<const char*>(mapped);
    const char* const textEnd = text + size;
    // The vendor's line: a line that begins with the ID in hexadecimal digits (as the database
    // writes them, in lower case; or in upper case), then a blank or a tab.
    const std::string lower = strprintf("%04x", static_cast<unsigned>(vendorId));
    const std::string upper = strprintf("%04X", static_cast<unsigned>(vendorId));
    const auto isVendorLine = [&](const char* line) {
        if (textEnd - line <= static_cast<std::ptrdiff_t>(lower.size()))
            return false;
        const char after = line[lower.size()];
        return (after == ' ' || after == '\t') &&
               (std::memcmp(line, lower.data(), lower.size()) == 0 ||
                std::memcmp(line, upper.data(), upper.size()) == 0);
    };
    // Line by line: a line at the top level (no tab before it, no comment, not blank) ends the
    // vendor's lines before it and may begin the vendor's.
    bool inVendor = false;
    for (const char* line = text; line < textEnd;) {
        const void* feed = std::memchr(line, '\n', static_cast<std::size_t>(textEnd - line));
        const char* next = feed == nullptr ? textEnd : static_cast<const char*>(feed) + 1;
        const char first = *line;
        if (first != '\t' && first != '#' && first != '\n' && first != '\r')
            inVendor = isVendorLine(line);
        if (inVendor)
            lines.append(line, next);
        line = next;
    }
    munmap(mapped, size);
    return true;
}

// One lookup in a database of its own: libpci reads the whole file into the access object on
// the first lookup, so the access is made and released here with nothing else in it. It reads
// the vendor's lines alone, from a file in memory, where one can be made.
std::string LookUpPciDeviceName(std::uint16_t vendorId, std::uint16_t deviceId,
                                const std::string& idsPath) {
    // libpci reports a missing file only as a warning, and a lookup then finds nothing; a file
    // that cannot be opened or read is left out before libpci is asked.
    std::string vendorLines;
    if (!VendorLines(idsPath, vendorId, vendorLines) || vendorLines.empty())
        return ""; // a vendor the database does not know has no name
    std::string listPath = idsPath;
    const FileDescriptor inMemory(memfd_create("pci.ids", MFD_CLOEXEC));
    if (inMemory.Get() >= 0 && write(inMemory.Get(), vendorLines.data(), vendorLines.size()) ==
                                   static_cast<ssize_t>(vendorLines.size())) {
        const std::string inMemoryPath = "/proc/self/fd/" + std::to_string(inMemory.Get());
        if (access(inMemoryPath.c_str(), R_OK) == 0)
            listPath = inMemoryPath;
    }
    char name[256] = "";
    const char* found = nullptr;
    pci_access* names = nullptr;
    const char* path = listPath.c_str();
    auto body = [&names, &found, &name, path, vendorId, deviceId] {
        names = AllocateAccess();
        if (names == nullptr)
            return;
        names->numeric_ids = 0;
        names->id_lookup_mode = 0;
        // libpci copies nothing here: the path outlives the access, which is released below.
        pci_set_name_list_path(names, const_cast<char*>(path), 0);
        found = pci_lookup_name(names, name, sizeof name,
                                PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS |
                                    PCI_LOOKUP_NO_HWDB,
                                static_cast<unsigned>(vendorId), static_cast<unsigned>(deviceId));
    };
    const bool ok = RunGuarded(body);
    ForwardWarning();
    if (names != nullptr)
        Close(names);
    if (!ok || found == nullptr)
        return "";
    return found;
}

} // namespace

std::string PciDeviceName(std::uint16_t vendorId, std::uint16_t deviceId,
                          const std::string& idsPath) {
    static std::mutex mutex;
    static std::map<std::tuple<std::string, std::uint16_t, std::uint16_t>, std::string> known;
    const auto key = std::make_tuple(idsPath, vendorId, deviceId);
    std::lock_guard<std::mutex> lock(mutex);
    const auto kept = known.find(key);
    if (kept != known.end())
        return kept->second;
    std::string name = LookUpPciDeviceName(vendorId, deviceId, idsPath);
    known.emplace(key, name);
    return name;
}
