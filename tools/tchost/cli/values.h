// Run settings checked against the catalog before anything runs: a value the test cannot take
// is a usage error, not a failed test (or, worse, a passed one).
#pragma once

#include "tools/tchost/session/protocol.h"

#include <optional>
#include <string>

namespace tchost {

// Why value does not fit parameter's type, min and max, or nothing when it fits. label names
// the value as the user gave it ("minports", "--retries"). Integer and real types are checked;
// a value of any other type is passed as written.
std::optional<std::string> ValueComplaint(const ParameterInfo& parameter, const std::string& label,
                                          const std::string& value);

// The settings' complaint for test: --retries, --loop and --record against the parameters of
// the same meaning when the test lists them, then each --set NAME=VALUE against its parameter.
// A --set for a parameter the test does not have is a complaint of its own.
std::optional<std::string> SettingsComplaint(const TestInfo& test, const RunSettings& settings);

} // namespace tchost
