#include "app/data/head_list.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/data/record_file.h"
#include "state/ink_names.h"

namespace {

// A run of decimal digits at the end of a bracketed code without '#' becomes "#<value>": "[R] Ink 5" is
// "[R] Ink #5".
void markColourDigits(char (&code)[32]) {
    const std::string text = datafile::TextOf(code);
    if (text.empty() || text.front() != '[' || text.find('#') != std::string::npos) return;
    std::size_t start = text.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    if (start == text.size()) return;
    // The value without leading zeros, as "%d" would print it, however long the run.
    std::string digits = text.substr(start);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    datafile::SetText(code, text.substr(0, start) + "#" + digits);
}

// At most two digits, without a leading zero, follow the '#': "A#25008" is "A2500#8".
void settleHash(char (&code)[32]) {
    std::string text = datafile::TextOf(code);
    std::size_t hash = text.find('#');
    if (hash == std::string::npos) return;
    for (;;) {
        const std::size_t after = text.size() - hash - 1;
        if (!(after > 2 || (after == 2 && text[hash + 1] == '0'))) break;
        std::swap(text[hash], text[hash + 1]);
        ++hash;
    }
    datafile::SetText(code, text);
}

// An old ink name before the last '#' of the first code is replaced by its new name.
void renameOldInk(char (&code)[32]) {
    const std::string text = datafile::TextOf(code);
    const std::size_t hash = text.rfind('#');
    const std::string_view name = std::string_view(text).substr(0, hash);
    const std::string_view colour = hash == std::string::npos ? std::string_view() : std::string_view(text).substr(hash + 1);
    for (const InkRename& rename : kInkRenames)
        if (name == rename.oldName) {
            datafile::SetText(code, std::string(rename.newName) + "#" + std::string(colour));
            return;
        }
}

}  // namespace

HeadList::HeadList() { clearPositionsLocked(); }

void HeadList::Normalize(HeadRecord& r) {
    if (r.serialText[4] != '-') {
        // A serial of 10^8 and more, or a negative one, does not fit: its text is cut, never run past the field.
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%04d", r.serial / 10000, r.serial % 10000);
        datafile::SetText(r.serialText, text);
    }
    datafile::Terminate(r.serialText);
    datafile::Terminate(r.waveformCode);
    datafile::Terminate(r.waveformCode2);
    r.installed = 0;
    renameOldInk(r.waveformCode);
    for (int half = 0; half < 2; ++half) {
        char(&code)[32] = half ? r.waveformCode2 : r.waveformCode;
        markColourDigits(code);
        settleHash(code);
    }
}

int HeadList::Load(const std::string& path) {
    const datafile::RecordRead read = datafile::ReadRecords(path, sizeof(HeadRecord));
    std::vector<HeadRecord> loaded = datafile::Decode<HeadRecord>(read);
    for (HeadRecord& r : loaded) Normalize(r);
    std::lock_guard lock(mutex);
    // The positions pointed into the old records: the head detection sets them again.
    clearPositionsLocked();
    records.assign(loaded.begin(), loaded.end());
    count = records.size();
    records.resize(count + kRoom, HeadRecord{});
    added = false;
    return read.opened ? static_cast<int>(count) : -1;
}

bool HeadList::Save(const std::string& path) {
    std::lock_guard lock(mutex);
    std::vector<HeadRecord> kept;
    for (std::size_t i = 0; i < count; ++i)
        if (records[i].serial > kLowestSavedSerial) kept.push_back(records[i]);
    return datafile::ReplaceAll(path, kept);
}

HeadRecord* HeadList::Detect(std::int32_t serial, const char (&identity)[10], std::int64_t now) {
    std::lock_guard lock(mutex);
    HeadRecord* head = nullptr;
    for (std::size_t i = 0; i < count && !head; ++i)
        if (records[i].serial == serial) head = &records[i];
    if (!head) {
        // The room is used up: more of it, without moving the records the positions point at.
        if (count == records.size()) records.resize(count + kRoom, HeadRecord{});
        head = &records[count++];
        *head = HeadRecord{};
        head->serial = serial;
        head->firstSeen = static_cast<std::int32_t>(now);
        added = true;
    }
    std::memcpy(head->serialText, identity, sizeof head->serialText);
    datafile::Terminate(head->serialText);
    head->lastSeen = static_cast<std::int32_t>(now);
    return head;
}

void HeadList::ClearPositions() {
    std::lock_guard lock(mutex);
    clearPositionsLocked();
}

void HeadList::clearPositionsLocked() {
    empty = HeadRecord{};
    for (auto& column : atPosition)
        for (HeadRecord*& position : column) position = &empty;
}
