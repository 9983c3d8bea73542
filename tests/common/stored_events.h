#pragma once
// The events a running controller program has stored in its data folder: how a test sees how far its start has
// come. The program appends each record to "events.log" as it happens, unlike its log, which it writes out in
// batches; a record still being written is left for the next look.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/data/event_record.h"
#include "test_util.h"

namespace qvtest {

// kEventCodeInitializing: the machine start has begun, the field bus comes next; kEventCodeMachineReady: it is over.
inline bool eventStored(const std::filesystem::path& folder, std::uint8_t code) {
    const std::string events = readFile(folder / "events.log");
    for (std::size_t at = 0; at + sizeof(EventRecord) <= events.size(); at += sizeof(EventRecord))
        if (static_cast<std::uint8_t>(events[at + offsetof(EventRecord, Code)]) == code) return true;
    return false;
}

}  // namespace qvtest
