#pragma once
// The environment log "envlog.dat": one 8-byte record per sample.
#include <cstdint>
#include <string>

struct EnvLogRecord {
    std::uint32_t time;  // seconds since 1970
    std::uint8_t temperature;
    std::uint8_t humidity;
    std::uint8_t zero[2];
};
static_assert(sizeof(EnvLogRecord) == 8, "envlog.dat record");

namespace envlog {
constexpr const char* kFile = "envlog.dat";

// Appends one record (a torn last record of an earlier write is cut first). False when it was not written.
bool Append(const std::string& path, const EnvLogRecord& record);
}  // namespace envlog
