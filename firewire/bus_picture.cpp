/*
 * Turns a bus tree into two pictures, an indented text and a Graphviz graph, and names the faults
 * shown in them. BusTreeMarks first ties the tree's faults to places: the whole bus, a node, or
 * one port of a node. Both pictures then walk the nodes, take what is known of each from the label
 * at the same index, and show the marks where they belong. In the graph, nodes, edges and notes
 * meet only through names built from phy IDs and port numbers, so those have to be formed alike
 * everywhere. Free text passes through DotQuoted or DotHtml before it enters the graph.
 */
#include "firewire/bus_picture.h"

#include "firewire/firewire_errors.h"
#include "framework/strings.h"
#include "framework/translate.h"

#include <algorithm>
#include <cstddef>
#include <map>

namespace {

// Beyond this many nodes a drawing from the top down grows too wide to read.
constexpr std::size_t turnedTreeNodes = 16;

// These two colours are shared by node frames, port cells, notes and the legend, whose words "red"
// and "orange" have to go on matching them.
const char* const errorColour = "#c62828";
const char* const warningColour = "#e65100";

const BusNodeLabel& LabelOf(const std::vector<BusNodeLabel>& labels, std::size_t index) {
    // Static because a reference to it is returned, which must outlive the call. It lets callers
    // pass fewer labels than there are nodes.
    static const BusNodeLabel none;
    return index < labels.size() ? labels[index] : none;
}

// Zero marks a node as a candidate for the root, and more than one is a fault of its own.
std::size_t ParentPortCount(const BusTreeNode& node) {
    return static_cast<std::size_t>(
        std::count_if(node.ports.begin(), node.ports.end(), [](const BusTreePort& port) {
            return port.status == SelfIdPortStatus::Parent;
        }));
}

// The phy ID, what is known of the node and its speed, joined by separator.
std::string NodeWords(const BusTreeNode& node, const BusNodeLabel& label,
                      const std::string& separator) {
    std::string words = strprintf("phy %u", node.phyId);
    // Device comes before vendor, and an empty text is skipped along with its separator: without a
    // device name the line reads "phy 1  Maxtor  S800", with no gap in the middle.
    for (const std::string* text : {&label.device, &label.vendor}) {
        if (!text->empty())
            words += separator + *text;
    }
    return words + separator + SelfIdSpeedText(node.speedCode);
}

// "Path slower than the node (path S400)", for a node whose path is slower than itself.
std::string SlowerPathText(const BusNodeLabel& label) {
    // Callers check that slowerPath is not negative first, as the cast to unsigned would make a
    // large speed code of -1.
    return Translate("Path slower than the node") + " (" +
           strprintf(Translate("path %s").c_str(),
                     SelfIdSpeedText(static_cast<unsigned>(label.slowerPath))) +
           ")";
}

// The fault's message is translated here, while the note is taken as it is, since BusTreeMarks has
// already put it into words.
std::string MarkText(const BusMark& mark) {
    std::string text = Translate(BusFaultMessage(mark.kind));
    if (!mark.note.empty())
        text += " (" + mark.note + ")";
    return text;
}

// "phy 1  fwDevice1  Maxtor  S800  (root)  ! Gap counts differ (gap count 5)".
std::string NodeLine(const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                     const std::vector<BusMark>& marks, std::size_t index) {
    const BusNodeLabel& label = LabelOf(labels, index);
    std::string line = NodeWords(tree.nodes[index], label, "  ");
    if (static_cast<int>(index) == tree.root)
        line += "  " + Translate("(root)");
    if (label.local)
        line += "  " + Translate("(local)");
    if (!tree.nodes[index].linkActive)
        line += "  " + Translate("(link off)");
    for (const BusMark& mark : marks) {
        // Marks on a port are left out because AddSubtree gives an unpaired port a line of its
        // own, and a link that is off has been named just above.
        if (mark.node == static_cast<int>(index) && mark.port < 0 &&
            mark.kind != BusFaultKind::LinkOff)
            line += "  ! " + MarkText(mark);
    }
    if (label.slowerPath >= 0)
        line += "  ! " + SlowerPathText(label);
    return line;
}

// Appends one line per connected port of the node and descends into each paired one. The node's
// own line must already be in the text. The recursion ends at nodes whose only connected port is
// the paired one towards the parent. A line reads "├─ port 1 -> phy 0  S400, on its port 0, at
// S400".
void AddSubtree(std::string& text, const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                const std::vector<BusMark>& marks, std::size_t index, const std::string& indent) {
    // The ports to show are collected first, because the branch sign depends on whether another
    // one follows.
    std::vector<const BusTreePort*> shown;
    for (const BusTreePort* port : tree.nodes[index].ConnectedPorts()) {
        // Without this the walk would go back up to the parent and never end. A parent port that
        // pairs with no node is still shown, as a fault.
        if (port->status == SelfIdPortStatus::Parent && port->peer >= 0)
            continue; // the way up, already shown
        shown.push_back(port);
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const BusTreePort* port = shown[i];
        const bool last = i + 1 == shown.size();
        const std::string branch = indent + (last ? "└─ " : "├─ ");
        if (port->peer < 0) {
            text += branch +
                    strprintf(Translate("port %u: %s, pairs with no node").c_str(), port->number,
                              Translate(SelfIdPortStatusText(port->status)).c_str()) +
                    "\n";
            continue;
        }
        // The first port number is this node's, the one after the child's words is the child's.
        // The speed at the end belongs to the connection, so it can be lower than the one in the
        // child's own words.
        const auto child = static_cast<std::size_t>(port->peer);
        text +=
            branch + strprintf(Translate("port %u -> ").c_str(), port->number) +
            NodeLine(tree, labels, marks, child) +
            strprintf(Translate(", on its port %u").c_str(), port->peerPort) +
            strprintf(Translate(", at %s").c_str(),
                      SelfIdSpeedText(ConnectionSpeedCode(tree.nodes[index], tree.nodes[child]))) +
            "\n";
        // The vertical bar carries on only while further ports of this node follow. Both forms are
        // three columns wide, like the branch signs, so deeper levels line up.
        AddSubtree(text, tree, labels, marks, child, indent + (last ? "   " : "│  "));
    }
}

// The name of a node in the graph, which must be unique because Graphviz merges statements of the
// same name into one node. With phy ID 3 at index 4, the name is "phy3" when the lookup leads back
// to index 4, and "phy3_4" when it does not.
std::string DotId(const BusTree& tree, std::size_t index) {
    const unsigned phyId = tree.nodes[index].phyId;
    if (tree.FindPhyId(phyId) == static_cast<int>(index))
        return strprintf("phy%u", phyId);
    return strprintf("phy%u_%zu", phyId, index); // a phy ID that two sequences give
}

const BusMark* PortMark(const std::vector<BusMark>& marks, std::size_t node, unsigned port) {
    for (const BusMark& mark : marks) {
        // Marks on a whole node have port -1, which equals no port number, so they do not colour a
        // cell. The first match wins.
        if (mark.node == static_cast<int>(node) && mark.port == static_cast<int>(port))
            return &mark;
    }
    return nullptr;
}

const char* MarkColour(const BusMark& mark) {
    return IsBusError(mark.kind) ? errorColour : warningColour;
}

// What a port cell says of its port: "parent", "child" or "open" (not connected).
const char* PortWord(SelfIdPortStatus status) {
    switch (status) {
    case SelfIdPortStatus::Parent:
        return "parent";
    case SelfIdPortStatus::Child:
        return "child";
    // Ports that are not present would land here too; the rows leave them out before asking for a
    // word.
    default:
        return "open";
    }
}

std::string PortCell(const BusTree& tree, const std::vector<BusMark>& marks, std::size_t index,
                     const BusTreePort& port) {
    const BusMark* mark = PortMark(marks, index, port.number);
    // Edges attach to the cell by the PORT name, as in "phy0:p1", so its form has to match the one
    // that BusTreeDot writes. The ID is a separate name for the drawn cell.
    std::string cell = strprintf("<TD PORT=\"p%u\" ID=\"%s-port%u\"", port.number,
                                 DotId(tree, index).c_str(), port.number);
    if (mark != nullptr)
        cell += strprintf(" BGCOLOR=\"%s\"", MarkColour(*mark));
    cell += ">";
    // White text stays readable on the mark's red or orange background.
    const std::string font =
        mark != nullptr ? "<FONT COLOR=\"white\" POINT-SIZE=\"9\">" : "<FONT POINT-SIZE=\"9\">";
    cell += font + strprintf("%u<BR/>", port.number) + DotHtml(Translate(PortWord(port.status))) +
            "</FONT></TD>";
    return cell;
}

// A row of cells for the ports of one kind, or nothing when there are none.
std::string PortRow(const BusTree& tree, const std::vector<BusMark>& marks, std::size_t index,
                    bool parents, std::size_t span) {
    std::string cells;
    std::size_t count = 0;
    for (const BusTreePort& port : tree.nodes[index].ports) {
        if (port.status == SelfIdPortStatus::NotPresent)
            continue;
        // Whatever is not a parent port goes into the lower row, open ports included.
        if ((port.status == SelfIdPortStatus::Parent) != parents)
            continue;
        cells += PortCell(tree, marks, index, port);
        ++count;
    }
    // Graphviz refuses a table row without cells, so the row is dropped altogether.
    if (count == 0)
        return "";
    // With a span of 3 and two cells, the last one gets a COLSPAN of 3 - 2 + 1 = 2. The search
    // from the end finds the last cell's own tag, because DotHtml escapes angle brackets in the
    // cell's text; the 3 steps over the tag's opening characters.
    if (count < span) // the last cell fills the row
        cells.insert(cells.rfind("<TD") + 3, strprintf(" COLSPAN=\"%zu\"", span - count + 1));
    return "<TR>" + cells + "</TR>";
}

// Counts by the same conditions as PortRow. The two must stay alike, or the rows would no longer
// fit the span worked out from these counts.
std::size_t PresentPorts(const BusTreeNode& node, bool parents) {
    return static_cast<std::size_t>(
        std::count_if(node.ports.begin(), node.ports.end(), [parents](const BusTreePort& port) {
            return port.status != SelfIdPortStatus::NotPresent &&
                   (port.status == SelfIdPortStatus::Parent) == parents;
        }));
}

// The node as a table: its parent ports above, what it is in the middle, its child and open
// ports below, so that edges run from the bottom of a parent to the top of its child.
std::string NodeTable(const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                      const std::vector<BusMark>& marks, std::size_t index) {
    const BusTreeNode& node = tree.nodes[index];
    const BusNodeLabel& label = LabelOf(labels, index);
    // The table is as wide as its longer row: one parent port and three others give 3. The 1 is
    // for a node without ports, as a COLSPAN of 0 is not valid.
    const std::size_t span =
        std::max<std::size_t>({PresentPorts(node, true), PresentPorts(node, false), 1});
    std::string words = "<B>" + DotHtml(strprintf("phy %u", node.phyId)) + "</B>";
    for (const std::string* text : {&label.device, &label.vendor}) {
        if (!text->empty())
            words += "<BR/>" + DotHtml(*text);
    }
    words += "<BR/>" + DotHtml(SelfIdSpeedText(node.speedCode));
    words += "<BR/><FONT POINT-SIZE=\"9\">" +
             DotHtml(strprintf(Translate("gap count %u").c_str(), node.gapCount)) + "</FONT>";
    // The outer pair of angle brackets tells Graphviz that the label is HTML-like. The result
    // therefore goes into the graph unquoted, and DotQuoted must not be applied to it.
    std::string table =
        "<<TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"3\">";
    table += PortRow(tree, marks, index, true, span);
    table += strprintf("<TR><TD COLSPAN=\"%zu\" CELLPADDING=\"5\">", span) + words + "</TD></TR>";
    table += PortRow(tree, marks, index, false, span);
    return table + "</TABLE>>";
}

// Builds the id of a mark's note from its kind and place, such as
// "fault-ports-unpaired-phy2-port1". A mark on the whole bus ends after the kind.
std::string Slugged(const BusTree& tree, const BusMark& mark) {
    std::string id = std::string("fault-") + BusFaultSlug(mark.kind);
    if (mark.node >= 0)
        id += "-" + DotId(tree, static_cast<std::size_t>(mark.node));
    if (mark.port >= 0)
        id += strprintf("-port%d", mark.port);
    return id;
}

std::string TitleText(const BusTree& tree, const BusPictureTitle& title) {
    std::string text = strprintf(Translate("Bus of %s").c_str(), title.device.c_str());
    if (!title.adapter.empty())
        text += strprintf(Translate(", adapter %s").c_str(), title.adapter.c_str());
    text += strprintf(TranslatePlural(": %zu node", ": %zu nodes", tree.nodes.size()).c_str(),
                      tree.nodes.size());
    text += ", " + Translate(tree.HasErrors() ? "diagnosis failed" : "diagnosis passed");
    return text;
}

std::string Legend(bool withPorts) {
    std::string rows;
    // The sample goes in as markup and only the meaning is escaped, so each call has to escape the
    // translated words inside its sample itself.
    auto row = [&rows](const std::string& sample, const std::string& meaning) {
        rows += "<TR><TD ALIGN=\"LEFT\">" + sample + "</TD><TD ALIGN=\"LEFT\">" + DotHtml(meaning) +
                "</TD></TR>";
    };
    row("<B>" + DotHtml(Translate("double frame")) + "</B>", Translate("the root"));
    row("<B>" + DotHtml(Translate("bold frame")) + "</B>", Translate("the adapter's own node"));
    row("<B>" + DotHtml(Translate("dashed frame")) + "</B>", Translate("link off"));
    // This row appears only when the graph has an open port to explain.
    if (withPorts)
        row("<B>" + DotHtml(Translate("open")) + "</B>", Translate("a port not connected"));
    row(strprintf("<FONT COLOR=\"%s\"><B>%s</B></FONT>", errorColour,
                  DotHtml(Translate("red")).c_str()),
        Translate("an error the diagnosis found"));
    row(strprintf("<FONT COLOR=\"%s\"><B>%s</B></FONT>", warningColour,
                  DotHtml(Translate("orange")).c_str()),
        Translate("a warning the diagnosis found"));
    return "<<TABLE BORDER=\"1\" CELLBORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"2\">"
           "<TR><TD COLSPAN=\"2\"><B>" +
           DotHtml(Translate("Legend")) + "</B></TD></TR>" + rows + "</TABLE>>";
}

// What names a kind of fault: its key and its short stable name.
struct BusFaultNames {
    // A reference, not a copy: BusFaultKey returns it after the temporary BusFaultNames is gone,
    // which works only because it refers to the key object itself.
    const ErrorKey& key;
    const char* slug;
};

// The one table from kind to key and slug. With no default in the switch, a compiler can warn when
// a new kind lacks its case. The slugs end up in the ids of the graph, so changing one changes
// what a user of those ids has to look for.
BusFaultNames NamesOf(BusFaultKind kind) {
    switch (kind) {
    case BusFaultKind::MalformedSequence:
        return {selfIdSequenceMalformedKey, "malformed-sequence"};
    case BusFaultKind::PhyIdOutOfOrder:
        return {phyIdsOutOfOrderKey, "phy-id-out-of-order"};
    case BusFaultKind::RootCount:
        return {rootCountKey, "root-count"};
    case BusFaultKind::RootNotHighest:
        return {rootNotHighestKey, "root-not-highest"};
    case BusFaultKind::PortsUnpaired:
        return {portsUnpairedKey, "ports-unpaired"};
    case BusFaultKind::ManyParentPorts:
        return {manyParentPortsKey, "many-parent-ports"};
    case BusFaultKind::GapCountsDiffer:
        return {gapCountsDifferKey, "gap-counts-differ"};
    case BusFaultKind::LinkOff:
        return {linkOffKey, "link-off"};
    }
    return {rootCountKey, "unknown"};
}

} // namespace

