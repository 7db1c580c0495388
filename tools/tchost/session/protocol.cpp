#include "tools/tchost/session/protocol.h"

#include "framework/errors.h"
#include "framework/xmldef.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/plugin_session.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <utility>
#include <vector>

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
    // A test's set flags are kept as bits of a 32-bit word while it is read.
    static_assert(sizeof flags / sizeof flags[0] - 1 <= 32, "more catalog flags than bits");
    return flags;
}

std::string Attribute(const XmlObject& element, const char* name) {
    return element.GetAttributeValue(name, "");
}

// Device lists (identification, catalog) are read straight from pugixml's tree: at thousands of
// devices, copying the tree into XmlObjects first would cost as much as the component's whole
// identification.
std::string Attribute(const pugi::xml_node& element, const char* name) {
    return element.attribute(name).value();
}

// An element's text, as XmlObject gives it: all its character data.
std::string NodeText(const pugi::xml_node& element) {
    std::string text;
    for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text += node.value();
        }
    }
    return text;
}

std::string NodeErrorText(const pugi::xml_node& error) {
    std::string text = NodeText(error);
    if (!text.empty()) {
        return text;
    }
    std::string key = Attribute(error, xmldef::key);
    return key.empty() ? Tr("unknown error") : key;
}

bool Named(const pugi::xml_node& element, const char* name) {
    return std::strcmp(element.name(), name) == 0;
}

// A record's text field and the attribute that gives it.
struct AttributeField {
    const char* name;
    std::string* field;
};

// Each record is read in one pass over its attributes: with thousands of devices, asking for
// each attribute by name would search the list again for every one. Whether attribute names
// one of fields; the field takes its value unless an earlier attribute already gave one.
template <std::size_t count>
bool TakeAttribute(const pugi::xml_attribute& attribute, const AttributeField (&fields)[count]) {
    const char* name = attribute.name();
    for (const AttributeField& entry : fields) {
        if (std::strcmp(name, entry.name) == 0) {
            if (entry.field->empty()) {
                *entry.field = attribute.value();
            }
            return true;
        }
    }
    return false;
}

ParameterInfo ReadParameter(const pugi::xml_node& element) {
    ParameterInfo parameter;
    const AttributeField fields[] = {
        {xmldef::name, &parameter.name},
        {xmldef::caption, &parameter.caption},
        {xmldef::description, &parameter.description},
        {xmldef::type, &parameter.type},
        {xmldef::min, &parameter.min},
        {xmldef::max, &parameter.max},
        {xmldef::defaultValue, &parameter.defaultValue},
    };
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        TakeAttribute(attribute, fields);
    }
    return parameter;
}

// Every child element of element named name, in order.
template <typename Visit>
void ForEachChild(const pugi::xml_node& element, const char* name, const Visit& visit) {
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && Named(child, name)) {
            visit(child);
        }
    }
}

TestInfo ReadTest(const pugi::xml_node& element) {
    TestInfo test;
    std::uint32_t flagSet = 0; // bit i: the catalog's flag i is set
    const AttributeField fields[] = {
        {xmldef::name, &test.name},
        {xmldef::caption, &test.caption},
        {xmldef::description, &test.description},
        {xmldef::unavailable, &test.unavailable},
        {xmldef::disableUITime, &test.disableUITime},
    };
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (TakeAttribute(attribute, fields) || std::strcmp(attribute.value(), "1") != 0) {
            continue;
        }
        const char* name = attribute.name();
        std::size_t index = 0;
        for (const char* const* flag = CatalogFlags(); *flag != nullptr; ++flag, ++index) {
            if (std::strcmp(name, *flag) == 0) {
                flagSet |= std::uint32_t{1} << index;
            }
        }
    }
    // In the catalog's order, whatever the order of the attributes.
    std::size_t index = 0;
    for (const char* const* flag = CatalogFlags(); *flag != nullptr; ++flag, ++index) {
        if ((flagSet >> index & 1U) != 0) {
            test.flags.emplace_back(*flag);
        }
    }
    // The parameter list may also arrive wrapped in an element of its own.
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (Named(child, xmldef::parameter)) {
            test.parameters.push_back(ReadParameter(child));
            continue;
        }
        ForEachChild(child, xmldef::parameter, [&test](const pugi::xml_node& nested) {
            test.parameters.push_back(ReadParameter(nested));
        });
    }
    return test;
}

