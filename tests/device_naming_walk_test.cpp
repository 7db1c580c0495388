// The naming rule's search for the lowest free number, against a search that tries every
// number in turn, on sets whose names lie between the numbered ones in natural order.

#include "tests/support/engine_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace engine;

namespace {

// What the rule must give: stem and the first number whose name no device has.
std::string ByTryingEachNumber(const DeviceSet& devices, const std::string& stem) {
    for (unsigned number = 0;; ++number) {
        const std::string candidate = stem + std::to_string(number);
        bool held = false;
        for (const Device* device : devices)
            held = held || device->name == candidate;
        if (!held)
            return candidate;
    }
}

std::string Stem(const std::string& name) {
    const std::string::size_type lastNonDigit = name.find_last_not_of("0123456789");
    if (lastNonDigit == std::string::npos || lastNonDigit + 1 == name.size())
        return name;
    return name.substr(0, lastNonDigit + 1);
}

struct WalkCase {
    const char* label;
    std::vector<std::string> held;
    std::string requested;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.label;
}

class NamingWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(NamingWalk, FindsWhatTryingEachNumberFinds) {
    const WalkCase& c = GetParam();
    ScopedComponent scope;
    for (const std::string& heldName : c.held)
        scope.Insert(new EngineDevice(heldName, false));
    const std::string expected = ByTryingEachNumber(scope.Component().devices, Stem(c.requested));
    EngineDevice device(c.requested, true);
    EXPECT_EQ(device.name, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamingWalk,
    ::testing::Values(
        // Leading zeros and suffixes sort between the plain numbers.
        WalkCase{"LeadingZerosAndSuffixes",
                 {"fw0", "fw00", "fw0a", "fw1", "fw01", "fw1b", "fw2x", "fw10"},
                 "fw9"},
        // "a01b" sorts between "a1b" and "a1b0" but is no name of the stem "a1b".
        WalkCase{"ZeroPaddedLookalikeOfTheStem", {"a01b", "a1b0", "a1b1", "a01b2"}, "a1b5"},
        WalkCase{"StemEndingInDigits", {"120", "121", "1210", "12", "122a"}, "12"},
        WalkCase{"EmptyStem", {"0", "1", "x", "00", "2"}, ""},
        WalkCase{"GapAfterTen",
                 {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d12"},
                 "d"},
        WalkCase{"OtherStemsAround", {"c0", "c1", "e0", "d", "d0x", "d1"}, "d3"}),
    [](const ::testing::TestParamInfo<WalkCase>& paramInfo) { return paramInfo.param.label; });

// Random sets of short names over a few letters and digits.
TEST(NamingWalkRandom, FindsWhatTryingEachNumberFinds) {
    std::uint32_t seed = 777;
    const auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    const char alphabet[] = "ab0123";
    for (int round = 0; round < 400; ++round) {
        ScopedComponent scope;
        const int count = static_cast<int>(next(25));
        for (int n = 0; n < count; ++n) {
            std::string heldName = next(2) == 0 ? "a" : "";
            const int length = static_cast<int>(next(4));
            for (int k = 0; k < length; ++k)
                heldName += alphabet[next(6)];
            if (scope.Component().FindDevice(heldName) == nullptr)
                scope.Insert(new EngineDevice(heldName, false));
        }
        std::string requested = next(2) == 0 ? "a" : "";
        if (next(2) == 0)
            requested += alphabet[next(6)];
        requested += '9';
        const std::string expected = ByTryingEachNumber(scope.Component().devices, Stem(requested));
        EngineDevice device(requested, true);
        ASSERT_EQ(device.name, expected) << "round " << round << ", requested " << requested;
    }
}

// Within a naming scope, as discovery names a bus: devices named one after the other, most of
// them added to the set, some dropped, and other names added in between by other means. Each
// name must be the one the rule gives without the scope.
TEST(NamingScopeRandom, NamesAsWithoutTheScope) {
    std::uint32_t seed = 4242;
    const auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    const char* const stems[] = {"fwDevice", "fwDevice1", "d", ""};
    for (int round = 0; round < 200; ++round) {
        ScopedComponent scope;
        DeviceSet& devices = scope.Component().devices;
        const auto insertIfNew = [&](const std::string& heldName) {
            if (scope.Component().FindDevice(heldName) == nullptr)
                scope.Insert(new EngineDevice(heldName, false));
        };
        // Gaps and lookalikes before the scope opens.
        for (int n = static_cast<int>(next(12)); n > 0; --n)
            insertIfNew(std::string(stems[next(4)]) + std::to_string(next(15)));

        const DeviceNamingScope naming(devices);
        for (int step = 0; step < 40; ++step) {
            const std::string stem = stems[next(4)];
            const std::string expected = ByTryingEachNumber(devices, Stem(stem + "7"));
            auto device = std::make_unique<EngineDevice>(stem + "7", true);
            ASSERT_EQ(device->name, expected) << "round " << round << ", step " << step;
            const std::uint32_t fate = next(10);
            if (fate < 7)
                scope.Insert(device.release());
            else if (fate == 9)
                insertIfNew(std::string(stems[next(4)]) + std::to_string(next(60)));
        }
    }
}

// A scope names only from its own set; another set's devices are named by the plain walk.
TEST(NamingScope, AppliesToItsOwnSetOnly) {
    ScopedComponent scope;
    scope.Insert(new EngineDevice("d0", false));
    DeviceSet other;
    {
        const DeviceNamingScope naming(other);
        EngineDevice device("d5", true);
        EXPECT_EQ(device.name, "d1");
    }
    EXPECT_EQ(DeviceNamingScope::For(&other), nullptr);
}

} // namespace
