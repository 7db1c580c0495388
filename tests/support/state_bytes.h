// The bytes of a state stream in memory, for suites that save objects and read them back.
#pragma once

#include "framework/persistence.h"

#include <cstdint>
#include <string>

namespace statebytes {

// The format version the suites write; the streams read every version alike.
inline constexpr std::uint32_t suiteFormatVersion = 1;

// What an optstream writes for what (an object reference, or an object held by value).
template <class What> std::string Written(const What& what) {
    MemorySink sink;
    optstream out(sink, suiteFormatVersion);
    out << what;
    out.Finish();
    return sink.bytes;
}

} // namespace statebytes
