// ConfigRomTest: checks the configuration ROM that the kernel read from the device's node (its
// sysfs entry's config_rom) and lists what the ROM says in the test's output.
#pragma once

#include "engine/test.h"

#include <string>

class FirewireDevice;

class ConfigRomTest : public Test {
public:
    ConfigRomTest();
    // nodeEntryPath is the live path of the node's sysfs entry, "/sys/bus/firewire/devices/fwN";
    // empty when the node has none (a run then fails "Configuration ROM not available").
    ConfigRomTest(FirewireDevice* device, std::string name, std::string nodeEntryPath);
    ConfigRomTest(const ConfigRomTest& other);
    ConfigRomTest& operator=(const ConfigRomTest&) = delete;
    ~ConfigRomTest() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    bool LocksDevice() override;
    std::string GetXmlString() const override;
    XmlObject GetXmlObject() const override;
    bool DoRun(const XmlObject& command) override;

    std::string nodeEntryPath;
};
