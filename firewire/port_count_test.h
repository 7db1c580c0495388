// PortCountTest: counts the ports that the self-ID packets of the last bus reset show present
// and passes when they reach the minimum of the run.
#pragma once

#include "test/test.h"

#include <string>

class FirewireDevice;

class PortCountTest : public Test {
public:
    // The minimum when the run command does not set one.
    static constexpr int defaultMinPorts = 2;
    // SelfIDCount is polled this many times at most for the end of a self-ID phase.
    static constexpr int selfIdCountPolls = 999;

    PortCountTest();
    PortCountTest(FirewireDevice* device, std::string name);
    PortCountTest(const PortCountTest& other);
    PortCountTest& operator=(const PortCountTest&) = delete;
    ~PortCountTest() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    bool LocksDevice() override;
    std::string GetXmlString() const override;
    XmlObject GetXmlObject() const override;
    bool DoRun(const XmlObject& command) override;

    virtual int GetMinPorts(const XmlObject& command);

    FirewireDevice* adapterDevice; // not owned
};
