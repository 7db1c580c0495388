#include "tools/tchost/session/protocol.h"

#include "framework/errors.h"
#include "framework/xmldef.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/plugin_session.h"

#include <cstdio>

namespace tchost {
namespace {

// The catalog flags of a test element, in the order the catalog writes them.
const char* const* CatalogFlags() {
    static const char* const flags[] = {
        xmldef::interactive,
        xmldef::requiresMedia,
        xmldef::requiresEquipment,
        xmldef::quick,
        xmldef::complete,
        xmldef::requiresWindow,
        xmldef::localOnly,
        xmldef::singleThread,
        xmldef::destructive,
        xmldef::romTest,
        xmldef::fieldtest,
        xmldef::runMeNow,
        nullptr,
    };
    return flags;
}

std::string Attribute(const XmlObject& element, const char* name) {
    return element.GetAttributeValue(name, "");
}

ParameterInfo ReadParameter(const XmlObject& element) {
    return ParameterInfo{
        Attribute(element, xmldef::name),        Attribute(element, xmldef::caption),
        Attribute(element, xmldef::description), Attribute(element, xmldef::type),
        Attribute(element, xmldef::min),         Attribute(element, xmldef::max),
        Attribute(element, xmldef::defaultValue)};
}

TestInfo ReadTest(const XmlObject& element) {
    TestInfo test;
    test.name = Attribute(element, xmldef::name);
    test.caption = Attribute(element, xmldef::caption);
    test.description = Attribute(element, xmldef::description);
    for (const char* const* flag = CatalogFlags(); *flag != nullptr; ++flag) {
        if (Attribute(element, *flag) == "1") {
            test.flags.emplace_back(*flag);
        }
    }
    test.unavailable = Attribute(element, xmldef::unavailable);
    test.disableUITime = Attribute(element, xmldef::disableUITime);
    // The parameter list may also arrive wrapped in an element of its own.
    for (const XmlObject& child : element.children) {
        if (child.name == xmldef::parameter) {
            test.parameters.push_back(ReadParameter(child));
            continue;
        }
        for (const XmlObject* nested : child.FindObjects(xmldef::parameter)) {
            test.parameters.push_back(ReadParameter(*nested));
        }
    }
    return test;
}

DeviceInfo ReadDevice(const XmlObject& element) {
    DeviceInfo device;
    device.name = Attribute(element, xmldef::name);
    device.className = Attribute(element, xmldef::class_x);
    device.caption = Attribute(element, xmldef::caption);
    device.description = Attribute(element, xmldef::description);
    device.category = Attribute(element, xmldef::category);
    device.diagnosable = Attribute(element, xmldef::diagnosable) == "1";
    for (const XmlObject& child : element.children) {
        if (child.name == xmldef::test) {
            device.tests.push_back(ReadTest(child));
        } else if (child.name == "property") {
            std::string caption = Attribute(child, xmldef::caption);
            device.properties.emplace_back(caption.empty() ? Attribute(child, xmldef::name)
                                                           : caption,
                                           Attribute(child, xmldef::value));
            device.namedProperties.push_back(
                {Attribute(child, xmldef::name), caption, Attribute(child, xmldef::value)});
        } else if (child.name == xmldef::error) {
            device.errors.push_back(ErrorText(child));
        }
    }
    return device;
}

Finding ReadFinding(const XmlObject& element) {
    if (element.name == xmldef::deviceAction) {
        std::string text = Attribute(element, xmldef::caption);
        std::string subDevice = Attribute(element, xmldef::subDevice);
        if (!subDevice.empty()) {
            text += " (" + subDevice + ")";
        }
        for (const XmlObject& action : element.children) {
            text += " [" + action.name + "]";
        }
        return {"action", text, ""};
    }
    if (element.name == xmldef::error) {
        return {"error", ErrorText(element), Attribute(element, xmldef::key)};
    }
    if (element.name == "warning") {
        return {"warning", ErrorText(element), Attribute(element, xmldef::key)};
    }
    if (element.name == xmldef::info) {
        return {"info", Attribute(element, xmldef::caption), ""};
    }
    if (element.name == xmldef::formattedTextFile) {
        return {"file", Attribute(element, xmldef::filename), ""};
    }
    std::string text = element.text.empty() ? Attribute(element, xmldef::caption) : element.text;
    return {element.name, text, ""};
}

BusTreeInfo ReadBusTree(const XmlObject& element) {
    BusTreeInfo tree;
    tree.root = Attribute(element, "root");
    for (const XmlObject& child : element.children) {
        if (child.name == "mark") {
            tree.marks.push_back({Attribute(child, xmldef::key), Attribute(child, "kind"),
                                  Attribute(child, "phyId"), Attribute(child, "port")});
            continue;
        }
        if (child.name != "node") {
            continue;
        }
        BusNodeInfo node;
        node.phyId = Attribute(child, "phyId");
        node.device = Attribute(child, xmldef::device);
        node.vendor = Attribute(child, "vendor");
        node.local = Attribute(child, "local") == "1";
        node.speed = Attribute(child, "speed");
        node.link = Attribute(child, "link") == "1";
        node.gapCount = Attribute(child, "gapCount");
        node.powerClass = Attribute(child, "powerClass");
        node.contender = Attribute(child, "contender") == "1";
        node.parent = Attribute(child, "parent");
        for (const XmlObject& port : child.children) {
            if (port.name == "port") {
                node.ports.push_back({Attribute(port, "number"), Attribute(port, "status"),
                                      Attribute(port, "peer"), Attribute(port, "peerPort")});
            }
        }
        tree.nodes.push_back(node);
    }
    return tree;
}

} // namespace

bool TestOutcome::Passed() const {
    return state == xmldef::passed;
}

bool DiagnosisOutcome::Passed() const {
    return state == xmldef::passed;
}

XmlObject ParseAnswer(const std::string& answer, const std::string& what) {
    try {
        return XmlObject(answer);
    } catch (const OrvError& error) {
        throw HostError(exitFailed,
                        Say("the answer to {1} is not XML ({2})", {what, error.GetDetail()}));
    }
}

std::string ErrorText(const XmlObject& error) {
    if (!error.text.empty()) {
        return error.text;
    }
    std::string key = error.GetAttributeValue(xmldef::key, "");
    return key.empty() ? Tr("unknown error") : key;
}

std::optional<std::string> ErrorAnswer(const XmlObject& root) {
    if (root.name == xmldef::error) {
        return ErrorText(root);
    }
    return std::nullopt;
}

std::optional<double> TestTimeSeconds(const std::string& time) {
    unsigned hours = 0;
    unsigned minutes = 0;
    double seconds = 0;
    int used = 0;
    if (std::sscanf(time.c_str(), "%u:%u:%lf%n", &hours, &minutes, &seconds, &used) != 3 ||
        used != static_cast<int>(time.size()) || minutes > 59 || seconds < 0 || seconds >= 60) {
        return std::nullopt;
    }
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

std::vector<DeviceInfo> ReadDevices(const XmlObject& root) {
    std::vector<DeviceInfo> devices;
    for (const XmlObject* element : root.FindObjects(xmldef::device)) {
        devices.push_back(ReadDevice(*element));
    }
    return devices;
}

std::string ReadVersion(const XmlObject& root) {
    return root.text;
}

TestOutcome ReadTestOutcome(const XmlObject& root) {
    TestOutcome outcome;
    outcome.device = Attribute(root, xmldef::device);
    outcome.test = Attribute(root, xmldef::test);
    if (root.name == xmldef::error) {
        outcome.state = xmldef::failed;
        outcome.errors.push_back(ErrorText(root));
        outcome.errorKeys.push_back(Attribute(root, xmldef::key));
        return outcome;
    }
    outcome.state = Attribute(root, xmldef::currentState);
    outcome.time = Attribute(root, xmldef::testTime);
    for (const XmlObject& child : root.children) {
        if (child.name == xmldef::output) {
            outcome.output += child.text;
        } else if (child.name == xmldef::error) {
            outcome.errors.push_back(ErrorText(child));
            outcome.errorKeys.push_back(Attribute(child, xmldef::key));
        }
    }
    return outcome;
}

DiagnosisOutcome ReadDiagnosisOutcome(const XmlObject& root) {
    DiagnosisOutcome outcome;
    outcome.device = Attribute(root, xmldef::device);
    outcome.caption = Attribute(root, xmldef::caption);
    if (root.name == xmldef::error) {
        outcome.state = xmldef::failed;
        outcome.findings.push_back({"error", ErrorText(root), Attribute(root, xmldef::key)});
        return outcome;
    }
    outcome.state = Attribute(root, xmldef::currentState);
    outcome.time = Attribute(root, xmldef::testTime);
    for (const XmlObject& child : root.children) {
        if (child.name == "busTree") {
            outcome.tree = ReadBusTree(child);
            continue;
        }
        outcome.findings.push_back(ReadFinding(child));
    }
    return outcome;
}

std::string SimpleCommand(const std::string& name) {
    XmlObject command;
    command.name = name;
    return command.GetXmlString();
}

std::string RunTestCommand(const std::string& device, const std::string& test,
                           const std::string& component, const RunSettings& settings) {
    XmlObject command;
    command.name = xmldef::runTest;
    command.SetAttribute(xmldef::device, device);
    command.SetAttribute(xmldef::test, test);
    command.SetAttribute(xmldef::component, component);
    if (settings.retries) {
        command.SetAttribute(xmldef::retries, *settings.retries);
    }
    if (settings.loop) {
        command.SetAttribute(xmldef::loop, *settings.loop);
    }
    if (settings.record) {
        command.SetAttribute(xmldef::recordNum, *settings.record);
    }
    for (const auto& [name, value] : settings.parameters) {
        command.SetAttribute(name, value);
    }
    return command.GetXmlString();
}

std::string RunDiagnosisCommand(const std::string& device, const std::string& component) {
    XmlObject command;
    command.name = "runDiagnosis";
    command.SetAttribute(xmldef::device, device);
    command.SetAttribute(xmldef::component, component);
    return command.GetXmlString();
}

} // namespace tchost
