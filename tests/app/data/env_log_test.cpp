// The environment log read back as day rows.
#include <fstream>

#include "app/data/env_log.h"
#include "app/kvr_app.h"
#include "data_fixture.h"
#include "log_capture.h"

namespace {

// Checks how envlog::ReadDays turns a file of 8-byte samples into rows of quarter-hour slots, one
// row per day from the first kept day to the last. The tests build samples with at(), write them
// raw with writeSamples, and pass kNow as the present so that the limit on future times does not
// depend on the real clock. The last test reaches the same rows through KvrApp::ReadEnvLog under a
// fake clock.
class EnvLogDays : public datatest::DataFolder {};

constexpr std::uint32_t kDay = 86400;
constexpr std::uint32_t kDayN = 19700;  // a day in 2023
constexpr std::int64_t kNow = static_cast<std::int64_t>(kDayN + 10) * kDay;

void writeSamples(const std::vector<EnvLogRecord>& samples, std::size_t extraBytes = 0) {
    std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(EnvLogRecord));
    bytes.append(extraBytes, '\x07');
    // The stream is a temporary, so the file is closed and complete when this statement ends and
    // can be read at once.
    std::ofstream(envlog::kFile, std::ios::binary) << bytes;
}

// The sample falls in slot hour * 4 + quarter: hour 10, quarter 1 is 36900 s into the day, and
// 36900 / 900 = 41.
EnvLogRecord at(std::uint32_t day, std::uint32_t hour, std::uint32_t quarter, std::uint8_t t, std::uint8_t h) {
    return EnvLogRecord{day * kDay + hour * 3600 + quarter * 900, t, h, {}};
}

}  // namespace

TEST_F(EnvLogDays, RowsPerDayWithTheirSlots) {
    struct Case {
        const char* name;
        std::vector<EnvLogRecord> samples;
        std::size_t tail;
        std::vector<std::int32_t> days;  // expected rows
        // expected filled slots: row, slot, temperature, humidity
        std::vector<std::array<int, 4>> filled;
    };
    // Days without samples between two kept ones still get a row, so N and N + 3 give four. In the
    // future case kNow + 2 days is dropped, but kNow + 3600 stays: kNow is a midnight, so it lands
    // in row 5, slot 4.
    const Case cases[] = {
        {"two quarters of a day", {at(kDayN, 10, 0, 22, 50), at(kDayN, 10, 1, 23, 51)}, 0, {kDayN},
         {{0, 40, 22, 50}, {0, 41, 23, 51}}},
        {"days N and N + 3", {at(kDayN, 0, 0, 20, 40), at(kDayN + 3, 23, 3, 21, 41)}, 0,
         {kDayN, kDayN + 1, kDayN + 2, kDayN + 3}, {{0, 0, 20, 40}, {3, 95, 21, 41}}},
        {"a later sample of a slot wins", {at(kDayN, 1, 0, 20, 40), at(kDayN, 1, 0, 25, 45)}, 0, {kDayN},
         {{0, 4, 25, 45}}},
        {"clock set back: each sample in its own day",
         {at(kDayN + 2, 8, 0, 30, 60), at(kDayN, 8, 0, 20, 40), at(kDayN + 1, 8, 0, 25, 50)}, 0,
         {kDayN, kDayN + 1, kDayN + 2}, {{0, 32, 20, 40}, {1, 32, 25, 50}, {2, 32, 30, 60}}},
        {"time 0 and the far future left out",
         {EnvLogRecord{0, 9, 9, {}}, at(kDayN + 5, 0, 0, 20, 40),
          EnvLogRecord{static_cast<std::uint32_t>(kNow + 2 * kDay), 9, 9, {}},
          EnvLogRecord{static_cast<std::uint32_t>(kNow + 3600), 21, 41, {}}},
         0, {kDayN + 5, kDayN + 6, kDayN + 7, kDayN + 8, kDayN + 9, kDayN + 10}, {{0, 0, 20, 40}, {5, 4, 21, 41}}},
        {"7 bytes", {}, 7, {}, {}},
        {"12 bytes: one record", {at(kDayN, 0, 2, 20, 40)}, 4, {kDayN}, {{0, 2, 20, 40}}},
        {"only skipped samples", {EnvLogRecord{0, 1, 1, {}}}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSamples(c.samples, c.tail);
        const std::vector<EnvDayRow> rows = envlog::ReadDays(envlog::kFile, kNow);
        ASSERT_EQ(rows.size(), c.days.size());
        int filledSlots = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(rows[r].day, c.days[r]);
            // The count exposes readings in slots the case does not list. A sample of 0 and 0
            // would pass for an empty slot, so the cases use other values.
            for (const auto& slot : rows[r].slots) filledSlots += slot[0] != 0 || slot[1] != 0;
        }
        EXPECT_EQ(filledSlots, static_cast<int>(c.filled.size()));
        for (const auto& [row, slot, t, h] : c.filled) {
            EXPECT_EQ(rows[static_cast<std::size_t>(row)].slots[slot][0], t) << row << "/" << slot;
            EXPECT_EQ(rows[static_cast<std::size_t>(row)].slots[slot][1], h) << row << "/" << slot;
        }
    }
    std::remove(envlog::kFile);
    EXPECT_TRUE(envlog::ReadDays(envlog::kFile, kNow).empty());
}

TEST_F(EnvLogDays, SkippedSamplesAreLogged) {
    qvtest::LogRingCapture log;
    writeSamples({EnvLogRecord{0, 1, 1, {}}, at(kDayN, 0, 0, 20, 40)});
    EXPECT_EQ(envlog::ReadDays(envlog::kFile, kNow).size(), 1u);
    EXPECT_TRUE(datatest::Logged(log, "1 samples at time 0"));
}

TEST_F(EnvLogDays, ApplicationReadsTheDayRows) {
    datatest::FakeClock clock(kNow);
    writeSamples({at(kDayN, 10, 0, 22, 50), at(kDayN + 1, 10, 1, 23, 51)});
    // Starts at -1 so that the 2 below can only come from the call.
    std::int32_t count = -1;
    auto rows = KvrApp::ReadEnvLog(count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(rows[1].day, static_cast<std::int32_t>(kDayN + 1));
    EXPECT_EQ(rows[1].slots[41][1], 51);
    std::remove(envlog::kFile);
    EXPECT_EQ(KvrApp::ReadEnvLog(count), nullptr);
    EXPECT_EQ(count, 0);
}
