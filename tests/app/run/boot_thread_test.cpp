// The boot thread's steps that need no machine: the switches, the model corrections and derived values on
// the declared parameters, the shared names, and the housekeeping loop on a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "app/kvr_app.h"
#include "app/parameters/declare_parameters.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/net/qvfshare.h"
#include "parameter_fixture.h"
#include "printengine/dump_levels.h"
#include "state/app_state.h"

namespace {

// Runs single steps of the boot thread directly on an application object, with no machine started.
// The parameter tests load prepared ".par" lines for a model, call one step and read the results
// back by key or id. The housekeeping tests run the loop on a thread of their own, one of them on
// a stepped clock, and end it with StopBootThread before joining. The dump levels and the time
// source are global, so the tests put them back.
class BootApp : public KvrApp {
public:
    explicit BootApp(std::vector<std::string> arguments = {}) {
        // The program name comes first on a command line, so the tests can list the switches
        // alone.
        arguments.insert(arguments.begin(), "ORUfw64");
        ParseCommandLine(arguments);
    }
    // The loop as the boot thread runs it: marked running until it ends.
    void RunHousekeeping() {
        {
            // The inner block frees the mutex before the loop starts. Held through Housekeeping,
            // it would block any other thread that needs it, such as one asking for the stop.
            std::lock_guard lock(bootStopMutex_);
            bootRunning_ = true;
        }
        Housekeeping();
        // The flag is cleared under the same mutex before the notification, so a thread waiting on
        // bootStopEvent_ finds it already false when it wakes.
        std::lock_guard lock(bootStopMutex_);
        bootRunning_ = false;
        bootStopEvent_.notify_all();
    }
};

// A clock whose sleeps pass at once; the calendar can be set apart from the monotonic counter. While `hold`
// says so, the time stands still, so the test reads the clock of a save however late its thread runs.
class SteppedTime : public qvf::control::TimeSource {
public:
    // Atomic because the loop's thread advances it while the test thread reads it.
    std::atomic<std::int64_t> ms{1000};
    std::atomic<std::int64_t> wallOffsetMs{0};
    // A plain function object without a lock, so it has to be set before the loop's thread starts.
    std::function<bool()> hold;
    std::int64_t CounterNs() override { return ms * 1000000; }
    // The offset enters here and not in CounterNs: -3600000 sets the calendar back an hour while
    // the counter runs on.
    std::int64_t WallUs() override { return (1'700'000'000'000 + ms + wallOffsetMs) * 1000; }
    void SleepMs(std::uint32_t milliseconds) override {
        // Measured on the real clock, so a hold that is never released ends after 20 seconds
        // instead of hanging the test.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (hold && hold() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Time advances after the hold has ended, so a reading taken during the hold is the moment
        // at which the loop stopped.
        ms += milliseconds;
        // Lets the test thread look in between cycles.
        std::this_thread::yield();
    }
};

class BootSteps : public ParameterFixture {
protected:
    void TearDown() override {
        // The stepped clock is a local of its test and is gone by now, so the global pointer to it
        // must be cleared.
        qvf::control::SetTimeSource(nullptr);
        ParameterFixture::TearDown();
    }
    // The application's parameters of a model, loaded from files holding the given lines.
    void declare(int model, const std::map<std::string, std::string>& files = {}) {
        // The model is set before declaring because the presets applied there depend on it. Files
        // must be written before Load; those of an earlier call stay in the folder unless `files`
        // names them again.
        MachineModelCode = static_cast<std::int8_t>(model);
        fresh();
        for (const auto& [name, text] : files) std::ofstream(name, std::ios::binary) << text;
        DeclareApplicationParameters();
        Load();
    }
    // An undeclared key gives -1, which none of the expected values here equals, so the check
    // fails instead of following a null pointer.
    static double value(const char* key) { return find(key) ? find(key)->Value() : -1; }
    static double valueById(std::int32_t id) { return QVFparm::GetById(id)->Value(); }
};

}  // namespace

