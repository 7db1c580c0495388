// Device: members, the naming rule, the natural order of the device set, the containers of
// tests, diagnoses, properties and interfaces, copies and the persisted form. SearchDevice.

#include "engine/device.h"

#include "engine/component_link.h"
#include "engine/diagnosis.h"
#include "engine/test.h"
#include "framework/debug.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// New copies of every element, in order; a null element stays null. If a copy fails, the copies
// made so far are deleted again.
template <class T> std::vector<T*> CopyOwned(const std::vector<T*>& items) {
    std::vector<std::unique_ptr<T>> copies;
    copies.reserve(items.size());
    for (const T* item : items) {
        if (item == nullptr) {
            copies.emplace_back();
            continue;
        }
        std::unique_ptr<Persistent> copy(item->CreateCopy());
        T* typed = dynamic_cast<T*>(copy.get());
        if (typed != nullptr)
            copy.release();
        copies.emplace_back(typed);
    }
    std::vector<T*> result;
    result.reserve(copies.size());
    for (std::unique_ptr<T>& copy : copies)
        result.push_back(copy.release());
    return result;
}

// Removes and deletes the first element of the same name that is not item itself.
template <class T> void RemoveSameName(std::vector<T*>& items, const T* item) {
    auto same = std::find_if(items.begin(), items.end(), [item](const T* held) {
        return held != nullptr && held != item && held->name == item->name;
    });
    if (same == items.end())
        return;
    T* old = *same;
    items.erase(same);
    delete old;
}

template <class T> bool Holds(const std::vector<T*>& items, const T* item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

void AppendDecimal(std::string& text, unsigned int number) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* begin = end;
    do {
        *--begin = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    text.append(begin, end);
}

// The smallest number n >= first for which the set has no device named stem followed by n;
// every number below first must be taken. The names stemfirst, stem(first + 1), ... follow each
// other in the set's natural order, so one walk from the first of them finds the first that is
// missing, without a look-up per number. candidate is left holding that name.
unsigned int LowestFreeNumber(const DeviceSet& devices, const std::string& stem, unsigned int first,
                              std::string& candidate) {
    candidate = stem;
    AppendDecimal(candidate, first);
    auto it = devices.lower_bound(candidate);
    const auto key = devices.key_comp();
    for (unsigned int number = first;; ++number) {
        if (number != first) {
            candidate.resize(stem.size());
            AppendDecimal(candidate, number);
            // Usually the next device has the very name: then no ordered comparison is needed.
            while (it != devices.end() && (*it)->name != candidate && key(*it, candidate))
                ++it;
        }
        // *it is the first device not ordered before candidate: it has that name or none has
        // (natural order ties only identical names).
        if (it == devices.end() || (*it)->name != candidate)
            return number;
        ++it;
    }
}

// The scope of each thread, innermost first.
thread_local DeviceNamingScope* currentNamingScope = nullptr;

template <class T> T* FindByName(const std::vector<T*>& items, const std::string& wanted) {
    for (T* item : items) {
        if (item != nullptr && item->name == wanted)
            return item;
    }
    return nullptr;
}

} // namespace

Device::Device() : locked(false) {}

Device::Device(const std::string& deviceName, bool renaming)
    : name(deviceName), locked(false), caption("Device"), description("Device") {
    if (!renaming)
        return;

    // A trailing number is replaced by the lowest number that no device of the component has.
    std::string::size_type lastNonDigit = name.find_last_not_of("0123456789");
    if (lastNonDigit != std::string::npos && lastNonDigit + 1 < name.size())
        name.erase(lastNonDigit + 1);

    const DeviceSet* componentDevices = ComponentDevices();
    if (componentDevices != nullptr && !ComponentBuildingCatalog()) {
        if (DeviceNamingScope* scope = DeviceNamingScope::For(componentDevices)) {
            name = scope->LowestFreeName(name);
        } else {
            const std::string stem = name;
            LowestFreeNumber(*componentDevices, stem, 0, name);
        }
    }

    if (name != deviceName)
        dbgprintf("Device name changed from %s to %s\n", deviceName.c_str(), name.c_str());
}

Device::Device(const Device& other)
    : Persistent(other), name(other.name), locked(other.locked.load()), caption(other.caption),
      description(other.description), interfaces(other.interfaces) {
    // The copied tests and diagnoses keep pointing at the device they were copied from.
    std::vector<Test*> testCopies = CopyOwned(other.tests);
    try {
        diagnoses = CopyOwned(other.diagnoses);
    } catch (...) {
        FreeList(testCopies);
        throw;
    }
    tests = std::move(testCopies);
}

