// What makes tchost's tables tell things apart: the properties that distinguish devices of one
// kind (shown as columns of the identification), and the findings of a diagnosis in groups of
// one kind each.
#pragma once

#include "tools/tchost/session/protocol.h"

#include <string>
#include <vector>

namespace tchost {

// A property shown as a column: its name in the record and its column header (untranslated).
struct IdentityColumn {
    const char* property;
    const char* header;
};

// Of vendor, GUID, adapter and local, those that some device has, in that order.
std::vector<IdentityColumn> IdentityColumns(const std::vector<DeviceInfo>& devices);
// The device's value in the column: "-" where it has none, "yes" or "no" (translated) for
// local.
std::string IdentityCell(const DeviceInfo& device, const IdentityColumn& column);
// Whether the property is one that a column shows.
bool IsIdentityProperty(const std::vector<IdentityColumn>& columns, const std::string& property);

// The report's header line: "Devices found:", or with the names of the devices' adapters
// where the component knows them, "Devices found on NAME:" (names joined by "; ").
std::string IdentificationHeader(const std::vector<DeviceInfo>& devices);
// Whether the property is one that the header line shows.
bool IsHeaderProperty(const std::string& property);

// Errors first, then warnings, actions, information lines, files and anything else, each kind
// in the order the diagnosis gave it.
std::vector<Finding> GroupedByKind(const std::vector<Finding>& findings);

} // namespace tchost
