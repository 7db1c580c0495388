// BusStabilityTest: watches the bus through the card's local node for a time and counts its bus
// resets, each written to the event log as it happens; more than the run allows fail the test.
#pragma once

#include "engine/integer_parameter.h"
#include "engine/test.h"

#include <string>

class FirewireDevice;

class BusStabilityTest : public Test {
public:
    // The run's parameters, each declared once with its range.
    static const IntegerParameterDeclaration secondsParameter;
    static const IntegerParameterDeclaration maxResetsParameter;

    BusStabilityTest();
    BusStabilityTest(FirewireDevice* device, std::string name);
    BusStabilityTest(const BusStabilityTest& other);
    BusStabilityTest& operator=(const BusStabilityTest&) = delete;
    ~BusStabilityTest() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    bool LocksDevice() override;
    std::string GetXmlString() const override;
    XmlObject GetXmlObject() const override;
    // Refuses a value outside the catalog's range before any try.
    void DoSetup(const XmlObject& command) override;
    // Watches for the seconds asked, or until the run is cancelled (then false, and the run
    // ends cancelled).
    bool DoRun(const XmlObject& command) override;

    FirewireDevice* adapterDevice; // not owned
};
