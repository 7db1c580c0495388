// PortCountTest: counts the ports that the self-ID packets of the last bus reset show present
// and passes when they reach the minimum of the run.
#pragma once

#include "engine/integer_parameter.h"
#include "engine/test.h"
#include "firewire/bus_self_ids.h"

#include <string>

class FirewireDevice;

class PortCountTest : public Test {
public:
    // The minimum a run command may set ("minports", 1 to 10, 2 when it sets none): the
    // catalog's parameter element and the check of a run's value.
    static const IntegerParameterDeclaration minPortsParameter;
    // SelfIDCount is polled this many times at most for the end of a self-ID phase.
    static constexpr int selfIdCountPolls = ::selfIdCountPolls;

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
    // Refuses a minimum outside the catalog's range before any try.
    void DoSetup(const XmlObject& command) override;
    bool DoRun(const XmlObject& command) override;

    // The minimum of this run; one that is not a decimal number within the catalog's range
    // raises a FrontendError "Parameter outside acceptable range".
    virtual int GetMinPorts(const XmlObject& command);

    FirewireDevice* adapterDevice; // not owned
};
