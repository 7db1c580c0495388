// NodeReachabilityTest: reads the node's bus information block over the bus, quadlet by
// quadlet, through its character device, times each answer, and compares what came with the
// configuration ROM the kernel read when the node appeared.
#pragma once

#include "engine/integer_parameter.h"
#include "engine/test.h"

#include <string>

class FirewireDevice;

class NodeReachabilityTest : public Test {
public:
    static const IntegerParameterDeclaration readsParameter;

    NodeReachabilityTest();
    // nodeEntryPath as ConfigRomTest's: the node's sysfs entry, empty when it has none.
    NodeReachabilityTest(FirewireDevice* device, std::string name, std::string nodeEntryPath);
    NodeReachabilityTest(const NodeReachabilityTest& other);
    NodeReachabilityTest& operator=(const NodeReachabilityTest&) = delete;
    ~NodeReachabilityTest() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    bool LocksDevice() override;
    std::string GetXmlString() const override;
    XmlObject GetXmlObject() const override;
    void DoSetup(const XmlObject& command) override;
    bool DoRun(const XmlObject& command) override;

    std::string nodeEntryPath;
};
