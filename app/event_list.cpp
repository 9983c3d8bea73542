/*
 * Guards the records with one mutex; readers receive a copy, which later additions leave
 * unchanged.
 */
#include "app/event_list.h"

std::int32_t EventList::Add(const EventRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    return static_cast<std::int32_t>(records_.size() - 1);
}

std::vector<EventRecord> EventList::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}
