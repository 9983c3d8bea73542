// The temperature board against its device model: configuration at start, the error word, run control and
// the alarm reset, stepped on simulated time.
#include "drivers/vzb231.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "log_capture.h"
#include "recording_app.h"
#include "sim/devices/vzb231.h"
#include "stepped_board.h"
#include "test_util.h"

namespace {

using qv::sim::Vzb231Model;

// Fixture for the temperature board, with drivers and device models paired by index on the stepped
// bus. Settings go in by text key and reach the model through startBus() or InitDevice(); run
// control, alarms and image points then need cycles of simulated time. Errors the drivers raise
// land in app_, from where errors() reads them back.
class Vzb231Test : public SteppedBoard {
protected:
    // With cycled false the driver is left out of the automation, so a test can look at the start
    // alone. Models and drivers are appended in the same order, which keeps model(i) and the i-th
    // driver on one address.
    VZB231& board(int node = 15, const char* name = "Belt Heater", bool cycled = true) {
        const std::string address = "ixxat_can:" + std::to_string(node);
        models_.push_back(place(address, std::make_shared<Vzb231Model>(static_cast<std::uint8_t>(node))));
        drivers_.emplace_back(VZB231::Create(name, 115, address.c_str()));
        EXPECT_TRUE(drivers_.back());
        if (cycled) automation_.AddDevice(drivers_.back().get());
        return *drivers_.back();
    }
    Vzb231Model& model(int i = 0) { return *models_[i]; }
    // A missing entry reads as all ones instead of zero, so it cannot be mistaken for a setting
    // that was written as 0.
    std::uint64_t io(int sub, int i = 0) { return model(i).value(Vzb231Model::kIoSettings, sub).value_or(~0ull); }
    // Gives each record as "code/value1", for example "500/4". The records are shared with
    // whatever raises errors, so they are copied out under the mutex; a caller must not already
    // hold it.
    std::vector<std::string> errors() {
        std::lock_guard lock(app_.mutex);
        std::vector<std::string> out;
        for (const ErrorRecord& r : app_.records) out.push_back(std::to_string(r.code) + "/" + std::to_string(r.value1));
        return out;
    }

    // Members are destroyed in reverse order, so the recorder is still there while the drivers and
    // models go away.
    RecordingApp app_;
    qvtest::TempDir dir_;
    std::vector<std::shared_ptr<Vzb231Model>> models_;
    std::vector<std::unique_ptr<VZB231>> drivers_;
};

TEST_F(Vzb231Test, InitWritesDefaultsThenOnlyTheGivenSettings) {
    VZB231& b = board();
    ASSERT_TRUE(startBus());
    // Nothing given: the defaults and the configuration mode around nothing.
    ASSERT_EQ(b.InitDevice(), 0);
    // The four transmit PDOs come first: transmission type, inhibit time and event timer for each.
    // The controller settings follow, with subindex 37 written 0 before the configuration is
    // finished and 1 as the very last write, so the order in this trace matters as much as the
    // values.
    EXPECT_EQ(model().sdoTrace(),
              "0x1800,2,0xFF\n0x1800,3,0x03E8\n0x1800,5,0x0000\n0x1801,2,0xFF\n0x1801,3,0x03E8\n0x1801,5,0x0000\n"
              "0x1802,2,0xFF\n0x1802,3,0x0000\n0x1802,5,0x0000\n0x1803,2,0xFF\n0x1803,3,0x03E8\n0x1803,5,0x0000\n"
              "0x2012,1,0x0064\n0x2012,2,0x003C\n0x2012,3,0x0000\n0x2012,19,0x0000\n0x2012,37,0x00\n"
              "0x2012,37,0x01\n");
    EXPECT_EQ(std::string(b.version), "VZB231 V0102");
    // Nothing was set for the alarm level, so the driver's value matches what the model holds by
    // default.
    EXPECT_EQ(b.highTemperatureAlarm(), Vzb231Model::kDefaultAlarmLevel);

    model().clearSdoWrites();
    b.Set("OUT Diagnostic", nullptr, 0);
    b.Set("D Refresh", nullptr, 20);
    b.Set("AI Threshold", nullptr, 1200);
    b.Set("Kp", nullptr, 250);
    b.Set("DI Inhibit Time", nullptr, 5);
    b.SetValues("DO Set Value On Error", nullptr, 2, 1);
    b.SetValues("DO Keep Last On Error", nullptr, 1, 0);
    b.SetValues("DI Set Latch Time", nullptr, 3, 4000);
    ASSERT_EQ(b.InitDevice(), 0);
    ExpectGolden("vzb231_init.trace", model().sdoTrace());
    // The setting is in milliseconds and a CANopen inhibit time counts steps of 100 us, so 5
    // becomes 50.
    EXPECT_EQ(model().value(0x1800, 3), 50u);
    // Output 2 is bit 1 in both words. Output 1 was told to keep its last state, so bit 0 of the
    // mask stays clear.
    EXPECT_EQ(io(18), 0x2u);
    EXPECT_EQ(io(19), 0x2u);
    EXPECT_EQ(io(42), 1u);
    // 4000 ms is stored as 4, since this board counts its latch time in seconds.
    EXPECT_EQ(io(50), 4u);
}

TEST_F(Vzb231Test, LatchTimes) {
    struct Case {
        std::int32_t ms;
        std::uint8_t mode, seconds;
    };
    // A latch under a second still holds for one: the board counts whole seconds.
    const std::vector<Case> cases = {{500, 1, 1}, {1, 1, 1}, {1999, 1, 1}, {300000, 1, 255}, {0, 0, 0}, {-5, 0, 0}};
    VZB231& b = board();
    b.debugFlags = 1;
    ASSERT_TRUE(startBus());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        // A new capture for each row keeps a message of an earlier row from counting for this one.
        qvtest::LogRingCapture log;
        b.SetValues("DI Set Latch Time", nullptr, 8, c.ms);
        // SetValues changes the driver's own settings at once, at index 7 for input 8; the init
        // that follows carries them to subindexes 47 and 55.
        EXPECT_EQ(b.settings().latchMode[7], c.mode);
        EXPECT_EQ(b.settings().latchTime[7], c.seconds);
        ASSERT_EQ(b.InitDevice(), 0);
        EXPECT_EQ(io(47), c.mode);
        EXPECT_EQ(io(55), c.seconds);
        const auto texts = log.Texts();
        const bool rounded = std::any_of(texts.begin(), texts.end(),
                                         [](const std::string& t) { return t.find("rounded up to 1 s") != std::string::npos; });
        // The message is expected for 1 to 999 ms alone. 1999 ms is shortened and 300000 ms
        // limited without it.
        EXPECT_EQ(rounded, c.ms > 0 && c.ms < 1000);
    }
}

