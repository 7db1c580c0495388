/*
 * Runs the bus check for one FireWire device: the self-ID packets read through it become a bus
 * tree, and the tree becomes the messages, the XML element and the two files of the result. Nodes
 * are matched by phy ID to devices on the same adapter where possible, which gives the labels and
 * the devices that the information lines refer to. Labels and node devices are lists parallel to
 * the tree's nodes, so they share one index and must keep one order. The verdict rests on the
 * tree's errors; trouble with writing the files only adds warnings.
 */
#include "firewire/bus_diagnosis.h"

#include "engine/component_link.h"
#include "engine/engine_errors.h"
#include "firewire/bus_picture.h"
#include "firewire/bus_self_ids.h"
#include "firewire/bus_tree.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_errors.h"
#include "framework/errors.h"
#include "framework/pci_address.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xmldef.h"
#include "runtime/files.h"

#include <cerrno>
#include <cstring>
#include <vector>

ClassRegistrar<BusDiagnosis> BusDiagnosisClassRegistrar;

namespace {

// The devices that share the device's adapter, the device itself among them; without a
// component, the device alone.
std::vector<FirewireDevice*> DevicesOnBus(FirewireDevice& device) {
    std::vector<FirewireDevice*> bus;
    if (const DeviceSet* devices = ComponentDevices()) {
        for (Device* held : *devices) {
            auto* firewire = dynamic_cast<FirewireDevice*>(held);
            if (firewire != nullptr && firewire->adapterLocation == device.adapterLocation)
                bus.push_back(firewire);
        }
    }
    // The component's set may lack the device itself, so it is appended when missing and the
    // returned list is never empty. The test compares addresses, so another device of the same
    // name does not count.
    bool listed = false;
    for (const FirewireDevice* held : bus)
        listed = listed || held == &device;
    if (!listed)
        bus.push_back(&device);
    return bus;
}

// The device of the node at index: the one device with its phy ID, where its phy ID is the
// node's alone.
FirewireDevice* DeviceOfNode(const BusTree& tree, std::size_t index,
                             const std::vector<FirewireDevice*>& bus) {
    const unsigned phyId = tree.nodes[index].phyId;
    // The lookup has to lead back to this very node. Where two sequences give one phy ID, a node
    // that the lookup does not return gets no device rather than a doubtful one.
    if (tree.FindPhyId(phyId) != static_cast<int>(index))
        return nullptr;
    for (FirewireDevice* device : bus) {
        // A negative phyId means it is not known. It is ruled out before the cast, which would
        // turn it into a large unsigned number.
        if (device->phyId >= 0 && static_cast<unsigned>(device->phyId) == phyId)
            return device;
    }
    return nullptr;
}

std::string PortsText(const BusTreeNode& node) {
    std::string text;
    for (const BusTreePort& port : node.ports) {
        // A node whose ports are all of this status reads "no ports", the same as one with an
        // empty list.
        if (port.status == SelfIdPortStatus::NotPresent)
            continue;
        text += (text.empty() ? "" : ", ") +
                strprintf(Translate("port %u %s").c_str(), port.number,
                          Translate(SelfIdPortStatusText(port.status)).c_str());
    }
    return text.empty() ? Translate("no ports") : text;
}

// "phy 0: link on, S400, gap count 5, power class 4, contender; port 0 parent".
std::string NodeInfo(const BusTreeNode& node) {
    return strprintf(Translate("phy %u: link %s, %s, gap count %u, power class %u, %s; %s").c_str(),
                     node.phyId, Translate(node.linkActive ? "on" : "off").c_str(),
                     SelfIdSpeedText(node.speedCode), node.gapCount, node.powerClass,
                     Translate(node.contender ? "contender" : "no contender").c_str(),
                     PortsText(node).c_str());
}

// One component of a path made of a device name: letters, digits, ".", "_" and "-" stay,
// anything else becomes "_", and a name that would be hidden or empty gets a "_" in front.
std::string SafeNamePart(const std::string& name) {
    std::string safe;
    for (char c : name) {
        // The ranges are spelled out so that the result does not depend on the locale. Bytes are
        // judged singly: "fw 0/1" becomes "fw_0_1", and a UTF-8 letter of two bytes becomes "__".
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        safe += kept ? c : '_';
    }
    // A name of "..", which would otherwise pass unchanged, becomes "_..".
    if (safe.empty() || safe.front() == '.')
        safe.insert(0, "_");
    return safe;
}

// The tree as data, for a host that shows it in its own form: one node element per self-ID
// sequence with its ports and the device it is, and one mark element per fault's place.
XmlObject BusTreeElement(const BusTree& tree, const std::vector<BusNodeLabel>& labels) {
    // The tree links its nodes by index, but the element names them by phy ID, so each link is
    // looked up in tree.nodes first. A root or parent of -1 becomes an empty attribute, which a
    // reader can tell from phy ID 0.
    XmlObject element;
    element.name = "busTree";
    element.SetAttribute("nodes", strprintf("%zu", tree.nodes.size()));
    element.SetAttribute(
        "root", tree.root >= 0
                    ? strprintf("%u", tree.nodes[static_cast<std::size_t>(tree.root)].phyId)
                    : std::string());
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        const BusTreeNode& node = tree.nodes[i];
        XmlObject entry;
        entry.name = "node";
        entry.SetAttribute("phyId", strprintf("%u", node.phyId));
        // The labels may be fewer than the nodes; a node past their end gets empty texts and
        // counts as not local.
        entry.SetAttribute(xmldef::device, i < labels.size() ? labels[i].device : std::string());
        entry.SetAttribute("vendor", i < labels.size() ? labels[i].vendor : std::string());
        entry.SetAttribute("local", i < labels.size() && labels[i].local ? "1" : "0");
        entry.SetAttribute("speed", SelfIdSpeedText(node.speedCode));
        entry.SetAttribute("link", node.linkActive ? "1" : "0");
        entry.SetAttribute("gapCount", strprintf("%u", node.gapCount));
        entry.SetAttribute("powerClass", strprintf("%u", node.powerClass));
        entry.SetAttribute("contender", node.contender ? "1" : "0");
        entry.SetAttribute(
            "parent", node.parent >= 0
                          ? strprintf("%u", tree.nodes[static_cast<std::size_t>(node.parent)].phyId)
                          : std::string());
        for (const BusTreePort& port : node.ports) {
            if (port.status == SelfIdPortStatus::NotPresent)
                continue;
            XmlObject portEntry;
            portEntry.name = "port";
            portEntry.SetAttribute("number", strprintf("%u", port.number));
            portEntry.SetAttribute("status", SelfIdPortStatusText(port.status));
            // An unpaired port keeps its number and status but carries no peer attributes, as
            // there is no node to look up.
            if (port.peer >= 0) {
                portEntry.SetAttribute(
                    "peer", strprintf("%u", tree.nodes[static_cast<std::size_t>(port.peer)].phyId));
                portEntry.SetAttribute("peerPort", strprintf("%u", port.peerPort));
            }
            entry.AddObject(portEntry);
        }
        element.AddObject(entry);
    }
    // The marks come from the same function that the text and the graph use, so all three name the
    // same places.
    for (const BusMark& mark : BusTreeMarks(tree)) {
        XmlObject entry;
        entry.name = "mark";
        // The key stays untranslated, so a host can match it whatever the language.
        entry.SetAttribute(xmldef::key, BusFaultMessage(mark.kind));
        entry.SetAttribute("kind", IsBusError(mark.kind) ? "error" : "warning");
        // A mark on the bus as a whole has neither attribute, and a mark on a node has phyId
        // alone.
        if (mark.node >= 0)
            entry.SetAttribute(
                "phyId", strprintf("%u", tree.nodes[static_cast<std::size_t>(mark.node)].phyId));
        if (mark.port >= 0)
            entry.SetAttribute("port", strprintf("%d", mark.port));
        element.AddObject(entry);
    }
    return element;
}

} // namespace

