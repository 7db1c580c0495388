// A whole captured machine directory made from the input, as someone else may send one: any
// file kind, memory files of any name, links (inside the directory, out of it, to /dev/zero)
// and FIFOs in place of any file. The replay opens it or refuses it; a machine it opens is
// identified, its devices' port counts run and its bus diagnosed through the component's entry
// points, and it is captured as tchost captures it. A machine the replay refuses must be
// refused by the component with "Captured machine cannot be read", never answered from
// anything else; a capture of a machine that opens must open too, hold only what a capture may
// hold, and leave nothing beside itself. A FIFO that is opened to wait for a writer shows as a
// time-out, a file read whole as a memory blow-up.
//
// The input is a list of records, each:
//   1 byte   the kind: its value modulo the number of kinds below
//   1 byte   a selector: the node N of fwN and the attribute; for a link or a FIFO the kind of
//            file it stands in place of; for a memory file whether ".bin" ends its name
//   1 byte   n, the length of a memory file's name (memory files, links and FIFOs only)
//   n bytes  that name
//   2 bytes  little-endian length m of the contents
//   m bytes  the contents
#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/hardware.h"
#include "fuzz/support/fuzz_support.h"
#include "fwformat/machine_layout.h"
#include "tools/tchost/capture/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
namespace layout = machinelayout;

