#include "firewire/bus_picture.h"

#include "framework/strings.h"

#include <cstddef>

namespace {

const BusNodeLabel& LabelOf(const std::vector<BusNodeLabel>& labels, std::size_t index) {
    static const BusNodeLabel none;
    return index < labels.size() ? labels[index] : none;
}

// The phy ID, what is known of the node and its speed, joined by separator.
std::string NodeWords(const BusTreeNode& node, const BusNodeLabel& label,
                      const std::string& separator) {
    std::string words = strprintf("phy %u", node.phyId);
    for (const std::string* text : {&label.device, &label.vendor}) {
        if (!text->empty())
            words += separator + *text;
    }
    return words + separator + SelfIdSpeedText(node.speedCode);
}

// "phy 1  fwDevice1  Maxtor  S800  (root)".
std::string NodeLine(const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                     std::size_t index) {
    const BusNodeLabel& label = LabelOf(labels, index);
    std::string line = NodeWords(tree.nodes[index], label, "  ");
    if (static_cast<int>(index) == tree.root)
        line += "  (root)";
    if (label.local)
        line += "  (local)";
    if (!tree.nodes[index].linkActive)
        line += "  (link off)";
    if (label.slowerPath >= 0)
        line += strprintf("  (path %s)", SelfIdSpeedText(static_cast<unsigned>(label.slowerPath)));
    return line;
}

void AddSubtree(std::string& text, const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                std::size_t index, const std::string& indent) {
    for (const BusTreePort* port : tree.nodes[index].ConnectedPorts()) {
        if (port->status == SelfIdPortStatus::Parent && port->peer >= 0)
            continue; // the way up, already shown
        if (port->peer < 0) {
            text += indent + strprintf("port %u: %s, pairs with no node\n", port->number,
                                       SelfIdPortStatusText(port->status));
            continue;
        }
        const auto child = static_cast<std::size_t>(port->peer);
        text +=
            indent + strprintf("port %u -> ", port->number) + NodeLine(tree, labels, child) +
            strprintf(", on its port %u, at %s\n", port->peerPort,
                      SelfIdSpeedText(ConnectionSpeedCode(tree.nodes[index], tree.nodes[child])));
        AddSubtree(text, tree, labels, child, indent + "    ");
    }
}

std::string DotId(const BusTree& tree, std::size_t index) {
    const unsigned phyId = tree.nodes[index].phyId;
    if (tree.FindPhyId(phyId) == static_cast<int>(index))
        return strprintf("phy%u", phyId);
    return strprintf("phy%u_%zu", phyId, index); // a phy ID that two sequences give
}

} // namespace

unsigned ConnectionSpeedCode(const BusTreeNode& a, const BusTreeNode& b) {
    return a.speedCode < b.speedCode ? a.speedCode : b.speedCode;
}

std::string BusTreeText(const BusTree& tree, const std::vector<BusNodeLabel>& labels) {
    std::string text = strprintf("FireWire bus of %zu node%s", tree.nodes.size(),
                                 tree.nodes.size() == 1 ? "" : "s");
    text += tree.root >= 0 ? strprintf(", root phy %u\n",
                                       tree.nodes[static_cast<std::size_t>(tree.root)].phyId)
                           : std::string(", without a single root\n");
    // Children come before their parents, so the tops are found from the last node down.
    for (std::size_t i = tree.nodes.size(); i-- > 0;) {
        if (tree.nodes[i].parent >= 0)
            continue;
        text += NodeLine(tree, labels, i) + "\n";
        AddSubtree(text, tree, labels, i, "    ");
    }
    return text;
}

std::string DotQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += std::string("\\") + c;
        else if (c == '\n')
            quoted += "\\n";
        else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            quoted += c;
    }
    return quoted + "\"";
}

std::string BusTreeDot(const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                       const std::string& graphName) {
    std::string dot = "digraph " + DotQuoted(graphName) + " {\n";
    // Helvetica, whose widths Graphviz knows without a text layout of its own; room to spare
    // where the drawing takes a wider face.
    dot += "    node [shape=box, fontname=\"Helvetica\", margin=\"0.2,0.08\"];\n";
    dot += "    edge [fontname=\"Helvetica\"];\n";
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        const BusTreeNode& node = tree.nodes[i];
        const BusNodeLabel& label = LabelOf(labels, i);
        std::string attributes = "label=" + DotQuoted(NodeWords(node, label, "\n"));
        if (static_cast<int>(i) == tree.root)
            attributes += ", peripheries=2";
        // The local node drawn bold, a node without its link dashed.
        std::string style = label.local ? "bold" : "";
        if (!node.linkActive)
            style += style.empty() ? "dashed" : ",dashed";
        if (!style.empty())
            attributes += ", style=" + DotQuoted(style);
        if (label.slowerPath >= 0)
            attributes += ", color=\"darkorange\", xlabel=" +
                          DotQuoted(strprintf(
                              "path %s", SelfIdSpeedText(static_cast<unsigned>(label.slowerPath))));
        dot += "    " + DotId(tree, i) + " [" + attributes + "];\n";
    }
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        for (const BusTreePort* port : tree.nodes[i].ConnectedPorts()) {
            if (port->status != SelfIdPortStatus::Child || port->peer < 0)
                continue;
            const auto child = static_cast<std::size_t>(port->peer);
            dot +=
                "    " + DotId(tree, i) + " -> " + DotId(tree, child) +
                strprintf(" [dir=none, taillabel=\"%u\", headlabel=\"%u\", labeldistance=1.8, "
                          "labelfontsize=10, label=\"%s\", fontsize=10];\n",
                          port->number, port->peerPort,
                          SelfIdSpeedText(ConnectionSpeedCode(tree.nodes[i], tree.nodes[child])));
        }
    }
    return dot + "}\n";
}
