/*
 * Runs the application object's services against real files in a temporary folder: the environment
 * log, the counters and the printer state with its signal. The fixture makes that folder the
 * current directory, because the services open their files by relative names, and a test prepares
 * a file, calls the service and compares the bytes or the values loaded again. The status signal
 * is shared by all application objects, so a test that sets it has to clear it. The last test
 * needs no folder and checks how a media record's tension is read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/data/env_log.h"
#include "app/kvr_app.h"
#include "state/app_state.h"
#include "state/control_port_status.h"
#include "test_util.h"

namespace {

class TestApp : public KvrApp {
public:
    explicit TestApp(std::vector<std::string> switches = {}) {
        // The program name goes first, as in a real command line, so callers pass just the
        // switches.
        switches.insert(switches.begin(), "ORUfw64");
        ParseCommandLine(switches);
    }
};

class AppServices : public testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        // Leaves the folder before dir_ is destroyed, and keeps later tests from starting in a
        // directory that may be gone.
        std::filesystem::current_path(cwd_);
    }
    static std::string bytesOf(const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    qvtest::TempDir dir_;
    std::filesystem::path cwd_;
};

}  // namespace

TEST_F(AppServices, EnvironmentLogAppendsWholeRecords) {
    TestApp app;
    app.ambientTemperature = 23;
    app.ambientHumidity = 55;
    // A record cut short by a power cut is dropped, the whole ones stay.
    { std::ofstream("envlog.dat", std::ios::binary) << std::string("\x10\x00\x00\x00\x14\x28\x00\x00\x01\x02", 10); }
    ASSERT_TRUE(app.AppendEnvLog(0x01020304));
    std::string bytes = bytesOf("envlog.dat");
    // A record is 8 bytes: the 4-byte time with its low byte first, temperature 23 (0x17),
    // humidity 55 (0x37) and two zero bytes. The 10 bytes prepared were one whole record and 2
    // bytes of another, so the new one starts at offset 8.
    EXPECT_EQ(bytes, std::string("\x10\x00\x00\x00\x14\x28\x00\x00\x04\x03\x02\x01\x17\x37\x00\x00", 16));

    // With -no_ctrl nothing is appended and the call returns false.
    TestApp simulated({"-no_ctrl"});
    EXPECT_FALSE(simulated.AppendEnvLog(5));
    EXPECT_EQ(bytesOf("envlog.dat").size(), 16u);
}

TEST_F(AppServices, CountersLoadOldFileAndSave) {
    TestApp app;
    // An older counters.dat: 3 power cycles, 100 s, 7 scans, 2 capping motions, 1.5 m printed.
    std::string legacy(64, '\0');
    std::uint32_t cycles = 3, seconds = 100, scans = 7, capping = 2;
    float linear = 1.5f;
    std::memcpy(&legacy[0], &cycles, 4);
    std::memcpy(&legacy[4], &seconds, 4);
    std::memcpy(&legacy[40], &scans, 4);
    std::memcpy(&legacy[48], &capping, 4);
    std::memcpy(&legacy[56], &linear, 4);
    { std::ofstream("counters.dat", std::ios::binary) << legacy; }
    EXPECT_EQ(app.LoadCounters(), 0);
    // Loading counts as a power cycle: 3 becomes 4 here, and the saved 4 becomes 5 in the second
    // object.
    EXPECT_EQ(app.counters.PowerCycles, 4u);
    // The old file holds scans, not travel, so each of the 7 scans is taken as 1200.
    EXPECT_EQ(app.counters.CarriageTravel, 7 * 1200.0);
    EXPECT_EQ(app.counters.CappingMotion, 2u);
    EXPECT_EQ(bytesOf("counters2.dat").size(), 2128u);  // taken over at once

    app.counters.PressureUnitCount2 = 9;
    app.SaveCounters();
    TestApp again;
    again.LoadCounters();
    EXPECT_EQ(again.counters.PowerCycles, 5u);
    EXPECT_EQ(again.counters.PressureUnitCount2, 9u);
}

TEST_F(AppServices, PrinterStateSignalsTheStatusPushWhenInstalled) {
    TestApp app;
    app.SetPrinterState(1);  // no signal yet: only the store
    EXPECT_EQ(app.PrinterState(), 1);
    int signals = 0;
    KvrApp::SetStatusSignal([&] { ++signals; });
    app.SetPrinterState(3);
    app.SetPrinterState(10);
    // The signal refers to the local counter, so it has to be removed before the test returns. The
    // state set after this is stored but not counted, which leaves 2.
    KvrApp::SetStatusSignal({});
    app.SetPrinterState(2);
    EXPECT_EQ(app.PrinterState(), 2);
    EXPECT_EQ(signals, 2);
}

TEST(AppState, MediaTensionReadsBadValuesAsDefault) {
    struct Case {
        int stored, read;
    };
    // Values below 10 read as 50, 10 to 100 as stored, and a value above 100 reads as 100, not as
    // 50.
    for (const Case& c : {Case{9, 50}, Case{0, 50}, Case{10, 10}, Case{75, 75}, Case{100, 100}, Case{180, 100}}) {
        MediaRecord record{};
        record.tension = static_cast<std::uint8_t>(c.stored);
        EXPECT_EQ(record.Tension(), c.read) << c.stored;
    }
}