namespace {

std::string machine;
std::string capture;
std::string outside;

const char* const attributes[] = {layout::nodeVendorName, layout::nodeIsLocal, layout::nodeGuid,
                                  layout::nodeConfigRom, layout::nodePciAddress};

enum Kind : unsigned {
    DeviceList,
    PciDump,
    MemoryFile,
    TopologyMap,
    BusReset,
    NodeTopologyMap,
    NodeAttribute,
    Factory,
    LinkInPlace,
    FifoInPlace,
    KindCount,
};

class Input {
public:
    Input(const std::uint8_t* bytes, std::size_t count) : data(bytes), size(count) {}
    bool Done() const { return at >= size; }
    unsigned Byte() { return at < size ? data[at++] : 0; }
    std::string Take(std::size_t count) {
        const std::size_t n = count < size - at ? count : size - at;
        std::string taken(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return taken;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// A memory file's name from the input: any bytes that make one component of a path, short
// enough for every file system.
std::string ComponentName(std::string name) {
    constexpr std::size_t longestName = 64;
    if (name.size() > longestName)
        name.resize(longestName);
    for (char& c : name) {
        if (c == '/' || c == '\0')
            c = '_';
    }
    if (name.empty() || name == "." || name == "..")
        name = "_";
    return name;
}

// Where a record of the kind and selector goes inside the machine.
std::string RecordPath(unsigned kind, unsigned selector, const std::string& memoryName) {
    const std::string node = "fw" + std::to_string(selector % 4);
    switch (kind) {
    case DeviceList:
        return layout::capturedDeviceList;
    case PciDump:
        return layout::capturedPciDump;
    case MemoryFile:
        return std::string(layout::capturedMemory) + "/" + memoryName;
    case TopologyMap:
        return layout::capturedTopologyMap;
    case BusReset:
        return std::string(layout::capturedDevices) + "/" + node + "/" + layout::capturedBusReset;
    case NodeTopologyMap:
        return std::string(layout::capturedDevices) + "/" + node + "/" +
               layout::capturedNodeTopologyMap;
    default:
        return std::string(layout::capturedNodeEntries) + "/" + node + "/" +
               attributes[(selector / 4) % (sizeof attributes / sizeof attributes[0])];
    }
}

void WriteMachine(Input& input) {
    std::error_code ignored;
    fs::remove_all(machine, ignored);
    fs::create_directories(machine + "/" + layout::capturedNodeEntries + "/fw0");
    while (!input.Done()) {
        const unsigned kind = input.Byte() % KindCount;
        const unsigned selector = input.Byte();
        std::string memoryName;
        if (kind == MemoryFile || kind == LinkInPlace || kind == FifoInPlace) {
            memoryName = ComponentName(input.Take(input.Byte()));
            // Mostly memory files by name; now and then a note beside them.
            if ((selector & 0x80) == 0)
                memoryName += layout::capturedMemorySuffix;
        }
        const std::size_t length = input.Byte() | input.Byte() << 8;
        const std::string contents = input.Take(length);
        if (kind == Factory) {
            fuzzsupport::WriteFile(machine + "/" + layout::capturedFactory, "");
            continue;
        }
        // A link or a FIFO stands in place of a file of another kind, chosen by the selector.
        const unsigned placed = kind == LinkInPlace || kind == FifoInPlace ? selector % 7 : kind;
        const std::string path = machine + "/" + RecordPath(placed, selector >> 3, memoryName);
        fs::create_directories(fs::path(path).parent_path(), ignored);
        fs::remove(path, ignored);
        if (kind == LinkInPlace) {
            const char* const targets[] = {"/dev/zero", "/proc/self/status", nullptr};
            const char* target = targets[contents.size() % 3];
            fs::create_symlink(target != nullptr ? target : outside, path, ignored);
        } else if (kind == FifoInPlace) {
            mkfifo(path.c_str(), 0600);
        } else {
            fuzzsupport::WriteFile(path, contents);
        }
    }
}

// Whether the replay opens the machine, asked as the component asks it.
bool Opens(const std::string& directory) {
    try {
        CreateReplayBackend(directory);
        return true;
    } catch (const OrvError&) {
        return false;
    }
}

void ExpectTheComponentOn(bool opens) {
    fuzzsupport::Load(machine);
    const std::string identification = fuzzsupport::Execute("<id/>");
    const std::string root = fuzzsupport::CheckXml(identification, "the identification");
    if (!opens) {
        if (root == "idResult" ||
            identification.find(capturedMachineUnreadableKey.text) == std::string::npos)
            fuzzsupport::Fail("a refused machine answered " + identification);
        fuzzsupport::Unload();
        return;
    }
    if (root != "idResult")
        fuzzsupport::Fail("identification answered " + identification);
    for (const char* device : {"fwDevice0", "fwDevice1"}) {
        const std::string run =
            fuzzsupport::Execute(std::string("<runTest component=\"libtcfirewire.so\" device=\"") +
                                 device + "\" test=\"PortCountTest\" retries=\"0\"/>");
        fuzzsupport::CheckXml(run, "the run");
    }
    fuzzsupport::CheckXml(fuzzsupport::Execute("<runDiagnosis component=\"libtcfirewire.so\" "
                                               "device=\"fwDevice0\"/>"),
                          "the diagnosis");
    fuzzsupport::Unload();
}

void ExpectACaptureThatOpens() {
    std::error_code ignored;
    fs::remove_all(capture, ignored);
    tchost::CaptureOptions options;
    options.directory = capture;
    options.anonymize = true;
    try {
        const std::shared_ptr<HardwareBackend> source = CreateReplayBackend(machine);
        tchost::CaptureMachine(*source, options);
    } catch (const std::exception& error) {
        fuzzsupport::Fail(std::string("the capture of a machine that opens failed: ") +
                          error.what());
    }
    if (!Opens(capture))
        fuzzsupport::Fail("a capture that does not open again");
    for (const auto& entry : fs::recursive_directory_iterator(capture)) {
        if (entry.is_symlink() || !(entry.is_directory() || entry.is_regular_file()))
            fuzzsupport::Fail("a capture holds " + entry.path().string());
    }
    for (const auto& entry : fs::directory_iterator(fs::path(capture).parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".capture-") != std::string::npos)
            fuzzsupport::Fail("a capture left " + name + " beside it");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& scratch = fuzzsupport::ScratchDirectory();
    machine = scratch + "/machine";
    capture = scratch + "/captures/capture";
    fs::create_directories(scratch + "/captures");
    outside = scratch + "/outside";
    fuzzsupport::WriteFile(outside, "not of the machine\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    WriteMachine(input);
    const bool opens = Opens(machine);
    ExpectTheComponentOn(opens);
    if (opens)
        ExpectACaptureThatOpens();
    return 0;
}
