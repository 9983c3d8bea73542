#pragma once
// The head list: every head the machine has seen ("heads.dat"), the room the head detection adds new heads
// into, and the head found at each layout position. One mutex guards it for the application, the print
// engine's head detection, the pages and the web.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "state/head_record.h"

constexpr int kHeadListColumns = 8;
constexpr int kHeadListRows = 8;

struct HeadList {
    static constexpr const char* kFile = "heads.dat";
    // Zero records kept beyond the heads after a load, and added again whenever they are used up.
    static constexpr std::size_t kRoom = 65;
    // Serials at or below this are no real heads and are never saved.
    static constexpr std::int32_t kLowestSavedSerial = 9999;

    std::mutex mutex;
    // The heads (the first count records), then zero records of room. A deque: the position references stay
    // valid while it grows.
    std::deque<HeadRecord> records;
    std::size_t count = 0;
    bool added = false;   // a head was added since the load
    HeadRecord empty{};   // where a position without a head points
    HeadRecord* atPosition[kHeadListColumns][kHeadListRows] = {};  // [colour][row]
    std::int32_t rows = 1;  // head rows of the layout

    HeadList();

    // All of these take the mutex.
    // Rebuilds the list from path (the old forms of serial texts and waveform codes brought up to date);
    // every position then points at the empty record. Records read, or -1 when the file could not be opened.
    int Load(const std::string& path);
    // Writes every head whose serial is above 9999, in list order. False (logged) when it was not written.
    bool Save(const std::string& path);
    // The record of the head with this serial, added with first-seen time now (and the added flag) when the
    // list has none; its serial text and last-seen time set. Never null.
    HeadRecord* Detect(std::int32_t serial, const char (&identity)[10], std::int64_t now);
    // Points every position at the empty record, which is cleared.
    void ClearPositions();

    // Brings a record read from the file up to date: serial text, installed mark, old ink names and the
    // old forms of waveform codes.
    static void Normalize(HeadRecord& record);

private:
    void clearPositionsLocked();
};