TEST_F(Vzb231Test, EachBoardHasItsOwnInhibitTime) {
    VZB231& first = board(15, "Belt Heater");
    VZB231& second = board(7, "Roll Control");
    first.Set("DI Inhibit Time", nullptr, 20);
    ASSERT_TRUE(startBus());
    EXPECT_EQ(model(0).value(0x1800, 3), 200u);
    EXPECT_EQ(model(1).value(0x1800, 3), 1000u);
    second.Set("DI Inhibit Time", nullptr, 7);
    ASSERT_EQ(second.InitDevice(), 0);
    // The first board is initialised after the second one was changed: if the drivers shared the
    // setting, it would now get 70 instead of its own 200.
    ASSERT_EQ(first.InitDevice(), 0);
    EXPECT_EQ(model(0).value(0x1800, 3), 200u);
    EXPECT_EQ(model(1).value(0x1800, 3), 70u);
}

TEST_F(Vzb231Test, ConfigurationFileFailuresStopTheStartWithTheirOwnCode) {
    // A line holds index, subindex, length and the bytes, low byte first: E8,03 is 0x03E8, the
    // 1000 read back below. The bad file starts with the same entry, so its second line is what
    // makes it fail.
    std::ofstream(dir_ / "good.ccr") << "// belt heater\n0x2012, 5, 2,E8,03\n";
    std::ofstream(dir_ / "bad.ccr") << "0x2012, 5, 2,E8,03\n0x2013, 1, 1,01\n";
    struct Case {
        std::string file;
        int kind;
        const char* error;
    };
    const std::vector<Case> cases = {
        {(dir_ / "missing.ccr").string(), qvfdrv::InitMissingConfig, "431/0"},
        {(dir_ / "bad.ccr").string(), qvfdrv::InitInvalidData, "433/0"},
        {(dir_ / "good.ccr").string(), qvfdrv::InitOk, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        {
            // The inner block gives the mutex back before the start, which may raise errors, and
            // before errors() takes it again.
            std::lock_guard lock(app_.mutex);
            app_.records.clear();
        }
        // Every row needs a fresh board. model() reads index 0, so a model left from the row
        // before would be checked in place of the new one.
        models_.clear();
        drivers_.clear();
        placed_.clear();
        VZB231& b = board(15, "Belt Heater", false);
        b.Set("ConfigFile", c.file.c_str(), 0);
        // Kp shows whether the single settings were still written: it stays at 100 when the file
        // fails and becomes 7 after a good file.
        b.Set("Kp", nullptr, 7);
        // Not a restart request: the start fails once with the file's own error.
        EXPECT_EQ(startBus(), c.kind == qvfdrv::InitOk);
        const auto raised = errors();
        if (c.error) {
            ASSERT_FALSE(raised.empty());
            EXPECT_EQ(raised.front(), c.error);
            EXPECT_EQ(model().value(Vzb231Model::kPidSettings, 1), 100u) << "settings after a failed file";
        } else {
            EXPECT_TRUE(raised.empty());
            EXPECT_EQ(model().value(Vzb231Model::kPidSettings, 5), 1000u);
            EXPECT_EQ(model().value(Vzb231Model::kPidSettings, 1), 7u);
        }
        // Called by hand between the rows, and once more by the test framework at the end, so it
        // has to stand being run twice.
        TearDown();
    }
}

TEST_F(Vzb231Test, AnotherBoardGetsNoConfiguration) {
    VZB231& b = board();
    // Object 0x1008 is the CANopen device name. The driver must compare it before it configures
    // anything: the start fails and the model has seen no write, not even the given Kp.
    model().setBytes(0x1008, 0, std::vector<std::uint8_t>{'V', 'Z', '2', '2', '4'});
    b.Set("Kp", nullptr, 7);
    EXPECT_FALSE(startBus());
    EXPECT_EQ(b.InitDevice(), qvfdrv::InitMismatch);
    EXPECT_TRUE(model().sdoWrites().empty());
}

TEST_F(Vzb231Test, ErrorWordRaisesItsLowestBitOnce) {
    VZB231& b = board();
    ASSERT_TRUE(startBus());
    cycle(5);
    char text[128] = {};
    EXPECT_EQ(b.Get("ErrorMessage", text, 0), 0);
    EXPECT_STREQ(text, "");

    struct Step {
        std::uint16_t word;
        std::uint16_t code;
        const char* message;
        std::vector<std::string> raised;  // new since the previous step
    };
    // One error is reported at a time, the lowest set bit. 0x0044 has bits 2 and 6, so 0x4 is
    // raised; once bit 2 clears, 0x40 becomes the lowest and is raised in its turn. An unchanged
    // lowest bit raises nothing new.
    const std::vector<Step> steps = {
        {0x0044, 0x4, "E0004 <Main input>|<Probe shortcut>", {"500/4"}},
        {0x8044, 0x4, "E0004 <Main input>|<Probe shortcut>", {}},  // bit 15 is no error
        {0x0040, 0x40, "E0040 <Aux input>|<overtemperature>", {"500/64"}},
        {0x0000, 0, "", {}},
        {0x4000, 0x4000, "E4000 <Digital out failure>", {"500/16384"}},
    };
    // The recorder keeps old errors, so the part after this count is what the current step added.
    std::size_t seen = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.word);
        model().setErrors(s.word);
        cycle(5);
        EXPECT_EQ(b.errorCode(), s.code);
        // Filled without a terminator, so Get has to write a complete string, also when the
        // message is empty.
        std::fill(std::begin(text), std::end(text), 'x');
        EXPECT_EQ(b.Get("ErrorMessage", text, 0), s.code ? 1 : 0);
        EXPECT_STREQ(text, s.message);
        const auto all = errors();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), s.raised);
        seen = all.size();
    }
    // The raised error carries the whole word.
    std::lock_guard lock(app_.mutex);
    // The first error has the single bit 0x4 in value1 and the word 0x44 in value2.
    EXPECT_EQ(app_.records.front().value2, 0x44);
}