DeviceInfo ReadDevice(const pugi::xml_node& element, Detail detail) {
    DeviceInfo device;
    const AttributeField fields[] = {
        {xmldef::name, &device.name},         {xmldef::class_x, &device.className},
        {xmldef::caption, &device.caption},   {xmldef::description, &device.description},
        {xmldef::category, &device.category},
    };
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (TakeAttribute(attribute, fields)) {
            continue;
        }
        if (std::strcmp(attribute.name(), xmldef::diagnosable) == 0 &&
            element.attribute(xmldef::diagnosable) == attribute) {
            device.diagnosable = std::strcmp(attribute.value(), "1") == 0;
        }
    }
    // Room for every test and property at once: a record's lists grow no further.
    std::size_t tests = 0;
    std::size_t properties = 0;
    for (const pugi::xml_node& child : element.children()) {
        tests += Named(child, xmldef::test) ? 1 : 0;
        properties += Named(child, "property") ? 1 : 0;
    }
    device.tests.reserve(tests);
    device.namedProperties.reserve(properties);
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (Named(child, xmldef::test)) {
            if (detail == Detail::Summary) {
                TestInfo test;
                test.name = Attribute(child, xmldef::name);
                device.tests.push_back(std::move(test));
            } else {
                device.tests.push_back(ReadTest(child));
            }
        } else if (Named(child, "property")) {
            device.namedProperties.push_back({Attribute(child, xmldef::name),
                                              Attribute(child, xmldef::caption),
                                              Attribute(child, xmldef::value)});
        } else if (Named(child, xmldef::error)) {
            device.errors.push_back(NodeErrorText(child));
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
    // Exactly H:MM:SS or H:MM:SS.fff in decimal digits: a number reader would also take a sign
    // ("-1:00:00", which an unsigned field wraps to 1.5e13 s), "nan", "inf" or an exponent.
    std::size_t at = 0;
    const auto digits = [&](std::size_t most) {
        const std::size_t start = at;
        while (at < time.size() && at - start < most && time[at] >= '0' && time[at] <= '9')
            ++at;
        return at - start;
    };
    const auto number = [&](std::size_t from, std::size_t to) {
        double value = 0;
        for (std::size_t i = from; i < to; ++i)
            value = value * 10 + (time[i] - '0');
        return value;
    };
    constexpr std::size_t mostHourDigits = 9;
    const std::size_t hourDigits = digits(mostHourDigits);
    if (hourDigits == 0 || at >= time.size() || time[at] != ':')
        return std::nullopt;
    const double hours = number(0, at);
    const std::size_t minuteStart = ++at;
    if (digits(2) != 2 || at >= time.size() || time[at] != ':')
        return std::nullopt;
    const double minutes = number(minuteStart, at);
    const std::size_t secondStart = ++at;
    if (digits(2) != 2)
        return std::nullopt;
    double seconds = number(secondStart, at);
    if (at < time.size()) {
        if (time[at] != '.')
            return std::nullopt;
        const std::size_t fractionStart = ++at;
        const std::size_t fractionDigits = digits(time.size());
        if (fractionDigits == 0 || at != time.size())
            return std::nullopt;
        double scale = 1;
        for (std::size_t i = fractionStart; i < at; ++i) {
            scale /= 10;
            seconds += (time[i] - '0') * scale;
        }
    }
    if (minutes > 59 || seconds >= 60)
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

DeviceListAnswer ReadDeviceList(std::string answer, const std::string& what, Detail detail) {
    return ReadDeviceList(answer.data(), answer.size(), what, detail);
}

const unsigned answerParseOptions =
    pugi::parse_minimal | pugi::parse_escapes | pugi::parse_cdata | pugi::parse_ws_pcdata_single;

namespace {

bool IsXmlBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes that end an element's name in its start tag.
struct TagStops {
    bool stop[256] = {};
    TagStops() {
        for (const char c : {'>', '/', '"', '\'', '=', ' ', '\t', '\n', '\r'}) {
            stop[static_cast<unsigned char>(c)] = true;
        }
    }
};
const TagStops tagStops;

// A start tag as the scan reads it: where it ends (one past its '>'), whether it closes its
// element too, its element's name and the raw value of its first "name" attribute.
struct StartTag {
    std::size_t end = std::string::npos;
    bool empty = false;
    std::string_view element;
    std::string_view nameValue; // between its quotes, references not decoded
    char quote = '"';
    bool hasName = false;
};

// The start tag at text[at] ('<'); end is npos where it is not one of plain quoted attributes.
StartTag ReadStartTag(const char* text, std::size_t size, std::size_t at) {
    StartTag tag;
    std::size_t j = at + 1;
    while (j < size && !tagStops.stop[static_cast<unsigned char>(text[j])]) {
        ++j;
    }
    tag.element = std::string_view(text + at + 1, j - at - 1);
    // Its attributes: blanks, a name, '=', a quoted value.
    for (;;) {
        while (j < size && IsXmlBlank(text[j])) {
            ++j;
        }
        if (j >= size || text[j] == '>' || text[j] == '/') {
            break;
        }
        const std::size_t nameStart = j;
        const void* equals = std::memchr(text + j, '=', size - j);
        if (equals == nullptr) {
            return tag;
        }
        j = static_cast<std::size_t>(static_cast<const char*>(equals) - text);
        std::size_t nameEnd = j;
        while (nameEnd > nameStart && IsXmlBlank(text[nameEnd - 1])) {
            --nameEnd;
        }
        ++j;
        while (j < size && IsXmlBlank(text[j])) {
            ++j;
        }
        if (j >= size || (text[j] != '"' && text[j] != '\'')) {
            return tag;
        }
        const void* close = std::memchr(text + j + 1, text[j], size - j - 1);
        if (close == nullptr) {
            return tag;
        }
        const std::size_t valueEnd =
            static_cast<std::size_t>(static_cast<const char*>(close) - text);
        if (!tag.hasName &&
            std::string_view(text + nameStart, nameEnd - nameStart) == xmldef::name) {
            tag.hasName = true;
            tag.quote = text[j];
            tag.nameValue = std::string_view(text + j + 1, valueEnd - j - 1);
        }
        j = valueEnd + 1;
    }
    tag.empty = j < size && text[j] == '/';
    if (tag.empty) {
        ++j;
    }
    if (j < size && text[j] == '>') {
        tag.end = j + 1;
    }
    return tag;
}

// Where the element that starts at text[at] ('<') ends, one past its last '>'; npos where the
// text is anything but plain elements, attributes and character data (a comment, CDATA, a
// processing instruction, or an end that never comes). Names are not matched here: each
// element is parsed on its own afterwards, which checks them.
// Where the element whose content starts at text[i], depth elements deep, ends: one past the
// '>' of its end tag; npos as for ElementEnd.
std::size_t ScanToClose(const char* text, std::size_t size, std::size_t i, std::size_t depth) {
    constexpr std::size_t none = std::string::npos;
    while (i < size) {
        if (text[i] != '<') {
            const void* next = std::memchr(text + i, '<', size - i);
            if (next == nullptr) {
                return none;
            }
            i = static_cast<std::size_t>(static_cast<const char*>(next) - text);
            continue;
        }
        if (i + 1 >= size || text[i + 1] == '!' || text[i + 1] == '?') {
            return none;
        }
        if (text[i + 1] == '/') {
            const void* close = std::memchr(text + i, '>', size - i);
            if (close == nullptr || depth == 0) {
                return none;
            }
            i = static_cast<std::size_t>(static_cast<const char*>(close) - text) + 1;
            if (--depth == 0) {
                return i;
            }
            continue;
        }
        const StartTag tag = ReadStartTag(text, size, i);
        if (tag.end == none) {
            return none;
        }
        i = tag.end;
        if (!tag.empty) {
            ++depth;
        } else if (depth == 0) {
            return i;
        }
    }
    return none;
}

std::size_t ElementEnd(const char* text, std::size_t size, std::size_t at) {
    return ScanToClose(text, size, at, 0);
}

// The element at text[at] as a table of devices reads it, appended to out: each of its test
// elements by its name alone, since the table shows nothing else of a test. Where it ends;
// npos where the scan cannot read it.
std::size_t AppendSummaryRecord(const char* text, std::size_t size, std::size_t at,
                                std::string& out) {
    constexpr std::size_t none = std::string::npos;
    const StartTag record = ReadStartTag(text, size, at);
    if (record.end == none) {
        return none;
    }
    out.append(text + at, record.end - at);
    if (record.empty) {
        return record.end;
    }
    std::size_t i = record.end;
    for (;;) {
        const void* next = std::memchr(text + i, '<', size - i);
        if (next == nullptr) {
            return none;
        }
        const std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(next) - text);
        out.append(text + i, lt - i);
        if (lt + 1 >= size || text[lt + 1] == '!' || text[lt + 1] == '?') {
            return none;
        }
        if (text[lt + 1] == '/') {
            const void* close = std::memchr(text + lt, '>', size - lt);
            if (close == nullptr) {
                return none;
            }
            const auto end = static_cast<std::size_t>(static_cast<const char*>(close) - text) + 1;
            out.append(text + lt, end - lt);
            return end;
        }
        const StartTag child = ReadStartTag(text, size, lt);
        if (child.end == none) {
            return none;
        }
        const std::size_t childEnd =
            child.empty ? child.end : ScanToClose(text, size, child.end, 1);
        if (childEnd == none) {
            return none;
        }
        if (child.element == xmldef::test) {
            out += '<';
            out.append(child.element);
            if (child.hasName) {
                out.append(" name=");
                out += child.quote;
                out.append(child.nameValue);
                out += child.quote;
            }
            out.append("/>");
        } else {
            out.append(text + lt, childEnd - lt);
        }
        i = childEnd;
    }
}

// The root's name where the answer starts with a bare start tag ("<idResult>").
std::optional<std::string_view> RootName(const char* text, std::size_t size) {
    if (size < 3 || text[0] != '<') {
        return std::nullopt;
    }
    std::size_t nameEnd = 1;
    while (nameEnd < size && text[nameEnd] != '>' && !IsXmlBlank(text[nameEnd]) &&
           text[nameEnd] != '/' && text[nameEnd] != '<' && text[nameEnd] != '"' &&
           text[nameEnd] != '\'' && text[nameEnd] != '&') {
        ++nameEnd;
    }
    if (nameEnd == 1 || nameEnd >= size || text[nameEnd] != '>' || text[1] == '!' ||
        text[1] == '?') {
        return std::nullopt;
    }
    return std::string_view(text + 1, nameEnd - 1);
}

// Whether text[at] starts the root's end tag and nothing but blanks follow it.
bool IsRootEnd(const char* text, std::size_t size, std::size_t at, std::string_view rootName) {
    std::size_t i = at + 2;
    if (i > size || size - i < rootName.size() ||
        std::string_view(text + i, rootName.size()) != rootName) {
        return false;
    }
    i += rootName.size();
    while (i < size && IsXmlBlank(text[i])) {
        ++i;
    }
    if (i >= size || text[i] != '>') {
        return false;
    }
    for (++i; i < size; ++i) {
        if (!IsXmlBlank(text[i])) {
            return false;
        }
    }
    return true;
}

// Walks the root's elements from text[i] on, blanks between them: each(begin) is given the
// index of an element's '<' and returns where that element ends, npos to stop. Returns the
// index of the root's end tag's '<'; npos where anything else follows or each stopped.
template <class Each>
std::size_t EachRootChild(const char* text, std::size_t size, std::size_t i, Each each) {
    for (;;) {
        while (i < size && IsXmlBlank(text[i])) {
            ++i;
        }
        if (i + 1 >= size || text[i] != '<') {
            return std::string::npos;
        }
        if (text[i + 1] == '/') {
            return i;
        }
        i = each(i);
        if (i == std::string::npos) {
            return i;
        }
    }
}

// The elements under the root of an answer that is a bare start tag of rootName (RootName),
// elements with blanks between them and the root's end tag: each [begin, end). Nothing for any
// other answer, which is then read as a whole.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>>
RootChildren(const char* text, std::size_t size, std::string_view rootName) {
    std::vector<std::pair<std::size_t, std::size_t>> children;
    const std::size_t i = EachRootChild(text, size, rootName.size() + 2, [&](std::size_t begin) {
        const std::size_t end = ElementEnd(text, size, begin);
        if (end != std::string::npos) {
            children.emplace_back(begin, end);
        }
        return end;
    });
    if (i == std::string::npos) {
        return std::nullopt;
    }
    if (!IsRootEnd(text, size, i, rootName)) {
        return std::nullopt;
    }
    return children;
}

// A list answer as a table of devices reads it, in one pass that leaves the answer as it is:
// each record is copied with its tests by name alone (AppendSummaryRecord) and that copy
// parsed. Nothing where the answer is not a bare root of elements, or a record's copy does
// not parse: the answer is then read whole.
std::optional<DeviceListAnswer> ReadSummaryList(const char* text, std::size_t size);

[[noreturn]] void NotXml(const std::string& what, const pugi::xml_parse_result& result) {
    throw HostError(exitFailed, Say("the answer to {1} is not XML ({2})",
                                    {what, result ? Tr("no element") : result.description()}));
}

void ReadListChild(DeviceListAnswer& list, const pugi::xml_node& child, Detail detail) {
    if (child.type() != pugi::node_element) {
        return;
    }
    if (Named(child, xmldef::error)) {
        list.errorCodes.emplace_back(Attribute(child, xmldef::errorCode), NodeErrorText(child));
    } else if (Named(child, xmldef::device)) {
        list.devices.push_back(detail == Detail::Count ? DeviceInfo{} : ReadDevice(child, detail));
    }
}

std::optional<DeviceListAnswer> ReadSummaryList(const char* text, std::size_t size) {
    const std::optional<std::string_view> root = RootName(text, size);
    if (!root || *root == xmldef::error) {
        return std::nullopt;
    }
    DeviceListAnswer list;
    pugi::xml_document document;
    std::string record;
    const std::size_t i = EachRootChild(text, size, root->size() + 2, [&](std::size_t begin) {
        record.clear();
        const std::size_t end = AppendSummaryRecord(text, size, begin, record);
        if (end == std::string::npos ||
            !document.load_buffer_inplace(record.data(), record.size(), answerParseOptions,
                                          pugi::encoding_utf8)) {
            return std::string::npos;
        }
        for (const pugi::xml_node& child : document.children()) {
            ReadListChild(list, child, Detail::Summary);
        }
        return end;
    });
    if (i == std::string::npos) {
        return std::nullopt;
    }
    if (!IsRootEnd(text, size, i, *root)) {
        return std::nullopt;
    }
    return list;
}

} // namespace