BusDiagnosis::BusDiagnosis() = default;

BusDiagnosis::BusDiagnosis(FirewireDevice* diagnosedDevice, const std::string& diagnosisName)
    : Diagnosis(diagnosisName, diagnosedDevice) {
    caption = Translate("Bus Diagnosis");
    description = Translate("Checks the bus tree that the self-IDs of the last bus reset describe");
}

BusDiagnosis::BusDiagnosis(const BusDiagnosis& other) = default;

BusDiagnosis::~BusDiagnosis() = default;

void BusDiagnosis::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* BusDiagnosis::GetRealClassName() const {
    return "BusDiagnosis";
}

Persistent* BusDiagnosis::CreateCopy() const {
    return new BusDiagnosis(*this);
}

std::string BusDiagnosis::TextFileName(const std::string& deviceName) {
    return SafeNamePart(deviceName) + "-bus.txt";
}

std::string BusDiagnosis::DotFileName(const std::string& deviceName) {
    return SafeNamePart(deviceName) + "-bus.dot";
}

void BusDiagnosis::DoDiagnosis(XmlObject& /*command*/, XmlObject& result) {
    // The cast also gives null for a null device, so both cases end in the same error.
    auto* firewire = dynamic_cast<FirewireDevice*>(device);
    if (firewire == nullptr)
        throw OrvError(deviceNotFoundKey, "", "");
    // Reading comes before anything is added to the result: when it raises, the result holds no
    // half report.
    const BusSelfIds selfIds = ReadBusSelfIds(*firewire);
    const BusTree tree = BuildBusTree(selfIds.packets);

    const std::vector<FirewireDevice*> bus = DevicesOnBus(*firewire);
    std::vector<BusNodeLabel> labels;
    std::vector<Device*> nodeDevices;
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        FirewireDevice* node = DeviceOfNode(tree, i, bus);
        nodeDevices.push_back(node);
        // A node without a device still gets an empty label and a null device, which keeps both
        // lists in step with tree.nodes. slowerPath is not given here and keeps its default.
        labels.push_back(node != nullptr
                             ? BusNodeLabel{node->name, node->vendorName, node->localNode == 1}
                             : BusNodeLabel{});
    }

    for (const BusFault& fault : tree.faults) {
        // Only a malformed sequence says where in the packets: the reader's source goes first.
        const std::string detail = fault.kind == BusFaultKind::MalformedSequence
                                       ? selfIds.source + fault.detail
                                       : fault.detail;
        if (IsBusError(fault.kind))
            AddError(result, BusFaultMessage(fault.kind), detail, nullptr);
        else
            AddWarning(result, BusFaultMessage(fault.kind), detail);
    }
    for (std::size_t i = 0; i < tree.nodes.size(); ++i)
        AddInfo(result, NodeInfo(tree.nodes[i]), nodeDevices[i]);

    // The element is added before the files are tried, so a host has the tree even where nothing
    // can be written.
    result.AddObject(BusTreeElement(tree, labels));

    // The files are a help, not the verdict: a directory that takes none costs a warning. A
    // directory the user named that cannot be used takes none at all, rather than the working
    // directory in its stead.
    const std::string refusal = ComponentDiagsWriteDirectoryRefusal();
    if (!refusal.empty()) {
        AddWarning(result, "Bus files not written", refusal);
        // This early way out has to set the state itself, by the same rule as the end of the
        // method.
        result.SetAttribute(xmldef::currentState,
                            tree.HasErrors() ? xmldef::failed : xmldef::passed);
        return;
    }
    const std::string directory = ComponentDiagsWriteDirectory();
    const BusPictureTitle title{firewire->name, firewire->HasAdapter()
                                                    ? FormatPciAddress(firewire->AdapterAddress())
                                                    : std::string()};
    // Both texts are complete before the first file is written. The initializers follow the order
    // of the members, name and then text.
    const struct {
        std::string name;
        std::string text;
    } files[] = {
        {TextFileName(firewire->name), BusTreeText(tree, labels)},
        {DotFileName(firewire->name), BusTreeDot(tree, labels, firewire->name + " bus", title)},
    };
    for (const auto& file : files) {
        const std::string path = directory + "/" + file.name;
        // Only a file that was written is listed in the result. A failure does not end the loop,
        // so the other file still gets its try.
        if (ReplaceFileContent(path, file.text)) {
            AddFormattedTextFile(result, path);
            continue;
        }
        // The reason comes from errno, so no call that may change it belongs between the failed
        // write and this line.
        AddWarning(result, busFilesNotWrittenKey.text, path + ": " + std::strerror(errno));
    }
    result.SetAttribute(xmldef::currentState, tree.HasErrors() ? xmldef::failed : xmldef::passed);
}
