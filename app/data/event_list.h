#pragma once
// The production event list: the table of event types ("events2.dat", converted once from the older
// "events.dat") and the append-only event log "events.log". One reader-writer lock guards the table and both
// files.
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "app/data/event_record.h"

class EventList {
public:
    static constexpr const char* kFile = "events2.dat";
    static constexpr const char* kLegacyFile = "events.dat";
    static constexpr const char* kLogFile = "events.log";
    static constexpr int kRows = 40;
    static constexpr int kLegacyRows = 35;
    static constexpr int kBuiltInRows = 5;

    EventList();

    // Fills the table from "events2.dat", or converts "events.dat" (the five built-in types first).
    std::int32_t Load();
    // Writes the table to "events2.dat".
    std::int32_t Save();
    // Stamps the record with time (now when 0) and appends it to the log: its index, or -1.
    std::int32_t Append(EventRecord record, std::int64_t time);
    // A record of the code with the texts cut to their fields, stamped now.
    std::int32_t AppendText(std::int32_t code, const char* description, const char* notes);
    // The whole log; empty when it is missing, empty or cannot be read completely.
    std::vector<EventRecord> ReadLog() const;

    // Rows of the table, for the web form (which then saves the table). Row n must be below kRows.
    EventDefinition* EntryAt(int n) { return &table_[n]; }
    EventDefinition* Rows() { return table_; }

    // Held shared by readers of the data files that must not see an event half appended (the backup).
    std::shared_mutex& Lock() { return lock_; }

private:
    std::int32_t saveLocked();

    mutable std::shared_mutex lock_;
    EventDefinition table_[kRows];
};
