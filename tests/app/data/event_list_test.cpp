// The event types and the event log: conversion of the older table, appends and their indexes, torn tails.
#include <cstring>

#include "app/data/event_list.h"
#include "app/data/record_file.h"
#include "data_fixture.h"
#include "log_capture.h"

namespace {

using datafile::TextOf;

// Checks how EventList loads its table of event types and how it appends to the event log. Load
// prefers the new table file and builds it from the older one only when the new one is absent.
// Append returns the index of the record it wrote, which holds only while the log is a whole
// number of 128-byte records, so the last test damages the tail and follows the indexes across the
// repair. Files are written and measured as raw bytes, with a fake clock and a write filter
// standing in where time and commits matter.
class EventListFiles : public datatest::DataFolder {};

// Codes run upwards from firstCode and must stay below 256 to fit their byte; the highest used
// here is 100 + 34 = 134.
std::string definitionRows(int rows, std::uint8_t firstCode) {
    std::string bytes;
    for (int i = 0; i < rows; ++i) {
        EventDefinition d{};
        d.Code = static_cast<std::uint8_t>(firstCode + i);
        std::snprintf(d.Description, sizeof d.Description, "type %d", firstCode + i);
        bytes.append(reinterpret_cast<const char*>(&d), sizeof d);
    }
    return bytes;
}

}  // namespace

TEST_F(EventListFiles, LoadTakesTheTableOrConvertsTheOlderOne) {
    struct Case {
        const char* label;
        int newRows;  // -1: no "events2.dat"
        int oldRows;  // -1: no "events.dat"
        std::int64_t extraBytes;
        int firstLoadedCode[2];  // codes of rows 5 and 39 after the load
        std::int64_t newFileSize;  // after the load; -1 none
    };
    // A row is 40 bytes. Five built-in types and 35 old rows make 40 rows, or 1600 bytes, so old
    // row 0 (code 100) moves to row 5 and old row 34 (code 134) to row 39. At 1599 bytes the last
    // row is incomplete and reads as code 0. An empty new file still counts as present, so nothing
    // is converted.
    const Case cases[] = {
        {"no files", -1, -1, 0, {0, 0}, -1},
        {"only events.dat", -1, 35, 0, {100, 134}, 1600},
        {"both: the new one wins", 40, 35, 0, {15, 49}, 1600},
        {"events2.dat of 1599 bytes", 40, -1, -1, {15, 0}, 1599},
        {"events2.dat of 1700 bytes", 40, -1, 100, {15, 49}, 1700},
        {"empty events2.dat", 0, 35, 0, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one folder, so a table left by the case before would change which file
        // Load picks.
        std::filesystem::remove(EventList::kFile);
        std::filesystem::remove(EventList::kLegacyFile);
        if (c.newRows >= 0) {
            std::string bytes = definitionRows(c.newRows, 10);
            if (c.extraBytes < 0) bytes.resize(bytes.size() + c.extraBytes);
            bytes += std::string(c.extraBytes > 0 ? c.extraBytes : 0, '\x7f');
            qvtest::writeFile(EventList::kFile, bytes);
        }
        if (c.oldRows >= 0) qvtest::writeFile(EventList::kLegacyFile, definitionRows(c.oldRows, 100));
        EventList list;
        list.Load();
        EXPECT_EQ(list.EntryAt(5)->Code, c.firstLoadedCode[0]);
        EXPECT_EQ(list.EntryAt(39)->Code, c.firstLoadedCode[1]);
        // Apart from the conversion, Load leaves the file at the size it found, even when that is
        // not a whole number of rows.
        EXPECT_EQ(sizeOf(EventList::kFile), c.newFileSize);
        if (c.oldRows >= 0 && c.newRows < 0) {
            // The five built-in types lead the converted table.
            EXPECT_EQ(list.EntryAt(0)->Code, 1);
            EXPECT_STREQ(list.EntryAt(1)->Description, "Pausa non programmata");
            EXPECT_EQ(list.EntryAt(1)->RemarksRequired, 1);
            EXPECT_STREQ(list.EntryAt(4)->Description, "Salto cucitura");
            EXPECT_STREQ(list.EntryAt(5)->Description, "type 100");
            EXPECT_TRUE(std::filesystem::exists(EventList::kLegacyFile));
        }
    }
}

TEST_F(EventListFiles, DescriptionWithoutTerminatorReadsWithinItsField) {
    EventDefinition d;
    // Fills the whole record, so no zero byte ends the description; the loaded text must stop one
    // byte short of the field's size.
    std::memset(&d, 'A', sizeof d);
    qvtest::writeFile(EventList::kFile, std::string(reinterpret_cast<const char*>(&d), sizeof d));
    EventList list;
    list.Load();
    EXPECT_EQ(std::strlen(list.EntryAt(0)->Description), sizeof d.Description - 1);
}

TEST_F(EventListFiles, AppendsReturnTheirIndexAndStampTheTime) {
    datatest::FakeClock clock(1700000000);
    datatest::FakeWriteFilter filter;
    EventList list;
    EventRecord given{};
    given.Code = 3;
    // A time of 0 asks for the current time, here the fake clock's 1700000000; another value, such
    // as 1234 below, is stored as given.
    EXPECT_EQ(list.Append(given, 0), 0);  // a missing log is created
    EXPECT_EQ(list.Append(given, 1234), 1);
    // The 200 characters of notes are more than the record holds; 76 of them come back.
    EXPECT_EQ(list.AppendText(102, "Start job", std::string(200, 'n').c_str()), 2);
    std::vector<EventRecord> log = list.ReadLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].Time, 1700000000);
    EXPECT_EQ(log[1].Time, 1234);
    EXPECT_EQ(log[2].Code, 102);
    EXPECT_EQ(TextOf(log[2].Description), "Start job");
    EXPECT_EQ(TextOf(log[2].Notes), std::string(76, 'n'));
    EXPECT_EQ(filter.CommitsOf(EventList::kLogFile), 3);

    // A log that cannot be opened: -1, and nothing committed.
    std::filesystem::rename(EventList::kLogFile, "kept.log");
    // A directory under the log's name makes opening it fail. The real log has to be moved away
    // first, as the name is taken.
    std::filesystem::create_directory(EventList::kLogFile);
    EXPECT_EQ(list.Append(given, 0), -1);
    EXPECT_TRUE(list.ReadLog().empty());
    EXPECT_EQ(filter.CommitsOf(EventList::kLogFile), 3);
}

