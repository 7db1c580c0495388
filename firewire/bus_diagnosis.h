// BusDiagnosis: the bus of a FireWire device as its self-IDs of the last bus reset describe it.
// It reads them the way the port count test does, builds the bus tree and reports each node as
// an information line, what no bus can be as errors and what is worth a look as warnings, and
// writes the tree as text and as a Graphviz graph into the diagnostics write directory.
#pragma once

#include "engine/diagnosis.h"

#include <string>

class FirewireDevice;

class BusDiagnosis : public Diagnosis {
public:
    BusDiagnosis();
    BusDiagnosis(FirewireDevice* device, const std::string& name);
    BusDiagnosis(const BusDiagnosis& other);
    BusDiagnosis& operator=(const BusDiagnosis&) = delete;
    ~BusDiagnosis() override;

    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    // Raises what reading the self-IDs raises; a bus that does not hold together is a failed
    // result with its errors, not a raised error.
    void DoDiagnosis(XmlObject& command, XmlObject& result) override;

    // The names of the two files for a device: "<device>-bus.txt" and "<device>-bus.dot",
    // the device name made safe as one component of a path.
    static std::string TextFileName(const std::string& deviceName);
    static std::string DotFileName(const std::string& deviceName);
};
