// The head list: loading "heads.dat" (old serial texts and waveform codes brought up to date), saving real
// heads only, the room for new heads and the mutex the print engine's head detection shares.
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app/data/head_list.h"
#include "app/data/record_file.h"
#include "data_fixture.h"
#include "log_capture.h"

namespace {

using datafile::SetText;
using datafile::TextOf;
using datatest::Logged;

// Checks HeadList from file to memory and back: Load repairs old texts and leaves spare records
// behind the loaded ones, Detect updates a known head or adds a new one, and Save writes the real
// heads under the list's mutex. Callers keep pointers to records, so growing the list must not
// move the existing ones. The tests write raw HeadRecord bytes, and compare field contents,
// addresses and file sizes.
class HeadListFile : public datatest::DataFolder {};

HeadRecord head(std::int32_t serial, const char* text, const char* code = "", const char* code2 = "") {
    HeadRecord r{};
    r.serial = serial;
    // Copies at most the field's size and adds no terminator, so a text of ten characters fills
    // the field completely, as an old file may hold it.
    std::memcpy(r.serialText, text, std::min(std::strlen(text), sizeof r.serialText));
    SetText(r.waveformCode, code);
    SetText(r.waveformCode2, code2);
    r.firstSeen = 1600000000;
    r.lastSeen = 1700000000;
    // Set so that the load test can see Load clear it to 0.
    r.installed = 1;
    return r;
}

void writeHeads(const std::vector<HeadRecord>& records, std::size_t extraBytes = 0) {
    std::string bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(HeadRecord));
    bytes.append(extraBytes, '\x55');
    std::ofstream(HeadList::kFile, std::ios::binary) << bytes;
}

// Nine characters and the terminator fill the array exactly. The text differs from the one stored
// for serial 10001, so a refresh by Detect is visible.
constexpr char kIdentity[10] = "1000-0001";


}  // namespace

TEST_F(HeadListFile, LoadBringsOldFormsUpToDate) {
    struct Case {
        std::int32_t serial;
        const char* text;
        const char* code;
        const char* code2;
        const char* wantText;
        const char* wantCode;
        const char* wantCode2;
    };
    // The serial text is serial / 10000 and serial % 10000, each padded to four places: 12345678
    // gives "1234-5678", and -5 gives "0000-" followed by "-005". In the codes at most two digits
    // stay behind the "#", without a leading zero: "X#123" becomes "X1#23" and "Y#07" becomes
    // "Y0#7".
    const Case cases[] = {
        {12345678, "12345678", "", "", "1234-5678", "", ""},
        {10001, "0001-0001", "[R] Ink 5", "[R] Ink 05", "0001-0001", "[R] Ink #5", "[R] Ink #5"},
        {10002, "0001-0002", "[A] Dupont A25008", "", "0001-0002", "[A] Dupont A2500#8", ""},
        {10003, "0001-0003", "Huntsman XKS#8", "Huntsman XKS#8", "0001-0003", "[R] Huntsman Novacron XKS#8",
         "Huntsman XKS#8"},  // only the first code is renamed
        {10004, "0001-0004", "NK Acid", "", "0001-0004", "[A] Nippon Kayaku#", ""},
        {10005, "0001-0005", "ABC#8", "[G] X#123", "0001-0005", "ABC#8", "[G] X1#23"},
        {10006, "0001-0006", "[U] Y#07", "", "0001-0006", "[U] Y0#7", ""},
        // Serials whose text does not fit: cut inside the field, never past it.
        {100000000, "", "", "", "10000-000", "", ""},
        {-5, "", "", "", "0000--005", "", ""},
        {2000000000, "2000000000", "", "", "200000-00", "", ""},
    };
    std::vector<HeadRecord> records;
    for (const Case& c : cases) records.push_back(head(c.serial, c.text, c.code, c.code2));
    writeHeads(records);

    HeadList list;
    ASSERT_EQ(list.Load(HeadList::kFile), static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const HeadRecord& r = list.records[i];
        SCOPED_TRACE(cases[i].serial);
        EXPECT_EQ(TextOf(r.serialText), cases[i].wantText);
        // Looks for a terminator inside the field itself, since a text running on into the next
        // field could otherwise go unnoticed.
        EXPECT_NE(std::memchr(r.serialText, 0, sizeof r.serialText), nullptr);
        EXPECT_EQ(TextOf(r.waveformCode), cases[i].wantCode);
        EXPECT_EQ(TextOf(r.waveformCode2), cases[i].wantCode2);
        EXPECT_EQ(r.installed, 0);
        EXPECT_EQ(r.firstSeen, 1600000000);
    }
}

TEST_F(HeadListFile, RoomAfterTheHeadsAndPositionsOnTheEmptyRecord) {
    std::vector<HeadRecord> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(head(10000 + i, "0001-0000"));
    writeHeads(ten);
    HeadList list;
    EXPECT_EQ(list.Load(HeadList::kFile), 10);
    EXPECT_EQ(list.count, 10u);
    // Ten heads and 65 spare records. The spare ones have serial 0, which marks them as unused.
    ASSERT_EQ(list.records.size(), 75u);
    for (std::size_t i = 10; i < 75; ++i) EXPECT_EQ(list.records[i].serial, 0) << i;
    EXPECT_FALSE(list.added);
    // An unoccupied position points at the list's own empty record and not at null, so it can be
    // read without a null check.
    for (auto& column : list.atPosition)
        for (HeadRecord* p : column) EXPECT_EQ(p, &list.empty);

    // Missing file: an empty list with its room.
    HeadList none;
    // -1 tells a missing file from a file without heads, which would give 0; the list is usable
    // either way.
    EXPECT_EQ(none.Load("missing.dat"), -1);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.records.size(), HeadList::kRoom);
}