const ErrorKey& BusFaultKey(BusFaultKind kind) {
    return NamesOf(kind).key;
}

const char* BusFaultMessage(BusFaultKind kind) {
    return BusFaultKey(kind).text;
}

const char* BusFaultSlug(BusFaultKind kind) {
    return NamesOf(kind).slug;
}

// Ties the faults to places, group by group in a fixed order. The order matters: BusTreeDot
// colours a node by its first mark, and the names of the notes count through the list.
std::vector<BusMark> BusTreeMarks(const BusTree& tree) {
    std::vector<BusMark> marks;
    auto has = [&tree](BusFaultKind kind) {
        return std::any_of(tree.faults.begin(), tree.faults.end(),
                           [kind](const BusFault& fault) { return fault.kind == kind; });
    };
    auto whole = [&marks](BusFaultKind kind) { marks.push_back({kind, -1, -1, ""}); };
    const auto count = static_cast<int>(tree.nodes.size());
    if (has(BusFaultKind::MalformedSequence))
        whole(BusFaultKind::MalformedSequence);
    // A sequence's place in the list should equal its phy ID. With the IDs 0, 2, 1 the nodes at
    // index 1 and 2 are both marked. The comparison alone decides here, without asking the fault
    // list.
    for (int i = 0; i < count; ++i) {
        if (tree.nodes[static_cast<std::size_t>(i)].phyId != static_cast<unsigned>(i))
            marks.push_back({BusFaultKind::PhyIdOutOfOrder, i, -1, strprintf("sequence %d", i)});
    }
    const bool rootCount = has(BusFaultKind::RootCount);
    const bool rootNotHighest = has(BusFaultKind::RootNotHighest);
    bool rootMarked = false;
    // Nodes without a parent port are the ones that claim to be the root. Two of them under
    // RootCount are both marked. When both faults are present, RootCount gives the mark its kind,
    // so a node is not marked twice.
    for (int i = 0; i < count && (rootCount || rootNotHighest); ++i) {
        if (ParentPortCount(tree.nodes[static_cast<std::size_t>(i)]) != 0)
            continue;
        marks.push_back(
            {rootCount ? BusFaultKind::RootCount : BusFaultKind::RootNotHighest, i, -1, ""});
        rootMarked = true;
    }
    // With no claimant at all there is no node to point at, so the mark goes to the bus as a
    // whole.
    if (rootCount && !rootMarked)
        whole(BusFaultKind::RootCount);
    for (int i = 0; i < count; ++i) {
        const BusTreeNode& node = tree.nodes[static_cast<std::size_t>(i)];
        if (has(BusFaultKind::ManyParentPorts) && ParentPortCount(node) > 1)
            marks.push_back({BusFaultKind::ManyParentPorts, i, -1, ""});
        for (const BusTreePort* port : node.ConnectedPorts()) {
            // The note gives the port and its status because the node's words in the drawing do
            // not include them.
            if (port->peer < 0 && has(BusFaultKind::PortsUnpaired))
                marks.push_back({BusFaultKind::PortsUnpaired, i, static_cast<int>(port->number),
                                 strprintf(Translate("port %u, %s").c_str(), port->number,
                                           Translate(SelfIdPortStatusText(port->status)).c_str())});
        }
    }
    if (has(BusFaultKind::GapCountsDiffer)) {
        // Finds the gap count that most nodes with an active link report, so that only the others
        // are marked. Counts of 5, 5 and 63 give a largest group of two, and the node with 63 is
        // marked. Counts of 5 and 63 tie, ofLargest is 2, and both nodes are marked because
        // neither value can be called the odd one.
        std::map<unsigned, std::size_t> groups;
        for (const BusTreeNode& node : tree.nodes) {
            if (node.linkActive)
                ++groups[node.gapCount];
        }
        std::size_t largest = 0;
        std::size_t ofLargest = 0;
        for (const auto& [gapCount, size] : groups) {
            // A larger group starts the count of ties afresh; an equal one adds to it.
            if (size > largest) {
                largest = size;
                ofLargest = 1;
            } else if (size == largest) {
                ++ofLargest;
            }
        }
        for (int i = 0; i < count; ++i) {
            const BusTreeNode& node = tree.nodes[static_cast<std::size_t>(i)];
            // Nodes with the link off did not enter the groups and are passed over first, so the
            // lookup in the map finds an existing entry and adds none.
            if (!node.linkActive || (ofLargest == 1 && groups[node.gapCount] == largest))
                continue;
            marks.push_back({BusFaultKind::GapCountsDiffer, i, -1,
                             strprintf(Translate("gap count %u").c_str(), node.gapCount)});
        }
    }
    // This group comes last, so a node that also has another mark takes its colour from that one.
    for (int i = 0; i < count; ++i) {
        if (!tree.nodes[static_cast<std::size_t>(i)].linkActive)
            marks.push_back({BusFaultKind::LinkOff, i, -1, ""});
    }
    return marks;
}

