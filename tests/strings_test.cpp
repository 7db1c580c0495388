/*
 * Checks the string helpers: number-aware comparison, formatting, saturating number parsing, array
 * duplication and case-blind comparison. Most tests walk a table of inputs and expected results
 * and print the failing row. The comparison tests pass results through one helper that keeps only
 * the sign, so they do not depend on the size of the returned number. No state is shared between
 * tests.
 */
#include "framework/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

// Yields -1, 0 or 1, which lets an expected value be negated to check the swapped call.
int Sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(StringsTest, StrnumcmpOrdersDigitRunsByValue) {
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"fwDevice2", "fwDevice10", -1},
        {"fwDevice10", "fwDevice10", 0},
        {"fwDevice", "fwDevice0", -1},
        {"a2b10", "a2b9", 1},
        {"a9", "b1", -1},
        {"x007", "x8", -1},
        // Runs far beyond 64 bits compare without overflow.
        {"n99999999999999999999", "n100000000000000000000", -1},
        {"n184467440737095516160", "n184467440737095516159", 1},
        {"", "", 0},
        {"", "a", -1},
        {"abc", "abd", -1},
        {"1", "a", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(strnumcmp(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign; a comparison without this symmetry would
        // break sorting and ordered sets.
        EXPECT_EQ(Sign(strnumcmp(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

// Device names are kept in a set ordered by this comparison: equal value with other digits
// must not collapse two names into one.
TEST(StringsTest, StrnumcmpIsZeroOnlyForIdenticalTexts) {
    const std::vector<std::string> names = {"a1",   "a01", "a001", "a1b", "a01b", "a1b01",
                                            "a1b1", "a0",  "a00",  "a",   "b",    "a10"};
    // Every name meets every other in both orders, and itself, so "a1" against "a01" must differ
    // while "a1" against "a1" gives 0.
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            const int forward = Sign(strnumcmp(a, b));
            EXPECT_EQ(forward == 0, a == b) << a << " vs " << b;
            EXPECT_EQ(forward, -Sign(strnumcmp(b, a))) << a << " vs " << b;
        }
    }
    std::vector<std::string> sorted = {"fwDevice10", "fwDevice2", "fwDevice1", "fwDevice02"};
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return strnumcmp(a, b) < 0; });
    // Value decides first, so 10 comes last; between equal values the digits without a leading
    // zero go first, hence 2 before 02.
    EXPECT_EQ(sorted,
              (std::vector<std::string>{"fwDevice1", "fwDevice2", "fwDevice02", "fwDevice10"}));
}

TEST(StringsTest, StrprintfFormatsAnyLength) {
    EXPECT_EQ(strprintf("%s #%d", "try", 3), "try #3");
    EXPECT_EQ(strprintf("%s", ""), "");
    // Far longer than a typical fixed buffer, so truncation would show as a missing closing
    // bracket.
    const std::string longText(100000, 'x');
    EXPECT_EQ(strprintf("[%s]", longText.c_str()), "[" + longText + "]");
    EXPECT_EQ(strprintf(std::string("%d-%s"), 7, "x"), "7-x");
}

// Counts and numbers from commands and answers: atoi's reading, with out-of-range numbers
// pinned to the int limits rather than wrapped.
TEST(StringsTest, SaturatingAtoiReadsTheLeadingNumberAndSaturates) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {"  -7", -7},
        {"+3", 3},
        {"12abc", 12},
        {"3.9", 3},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        // Beyond the range of long as well.
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SaturatingAtoi(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StringsTest, StringdupMakesArrayCopy) {
    // The length 8 is given explicitly because the text has a zero byte after "with"; without it
    // the string would end at 4 characters.
    const std::string text("with\0nul", 8);
    char* copy = stringdup(text);
    EXPECT_EQ(std::string(copy, 8), text);
    EXPECT_EQ(copy[8], '\0');
    // The copy belongs to the caller and comes from an array allocation, so it needs delete[],
    // even for the empty text below.
    delete[] copy;
    char* empty = stringdup("");
    EXPECT_STREQ(empty, "");
    delete[] empty;
}

// A count of 3 stops before the X and y of "abcX" and "ABCy", giving equality, while 4 reaches
// them. A count of 0 compares nothing. Within the count, a text that ends first sorts first.
TEST(StringsTest, CompareNocaseLooksAtTheFirstCountCharacters) {
    const struct {
        const char* a;
        const char* b;
        int count;
        int expected;
    } cases[] = {
        {"FireWire", "firewire", 2147483637, 0},
        {"FireWire", "firewirex", 2147483637, -1},
        {"abcX", "ABCy", 3, 0},
        {"abcX", "ABCy", 4, -1},
        {"b", "A", 10, 1},
        {"", "", 5, 0},
        {"a", "b", 0, 0},
        {"\xC3\x84", "\xC3\xA4", 5, -1}, // only ASCII letters fold
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sign(compare_nocase(c.a, c.b, c.count)), c.expected)
            << c.a << " vs " << c.b << " (" << c.count << ")";
}

} // namespace
