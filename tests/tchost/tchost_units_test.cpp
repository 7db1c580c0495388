// tchost's parts on their own, where a table of cases says more than a subprocess could.
#include "tools/tchost/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct ComplaintCase {
    const char* label;
    tchost::ParameterInfo parameter;
    std::string value;
    std::optional<std::string> complaint;
};

void PrintTo(const ComplaintCase& c, std::ostream* os) {
    *os << c.label;
}

class ValueComplaintTest : public testing::TestWithParam<ComplaintCase> {};

TEST_P(ValueComplaintTest, SaysWhatTheParameterTakes) {
    const ComplaintCase& c = GetParam();
    EXPECT_EQ(tchost::ValueComplaint(c.parameter, c.parameter.name, c.value), c.complaint);
}

tchost::ParameterInfo Parameter(const char* type, const char* min, const char* max) {
    tchost::ParameterInfo parameter;
    parameter.name = "level";
    parameter.type = type;
    parameter.min = min;
    parameter.max = max;
    return parameter;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueComplaintTest,
    testing::Values(
        ComplaintCase{"IntegerInRange", Parameter("int", "1", "10"), "10", std::nullopt},
        ComplaintCase{"IntegerNegativeBound", Parameter("int", "-3", "3"), "-3", std::nullopt},
        ComplaintCase{"IntegerBelowMin", Parameter("int", "-3", "3"), "-4",
                      "level must be an integer from -3 to 3"},
        ComplaintCase{"IntegerPlusSign", Parameter("int", "", ""), "+4",
                      "level must be an integer"},
        ComplaintCase{"IntegerTooLarge", Parameter("int", "", ""), "99999999999999999999",
                      "level must be an integer"},
        ComplaintCase{"IntegerMinOnly", Parameter("int", "2", ""), "1",
                      "level must be an integer of at least 2"},
        ComplaintCase{"IntegerMaxOnly", Parameter("INT", "", "2"), "3",
                      "level must be an integer of at most 2"},
        // A bound that is no number of the kind bounds nothing.
        ComplaintCase{"IntegerBoundNotANumber", Parameter("int", "low", "5"), "-100", std::nullopt},
        ComplaintCase{"RealInRange", Parameter("float", "0.5", "2"), "1.25", std::nullopt},
        ComplaintCase{"RealOutOfRange", Parameter("double", "0.5", "2"), "2.5",
                      "level must be a number from 0.5 to 2"},
        ComplaintCase{"RealTrailingText", Parameter("float", "", ""), "1.5x",
                      "level must be a number"},
        ComplaintCase{"OtherTypeAnything", Parameter("string", "1", "2"), "anything",
                      std::nullopt}),
    [](const testing::TestParamInfo<ComplaintCase>& paramInfo) { return paramInfo.param.label; });

TEST(SettingsComplaintTest, OptionsAreCheckedOnlyAgainstParametersTheTestLists) {
    tchost::TestInfo test;
    test.name = "QuickTest";
    tchost::RunSettings settings;
    settings.retries = "9";
    settings.loop = "7";
    // Without a retries parameter the component decides.
    EXPECT_EQ(tchost::SettingsComplaint(test, settings), std::nullopt);

    tchost::ParameterInfo loop = Parameter("int", "0", "5");
    loop.name = "loop";
    test.parameters.push_back(loop);
    EXPECT_EQ(tchost::SettingsComplaint(test, settings), "--loop must be an integer from 0 to 5");

    settings.loop.reset();
    settings.parameters = {{"steps", "2"}};
    EXPECT_EQ(tchost::SettingsComplaint(test, settings),
              "test QuickTest has no parameter 'steps'; its parameters are: loop");
}

} // namespace
