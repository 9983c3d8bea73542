// Counters and machine info: first start, the older counters file, one power cycle per run, the powered
// time under concurrent saves, order numbers and damaged files.
#include <thread>

#include "app/data/record_file.h"
#include "app/data/usage_counters.h"
#include "app/kvr_app.h"
#include "data_fixture.h"
#include "log_capture.h"

namespace {

using datafile::TextOf;
using datatest::Logged;

class Counters : public datatest::DataFolder {
protected:
    class App : public KvrApp {
    public:
        App() { ParseCommandLine({"ORUfw64"}); }
    };
};


}  // namespace

TEST_F(Counters, FirstStartSetsTheInstallationDateAndCountsOneCycle) {
    datatest::FakeClock clock(1700000000);
    App app;
    EXPECT_EQ(app.LoadCounters(), 0);
    EXPECT_EQ(app.info.InstallationDate, 1700000000);
    EXPECT_EQ(sizeOf(counters::kInfoFile), 36);
    EXPECT_EQ(app.counters.PowerCycles, 1u);
    EXPECT_EQ(sizeOf(counters::kFile), -1);  // only at the next save
    // Loading again in the same run (the ink set page) is no power cycle.
    clock.Set(1700000100);
    app.SaveCounters();
    app.LoadCounters();
    EXPECT_EQ(app.counters.PowerCycles, 1u);
    EXPECT_EQ(app.counters.PowerOnTime, 100);
    EXPECT_EQ(app.info.InstallationDate, 1700000000);
    // A new run counts its own.
    App next;
    next.LoadCounters();
    EXPECT_EQ(next.counters.PowerCycles, 2u);
}

TEST_F(Counters, OlderCountersAreTakenOverOnce) {
    LegacyCounters old{};
    old.PowerCycles = 7;
    old.PowerOnTime = -5;
    old.CarriageScans = 100;
    old.CappingMotion = 4;
    old.PrintedLinearMeters = 1.5f;
    qvtest::writeFile(counters::kLegacyFile, std::string(reinterpret_cast<const char*>(&old), sizeof old));
    App app;
    app.LoadCounters();
    EXPECT_EQ(app.counters.PowerCycles, 8u);
    EXPECT_EQ(app.counters.PowerOnTime, 0);  // -5 restarts from 0
    EXPECT_EQ(app.counters.CarriageTravel, 120000.0);
    UsageCounters written;
    ASSERT_TRUE(counters::Read(counters::kFile, written));
    EXPECT_EQ(written.PowerCycles, 7u);
    EXPECT_EQ(written.CarriageTravel, 120000.0);
    EXPECT_EQ(written.CappingMotion, 4u);
    EXPECT_TRUE(std::filesystem::exists(counters::kLegacyFile));
}

TEST_F(Counters, ShortCountersFileLoadsWithTheRestZeroAndIsKept) {
    UsageCounters c{};
    c.PowerCycles = 41;
    c.PowerOnTime = 9;
    qvtest::writeFile(counters::kFile, std::string(reinterpret_cast<const char*>(&c), 100));
    qvtest::LogRingCapture log;
    App app;
    app.LoadCounters();
    EXPECT_EQ(app.counters.PowerCycles, 42u);
    EXPECT_EQ(app.counters.PowerOnTime, 9);
    EXPECT_EQ(sizeOf(std::string(counters::kFile) + ".bad"), 100);
    EXPECT_TRUE(Logged(log, "100 of 2128 bytes"));
}

TEST_F(Counters, FailedWriteIsNotCommitted) {
    datatest::FakeWriteFilter filter;
    App app;
    app.LoadCounters();
    EXPECT_EQ(filter.CommitsOf(counters::kInfoFile), 1);
    app.SaveCounters();
    EXPECT_EQ(filter.CommitsOf(counters::kFile), 1);
    // A folder in the file's place: the save fails, nothing is committed, the folder stays.
    std::filesystem::remove(counters::kFile);
    std::filesystem::create_directory(counters::kFile);
    app.SaveCounters();
    EXPECT_EQ(filter.CommitsOf(counters::kFile), 1);
    EXPECT_TRUE(std::filesystem::is_directory(counters::kFile));
}

TEST_F(Counters, FourWritersAddExactlyTheElapsedTime) {
    useMemoryFolder();
    constexpr std::int64_t kStart = 1700000000;
    {
        // Every reading of the clock moves it one second on.
        datatest::FakeClock clock(kStart, 1);
        App app;
        app.LoadCounters();
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) app.SaveCounters();
            });
        for (std::thread& w : writers) w.join();
        const std::int64_t loadedAt = app.info.InstallationDate;
        UsageCounters saved;
        ASSERT_TRUE(counters::Read(counters::kFile, saved));
        // The file holds the last save's block, and at least a second per save was added.
        EXPECT_EQ(saved.PowerOnTime, app.counters.PowerOnTime);
        EXPECT_GE(saved.PowerOnTime, 4000);
        // Whatever the interleaving, the additions add up to exactly the time from the load to the last save.
        const std::int64_t at = clock.Now();
        app.SaveCounters();
        EXPECT_EQ(app.counters.PowerOnTime, at - loadedAt);
    }
}

TEST(OrderNumbers, NormalizedInPlace) {
    struct Case {
        const char* text;
        std::int32_t result;
        const char* after;
    };
    const Case cases[] = {
        {"Order 1234 / 19", 1, "1234/19"},
        {"1234-2-19", 1, "1234-02/19"},
        {"1234/19", 0, "1234/19"},
        {"1234-02/19", 0, "1234-02/19"},
        {"1234 19 3", 1, "1234-03/19"},
        {"123/19", 2, "123/19"},
        {"1234", 2, "1234"},
        {"1234/30", 2, "1234/30"},
        {"", 2, ""},
        {"99999999999999999999/19", 2, "99999999999999999999/19"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(KvrApp::NormalizeOrderId(text), c.result) << c.text;
        EXPECT_EQ(text, c.after) << c.text;
    }
}

TEST_F(Counters, InfoOrderNumberIsNormalizedInMemoryOnly) {
    MachineInfo info{};
    datafile::SetText(info.ManufacturingID, "SN");
    info.InstallationDate = 5;
    datafile::SetText(info.OrderID, "Order 1234 / 19");
    const std::string bytes(reinterpret_cast<const char*>(&info), sizeof info);
    qvtest::writeFile(counters::kInfoFile, bytes);
    App app;
    app.LoadCounters();
    EXPECT_EQ(TextOf(app.info.OrderID), "1234/19");
    EXPECT_EQ(bytesOf(counters::kInfoFile), bytes);
    app.SaveInfo();
    MachineInfo saved;
    ASSERT_TRUE(counters::ReadInfo(counters::kInfoFile, saved));
    EXPECT_EQ(TextOf(saved.OrderID), "1234/19");
}
