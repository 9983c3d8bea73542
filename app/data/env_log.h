#pragma once
// The environment log "envlog.dat": one 8-byte sample per quarter hour, and its day rows.
#include <cstdint>
#include <string>
#include <vector>

struct EnvLogRecord {
    std::uint32_t time;  // seconds since 1970, a multiple of 900
    std::uint8_t temperature;  // degrees Celsius
    std::uint8_t humidity;     // percent
    std::uint8_t zero[2];
};
static_assert(sizeof(EnvLogRecord) == 8, "envlog.dat record");

// One day of samples: for quarter hour q, slots[q] holds temperature and humidity; 0 where none was taken.
struct EnvDayRow {
    std::int32_t day;  // seconds since 1970 / 86400
    std::uint8_t slots[96][2];
};
static_assert(sizeof(EnvDayRow) == 196, "environment day row");

namespace envlog {
constexpr const char* kFile = "envlog.dat";
constexpr std::int64_t kSlotSeconds = 900;
constexpr std::int64_t kDaySeconds = 86400;

// Appends one record (a torn last record of an earlier write is cut first). False when it was not written.
bool Append(const std::string& path, const EnvLogRecord& record);

// The samples of path grouped by day, one row for every day from the earliest to the latest sample, also
// for days without any. A sample lands in its own day's row whatever its place in the file (the clock may
// have been set back); a later sample of a slot replaces an earlier one. Samples at time 0 or more than a
// day after now are left out, with a log line. Empty when the file is missing or holds no whole record.
std::vector<EnvDayRow> ReadDays(const std::string& path, std::int64_t now);
}  // namespace envlog