// A connection runs no faster than its slower end: speed codes 3 and 2 give 2.
unsigned ConnectionSpeedCode(const BusTreeNode& a, const BusTreeNode& b) {
    return std::min(a.speedCode, b.speedCode);
}

std::string BusTreeText(const BusTree& tree, const std::vector<BusNodeLabel>& labels) {
    const std::vector<BusMark> marks = BusTreeMarks(tree);
    std::string text = strprintf(
        TranslatePlural("FireWire bus of %zu node", "FireWire bus of %zu nodes", tree.nodes.size())
            .c_str(),
        tree.nodes.size());
    text += tree.root >= 0 ? strprintf(Translate(", root phy %u").c_str(),
                                       tree.nodes[static_cast<std::size_t>(tree.root)].phyId)
                           : Translate(", without a single root");
    text += "\n";
    for (const BusMark& mark : marks) {
        // Marks without a node have no line in the tree to stand on, so they go under the heading.
        if (mark.node < 0)
            text += "! " + MarkText(mark) + "\n";
    }
    // Children come before their parents, so the tops are found from the last node down.
    for (std::size_t i = tree.nodes.size(); i-- > 0;) {
        // A faulty bus can have several nodes without a parent. Each starts a tree of its own, so
        // a bus that falls into pieces is still shown piece by piece.
        if (tree.nodes[i].parent >= 0)
            continue;
        text += NodeLine(tree, labels, marks, i) + "\n";
        AddSubtree(text, tree, labels, marks, i, "");
    }
    return text;
}

