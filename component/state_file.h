// The component's state file: restoring the component from it at Initialize, keeping a file
// that could not be used from being saved over, setting a damaged one aside, and saving the
// component into it at Uninitialize. The entry points name the file and hold the lock; this
// unit does everything else with it.
//
// Format versions (the header's 32-bit word after "ORVSTATE"); every version uses the field
// encodings of framework/persistence.h, and each class writes the fields its ReadAndWrite lists:
//
//   1  the first release: FirewireTestComponent, FirewireDevice (the Device part, nodes, the
//      five adapter location words, the adapter tag), AdapterTest, PortCountTest, Interface,
//      ParameterList.
//   2  today's: the same classes and fields, and besides them ConfigRomTest (the Test part and
//      the node's sysfs entry) and BusDiagnosis (the Diagnosis part), which a reader of
//      version 1 does not know. A first-release build refuses the version and sets the file
//      aside.
//
// The reader takes both; the writer writes the newest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TestComponent;

class StateFile {
public:
    static constexpr std::uint32_t formatVersion = 2;
    static constexpr std::uint32_t oldestFormatVersion = 1;

    StateFile();
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // The component saved at path, or null when a fresh one is to be made: nothing is saved
    // there yet, or what is there cannot be used. Only a regular file is opened, and without
    // blocking. A file that holds no usable state is set aside beside itself; one that cannot
    // be read, or set aside, is kept from being saved over. What it found it says in the debug
    // output. Forgets what an earlier restore kept.
    std::unique_ptr<TestComponent> Restore(const std::string& path);

    // Saves component into path, crash-safe where the directory allows it. A state that is not
    // saved is said, in the debug output and in the component's event log; nothing is raised.
    void Save(TestComponent& component, const std::string& path) const;
    // Says that the state was not saved, and why.
    static void ReportNotSaved(TestComponent& component, const std::string& reason);

    // Forgets what a restore kept: Initialize without a state file.
    void Forget() { kept.reset(); }

    // The component in the state format, and back; raises OrvError("Invalid state file") when
    // the bytes hold no component of a version this reader takes, or more than one.
    static std::string Serialize(const TestComponent& component);
    static std::unique_ptr<TestComponent> Deserialize(const std::string& bytes);
    static std::unique_ptr<TestComponent> Deserialize(const char* bytes, std::size_t count);

private:
    // A file that Restore found but could not use, and that no save may replace.
    struct KeptFile {
        std::string path; // as the front end named it
        bool identified = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::string reason;

        // Whether other names this file, by the same name or through another one.
        bool IsNamedBy(const std::string& other) const;
    };
    std::unique_ptr<KeptFile> kept;

    void Keep(const std::string& path, const struct stat* status, const std::string& reason);
    void SetAside(const std::string& path, const struct stat& status, const std::string& why);
    void SaveOrRaise(const TestComponent& component, const std::string& path) const;
};
