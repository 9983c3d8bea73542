/*
 * Loads and saves the lifetime counters as a raw memory image of UsageCounters, so the struct's
 * layout is the file format. Read takes the current file as one block, while ReadLegacy picks
 * single fields out of the older file by byte offset. Both leave the caller's counters untouched
 * when the file cannot be opened.
 */
#include "app/usage_counters.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "frameworklib/core/app/safe_file.h"
#include "corelib/utils/filesystem.h"

namespace counters {
namespace {

std::vector<char> readAll(const std::string& path, bool& opened) {
    std::string bytes;
    opened = qv::utils::read_file(path, bytes);
    return std::vector<char>(bytes.begin(), bytes.end());
}

// Copies instead of casting, since a file offset need not suit T's alignment. A value that would
// run past the end gives 0: the 4 bytes at offset 60 need at least 64 bytes.
template <class T>
T field(const std::vector<char>& bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace

bool Read(const std::string& path, UsageCounters& counters) {
    bool opened = false;
    std::vector<char> bytes = readAll(path, opened);
    if (!opened) return false;
    std::memset(&counters, 0, sizeof counters);
    std::memcpy(&counters, bytes.data(), std::min(bytes.size(), sizeof counters));
    return true;
}

bool ReadLegacy(const std::string& path, UsageCounters& counters) {
    bool opened = false;
    std::vector<char> bytes = readAll(path, opened);
    if (!opened) return false;
    std::memset(&counters, 0, sizeof counters);
    counters.PowerCycles = field<std::uint32_t>(bytes, 0);
    counters.PowerOnTime = field<std::int32_t>(bytes, 4);
    counters.CarriageScans = static_cast<std::uint32_t>(field<std::int32_t>(bytes, 40));
    // Derived rather than read, at 1200 mm per scan: 10 scans give 12000 mm.
    counters.CarriageTravel = static_cast<double>(counters.CarriageScans) * 1200.0;
    counters.CappingMotion = static_cast<std::uint32_t>(field<std::int32_t>(bytes, 48));
    counters.PrintedLinearMeters = field<float>(bytes, 56);
    counters.PrintedSquareMeters = field<float>(bytes, 60);
    return true;
}

bool Write(const std::string& path, const UsageCounters& counters) {
    return qvf::writeFileSafely(path, &counters, sizeof counters);
}

}  // namespace counters
