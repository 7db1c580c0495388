/*
 * Decides which identifying properties become table columns, renders their cells, builds the
 * header line that names the adapters, and puts findings in order of kind. IdentityColumns asks
 * IdentityCell for each device's cell and drops a column whose cells are all "-", so that
 * placeholder doubles as the test for a missing value. The records passed in are read and left
 * unchanged.
 */
#include "tools/tchost/reports/identity.h"

#include "tools/tchost/session/console.h"
#include "tools/tchost/session/messages.h"

#include <algorithm>

namespace tchost {
namespace {

const IdentityColumn identityColumns[] = {{"vendor", N_("VENDOR")},
                                          {"guid", N_("GUID")},
                                          {"adapter", N_("ADAPTER")},
                                          {"local", N_("LOCAL")}};

std::size_t KindRank(const std::string& kind) {
    // A kind's rank is its index here. For an unlisted kind std::find returns the end, which gives
    // 5 and places it after "file".
    static const char* const order[] = {"error", "warning", "action", "info", "file"};
    const auto found = std::find(std::begin(order), std::end(order), kind);
    return static_cast<std::size_t>(found - std::begin(order));
}

} // namespace

std::vector<IdentityColumn> IdentityColumns(const std::vector<DeviceInfo>& devices) {
    std::vector<IdentityColumn> columns;
    for (const IdentityColumn& column : identityColumns) {
        const bool shown = std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) {
            return IdentityCell(d, column) != "-";
        });
        if (shown)
            columns.push_back(column);
    }
    return columns;
}

std::string IdentityCell(const DeviceInfo& device, const IdentityColumn& column) {
    const auto found = std::find_if(
        device.namedProperties.begin(), device.namedProperties.end(),
        [&](const PropertyInfo& property) { return property.name == column.property; });
    if (found == device.namedProperties.end() || found->value.empty())
        return "-";
    // Only "1" and "0" are translated; any other text under local, such as "true", is shown as it
    // came.
    if (std::string(column.property) == "local" && (found->value == "1" || found->value == "0"))
        return found->value == "1" ? Tr("yes") : Tr("no");
    return found->value;
}

bool IsIdentityProperty(const std::vector<IdentityColumn>& columns, const std::string& property) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const IdentityColumn& column) { return property == column.property; });
}

std::string IdentificationHeader(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> names;
    for (const DeviceInfo& device : devices) {
        for (const PropertyInfo& property : device.namedProperties) {
            // Duplicates are dropped by a search that keeps first-seen order: adapters A, B, A
            // give "A; B". Raw values are compared, before Clean.
            if (IsHeaderProperty(property.name) && !property.value.empty() &&
                std::find(names.begin(), names.end(), property.value) == names.end())
                names.push_back(property.value);
        }
    }
    if (names.empty())
        return Tr("Devices found:");
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : "; ") + Clean(name);
    return Say("Devices found on {1}:", {joined});
}

bool IsHeaderProperty(const std::string& property) {
    return property == "adapterName";
}

std::vector<Finding> GroupedByKind(const std::vector<Finding>& findings) {
    std::vector<Finding> grouped = findings;
    // The sort must be stable, because findings of equal rank would otherwise lose the diagnosis's
    // own order.
    std::stable_sort(grouped.begin(), grouped.end(), [](const Finding& a, const Finding& b) {
        return KindRank(a.kind) < KindRank(b.kind);
    });
    return grouped;
}

} // namespace tchost