TEST_F(BootSteps, DumpSwitchesSetTheirLevels) {
    // A switch without a number sets level 1, one with a number sets that number, and an absent
    // one leaves 0.
    struct Case {
        std::vector<std::string> arguments;
        std::int32_t source, swathe, raw;
    };
    const Case cases[] = {
        {{}, 0, 0, 0},
        {{"-dump_swathe"}, 0, 1, 0},
        {{"-dump_swathe=3"}, 0, 3, 0},
        {{"-dump_source=12", "-dump_rawripdata"}, 12, 0, 1},
        {{"-dump_source", "-no_heads"}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        // The levels are global, so those of the previous case would otherwise carry over.
        for (auto& level : DumpLevels) level = 0;
        BootApp app(c.arguments);
        app.ApplyDebugSwitches();
        EXPECT_EQ(DumpLevels[1], c.source) << testing::PrintToString(c.arguments);
        EXPECT_EQ(DumpLevels[2], c.swathe) << testing::PrintToString(c.arguments);
        EXPECT_EQ(DumpLevels[3], c.raw) << testing::PrintToString(c.arguments);
    }
    for (auto& level : DumpLevels) level = 0;
}

TEST_F(BootSteps, ModelCorrectionsGoThroughTheParametersAndAreSaved) {
    // Expected values after the correction. Model 8 doubles the encoder resolution, 7 and 9 get
    // vacuum type 1, the pressure roll stays on for 3, 12 and 13, and the widener stays for 12 and
    // 13.
    struct Case {
        int model;
        double encoder, vacuum, pressureRoll, widener;
    };
    // Loaded: encoder 3000, vacuum 0, pressure roll 1, widener 2.
    const Case cases[] = {
        {8, 6000, 0, 0, 0}, {7, 3000, 1, 0, 0}, {9, 3000, 1, 0, 0}, {10, 3000, 0, 0, 0},
        {12, 3000, 0, 1, 2}, {13, 3000, 0, 1, 2}, {3, 3000, 0, 1, 0},
    };
    for (const Case& c : cases) {
        declare(c.model, {{"Motion.par", "Motion.Carriage.EncoderResolution=3000\n"},
                          {"InkSupply.par", "InkSupply.VacuumType=0\n"},
                          {"Options.par", "Options.PressureRoll=1\nOptions.EnableWidener=2\n"}});
        BootApp app;
        app.CorrectModelParameters();
        EXPECT_EQ(value("Motion.Carriage.EncoderResolution"), c.encoder) << c.model;
        EXPECT_EQ(value("InkSupply.VacuumType"), c.vacuum) << c.model;
        EXPECT_EQ(value("Options.PressureRoll"), c.pressureRoll) << c.model;
        EXPECT_EQ(value("Options.EnableWidener"), c.widener) << c.model;
        // The files agree with what the pages show.
        ASSERT_TRUE(QVFparm::Save(false));
        // Starts again from the files alone. A correction that had changed the value in memory
        // without being saved would come back here as the loaded 1 or 0.
        fresh();
        DeclareApplicationParameters();
        Load();
        EXPECT_EQ(value("Options.PressureRoll"), c.pressureRoll) << c.model;
        EXPECT_EQ(value("InkSupply.VacuumType"), c.vacuum) << c.model;
    }
}

TEST_F(BootSteps, DryerLampsWindersAndWasherListsAreDerived) {
    struct Case {
        int model;
        int width;
        int dryer;
        int lamps;  // loaded; 255 is never set
        int lampsAfter, dryerAfter, windersAfter;
    };
    // With lamps never set, the dryer value is split: 3 gives lamps 1 and dryer 1, 2 gives lamps 1
    // and dryer 0, 1 gives lamps 0 and dryer 1. Lamps already set to 0 or 1 leave both as loaded.
    // The winder types become 1 on models 10 and 11 above 2300, but not on model 12 at 2400.
    const Case cases[] = {
        {10, 2300, 3, 255, 1, 1, 0}, {10, 2301, 2, 255, 1, 0, 1}, {11, 2400, 1, 255, 0, 1, 1},
        {14, 1800, 0, 255, 0, 0, 0}, {10, 2400, 2, 0, 0, 2, 1},   {12, 2400, 2, 1, 1, 2, 0},
    };
    for (const Case& c : cases) {
        declare(c.model,
                {{"Motion.par", "Motion.Carriage.PrintingWidth=" + std::to_string(c.width) + "\n"},
                 {"Options.par", "Options.EnableDryer=" + std::to_string(c.dryer) +
                                     "\nOptions.EnableIRlamps=" + std::to_string(c.lamps) + "\n"},
                 {"Settings.par", "Settings.Washer.WaterFlow=70\nSettings.Washer.BrushSpeed=35\n"
                                  "Settings.Washer.BladeCleaningFrequency=149\n"},
                 {"Status.par", "Status.PrintStart=100\nStatus.PrintWidth=0\n"}});
        const std::string label = std::to_string(c.model) + " at " + std::to_string(c.width);
        // Stops here if the width was not loaded, since the limits below are computed from it.
        ASSERT_EQ(value("Motion.Carriage.PrintingWidth"), c.width) << label;
        BootApp app;
        app.DeriveParameterRanges();
        EXPECT_EQ(valueById(993), c.lampsAfter) << label;
        EXPECT_EQ(valueById(989), c.dryerAfter) << label;
        EXPECT_EQ(value("Motion.Winder.Type"), c.windersAfter) << label;
        EXPECT_EQ(value("Motion.Unwinder.Type"), c.windersAfter) << label;
        // The washer values in the file are the same for all cases, so these three results must
        // not vary with model or width.
        EXPECT_EQ(valueById(70), 6) << label;
        EXPECT_EQ(valueById(73), 2) << label;
        EXPECT_EQ(valueById(76), 2) << label;
        QVFparm* start = QVFparm::GetById(40);
        QVFparm* width = QVFparm::GetById(41);
        // The start may go up to the printing width. The print width ends where the loaded start
        // of 100 leaves off: at 2300 its maximum is 2200. Its minimum is 10, although the file
        // gave 0.
        EXPECT_EQ(start->Max(), c.width) << label;
        EXPECT_EQ(width->Min(), 10) << label;
        EXPECT_EQ(width->Max(), c.width - 100) << label;
    }
}

TEST_F(BootSteps, SharedNamesIncludeThePauseControlAndTheWideFlag) {
    // The two widths lie on either side of the limit for the wide flag.
    for (int width : {2300, 2301}) {
        declare(10, {{"Motion.par", "Motion.Carriage.PrintingWidth=" + std::to_string(width) + "\n"}});
        BootApp app;
        app.PublishSharedVariables();
        std::int32_t id = 0;
        EXPECT_TRUE(QVFshare::FindSharedWidget("Pause", id));
        EXPECT_EQ(id, 9);
        // Compares addresses: the name must lead to the live variable, not to a copy of it.
        EXPECT_EQ(QVFshare::FindSharedVariable("MachineIsWide"), &MachineIsWide);
        EXPECT_EQ(static_cast<int>(MachineIsWide), width >= 2301 ? 1 : 0) << width;
        for (const char* name : {"MediaFeeding", "MediaIsMoving", "MediaFeedingSpeed", "MediaFeedForward",
                                 "PrintingON", "AverageProductionSpeed"})
            EXPECT_NE(QVFshare::FindSharedVariable(name), nullptr) << name;
    }
}

TEST_F(BootSteps, HousekeepingSavesEvery300MonotonicSecondsWhateverTheCalendar) {
    SteppedTime time;
    qvf::control::SetTimeSource(&time);
    BootApp app;
    qvf::CallLog log;
    // Set before the thread starts, because both the hold and the waiting below count the lines of
    // this log.
    app.SetCallLog(&log);
    const std::int64_t start = time.ms;
    // The loop waits for each save to be seen before its clock goes on.
    std::atomic<std::size_t> seen{0};
    // The clock stands while the log shows more saves than the test has acknowledged. The first
    // save makes 1 > 0 and stops it; setting `seen` to 1 lets it go on.
    time.hold = [&] { return log.Lines("SaveHeads").size() > seen; };
    std::thread loop([&] { app.RunHousekeeping(); });
    // Waits in real time and gives false after 20 seconds, so a save that never comes fails the
    // test instead of blocking it.
    auto waitSaves = [&](std::size_t count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (log.Lines("SaveHeads").size() < count && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return log.Lines("SaveHeads").size() >= count;
    };
    ASSERT_TRUE(waitSaves(1));
    // Read before `seen` is raised, while the clock is still held at the save.
    const std::int64_t firstSaveMs = time.ms - start;
    seen = 1;
    // The calendar set back an hour does not hold up the next saves.
    time.wallOffsetMs = -3600 * 1000;
    bool more = true;
    for (std::size_t count = 2; count <= 3 && more; ++count) {
        more = waitSaves(count);
        seen = count;
    }
    // No count can exceed this, so a further save cannot hold the clock and delay the stop.
    seen = std::numeric_limits<std::size_t>::max();
    EXPECT_TRUE(app.StopBootThread(std::chrono::seconds(5)));
    loop.join();
    EXPECT_GE(firstSaveMs, 310000);
    EXPECT_LT(firstSaveMs, 330000);  // at most a couple of cycles seen late by this thread
    EXPECT_TRUE(more);
    // The log shows that the save was called; a file in the folder shows that something was
    // written.
    EXPECT_TRUE(std::filesystem::exists("heads.dat") || std::filesystem::exists("counters2.dat"));
}

TEST_F(BootSteps, AStopEndsTheHousekeepingSleepAtOnce) {
    BootApp app;
    std::thread loop([&] { app.RunHousekeeping(); });
    // No stepped clock is set here, so the loop sleeps in real time. The pause gives it a chance
    // to be marked running and reach its sleep before the stop is asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(app.StopBootThread(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    loop.join();
}
