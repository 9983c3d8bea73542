/*
 * Loads and saves the machine's counters and identity as single memory blocks, and tidies order
 * numbers typed in varying forms. The readers share readBlock, which clears the block and copies
 * in as many bytes as the file has, so a shorter file yields zeros for the missing fields. The
 * older counter format is read into its own struct and carried over field by field. Saving goes
 * through datafile::Replace and so fails while the path is held.
 */
#include "app/data/usage_counters.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/data/record_file.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/log/event_logger.h"

namespace counters {
namespace {

std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}

// Reads at most size bytes of a one-block file into a cleared block; a shorter file is reported, and kept
// as ".bad" when the next save would overwrite it.
template <class T>
bool readBlock(const std::string& path, T& block, bool keepShort) {
    // Cleared before the file is opened, so the block is all zeros even when the result is false.
    std::memset(&block, 0, sizeof block);
    // A record size of 1 makes each byte a record, so a file shorter than the block is not rounded
    // down to nothing. Bytes beyond the block are left unread.
    datafile::RecordRead read = datafile::ReadRecords(path, 1, sizeof block);
    if (!read.opened) return false;
    if (!read.bytes.empty()) std::memcpy(&block, read.bytes.data(), read.bytes.size());
    if (read.bytes.size() < sizeof block) {
        const bool kept = keepShort && qvf::keepDamagedCopy(path);
        EventLogger::Instance().Printf(logSource(), "%s: %d of %d bytes, the rest read as 0%s", path.c_str(),
                                       static_cast<int>(read.bytes.size()), static_cast<int>(sizeof block),
                                       kept ? ", the file kept as .bad" : "");
    }
    return true;
}

}  // namespace

bool Read(const std::string& path, UsageCounters& counters) { return readBlock(path, counters, true); }

bool ReadLegacy(const std::string& path, UsageCounters& counters) {
    LegacyCounters old;
    // On failure counters is not touched, unlike in Read, which clears it first.
    if (!readBlock(path, old, false)) return false;
    std::memset(&counters, 0, sizeof counters);
    counters.PowerCycles = old.PowerCycles;
    counters.PowerOnTime = old.PowerOnTime;
    counters.CarriageScans = static_cast<std::uint32_t>(old.CarriageScans);
    // The older file has no distance, so it is estimated: 500 scans x 1200 mm give 600000 mm.
    counters.CarriageTravel = static_cast<double>(counters.CarriageScans) * kLegacyScanTravel;
    counters.CappingMotion = static_cast<std::uint32_t>(old.CappingMotion);
    counters.PrintedLinearMeters = old.PrintedLinearMeters;
    counters.PrintedSquareMeters = old.PrintedSquareMeters;
    return true;
}

bool Write(const std::string& path, const UsageCounters& counters) {
    return datafile::Replace(path, &counters, sizeof counters);
}

bool ReadInfo(const std::string& path, MachineInfo& info) {
    if (!readBlock(path, info, false)) return false;
    // Both texts may come from the file without a zero; after this they can be used as C strings.
    datafile::Terminate(info.ManufacturingID);
    datafile::Terminate(info.OrderID);
    return true;
}

bool WriteInfo(const std::string& path, const MachineInfo& info) { return datafile::Replace(path, &info, sizeof info); }

}  // namespace counters

namespace {

constexpr int kFirstRunMin = 1000, kFirstRunMax = 9999;
constexpr int kUnitMin = 1, kUnitMax = 4;
constexpr int kSecondMin = 8, kSecondMax = 29;
// Keeps a long digit run from overflowing while staying far above each accepted range, so a capped
// run is still rejected.
constexpr long kRunCap = 1000000;

// The next run of decimal digits after skipping anything else; 0 when there is none.
long nextRun(const std::string& text, std::size_t& at) {
    while (at < text.size() && !std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    long value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        value = std::min(value * 10 + (text[at] - '0'), kRunCap);
    return value;
}

}  // namespace

// Example: "1234 - 2 / 15" becomes "1234-02/15" with result 1, and a second call on that text
// returns 0.
std::int32_t NormalizeOrderId(std::string& text) {
    std::size_t at = 0;
    const long first = nextRun(text, at);
    if (first < kFirstRunMin || first > kFirstRunMax) return 2;
    long unit = 0, second = 0;
    // The ranges 1 to 4 and 8 to 29 do not overlap, so the two runs may come in either order. A
    // run outside both, such as 6, is ignored, and of two in the same range the later counts.
    for (int i = 0; i < 2; ++i) {
        const long run = nextRun(text, at);
        if (run >= kUnitMin && run <= kUnitMax) unit = run;
        else if (run >= kSecondMin && run <= kSecondMax) second = run;
    }
    // The unit may be absent, but without a number from 8 to 29 the text is no order number.
    if (second == 0) return 2;
    char normal[32];
    if (unit) std::snprintf(normal, sizeof normal, "%ld-%02ld/%02ld", first, unit, second);
    else std::snprintf(normal, sizeof normal, "%ld/%02ld", first, second);
    if (text == normal) return 0;
    text = normal;
    return 1;
}
