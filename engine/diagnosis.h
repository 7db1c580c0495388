// Diagnosis: the abstract base of a device diagnosis, with its run frame and the finding
// operations (actions, errors, warnings, information lines, text files).
#pragma once

#include "engine/shared_text.h"
#include "framework/persistence.h"
#include "framework/xml_object.h"

#include <atomic>
#include <string>

class Device;

class Diagnosis : public Persistent {
public:
    Diagnosis();
    Diagnosis(const std::string& name, Device* device);
    Diagnosis(const Diagnosis& other);
    Diagnosis& operator=(const Diagnosis&) = delete;
    ~Diagnosis() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    virtual void DoDiagnosis(XmlObject& command, XmlObject& result) = 0;

    XmlObject Run(XmlObject& command);
    void AddAction(XmlObject& result, const std::string& action, const std::string& actionCaption,
                   Device* actionDevice, Device* subDevice);
    void AddError(XmlObject& result, const std::string& message, const std::string& detail,
                  Device* errorDevice);
    void AddWarning(XmlObject& result, const std::string& message, const std::string& detail);
    void AddInfo(XmlObject& result, const std::string& infoCaption, Device* infoDevice);
    void AddFormattedTextFile(XmlObject& result, const std::string& fileName);

    // The diagnosis's caption, or its name when the caption is empty.
    std::string DisplayText() const;

    // The same for every diagnosis of a class, unless changed or restored otherwise: shared.
    SharedText name;
    Device* device;
    SharedText caption;
    SharedText description;
    // Two commands may diagnose one device at once, each through its own result: the flag is
    // the only state they share.
    std::atomic<bool> errorAdded;
};