std::string DotQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        // Doubling the backslash keeps Graphviz from reading one in a name as an escape of its
        // own, such as \N for the node's name.
        if (c == '"' || c == '\\')
            quoted += std::string("\\") + c;
        else if (c == '\n')
            quoted += "\\n";
        else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            quoted += c;
    }
    return quoted + "\"";
}

// Makes text fit for an HTML-like label. Control characters are dropped, line breaks among them,
// so callers that need a new line have to add the break tag outside the escaped text.
std::string DotHtml(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
                escaped += c;
        }
    }
    return escaped;
}

// Writes the graph in this order: settings, nodes, connections, notes for the marks, notes for
// slower paths, and the legend. The legend comes last because the pass over the nodes finds out
// whether it has to explain open ports.
std::string BusTreeDot(const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                       const std::string& graphName, const BusPictureTitle& title) {
    const std::vector<BusMark> marks = BusTreeMarks(tree);
    // A bus of 16 nodes is still drawn from the top down, one of 17 from left to right. The hint
    // in the title repeats this limit and the size below as words, so all of them have to change
    // together.
    const bool turned = tree.nodes.size() > turnedTreeNodes;
    std::string titleText = TitleText(tree, title);
    if (turned)
        titleText += "\n" + Translate("(more than 16 nodes: drawn from left to right, and scaled "
                                      "down to fit 40 by 40 inches)");
    std::string dot = "digraph " + DotQuoted(graphName) + " {\n";
    // Helvetica, whose widths Graphviz knows without a text layout of its own; room to spare
    // where the drawing takes a wider face.
    dot += "    graph [label=" + DotQuoted(titleText) +
           ", labelloc=t, fontname=\"Helvetica\", fontsize=16, bgcolor=\"white\", id=\"bus\"";
    // Without an exclamation mark the size is an upper limit: larger drawings shrink, smaller ones
    // are not blown up. Parts that do not connect are packed in an array of at most 16 columns.
    if (turned)
        dot += ", rankdir=LR, size=\"40,40\", pack=true, packmode=\"array_16\"";
    dot += "];\n";
    dot += "    node [shape=box, fontname=\"Helvetica\", margin=\"0\"];\n";
    dot += "    edge [fontname=\"Helvetica\", fontsize=10];\n";
    bool anyOpenPort = false;
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        const BusTreeNode& node = tree.nodes[i];
        const BusNodeLabel& label = LabelOf(labels, i);
        const std::string id = DotId(tree, i);
        std::string attributes = "id=\"" + id + "\", label=" + NodeTable(tree, labels, marks, i);
        // A second outline makes the double frame that the legend explains as the root.
        if (static_cast<int>(i) == tree.root)
            attributes += ", peripheries=2";
        // The local node drawn bold, a node without its link dashed.
        std::string style = label.local ? "bold" : "";
        // The two styles can meet on one node, which then gets "bold,dashed".
        if (!node.linkActive)
            style += style.empty() ? "dashed" : ",dashed";
        if (!style.empty())
            attributes += ", style=" + DotQuoted(style);
        bool coloured = false;
        // The first mark on the node as a whole sets the frame's colour. Marks on a port are
        // skipped, as PortCell colours the cell instead.
        for (const BusMark& mark : marks) {
            if (mark.node == static_cast<int>(i) && mark.port < 0) {
                attributes += strprintf(", color=\"%s\"", MarkColour(mark));
                coloured = true;
                break;
            }
        }
        // A slower path colours the frame only where no mark has done so, which keeps an error's
        // red from being replaced.
        if (!coloured && label.slowerPath >= 0)
            attributes += strprintf(", color=\"%s\"", warningColour);
        dot.append("    ").append(id).append(" [").append(attributes).append("];\n");
        for (const BusTreePort& port : node.ports)
            anyOpenPort = anyOpenPort || port.status == SelfIdPortStatus::NotConnected;
    }
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        for (const BusTreePort* port : tree.nodes[i].ConnectedPorts()) {
            // A connection shows up at both of its ends. Drawing it from the child port alone
            // gives one edge each, running from parent to child, which is what sets the ranks of
            // the layout.
            if (port->status != SelfIdPortStatus::Child || port->peer < 0)
                continue;
            const auto child = static_cast<std::size_t>(port->peer);
            const unsigned speed = ConnectionSpeedCode(tree.nodes[i], tree.nodes[child]);
            const std::string from = DotId(tree, i);
            const std::string to = DotId(tree, child);
            // From the bottom of the parent to the top of the child, where the tree runs down.
            const char* down = turned ? "" : ":s";
            const char* up = turned ? "" : ":n";
            // For port 1 of phy 2 leading to port 0 of phy 0, the edge reads "phy2:p1:s ->
            // phy0:p0:n". dir=none hides the arrow, since the direction serves the layout only.
            dot +=
                strprintf("    %s:p%u%s -> %s:p%u%s [id=\"link-%s-port%u\", dir=none, label=%s];\n",
                          from.c_str(), port->number, down, to.c_str(), port->peerPort, up,
                          from.c_str(), port->number,
                          DotQuoted(strprintf(Translate("port %u to port %u").c_str(), port->number,
                                              port->peerPort) +
                                    "\n" + SelfIdSpeedText(speed))
                              .c_str());
        }
    }
    // Each mark a note beside its place, joined to it by a dashed line.
    for (std::size_t m = 0; m < marks.size(); ++m) {
        const BusMark& mark = marks[m];
        const char* colour = MarkColour(mark);
        // The node name counts the marks and the id describes the fault, so the name stays unique
        // even if two ids should come out alike.
        dot += strprintf("    mark%zu [id=%s, shape=note, color=\"%s\", fontcolor=\"%s\", "
                         "fontsize=11, label=%s];\n",
                         m, DotQuoted(Slugged(tree, mark)).c_str(), colour, colour,
                         DotQuoted(MarkText(mark)).c_str());
        // A mark on the whole bus stays a note without a line.
        if (mark.node < 0)
            continue;
        const std::string place = DotId(tree, static_cast<std::size_t>(mark.node)) +
                                  (mark.port >= 0 ? strprintf(":p%d", mark.port) : std::string());
        // A mark on a child or open port hangs below the node, any other above it.
        const auto& node = tree.nodes[static_cast<std::size_t>(mark.node)];
        // The port number is used as an index here, so node.ports has to hold the ports in number
        // order without gaps.
        const bool below =
            mark.port >= 0 &&
            node.ports[static_cast<std::size_t>(mark.port)].status != SelfIdPortStatus::Parent;
        // Graphviz ranks the tail of an edge before its head, so the order of the two names puts
        // the note above or below the node. In a drawing turned to run from left to right, it is
        // put to the left or right instead.
        dot += strprintf("    %s -> %s [style=dashed, color=\"%s\", arrowhead=none];\n",
                         below ? place.c_str() : strprintf("mark%zu", m).c_str(),
                         below ? strprintf("mark%zu", m).c_str() : place.c_str(), colour);
    }
    // A node whose path is slower than itself: a note above it, as a warning's mark.
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        const BusNodeLabel& label = LabelOf(labels, i);
        if (label.slowerPath < 0)
            continue;
        const std::string id = DotId(tree, i);
        // The name has its own prefix, so that it cannot meet a mark's note with the same number.
        // The number is the node's index, and nodes without a slower path leave gaps.
        dot += strprintf("    slower%zu [id=\"path-slower-%s\", shape=note, color=\"%s\", "
                         "fontcolor=\"%s\", fontsize=11, label=%s];\n",
                         i, id.c_str(), warningColour, warningColour,
                         DotQuoted(SlowerPathText(label)).c_str());
        dot += strprintf("    slower%zu -> %s [style=dashed, color=\"%s\", arrowhead=none];\n", i,
                         id.c_str(), warningColour);
    }
    // The label is HTML-like and stays unquoted. shape=plaintext leaves the frame to the legend's
    // own table.
    dot += "    legend [id=\"legend\", shape=plaintext, fontsize=10, label=" + Legend(anyOpenPort) +
           "];\n";
    return dot + "}\n";
}
