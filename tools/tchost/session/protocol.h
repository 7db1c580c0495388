// The component's answers read into plain records, and the commands tchost sends.
#pragma once

#include "framework/xml_object.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tchost {

struct ParameterInfo {
    std::string name;
    std::string caption;
    std::string description;
    std::string type;
    std::string min;
    std::string max;
    std::string defaultValue;
};

struct TestInfo {
    std::string name;
    std::string caption;
    std::string description;
    std::vector<std::string> flags; // the catalog flags that are set, by attribute name
    std::string unavailable;
    std::string disableUITime;
    std::vector<ParameterInfo> parameters;
};

struct PropertyInfo {
    std::string name;
    std::string caption;
    std::string value;
};

struct DeviceInfo {
    std::string name;
    std::string className;
    std::string caption;
    std::string description;
    std::string category;
    bool diagnosable = false;
    std::vector<PropertyInfo> namedProperties;
    std::vector<TestInfo> tests;
    std::vector<std::string> errors; // error texts carried by the record
};

struct TestOutcome {
    std::string device;
    std::string test;
    std::string state;
    std::string time;
    std::string output;
    std::vector<std::string> errors;
    std::vector<std::string> errorKeys; // each error's key, where the component gave one
    bool Passed() const;
};

struct Finding {
    std::string kind; // action, error, warning, info, file
    std::string text;
    std::string key; // an error's or warning's key, the untranslated message; else empty
};

// The bus tree a bus diagnosis gives as data: its nodes with their ports, and where each of its
// faults shows. Numbers are kept as the component wrote them.
struct BusPortInfo {
    std::string number;
    std::string status; // parent, child, not connected
    std::string peer;   // the phy ID at the other end; empty where none pairs
    std::string peerPort;
};
struct BusNodeInfo {
    std::string phyId;
    std::string device; // empty where no device is the node
    std::string vendor;
    bool local = false;
    std::string speed;
    bool link = false;
    std::string gapCount;
    std::string powerClass;
    bool contender = false;
    std::string parent; // the parent's phy ID, empty for a root or a node that pairs with none
    std::vector<BusPortInfo> ports;
};
struct BusMarkInfo {
    std::string key;   // the finding's key
    std::string kind;  // error, warning
    std::string phyId; // empty for the bus as a whole
    std::string port;  // empty for the node as a whole
};
struct BusTreeInfo {
    std::string root; // the root's phy ID, empty without a single root
    std::vector<BusNodeInfo> nodes;
    std::vector<BusMarkInfo> marks;
};

struct DiagnosisOutcome {
    std::string device;
    std::string caption;
    std::string state;
    std::string time;
    std::vector<Finding> findings;
    std::optional<BusTreeInfo> tree; // where the diagnosis gave its bus as data
    bool Passed() const;
};

// Parses an answer; raises HostError (status 1) when it is not XML.
XmlObject ParseAnswer(const std::string& answer, const std::string& what);
// The error element's display text: its text content, else its key.
std::string ErrorText(const XmlObject& error);
// The text of a root element that is an error answer; nothing otherwise.
std::optional<std::string> ErrorAnswer(const XmlObject& root);

// A test time as the component writes it (H:MM:SS.mmm) in seconds; nothing for other text.
std::optional<double> TestTimeSeconds(const std::string& time);

// The pugixml options every answer and event of the component is read with where tchost reads
// it without XmlObject: references decoded, escaped whitespace in attribute values kept as it
// is, as XmlObject reads them.
extern const unsigned answerParseOptions;

// An answer that lists devices (identification, the catalog's device types).
struct DeviceListAnswer {
    std::vector<DeviceInfo> devices;
    std::optional<std::string> error; // the root is an error element: its text
    // Every error element, the root too: its code (the errorCode attribute) and its text.
    std::vector<std::pair<std::string, std::string>> errorCodes;
};
// How much of each record to read: everything; what a table of devices shows (each test's
// name only, no parameters); or nothing (records left empty, to count them).
enum class Detail { Full, Summary, Count };
// Reads such an answer from its text; raises HostError (status 1) when it is not XML.
DeviceListAnswer ReadDeviceList(std::string answer, const std::string& what,
                                Detail detail = Detail::Full);
// The same on text that the reading may change: it is parsed in place.
DeviceListAnswer ReadDeviceList(char* answer, std::size_t size, const std::string& what,
                                Detail detail = Detail::Full);
std::string ReadVersion(const XmlObject& root);
TestOutcome ReadTestOutcome(const XmlObject& root);
DiagnosisOutcome ReadDiagnosisOutcome(const XmlObject& root);

struct RunSettings {
    std::optional<std::string> retries;
    std::optional<std::string> loop;
    std::optional<std::string> record;
    std::vector<std::pair<std::string, std::string>> parameters;
};

std::string SimpleCommand(const std::string& name);
std::string RunTestCommand(const std::string& device, const std::string& test,
                           const std::string& component, const RunSettings& settings);
std::string RunDiagnosisCommand(const std::string& device, const std::string& component);

} // namespace tchost