Device::~Device() {
    FreeList(tests);
    FreeList(diagnoses);
    FreeList(properties);
}

void Device::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    PersistString(stream, dir, name);
    PersistBool(stream, dir, locked);
    PersistString(stream, dir, caption);
    PersistString(stream, dir, description);
    PersistOwnedVector<Test>(stream, dir, tests);
    PersistValueVector<Interface>(stream, dir, interfaces);
    PersistOwnedVector<Diagnosis>(stream, dir, diagnoses);
    // Restored lists keep no room for more: most are not added to before they are freed.
    if (dir == input) {
        tests.shrink_to_fit();
        diagnoses.shrink_to_fit();
    }
}

const char* Device::GetClassName() const {
    return className.empty() ? xmldef::device : className.c_str();
}

void Device::Initialize() {}

void Device::Uninitialize() {}

void Device::DeviceAction(XmlObject& /*command*/) {}

Test* Device::FindTest(const std::string& testName) {
    return FindByName(tests, testName);
}

const Test* Device::FindTest(const std::string& testName) const {
    return FindByName(tests, testName);
}

Diagnosis* Device::FindDiagnosis(const std::string& diagnosisName) {
    return FindByName(diagnoses, diagnosisName);
}

const Diagnosis* Device::FindDiagnosis(const std::string& diagnosisName) const {
    return FindByName(diagnoses, diagnosisName);
}

void Device::AddTest(Test* test) {
    // A test the device already holds stays where it is: appending it again would make the
    // device delete it twice. Its parameters were prepared when it was first added.
    if (test == nullptr || Holds(tests, test))
        return;
    RemoveSameName(tests, test);
    test->SetParameters();
    tests.push_back(test);
}

void Device::AddTestAndId(Test* test, XmlObject& record) {
    AddTest(test);
    if (test == nullptr)
        return;
    record.AddObject(XmlObject(test->GetXmlString()));
}

void Device::AddDiagnosis(Diagnosis* diagnosis) {
    if (diagnosis == nullptr || Holds(diagnoses, diagnosis))
        return;
    RemoveSameName(diagnoses, diagnosis);
    diagnoses.push_back(diagnosis);
}

Property* Device::AddProperty(Property* property) {
    properties.push_back(property);
    return property;
}

void Device::AddInterface(const std::string& interfaceName, const std::string& interfaceCaption,
                          const std::string& interfaceDescription, InterfaceRole role) {
    interfaces.emplace_back(interfaceName, interfaceCaption, interfaceDescription, role);
}

void Device::WriteEventLog(std::string logCaption, std::string logDescription) {
    WriteComponentEventLog(logCaption, logDescription);
}

std::string Device::DisplayText() const {
    return caption.empty() ? name : caption;
}

bool operator<(const Device& a, const Device& b) {
    return strnumcmp(a.name, b.name) < 0;
}

DeviceNamingScope::DeviceNamingScope(const DeviceSet& namedFrom)
    : devices(namedFrom), outer(currentNamingScope) {
    currentNamingScope = this;
}

DeviceNamingScope::~DeviceNamingScope() {
    currentNamingScope = outer;
}

DeviceNamingScope* DeviceNamingScope::For(const DeviceSet* namedFrom) {
    for (DeviceNamingScope* scope = currentNamingScope; scope != nullptr; scope = scope->outer) {
        if (&scope->devices == namedFrom)
            return scope;
    }
    return nullptr;
}

std::string DeviceNamingScope::LowestFreeName(const std::string& stem) {
    unsigned int& first = takenBelow[stem];
    std::string name;
    first = LowestFreeNumber(devices, stem, first, name);
    return name;
}

// SearchDevice: a key for finding a device by name; it keeps and saves nothing of its own.

SearchDevice::SearchDevice() = default;

SearchDevice::SearchDevice(const std::string& searchName) : Device(searchName, false) {}

SearchDevice::SearchDevice(const SearchDevice& other) = default;

void SearchDevice::ReadAndWrite(ptstream& /*stream*/, direction /*dir*/, unsigned int /*version*/) {
}

void SearchDevice::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* SearchDevice::GetRealClassName() const {
    return "SearchDevice";
}

Persistent* SearchDevice::CreateCopy() const {
    return new SearchDevice(*this);
}

void SearchDevice::DoID(XmlObject& /*record*/, bool /*catalog*/) {}

ClassRegistrar<SearchDevice> SearchDeviceClassRegistrar;
