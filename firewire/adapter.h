// AdapterTest: checks that the FireWire adapter answers a read of its PCI configuration space.
#pragma once

#include "engine/test.h"

#include <string>

class FirewireDevice;

class AdapterTest : public Test {
public:
    AdapterTest();
    AdapterTest(FirewireDevice* device, std::string name);
    AdapterTest(const AdapterTest& other);
    AdapterTest& operator=(const AdapterTest&) = delete;
    ~AdapterTest() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    bool LocksDevice() override;
    std::string GetXmlString() const override;
    XmlObject GetXmlObject() const override;
    bool DoRun(const XmlObject& command) override;

    FirewireDevice* adapterDevice; // not owned
};