TEST_F(Vzb231Test, RunNeedsASetPointAndNoAlarm) {
    VZB231& b = board();
    ASSERT_TRUE(startBus());
    model().setTemperature(200);
    // The request comes before a set point exists, so the run bit must stay clear through all
    // twenty cycles.
    b.Set("Run", nullptr, 1);
    for (int i = 0; i < 20; ++i) {
        cycle();
        ASSERT_EQ(model().command() & Vzb231Model::kPidRun, 0) << "run sent without a set point";
    }
    b.Set("SetPoint", nullptr, 300);
    b.Set("Run", nullptr, 1);
    stepper_.runFor(500'000);
    EXPECT_NE(model().command() & Vzb231Model::kPidRun, 0);
    // The model warms by about 100 per second: from 200 it is near 250 after half a second, and it
    // then stops at the set point of 300.
    EXPECT_NEAR(model().temperature(), 250, 2);
    stepper_.runFor(1'000'000);
    EXPECT_EQ(model().temperature(), 300);
    // An alarm takes the run command away; the driver does not give it back.
    model().setAuxTemperature(900);
    cycle(5);
    EXPECT_EQ(model().command() & Vzb231Model::kPidRun, 0);
    model().setAuxTemperature(100);
    cycle(10);
    EXPECT_EQ(model().command() & Vzb231Model::kPidRun, 0);
}

// The reset is due when the auxiliary temperature is more than 50 below the alarm level. For level
// 800 the limit is 750, so 749 resets and 760 does not; for level 30 it is -20, so -21 resets and
// -20 itself does not.
struct AlarmCase {
    std::int16_t alarmLevel, hot, cooled;
    bool reset;
};

class Vzb231AlarmTest : public Vzb231Test, public testing::WithParamInterface<AlarmCase> {};

TEST_P(Vzb231AlarmTest, ResetOnceTheAuxTemperatureHasFallen) {
    const AlarmCase& c = GetParam();
    board();
    // The level goes into the board before the start, so that the driver works with it from the
    // first cycle.
    model().setValue(Vzb231Model::kPidSettings, 25, static_cast<std::uint16_t>(c.alarmLevel));
    ASSERT_TRUE(startBus());
    model().setAuxTemperature(c.hot);
    cycle(5);
    ASSERT_NE(model().errorWord() & Vzb231Model::kAuxOverTemperature, 0);
    model().setAuxTemperature(c.cooled);
    cycle(20);
    // The model keeps the error bit after the temperature has dropped below the level, as the 760
    // row shows, so a cleared bit means that the driver asked for the reset.
    EXPECT_EQ((model().errorWord() & Vzb231Model::kAuxOverTemperature) == 0, c.reset);
    // Once the alarm is gone the reset request is withdrawn.
    if (c.reset) { EXPECT_EQ(model().command() & Vzb231Model::kAlarmReset, 0); }
}

// Signed temperatures: below zero, and alarm levels under the margin, compare as numbers.
INSTANTIATE_TEST_SUITE_P(Levels, Vzb231AlarmTest,
                         testing::Values(AlarmCase{800, 900, 760, false}, AlarmCase{800, 900, 749, true},
                                         AlarmCase{800, 900, -5, true}, AlarmCase{30, 40, 25, false},
                                         AlarmCase{30, 40, -21, true}, AlarmCase{30, 40, -20, false}));

TEST_F(Vzb231Test, EachBoardLogsOnItsOwnPeriod) {
    VZB231& first = board(15, "Belt Heater");
    VZB231& second = board(7, "Roll Control");
    ASSERT_TRUE(startBus());
    for (VZB231* b : {&first, &second}) {
        b->debugFlags = 3;
        b->Set("SetPoint", nullptr, 400);
        b->Set("Run", nullptr, 1);
    }
    qvtest::LogRingCapture log;
    // 61 simulated seconds hold one target line for each board. With a period shared by the
    // drivers, one board's line would use up the other's.
    stepper_.runFor(61'000'000);
    int lines[2] = {};
    for (const std::string& l : log.Lines()) {
        if (l.find("Target: 400") == std::string::npos) continue;
        // rfind with position 0 matches at the start of the line alone, so the board's name has to
        // be the prefix.
        if (l.rfind("Belt Heater", 0) == 0) ++lines[0];
        if (l.rfind("Roll Control", 0) == 0) ++lines[1];
    }
    EXPECT_EQ(lines[0], 1);
    EXPECT_EQ(lines[1], 1);
}

TEST_F(Vzb231Test, PointsFollowTheImages) {
    VZB231& b = board();
    ImageVar<std::int16_t> main = 0, errorWord = 0;
    ImageVar<std::uint8_t> input2 = 0, latch2 = 0, output1 = 0;
    b.BindAnalogInput(0, 1, &main);
    b.BindAnalogInput(0, 5, &errorWord);
    b.BindDigitalInput(0, 2, &input2);
    // The latch of input n is point 8+n, so input 2 has its latch at point 10.
    b.BindDigitalInput(0, 10, &latch2);
    b.BindDigitalOutput(0, 1, &output1);
    b.SetValues("DI Set Latch Time", nullptr, 2, 2000);
    ASSERT_TRUE(startBus());
    model().setTemperature(-35);
    model().setErrors(0x0100);
    model().setInput(2, true);
    output1 = 1;
    cycle(5);
    EXPECT_EQ(main, -35);
    EXPECT_EQ(errorWord, 0x0100);
    EXPECT_EQ(input2, 1);
    EXPECT_EQ(latch2, 1);
    EXPECT_EQ(model().value(Vzb231Model::kOutputs, 1), 1u);
    model().setInput(2, false);
    // After 1.5 s the 2 s latch still holds; the next wait brings it to 2.1 s, when it must be
    // off.
    stepper_.runFor(1'500'000);
    EXPECT_EQ(input2, 0);
    EXPECT_EQ(latch2, 1);
    stepper_.runFor(600'000);
    EXPECT_EQ(latch2, 0);
    // The output image is written by the cycle alone: the reset goes out with the next one.
    EXPECT_TRUE(b.ResetFault());
    cycle();
    EXPECT_NE(b.out[1][4] & vzb231::kAlarmReset, 0);
}

}  // namespace