DeviceListAnswer ReadDeviceList(char* answer, std::size_t size, const std::string& what,
                                Detail detail) {
    if (detail == Detail::Summary) {
        if (std::optional<DeviceListAnswer> summary = ReadSummaryList(answer, size)) {
            return std::move(*summary);
        }
    }
    DeviceListAnswer list;
    pugi::xml_document document;
    // A list of thousands of records is read a record at a time, each parsed in place into
    // one document used again for the next: the tree in memory is one record's, not the
    // whole answer's.
    // An error answer is read whole, for the root's own text.
    const std::optional<std::string_view> rootName = RootName(answer, size);
    const auto children = rootName && *rootName != xmldef::error
                              ? RootChildren(answer, size, *rootName)
                              : std::nullopt;
    if (children) {
        list.devices.reserve(children->size());
        for (const auto& [begin, end] : *children) {
            pugi::xml_parse_result result = document.load_buffer_inplace(
                answer + begin, end - begin, answerParseOptions, pugi::encoding_utf8);
            if (!result) {
                NotXml(what, result);
            }
            for (const pugi::xml_node& child : document.children()) {
                ReadListChild(list, child, detail);
            }
        }
        return list;
    }
    pugi::xml_parse_result result =
        document.load_buffer_inplace(answer, size, answerParseOptions, pugi::encoding_utf8);
    pugi::xml_node root = document.document_element();
    if (!result || !root) {
        NotXml(what, result);
    }
    if (Named(root, xmldef::error)) {
        list.error = NodeErrorText(root);
        list.errorCodes.emplace_back(Attribute(root, xmldef::errorCode), *list.error);
    }
    std::size_t devices = 0;
    ForEachChild(root, xmldef::device, [&devices](const pugi::xml_node&) { ++devices; });
    list.devices.reserve(devices);
    for (const pugi::xml_node& child : root.children()) {
        ReadListChild(list, child, detail);
    }
    return list;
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
