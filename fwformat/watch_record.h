// What a capture records of a bus in motion, beside each node's bus-reset.bin in dev/fwN/: the
// bus reset events its character device sent while the bus was watched, and the answers to
// quadlet reads of its bus information block. Both are text, one record a line, so that a
// person can read them in a bug report; lines that begin with '#' are comments.
//
//   bus-resets.txt   MICROSECONDS GENERATION NODE_ID LOCAL_NODE_ID ROOT_NODE_ID
//                    (the time since the watch began, decimal; the IDs 0x and hex). The
//                    first comment says how long the bus was watched; an empty file is a bus
//                    that was watched and did not reset.
//   reads.txt        OFFSET RCODE QUADLET MICROSECONDS
//                    (the CSR address and the quadlet 0x and hex, the response code and the
//                    time of the answer decimal), in the order the requests were sent.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline constexpr const char* busResetsFileName = "bus-resets.txt";
inline constexpr const char* readAnswersFileName = "reads.txt";
// The most of each file that is read: far more than a watch of an hour of a bad bus, or the
// reads of a capture, write.
inline constexpr std::size_t busResetsFileLimit = std::size_t{1024} * 1024;
inline constexpr std::size_t readAnswersFileLimit = std::size_t{256} * 1024;

// The reads a capture records of each node are asked as the node reachability test asks its
// default number of them: each read the bus information block's five quadlets, one quadlet
// read request each, asked again in the new generation when a bus reset overtook it (at most
// three times a read) and again when the node was busy (at most ten times a quadlet).
inline constexpr int reachabilityDefaultReads = 10;
inline constexpr unsigned busInfoBlockReadQuadlets = 5;
inline constexpr int reachabilityResetRetries = 3;
inline constexpr int reachabilityBusyRetries = 10;

struct RecordedBusReset {
    std::uint64_t microseconds = 0;
    std::uint32_t generation = 0;
    std::uint32_t nodeId = 0;
    std::uint32_t localNodeId = 0;
    std::uint32_t rootNodeId = 0;
};

struct RecordedReadAnswer {
    std::uint64_t offset = 0;
    std::uint32_t rcode = 0;
    std::uint32_t quadlet = 0;
    std::uint64_t microseconds = 0;
};

inline std::string FormatRecordedBusReset(const RecordedBusReset& reset) {
    char line[96];
    std::snprintf(line, sizeof line, "%llu %u 0x%04x 0x%04x 0x%04x\n",
                  static_cast<unsigned long long>(reset.microseconds), reset.generation,
                  reset.nodeId, reset.localNodeId, reset.rootNodeId);
    return line;
}

inline std::string FormatRecordedReadAnswer(const RecordedReadAnswer& answer) {
    char line[96];
    std::snprintf(line, sizeof line, "0x%012llx %u 0x%08x %llu\n",
                  static_cast<unsigned long long>(answer.offset), answer.rcode, answer.quadlet,
                  static_cast<unsigned long long>(answer.microseconds));
    return line;
}

namespace watchrecord {
// The next field of a line: digits in the base given (16 wants "0x"), up to limit; false
// for anything else.
inline bool Field(const char*& cursor, int base, std::uint64_t limit, std::uint64_t& value) {
    while (*cursor == ' ' || *cursor == '\t')
        ++cursor;
    if (base == 16) {
        if (cursor[0] != '0' || (cursor[1] != 'x' && cursor[1] != 'X'))
            return false;
        cursor += 2;
    }
    const bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(*cursor)) != 0
                                  : (*cursor >= '0' && *cursor <= '9');
    if (!digit)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(cursor, &end, base);
    if (errno != 0 || parsed > limit || (*end != '\0' && *end != ' ' && *end != '\t'))
        return false;
    value = parsed;
    cursor = end;
    return true;
}

inline bool AtEnd(const char* cursor) {
    while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r')
        ++cursor;
    return *cursor == '\0';
}
} // namespace watchrecord

// A line of bus-resets.txt without its line end; false when it is not one.
inline bool ParseRecordedBusReset(const std::string& line, RecordedBusReset& reset) {
    const char* cursor = line.c_str();
    std::uint64_t fields[5] = {};
    const int bases[5] = {10, 10, 16, 16, 16};
    const std::uint64_t limits[5] = {~0ULL, 0xFFFFFFFFULL, 0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 5; ++i) {
        if (!watchrecord::Field(cursor, bases[i], limits[i], fields[i]))
            return false;
    }
    if (!watchrecord::AtEnd(cursor))
        return false;
    reset.microseconds = fields[0];
    reset.generation = static_cast<std::uint32_t>(fields[1]);
    reset.nodeId = static_cast<std::uint32_t>(fields[2]);
    reset.localNodeId = static_cast<std::uint32_t>(fields[3]);
    reset.rootNodeId = static_cast<std::uint32_t>(fields[4]);
    return true;
}

// A line of reads.txt without its line end; false when it is not one.
inline bool ParseRecordedReadAnswer(const std::string& line, RecordedReadAnswer& answer) {
    const char* cursor = line.c_str();
    std::uint64_t fields[4] = {};
    const int bases[4] = {16, 10, 16, 10};
    const std::uint64_t limits[4] = {0xFFFFFFFFFFFFULL, 0xFFFFFFFFULL, 0xFFFFFFFFULL, ~0ULL};
    for (int i = 0; i < 4; ++i) {
        if (!watchrecord::Field(cursor, bases[i], limits[i], fields[i]))
            return false;
    }
    if (!watchrecord::AtEnd(cursor))
        return false;
    answer.offset = fields[0];
    answer.rcode = static_cast<std::uint32_t>(fields[1]);
    answer.quadlet = static_cast<std::uint32_t>(fields[2]);
    answer.microseconds = fields[3];
    return true;
}
