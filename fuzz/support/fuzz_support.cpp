/*
 * Drives the component through its entry points and ends the process when an answer, event or
 * debug line breaks a rule. Load initializes the component and registers CheckEvent, so it comes
 * before Execute, and Unload closes the round. Answers and events go through CheckXml, and
 * violations end in Fail. The scratch directory is made on first use and shared by the whole
 * process.
 */
#include "fuzz/support/fuzz_support.h"

#include "framework/debug.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/library_globals.h"
#include "plugin/plugin_interface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzzsupport {

namespace {

char* CheckEvent(const char* eventXml) {
    if (eventXml == nullptr)
        Fail("an event without text");
    CheckXml(eventXml, "event");
    return nullptr;
}

void CheckDebugLine(const char* text, void*) {
    if (text == nullptr)
        Fail("a debug line without text");
}

struct Scratch {
    std::string path;
    Scratch() {
        std::string base = "/tmp";
        struct stat status {};
        // /tmp remains the base unless /dev/shm is a directory that the process may write to.
        if (stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) &&
            access("/dev/shm", W_OK) == 0)
            base = "/dev/shm";
        std::string pattern = base + "/tcfuzz.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable buffer, which holds the real
        // name afterwards.
        if (mkdtemp(pattern.data()) == nullptr)
            Fail("no scratch directory in " + base);
        path = pattern;
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

void Fail(const std::string& message) {
    std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
    std::fflush(stderr);
    // abort runs no destructors, so the scratch directory of a failed run stays behind.
    std::abort();
}

std::string SampleMachine() {
    return std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
}

const std::string& ScratchDirectory() {
    static Scratch scratch;
    return scratch.path;
}

void WriteFile(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        Fail("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes.data(), bytes.size());
}

// A file that cannot be opened reads as an empty string, just like an empty file; Exists tells the
// two apart.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// The write directory is set before Initialize, and the 0 keeps a value that the environment
// already has. The answer of SetCallback is checked before it is released.
void Load(const std::string& machine, const std::string& stateFile) {
    // A diagnosis writes its files into the write directory: the fuzzer's scratch, not where it
    // was started.
    setenv("ZENTRIXWRITEDIR", ScratchDirectory().c_str(), 0);
    XmlObject init;
    init.name = "init";
    init.SetAttribute("machine", machine);
    init.SetAttribute(xmldef::component, "libtcfirewire.so");
    if (!stateFile.empty())
        init.SetAttribute("persistentFilename", stateFile);
    Initialize(init.GetXmlString().c_str());
    if (!IsInitialized())
        Fail("Initialize left no component");
    const char* answer = SetCallback(&CheckEvent);
    if (answer == nullptr)
        Fail("SetCallback gave no answer");
    CheckXml(answer, "SetCallback");
    FreeLastSetCallbackResult();
}

void Unload(const std::string& stateFile) {
    if (stateFile.empty()) {
        Uninitialize(nullptr);
        return;
    }
    XmlObject uninit;
    uninit.name = "uninit";
    uninit.SetAttribute("persistentFilename", stateFile);
    Uninitialize(uninit.GetXmlString().c_str());
}

std::string Execute(const std::string& command) {
    const char* answer = ExecuteXMLCommand(command.c_str());
    if (answer == nullptr)
        Fail("no answer to " + command);
    // Copied before the release, after which answer is no longer used. The result stack must then
    // be empty, so a command that leaves a second result behind is caught.
    std::string copy = answer;
    FreeLastExecuteXMLCommandResult();
    if (!executeXMLCommandResultStack.empty())
        Fail("an answer was left on the stack");
    return copy;
}

std::string CheckXml(const std::string& text, const char* what) {
    try {
        return XmlObject(text).name;
    } catch (std::exception& error) {
        Fail(std::string(what) + " is not well-formed XML (" + error.what() + "): " + text);
    }
}

void EnableCheckedDebugOutput() {
    // The sink goes in before output is enabled, so the first line already reaches CheckDebugLine.
    SetDebugSink(&CheckDebugLine, nullptr);
    EnableDebugOutput(true);
}

} // namespace fuzzsupport