TEST_F(EventListFiles, TornAppendIsCutAndKeptSoLaterIndexesStayRight) {
    // Two whole records and 50 bytes of a third that a power cut left.
    EventList list;
    EventRecord r{};
    for (int i = 0; i < 2; ++i) r.Code = static_cast<std::uint8_t>(i), list.Append(r, 1);
    std::string whole = bytesOf(EventList::kLogFile);
    qvtest::writeFile(EventList::kLogFile, whole + std::string(50, '\x55'));
    EXPECT_EQ(list.ReadLog().size(), 2u);  // the partial tail is not counted

    qvtest::LogRingCapture log;
    r.Code = 2;
    // The log is 2 * 128 + 50 = 306 bytes here. Without cutting it back to 256 first, the new
    // record would start in the middle of a slot, and it and later ones would read back shifted.
    EXPECT_EQ(list.Append(r, 1), 2);
    r.Code = 3;
    EXPECT_EQ(list.Append(r, 1), 3);
    EXPECT_EQ(sizeOf(EventList::kLogFile), 4 * 128);
    // The side file holds the whole damaged log, both good records included, and not just the 50
    // torn bytes.
    EXPECT_EQ(sizeOf(std::string(EventList::kLogFile) + ".bad"), 2 * 128 + 50);
    std::vector<EventRecord> records = list.ReadLog();
    ASSERT_EQ(records.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(records[i].Code, i);
    bool reported = false;
    for (const std::string& line : log.Texts()) reported |= line.find("torn record of 50 bytes") != std::string::npos;
    EXPECT_TRUE(reported);
}
