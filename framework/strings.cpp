/*
 * Builds formatted text in strings sized to fit and compares, converts and copies strings. The
 * variadic formatter only wraps the va_list one, which does the measuring and writing. The
 * natural-order comparison walks both texts together, taking digit runs as whole numbers and other
 * characters one by one. The functions share no state, so no order of calls is needed.
 */
#include "framework/strings.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string vstrprintf(const char* format, va_list args) {
    if (!format)
        return std::string();
    // Measured first, then written into a string of that size: the list is read twice.
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy, released on the
    // throwing path too.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        try {
            text.resize(static_cast<std::size_t>(length));
        } catch (...) {
            va_end(again);
            throw;
        }
        // The extra byte is the terminator, which lands on the string's own closing '\0'.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string strprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vstrprintf(format, args);
    va_end(args);
    return text;
}

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reduces the result of compare, of which only the sign is specified, to -1, 0 or 1.
int Sign(int value) {
    return (value > 0) - (value < 0);
}

} // namespace

int strnumcmp(const std::string& a, const std::string& b) {
    // A numeric tie ("a01" against "a1") is remembered and decides only when all else is equal.
    int tieBreak = 0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            std::size_t runA = i;
            std::size_t runB = j;
            while (runA < a.size() && IsDigit(a[runA]))
                ++runA;
            while (runB < b.size() && IsDigit(b[runB]))
                ++runB;
            // Compare without leading zeros: first by the number of significant digits, then
            // digit by digit, so runs of any length compare without overflow.
            std::size_t startA = i;
            std::size_t startB = j;
            // Stops before the last digit, so "000" keeps one "0" and a run is never empty.
            while (startA + 1 < runA && a[startA] == '0')
                ++startA;
            while (startB + 1 < runB && b[startB] == '0')
                ++startB;
            std::size_t lengthA = runA - startA;
            std::size_t lengthB = runB - startB;
            if (lengthA != lengthB)
                return lengthA < lengthB ? -1 : 1;
            // Both runs have the same length here, so character order is numeric order; "2"
            // against "10" was already settled by length.
            int digits = a.compare(startA, lengthA, b, startB, lengthB);
            if (digits != 0)
                return Sign(digits);
            // Only the first tie counts, and the run with fewer leading zeros sorts first: "a1"
            // before "a01".
            if (tieBreak == 0 && runA - i != runB - j)
                tieBreak = (runA - i) < (runB - j) ? -1 : 1;
            i = runA;
            j = runB;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // Leftover text outranks a remembered tie: "a01" sorts before "a1b" although its zero alone
    // would put it after "a1".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return tieBreak;
}

int SaturatingAtoi(const std::string& text) {
    // strtol itself clamps to the range of long, so the checks below also hold for longer digit
    // strings.
    const long number = std::strtol(text.c_str(), nullptr, 10);
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return static_cast<int>(number);
}

char* stringdup(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

int compare_nocase(const std::string& a, const std::string& b, int count) {
    if (count <= 0)
        return 0;
    std::size_t limit = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < limit; ++i) {
        // std::string ends with '\0', so reading at size() is defined and ends the comparison.
        unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both characters are equal here, so a zero means both texts ended together, or both hold
        // a '\0' at this place.
        if (ca == 0)
            return 0;
    }
    return 0;
}
