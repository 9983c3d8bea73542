/*
 * Appends environment samples to a record file and turns the file into one row per day for
 * display. ReadDays first drops samples with an implausible time, then sizes the rows from the
 * oldest and newest that remain, and last drops each sample into its slot.
 */
#include "app/data/env_log.h"

#include <algorithm>

#include "app/data/record_file.h"
#include "frameworklib/core/log/event_logger.h"

namespace envlog {

namespace {
std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}
}  // namespace

bool Append(const std::string& path, const EnvLogRecord& record) {
    return datafile::Append(path, &record, sizeof record) >= 0;
}

std::vector<EnvDayRow> ReadDays(const std::string& path, std::int64_t now) {
    std::vector<EnvLogRecord> samples = datafile::ReadAll<EnvLogRecord>(path);
    // One sample at time 0 would otherwise stretch the rows back to 1970, and one far ahead would
    // add empty days up to its date.
    const auto kept = std::remove_if(samples.begin(), samples.end(), [now](const EnvLogRecord& r) {
        return r.time == 0 || static_cast<std::int64_t>(r.time) > now + kDaySeconds;
    });
    if (const auto skipped = samples.end() - kept; skipped > 0)
        EventLogger::Instance().Printf(logSource(), "%s: %d samples at time 0 or in the future left out", path.c_str(),
                                       static_cast<int>(skipped));
    samples.erase(kept, samples.end());
    if (samples.empty()) return {};
    // The file need not be in time order, so the ends are searched for rather than taken from the
    // first and last record.
    const auto [oldest, newest] = std::minmax_element(
        samples.begin(), samples.end(), [](const EnvLogRecord& a, const EnvLogRecord& b) { return a.time < b.time; });
    const std::int32_t first = static_cast<std::int32_t>(oldest->time / kDaySeconds);
    const std::int32_t last = static_cast<std::int32_t>(newest->time / kDaySeconds);
    std::vector<EnvDayRow> rows(static_cast<std::size_t>(last - first + 1), EnvDayRow{});
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].day = first + static_cast<std::int32_t>(i);
    for (const EnvLogRecord& r : samples) {
        EnvDayRow& row = rows[static_cast<std::size_t>(r.time / kDaySeconds - first)];
        // Days start at multiples of 96 slots, so the remainder is the quarter hour of the day:
        // time 90000 is day 1, and 90000 / 900 = 100 gives slot 4, or 01:00 UTC.
        const std::size_t slot = (r.time / kSlotSeconds) % 96;
        row.slots[slot][0] = r.temperature;
        row.slots[slot][1] = r.humidity;
    }
    return rows;
}

}  // namespace envlog
