/*
 * Checks the values a user gives for a test against the parameters the test declares, before they
 * are used in a run. KindOf sorts a declared type into integer, real or other, ReadNumber reads
 * both the bounds and the value by that kind, and ValueComplaint compares them. SettingsComplaint
 * applies this to all settings of a run and returns the first complaint. An empty result means
 * there is nothing to complain about.
 */
#include "tools/tchost/cli/values.h"

#include "framework/xmldef.h"
#include "tools/tchost/session/messages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tchost {
namespace {

// Other stands for types whose values are not checked here.
enum class Kind { Integer, Real, Other };

// Compares the whole name without regard to case: "INT" is an Integer, but "unsigned int" matches
// no entry and is Other.
Kind KindOf(const std::string& type) {
    static const char* const integers[] = {"int", "integer", "long", "short", "uint", "unsigned"};
    static const char* const reals[] = {"float", "double", "real", "number"};
    std::string lower = type;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* name : integers) {
        if (lower == name) {
            return Kind::Integer;
        }
    }
    for (const char* name : reals) {
        if (lower == name) {
            return Kind::Real;
        }
    }
    return Kind::Other;
}

// The whole text as a number of the kind; nothing for blanks, signs other than a leading
// minus, trailing characters or values out of range.
std::optional<long double> ReadNumber(const std::string& text, Kind kind) {
    // strtoll and strtold would skip leading blanks and accept a plus sign, so both are ruled out
    // first.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) || text[0] == '+') {
        return std::nullopt;
    }
    // The conversions set errno on overflow but do not clear it, so an old ERANGE would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    long double value = 0;
    if (kind == Kind::Integer) {
        // Index of the first digit. For a lone "-" it equals the length, and the text is refused.
        std::size_t digits = text[0] == '-' ? 1 : 0;
        if (digits == text.size() ||
            !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return std::nullopt;
        }
        value = static_cast<long double>(std::strtoll(text.c_str(), &end, 10));
    } else {
        // Takes fractions and exponents, so "1.5e3" reads as 1500.
        value = std::strtold(text.c_str(), &end);
    }
    if (errno == ERANGE || end == text.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// Words the rule for the bounds that could be read, quoting them as the catalog writes them. An
// unreadable bound is left out, just as it is in the comparison.
std::string Requirement(Kind kind, const ParameterInfo& parameter, bool hasMin, bool hasMax) {
    bool integer = kind == Kind::Integer;
    if (hasMin && hasMax) {
        return integer ? Say("an integer from {1} to {2}", {parameter.min, parameter.max})
                       : Say("a number from {1} to {2}", {parameter.min, parameter.max});
    }
    if (hasMin) {
        return integer ? Say("an integer of at least {1}", {parameter.min})
                       : Say("a number of at least {1}", {parameter.min});
    }
    if (hasMax) {
        return integer ? Say("an integer of at most {1}", {parameter.max})
                       : Say("a number of at most {1}", {parameter.max});
    }
    return integer ? Tr("an integer") : Tr("a number");
}

// The pointer leads into test.parameters and is valid only as long as that list is unchanged; null
// means the test has no such parameter.
const ParameterInfo* FindParameter(const TestInfo& test, const std::string& name) {
    for (const ParameterInfo& parameter : test.parameters) {
        if (parameter.name == name) {
            return &parameter;
        }
    }
    return nullptr;
}

std::string NameList(const std::vector<ParameterInfo>& parameters) {
    std::string list;
    for (const ParameterInfo& parameter : parameters) {
        list += (list.empty() ? "" : ", ") + parameter.name;
    }
    return list;
}

} // namespace

// Bounds are inclusive. With type int, min "1" and max "16", the value "16" passes, while "20" and
// "abc" both give "must be an integer from 1 to 16".
std::optional<std::string> ValueComplaint(const ParameterInfo& parameter, const std::string& label,
                                          const std::string& value) {
    Kind kind = KindOf(parameter.type);
    if (kind == Kind::Other) {
        return std::nullopt;
    }
    // Bounds the catalog writes as numbers of the same kind; any other text bounds nothing.
    std::optional<long double> min = ReadNumber(parameter.min, kind);
    std::optional<long double> max = ReadNumber(parameter.max, kind);
    std::optional<long double> number = ReadNumber(value, kind);
    if (number && (!min || *number >= *min) && (!max || *number <= *max)) {
        return std::nullopt;
    }
    return Say("{1} must be {2}",
               {label, Requirement(kind, parameter, min.has_value(), max.has_value())});
}

std::optional<std::string> SettingsComplaint(const TestInfo& test, const RunSettings& settings) {
    // Holds a reference into settings, so it must not outlive this call.
    struct Option {
        const char* label;
        const std::optional<std::string>& value;
        const char* parameter;
    };
    const Option options[] = {{"--retries", settings.retries, xmldef::retries},
                              {"--loop", settings.loop, xmldef::loop},
                              {"--record", settings.record, xmldef::recordNum}};
    for (const Option& option : options) {
        const ParameterInfo* parameter = FindParameter(test, option.parameter);
        // An option the test does not declare is passed over without complaint, unlike an unknown
        // --set name below.
        if (option.value && parameter != nullptr) {
            if (std::optional<std::string> complaint =
                    ValueComplaint(*parameter, option.label, *option.value)) {
                return complaint;
            }
        }
    }
    for (const auto& [name, value] : settings.parameters) {
        const ParameterInfo* parameter = FindParameter(test, name);
        if (parameter == nullptr) {
            // A test without parameters gets the shorter message, as there would be no names to
            // list.
            return test.parameters.empty()
                       ? Say("test {1} has no parameter '{2}'", {test.name, name})
                       : Say("test {1} has no parameter '{2}'; its parameters are: {3}",
                             {test.name, name, NameList(test.parameters)});
        }
        if (std::optional<std::string> complaint = ValueComplaint(*parameter, name, value)) {
            return complaint;
        }
    }
    return std::nullopt;
}

} // namespace tchost
