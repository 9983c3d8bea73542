#pragma once
// The production event list the application object owns. The records are kept in memory in the order they
// were added; a record's index is its position.
#include <cstdint>
#include <mutex>
#include <vector>

#include "app/data/event_record.h"

class EventList {
public:
    // The new record's index.
    std::int32_t Add(const EventRecord& record);
    std::vector<EventRecord> Records() const;

private:
    mutable std::mutex mutex_;
    std::vector<EventRecord> records_;
};