TEST_F(HeadListFile, PartialRecordIsReportedAndLeftOut) {
    qvtest::LogRingCapture log;
    writeHeads({head(10001, "0001-0001"), head(10002, "0001-0002")}, 100);
    HeadList list;
    EXPECT_EQ(list.Load(HeadList::kFile), 2);
    EXPECT_EQ(list.count, 2u);
    EXPECT_TRUE(Logged(log, "100 bytes after the last whole record"));
}

TEST_F(HeadListFile, SaveWritesRealHeadsOnlyAsTheScriptReadsThem) {
    std::vector<HeadRecord> heads = {head(12345678, "12345678", "[R] Ink#5", "[A] Two#11"),
                                     head(9999, "0000-9999"), head(10001, "0001-0001")};
    heads[2].firstSeen = 1600000100;
    heads[2].lastSeen = 1600000200;
    writeHeads(heads);
    HeadList list;
    list.Load(HeadList::kFile);
    ASSERT_EQ(list.count, 3u);
    EXPECT_EQ(list.records[1].serial, 9999);  // loaded ...
    // Created after the load, so it counts just the commits of Save.
    datatest::FakeWriteFilter filter;
    ASSERT_TRUE(list.Save(HeadList::kFile));  // ... never written back
    EXPECT_EQ(filter.CommitsOf(HeadList::kFile), 1);
    qvtest::CommandResult r = records("check", {{"head_record", HeadList::kFile}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(HeadListFile, DetectionAddsBeyondTheRoomWithoutMovingRecords) {
    writeHeads({head(10001, "0001-0001")});
    HeadList list;
    list.Load(HeadList::kFile);
    HeadRecord* known = list.Detect(10001, kIdentity, 1800000000);
    EXPECT_EQ(known, &list.records[0]);
    EXPECT_EQ(known->lastSeen, 1800000000);
    EXPECT_EQ(known->firstSeen, 1600000000);
    EXPECT_STREQ(known->serialText, "1000-0001");
    EXPECT_FALSE(list.added);

    // Holds the addresses handed out so far; a second insert of the same one would mean that two
    // serials share a record.
    std::set<HeadRecord*> seen{known};
    std::vector<HeadRecord*> added;
    // Ten loaded heads left 65 spare records in the test above; seventy new heads go beyond that,
    // so the list has to grow while earlier pointers are held.
    for (int i = 0; i < 70; ++i) {
        HeadRecord* p = list.Detect(20000 + i, kIdentity, 1800000000 + i);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(seen.insert(p).second) << i;
        added.push_back(p);
    }
    EXPECT_TRUE(list.added);
    EXPECT_EQ(list.count, 71u);
    EXPECT_GE(list.records.size(), 71u);
    // Earlier records stayed where the positions point.
    EXPECT_EQ(known->serial, 10001);
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(added[static_cast<std::size_t>(i)]->serial, 20000 + i);
        EXPECT_EQ(added[static_cast<std::size_t>(i)]->firstSeen, 1800000000 + i);
    }
    // Serial 20069 was the last one added. The seventy heads share one identity text, so the
    // record must be found by its serial, also beyond the first room.
    EXPECT_EQ(list.Detect(20069, kIdentity, 1900000000), added.back());
    // An identity without a terminator is cut inside the field.
    const char full[10] = {'1', '2', '3', '4', '-', '5', '6', '7', '8', '9'};
    EXPECT_STREQ(list.Detect(30000, full, 1)->serialText, "1234-5678");

    ASSERT_TRUE(list.Save(HeadList::kFile));
    // One loaded head, seventy detected in the loop and serial 30000 make 72; the spare records
    // are not written.
    EXPECT_EQ(datafile::SizeOf(HeadList::kFile), static_cast<std::int64_t>(72 * sizeof(HeadRecord)));
}

TEST_F(HeadListFile, SaveWaitsForTheListsMutex) {
    HeadList list;
    list.Load(HeadList::kFile);
    // Gives Save one real head to write, which the size check at the end relies on.
    list.Detect(10001, kIdentity, 1);
    std::unique_lock lock(list.mutex);
    // launch::async forces a second thread; a deferred call would not start until get(), and the
    // wait below would report deferred instead of a timeout.
    auto saving = std::async(std::launch::async, [&] { return list.Save(HeadList::kFile); });
    // Keep these two checks as EXPECT. An early return would destroy the future before the lock,
    // and its destructor waits for a Save that is itself waiting for the mutex.
    EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(datafile::Exists(HeadList::kFile));
    // Has to come before get(), which would otherwise wait for ever.
    lock.unlock();
    EXPECT_TRUE(saving.get());
    EXPECT_EQ(datafile::SizeOf(HeadList::kFile), static_cast<std::int64_t>(sizeof(HeadRecord)));
}
