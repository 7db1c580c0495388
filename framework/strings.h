// String helpers.
#pragma once

#include "framework/api.h"

#include <cstdarg>
#include <string>
#include <type_traits>

// The text printf would print; empty for a null format or one that cannot be formatted.
ORV_API std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with the arguments as a va_list, which is used up as by vsnprintf.
ORV_API std::string vstrprintf(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// Formats with a run-time format text (a translated one, for instance).
template <typename S, typename... Args, typename = std::enable_if_t<std::is_same_v<S, std::string>>>
std::string strprintf(const S& format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return strprintf(format.c_str(), args...);
#pragma GCC diagnostic pop
}

// Natural order: runs of digits compare by their numeric value, so "fw2" < "fw10". Returns 0
// only for equal strings (a tie in numeric value is broken by the texts themselves).
ORV_API int strnumcmp(const std::string& a, const std::string& b);

// The leading decimal number of text as atoi reads it (leading whitespace and a sign allowed, 0
// when there is none), but a number beyond the range of int saturates to INT_MAX or INT_MIN
// instead of being undefined.
ORV_API int SaturatingAtoi(const std::string& text);

// A heap copy released with delete[].
ORV_API char* stringdup(const std::string& text);

// 0 when the first count characters of a and b are equal regardless of ASCII letter case;
// otherwise negative or positive as for strncasecmp.
ORV_API int compare_nocase(const std::string& a, const std::string& b, int count);
