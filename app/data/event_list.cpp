/*
 * Keeps the table of event types in memory and on disk, and appends events to a separate log file.
 * Load, Save and Append hold the lock exclusively, while ReadLog shares it with other readers. The
 * log is not cached: each ReadLog reads the file again.
 */
#include "app/data/event_list.h"

#include <cstring>
#include <mutex>

#include "app/data/record_file.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"

namespace {

struct BuiltInType {
    std::uint8_t code;
    std::uint8_t remarksRequired;
    const char* description;
};
constexpr BuiltInType kBuiltInTypes[EventList::kBuiltInRows] = {
    {1, 0, "Pausa programmata"}, {2, 1, "Pausa non programmata"}, {3, 0, "Pulizia teste"},
    {4, 0, "Salto piega"},       {5, 0, "Salto cucitura"},
};

std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}

// The caller must limit the rows read to the space left at rows, since nothing is checked here.
// Texts are terminated because the file may hold a full field without a zero.
void takeRows(EventDefinition* rows, const std::vector<EventDefinition>& read) {
    for (std::size_t i = 0; i < read.size(); ++i) {
        rows[i] = read[i];
        datafile::Terminate(rows[i].Description);
    }
}

}  // namespace

EventList::EventList() { std::memset(table_, 0, sizeof table_); }

std::int32_t EventList::Load() {
    std::unique_lock lock(lock_);
    std::memset(table_, 0, sizeof table_);
    // The old file is converted only when the new one does not exist, so a conversion never
    // overwrites a saved table.
    if (datafile::Exists(kFile) || !datafile::Exists(kLegacyFile)) {
        takeRows(table_, datafile::ReadAll<EventDefinition>(kFile, kRows));
        return 0;
    }
    for (int i = 0; i < kBuiltInRows; ++i) {
        table_[i].Code = kBuiltInTypes[i].code;
        table_[i].RemarksRequired = kBuiltInTypes[i].remarksRequired;
        datafile::SetText(table_[i].Description, kBuiltInTypes[i].description);
    }
    // The 5 built-in rows and at most 35 old ones fill the 40 rows exactly.
    datafile::RecordRead legacy = datafile::ReadRecords(kLegacyFile, sizeof(EventDefinition), kLegacyRows);
    // If the old file cannot be opened nothing is saved, so the next Load tries the conversion
    // again.
    if (legacy.opened) {
        takeRows(table_ + kBuiltInRows, datafile::Decode<EventDefinition>(legacy));
        saveLocked();
    }
    return 0;
}

std::int32_t EventList::Save() {
    std::unique_lock lock(lock_);
    return saveLocked();
}

// The caller holds the lock exclusively; taking it again here would deadlock, as it is not
// recursive.
std::int32_t EventList::saveLocked() {
    EventLogger::Instance().Printf(logSource(), "saving event list...");
    datafile::Replace(kFile, table_, sizeof table_);
    return 0;
}

std::int32_t EventList::Append(EventRecord record, std::int64_t time) {
    // The record is a copy, so the stamp does not reach the caller's own.
    record.Time = static_cast<std::int32_t>(time != 0 ? time : qvf::control::WallClockSeconds());
    std::unique_lock lock(lock_);
    return static_cast<std::int32_t>(datafile::Append(kLogFile, &record, sizeof record));
}

// Takes no lock itself because Append does. Only the low 8 bits of code are kept, so 300 would be
// logged as 44.
std::int32_t EventList::AppendText(std::int32_t code, const char* description, const char* notes) {
    EventRecord record{};
    record.Code = static_cast<std::uint8_t>(code);
    datafile::SetText(record.Description, description ? description : "");
    datafile::SetText(record.Notes, notes ? notes : "");
    return Append(record, 0);
}

std::vector<EventRecord> EventList::ReadLog() const {
    std::shared_lock lock(lock_);
    datafile::RecordRead read = datafile::ReadRecords(kLogFile, sizeof(EventRecord));
    // A partly read log is given up whole rather than shown as if complete.
    if (!read.complete) return {};
    return datafile::Decode<EventRecord>(read);
}
