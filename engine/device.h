// Device: the abstract base of every testable device, with its naming rule, its tests,
// diagnoses, properties and interfaces. SearchDevice is the look-up key of the device set.
#pragma once

#include "engine/device_set.h"
#include "engine/interface.h"
#include "engine/property.h"
#include "engine/run_verdict.h"
#include "engine/shared_text.h"
#include "framework/persistence.h"
#include "framework/strings.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Test;
class Diagnosis;
class XmlObject;

// Orders pointers by the objects they point to; null pointers by their address.
// Pointers may also be compared with a name, in the natural order of names (as operator< of
// Device orders them), so that a set is searched by name without building a key object; a null
// pointer comes before every name.
template <class T, class Compare = std::less<T>> struct deref_compare {
    using is_transparent = void;

    bool operator()(const T* a, const T* b) const {
        if (a == nullptr || b == nullptr)
            return std::less<const T*>()(a, b);
        return Compare()(*a, *b);
    }
    bool operator()(const T* a, const std::string& b) const {
        return a == nullptr || strnumcmp(a->name, b) < 0;
    }
    bool operator()(const std::string& a, const T* b) const {
        return b != nullptr && strnumcmp(a, b->name) < 0;
    }
};

class Device : public Persistent {
public:
    Device();
    Device(const std::string& name, bool renaming);
    Device(const Device& other);
    Device& operator=(const Device&) = delete;
    ~Device() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;

    virtual const char* GetClassName() const;
    virtual void Initialize();
    virtual void Uninitialize();
    virtual void DeviceAction(XmlObject& command);
    virtual void DoID(XmlObject& record, bool catalog) = 0;

    Test* FindTest(const std::string& testName);
    const Test* FindTest(const std::string& testName) const;
    Diagnosis* FindDiagnosis(const std::string& diagnosisName);
    const Diagnosis* FindDiagnosis(const std::string& diagnosisName) const;
    void AddTest(Test* test);
    void AddTestAndId(Test* test, XmlObject& record);
    void AddDiagnosis(Diagnosis* diagnosis);
    Property* AddProperty(Property* property);
    void AddInterface(const std::string& interfaceName, const std::string& interfaceCaption,
                      const std::string& interfaceDescription, InterfaceRole role);
    void WriteEventLog(std::string logCaption, std::string logDescription);

    // Identification record (engine/device_id.cpp): as text, and as the tree the text is of.
    std::string ID(bool catalog);
    XmlObject IDObject(bool catalog);
    // The catalog record of a device class as text (shared, never changed), as it reads back
    // from its text. It is the same for every catalog in one language, so it is made once per
    // language from a template device that makeTemplate builds (IDObject(true)), kept per
    // class name, and made again when the translations change (TranslationGeneration). Every
    // call writes the "Device Discovered" event-log line, as a record made anew does. A record
    // that carries an error is answered but not kept.
    static std::shared_ptr<const std::string>
    CatalogRecordText(const std::string& deviceClassName,
                      std::unique_ptr<Device> (*makeTemplate)());
    void AddPropertyListToXml(XmlObject& record);
    void AddInterfaceListToXml(XmlObject& record);

    // Run, cancel and diagnosis dispatch (engine/device_dispatch.cpp). RunTestWithVerdict is
    // the run itself; RunTest answers its XML.
    std::string RunTest(XmlObject& command);
    RunAnswer RunTestWithVerdict(XmlObject& command);
    void CancelTest(const XmlObject& command);
    std::string RunDiagnosis(XmlObject& command);

    // The device's caption, or its name when the caption is empty.
    std::string DisplayText() const;

    // Exclusive hold of the device by a running test: one atomic test-and-set.
    bool TryLock() { return !locked.exchange(true); }
    void Unlock() { locked.store(false); }
    bool IsLocked() const { return locked.load(); }

    template <class T> static void FreeList(const std::vector<T>& items) {
        for (T item : items)
            delete item;
    }

    std::string name;
    std::atomic<bool> locked;
    std::string caption;
    std::string description;
    // The same for every device of a kind: shared.
    SharedText className;
    std::vector<Test*> tests;
    std::vector<Interface> interfaces;
    std::vector<Diagnosis*> diagnoses;
    std::vector<Property*> properties;
};

// Natural order of device names.
bool operator<(const Device& a, const Device& b);

// While one lives on a thread, devices named there with a number from this set start their
// search for the lowest free number where the last search for the same stem ended. Discovery
// adds its devices one after the other and removes none, so every number below that point is
// still taken: naming a bus of n devices then walks the set about n times in all, not n * n / 2
// times. Nothing may leave the set while one lives; the names are those the rule gives without.
class DeviceNamingScope {
public:
    explicit DeviceNamingScope(const DeviceSet& devices);
    ~DeviceNamingScope();
    DeviceNamingScope(const DeviceNamingScope&) = delete;
    DeviceNamingScope& operator=(const DeviceNamingScope&) = delete;

    // The scope of this thread for the set, or null.
    static DeviceNamingScope* For(const DeviceSet* devices);
    // stem followed by the lowest number that no device of the set has.
    std::string LowestFreeName(const std::string& stem);

private:
    const DeviceSet& devices;
    // Per stem, a number below which every number is taken.
    std::map<std::string, unsigned int> takenBelow;
    DeviceNamingScope* outer;
};

class SearchDevice : public Device {
public:
    SearchDevice();
    explicit SearchDevice(const std::string& name);
    SearchDevice(const SearchDevice& other);

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;
    void DoID(XmlObject& record, bool catalog) override;
};
