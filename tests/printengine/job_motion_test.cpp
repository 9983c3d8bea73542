// The job's motion profile against the Python reference (motion_reference.py), the carriage speeds by model,
// the pass ends of the UV and lamp carriages, the limits that abort a job, and the start sequence's waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/lxm32.h"
#include "job_fixture.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/legacy/legacy_motion_plc.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "printengine/engine_state.h"
#include "printengine/head_init.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "state/machine_model.h"
#include "test_util.h"

namespace {

using namespace printengine;

// Each row gives a key with its minimum, default and maximum. The default position limits are plus
// and minus 1e9 counts, so a case that does not set them never meets one.
constexpr engine_test::ParmDeclaration kMotionKeys[] = {
    {"Motion.Carriage.MaxSpeedRange", 0, 1000, 100000},
    {"Motion.Carriage.ReturnSpeed", 0, 50, 100},
    {"Motion.Carriage.JogSpeed", 0, 40, 100},
    {"Settings.Carriage.SpeedLimit", 0, 100, 200},
    {"Motion.Carriage.CalibratedSpeed1Forward", 0, 0, 1000},
    {"Motion.Carriage.CalibratedSpeed1Reverse", 0, 0, 1000},
    {"Motion.Carriage.CalibratedSpeed2Forward", 0, 0, 1000},
    {"Motion.Carriage.CalibratedSpeed2Reverse", 0, 0, 1000},
    {"Motion.Carriage.CalibratedSpeed3Forward", 0, 0, 1000},
    {"Motion.Carriage.CalibratedSpeed3Reverse", 0, 0, 1000},
    {"Motion.Carriage.AccelerationRamp", 0, 0, 1e6},
    {"Motion.Carriage.DecelerationRamp", 0, 0, 1e6},
    {"Motion.Carriage.Approach", 0, 0, 1e6},
    {"Motion.Carriage.MinimumThreshold", 0, 0, 1e6},
    {"Motion.Carriage.Anticipation", 0, 0, 1000},
    {"Motion.Carriage.PrintingPosition", -1e6, 0, 1e6},
    {"Motion.Carriage.Width", 0, 0, 10000},
    {"Motion.Carriage.MinPulsesLimit", -1e9, -1e9, 1e9},
    {"Motion.Carriage.MaxPulsesLimit", -1e9, 1e9, 1e9},
    {"Motion.CarriageLamps.Installed", 0, 0, 1},
    {"Motion.CarriageLamps.Size", 0, 0, 1000},
    {"Motion.CarriageLamps.Offset", 0, 0, 1000},
    {"Motion.CarriageLamps.HeadsBoundingBox", 0, 0, 10000},
    {"Motion.Belt.MaxSpeed", 0, 100, 100},
    {"Motion.Belt.MaxSpeedRange", 0, 3000, 100000},
    {"Motion.Belt.Anticipation", 0, 0, 1000},
    {"Motion.Belt.JogSpeed", 0, 30, 100},
    {"Motion.CarriageHeight.EncoderResolution", 1, 2540, 100000},
    {"Motion.CarriageHeight.Offset", -1e6, 0, 1e6},
    {"Status.PrintStart", -1e6, 0, 1e6},
    {"Status.Vacuum", 0, 0, 1},
    {"Settings.Carriage.XOverRunMMstart", -1e4, 0, 1e4},
    {"Settings.Carriage.XOverRunMMend", -1e4, 0, 1e4},
    {"Settings.Enable.InkDustExauster", 0, 0, 1},
    {"Options.EnableMovingRoll", 0, 0, 1},
};

// Errors raised: "code message".
class MotionApp : public engine_test::EngineApp {
public:
    // declare is handed to the base constructor and runs before this class's own members exist. It
    // therefore has to be static and must not touch mutex_ or raised.
    explicit MotionApp(std::vector<std::string> switches = {}) : EngineApp(std::move(switches), false, declare) {}
    static void declare() {
        engine_test::DeclareMissing(kMotionKeys);
        // These parameters have no key and are found by id. The list is static so that they
        // outlive this function, whose caller keeps no pointer to them.
        static std::vector<std::unique_ptr<QVFparm>> keyless;
        // A later test's application runs this again. The earlier objects are destroyed first, so
        // two parameters with the same id never exist side by side.
        keyless.clear();
        for (int id : {437, 438, 179, static_cast<int>(kHeadHeightId)})
            keyless.push_back(std::make_unique<QVFparm>("", -1e9, 0.0, 1e9, static_cast<double*>(nullptr), id, "%g"));
    }
    // Keeps the code and message as one text for Raised(), then passes the error on so that the
    // base's Errors() sees it too. The base runs with the lock held and the mutex is not
    // recursive, so nothing it calls may come back to SetError() or Raised() on the same thread.
    bool SetError(const ErrorRecord& e) override {
        std::lock_guard lock(mutex_);
        raised.push_back(std::to_string(e.code) + " " + e.message);
        return EngineApp::SetError(e);
    }
    // Returns a copy made under the lock, so a test can read it while another thread raises an
    // error.
    std::vector<std::string> Raised() {
        std::lock_guard lock(mutex_);
        return raised;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> raised;
};

// A machine object whose carriage and media drives are servo drives without a bus: what the motion set-up reads
// of them (resolution, jerk, ramps) is theirs, the moves are refused.
class DriveMachine {
public:
    // Puts the model, the ramps and both drives in place for a single case. The accelerations also
    // serve as the decelerations, which is why the reference is given equal numbers for both.
    DriveMachine(int model, std::int32_t carriageAccel, std::int32_t mediaAccel, int xJerkMs, int yJerkMs)
        : x_(std::make_unique<LXM32>("Xaxis", 111, nullptr, lxm32::Variant::LXM32M, "EnableAnticipation")),
          y_(std::make_unique<LXM32>("Yaxis", 112, nullptr, lxm32::Variant::LXM32A, "EnableAnticipation")) {
        MachineModelCode = static_cast<std::int8_t>(model);
        // The ratio 56692913 / 10000 = 5669.2913 is the reference's xDriveRes, and 32768 / 1 below
        // is its yDriveRes. Changing a scaling here means changing the JSON row of the servo test
        // as well.
        x_->SetValues("EncoderScaling", nullptr, 10000, 56692913);
        x_->Set("JerkLimitation", nullptr, xJerkMs);
        y_->SetValues("EncoderScaling", nullptr, 1, 32768);
        y_->Set("JerkLimitation", nullptr, yJerkMs);
        // Both move slots take the same value, matching mediaAccel and mediaDecel in the
        // reference's input.
        y_->axes[0].move[1] = y_->axes[0].move[2] = mediaAccel;
        CarriageAccel = CarriageDecel = carriageAccel;
        // The machine gets plain pointers; x_ and y_ keep the ownership.
        machine.XAxisUnit = x_.get();
        machine.MediaAxisUnit = y_.get();
    }
    // Members are destroyed in reverse order, so the drives go before the machine. Clearing the
    // pointers first keeps the machine from holding drives that are gone. The ramps and the model
    // are globals and would otherwise reach the next case.
    ~DriveMachine() {
        machine.XAxisUnit = machine.MediaAxisUnit = nullptr;
        CarriageAccel = CarriageDecel = 0;
        MachineModelCode = 0;
    }
    // Lets a test read back the jerk that a job start has written to the media drive.
    LXM32& media() { return *y_; }

    PLOTTER machine;

private:
    std::unique_ptr<LXM32> x_, y_;
};

void SetParm(const char* key, double value) { engine_test::SetParm(key, value); }
void SetId(int id, double value) {
    QVFparm* p = ParmRegistry.Get(id);
    // An unknown id yields the address of ParmFallback, so a missing declaration shows up here
    // instead of the value going into the fallback. The ASSERT leaves this function alone; the
    // calling test goes on.
    ASSERT_NE(p, &ParmFallback) << id;
    p->SetValue(value, false);
}

// Runs the reference on the JSON cases; one vector of numbers per case.
std::vector<std::vector<double>> Reference(const std::string& json) {
    qvtest::TempDir dir;
    const std::string input = (dir / "cases.json").string();
    // The unnamed stream is closed at the end of this statement, so the cases are fully written
    // before the script reads them.
    std::ofstream(input) << json;
    const auto r = qvtest::run("python3 " + std::string(QV_TEST_DIR) + "/motion_reference.py < " + input);
    // A failing script is reported with its output, but the function goes on with whatever rows it
    // can read. Callers therefore assert the number of rows before they index them.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::vector<double>> rows;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream numbers(line);
        rows.emplace_back();
        // Reading a line stops at the first text that is not a number. An empty line still adds a
        // row, with no numbers in it, which keeps rows and lines in step.
        for (double v; numbers >> v;) rows.back().push_back(v);
    }
    return rows;
}

// The number after the text in the first logged line that holds it.
double LoggedValue(const qvtest::LogRingCapture& log, const std::string& key) {
    // std::stod reads the number and ignores what follows it, such as a unit. It throws if no
    // number comes directly after the key.
    for (const std::string& line : log.Texts())
        if (auto at = line.find(key); at != std::string::npos) return std::stod(line.substr(at + key.size()));
    // The failure is recorded without ending the test, and the 0 returned is then compared like a
    // logged value.
    ADD_FAILURE() << "nothing logged with " << key;
    return 0;
}

bool LoggedText(const qvtest::LogRingCapture& log, const std::string& text) { return log.Holds(text); }

// Job parameters of a narrow print: width dots at 600 dpi, one head row.
void SetJob(int passes, int direction, int speedClass, int feed0, int width = 600) {
    // The whole header is wiped first, so fields not set below are zero. A test that needs another
    // value, such as banks = 2 or xOffset = 100, must set it after this call.
    Job = JobHeader{};
    Job.width = width;
    Job.xResolution = 600;
    Job.yResolution = 600;
    Job.passes = passes;
    // The pass count is held twice, in passes and in the advances table, and the two must agree.
    Job.advances[kIndexPasses] = passes;
    Job.direction = direction;
    Job.speedClass = speedClass;
    Job.banks = 1;
    Job.returnToCapping = 1;
    // Each pass gets the same feed, and the bound keeps a large pass count inside the table.
    for (int p = 0; p < passes && p < kAdvanceSlots; ++p) Job.feedCounts[p] = feed0;
    Job.encoderDotsPerInch = 600;
}

class JobMotion : public ::testing::Test {
protected:
    // 2540 carriage counts per inch make exactly 100 counts per mm, the factor behind the expected
    // positions in these tests. The belt's 10000 per inch make about 393.7 per mm.
    void SetUp() override {
        HeadRowGap = 432;
        SetParm("Motion.Carriage.EncoderResolution", 2540);
        SetParm("Motion.Belt.EncoderResolution", 10000);
        SetParm("HeadsLayout.NumberOfColors", 1);
    }
    // These globals outlive the fixture. MachineModelCode is not among them, so a test that sets
    // it has to put it back to 0 itself.
    void TearDown() override {
        ClearJobHeader();
        JobSkipStartMove = 0;
        HeadRowGap = 0;
        CTRL_ResetRemoteMode();
    }
    // The application is declared first, so its parameters exist before the machine object is
    // built, and it is destroyed after that object.
    MotionApp app;
    PLOTTER machine;  // the machine object until a case builds one with drives
};

}  // namespace

TEST_F(JobMotion, MoveTimeAndAnticipationFollowTheReference) {
    struct Case {
        const char* kind;
        std::vector<double> args;
    };
    // The arguments of a move are distance, speed, acceleration, deceleration and jerk time.
    // Leaving the jerk aside, the first case needs 1.7² / 4.5 = 0.64 for both ramps, which fits in
    // 1.2 and leaves a constant part. The second would need 0.80 but has 0.05, so full speed is
    // never reached.
    const Case cases[] = {
        {"move", {1.2, 1.7, 4.5, 4.5, 0.02}},    // long move: a constant part
        {"move", {0.05, 1.7, 4.5, 3.0, 0.02}},   // short move: ramps only
        {"move", {0.6, 0.4, 2.0, 2.0, 0.0}},     // no jerk
        {"move", {0.6, 0.0, 2.0, 2.0, 0.02}},    // speed 0: no time
        {"move", {0.6, 1.0, 0.0, 2.0, 0.02}},    // acceleration 0
        {"move", {0.6, 1.0, 2.0, 0.0, 0.02}},    // deceleration 0
        {"yant", {0.45, 0.05, 0.5, 2.0, 2.0, 0.032}},
        {"yant", {0.05, 0.05, 0.5, 2.0, 2.0, 0.032}},   // a short window
        {"yant", {2.0, 0.01, 0.5, 2.0, 2.0, 0.064}},    // the whole step fits: L - 3 mm
        {"yant", {0.3, 0.2, 0.8, 1.5, 3.0, 0.128}},     // long step with a constant part
        {"yant", {0.3, 0.2, 0.0, 1.5, 3.0, 0.128}},     // media speed 0
    };
    std::string json = "[";
    for (const Case& c : cases) {
        json += std::string(json.size() > 1 ? "," : "") + "{\"kind\":\"" + c.kind + "\",\"args\":[";
        // std::to_string writes six decimals. The arguments have at most three, so the reference
        // gets the same numbers as the C++ code; a case with finer values would be rounded.
        for (std::size_t i = 0; i < c.args.size(); ++i) json += (i ? "," : "") + std::to_string(c.args[i]);
        json += "]}";
    }
    const auto expected = Reference(json + "]");
    ASSERT_EQ(expected.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& a = cases[i].args;
        const double got = std::string(cases[i].kind) == "move" ? ComputeMoveTime(a[0], a[1], a[2], a[3], a[4])
                                                                : ComputeYAnticipation(a[0], a[1], a[2], a[3], a[4], a[5]);
        // at(0) throws on a row without numbers, so an empty answer from the reference cannot pass
        // unnoticed.
        EXPECT_NEAR(got, expected[i].at(0), 1e-9) << "case " << i;
    }
    // Speed 0 has to give exactly 0, independently of what the reference answers, and not a
    // division by zero.
    EXPECT_EQ(ComputeMoveTime(0.6, 0, 2, 2, 0.02), 0.0);
}

TEST_F(JobMotion, CarriageSpeedsByModel) {
    struct Case {
        const char* what;
        int model;
        double width;
        int speedClass, direction;
        double speedLimit;
        int calibratedForward, calibratedReverse;  // of class 0
        int forward, back;
        int range;  // "Motion.Carriage.MaxSpeedRange" afterwards
    };
    // The edges show that a band of model 11 leaves out its lower end and includes its upper one:
    // 1800 gives 6000, 1801 and 1900 give 5500, 1901 gives 6000 again. Unidirectional jobs go back
    // at ReturnSpeed, 50 % by default: 2500 of 5000 on model 12, and 255 on model 3, which is half
    // of the 511 cap cut to a whole number.
    const Case cases[] = {
        {"model 11 at 1850 mm", 11, 1850, 3, 1, 100, 0, 0, 5500, 5500, 5500},
        {"model 11 at 1950 mm", 11, 1950, 3, 1, 100, 0, 0, 6000, 6000, 6000},
        {"model 11 band edge 1800", 11, 1800, 3, 1, 100, 0, 0, 6000, 6000, 6000},
        {"model 11 band edge 1801", 11, 1801, 3, 1, 100, 0, 0, 5500, 5500, 5500},
        {"model 11 band edge 1900", 11, 1900, 3, 1, 100, 0, 0, 5500, 5500, 5500},
        {"model 11 band edge 1901", 11, 1901, 3, 1, 100, 0, 0, 6000, 6000, 6000},
        {"model 11 last band 3300", 11, 3300, 3, 1, 100, 0, 0, 5500, 5500, 5500},
        {"model 11 past the bands 3301", 11, 3301, 3, 1, 100, 0, 0, 6000, 6000, 6000},
        {"model 12 class 1 uni", 12, 1800, 1, 0, 100, 0, 0, 3175, 2500, 5000},
        {"model 8 class 2 at 50 %", 8, 1800, 2, 1, 50, 0, 0, 1481, 1481, 3850},
        {"speed limit above 100 counts as 100", 12, 1800, 0, 1, 150, 0, 0, 2116, 2116, 5000},
        {"legacy class 2", 3, 1800, 2, 1, 100, 0, 0, 441, 441, 1000},
        {"legacy class 3 capped", 3, 1800, 3, 1, 100, 0, 0, 511, 511, 1000},
        {"legacy uni returns at the return speed", 3, 1800, 2, 0, 100, 0, 0, 441, 255, 1000},
        {"legacy model 0", 0, 1800, 1, 1, 100, 0, 0, 449, 449, 1000},
        {"legacy calibrated class 0", 3, 1800, 0, 1, 100, 300, 280, 300, 280, 1000},
        {"legacy calibrated class 0 uni", 3, 1800, 0, 0, 100, 300, 280, 300, 255, 1000},
        {"legacy half calibrated is not calibrated", 3, 1800, 0, 1, 100, 300, 0, 220, 220, 1000},
        {"speed class out of range", 3, 1800, 7, 1, 100, 0, 0, 511, 511, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MachineModelCode = static_cast<std::int8_t>(c.model);
        // The computation overwrites this range for models 8, 11 and 12. Without the reset a
        // legacy case would start from the range of the case before it and not from the 1000 it
        // expects to keep.
        SetParm("Motion.Carriage.MaxSpeedRange", 1000);
        SetParm("Motion.Carriage.PrintingWidth", c.width);
        SetParm("Settings.Carriage.SpeedLimit", c.speedLimit);
        // The keys count the speed classes from 1 and the code from 0, so CalibratedSpeed1 belongs
        // to class 0. Both directions must be set to count: 300 forward with 0 reverse gives the
        // uncalibrated 220.
        SetParm("Motion.Carriage.CalibratedSpeed1Forward", c.calibratedForward);
        SetParm("Motion.Carriage.CalibratedSpeed1Reverse", c.calibratedReverse);
        SetJob(1, c.direction, c.speedClass, 1000);
        ComputeXSpeed(c.speedClass);
        EXPECT_EQ(Job.forwardSpeed, c.forward);
        EXPECT_EQ(Job.backSpeed, c.back);
        EXPECT_EQ(ParmInt("Motion.Carriage.MaxSpeedRange"), c.range);
    }
    // The fixture's TearDown leaves the model alone, so it is reset here for the next test.
    MachineModelCode = 0;
}

// Servo-carriage jobs with their drives: speeds, anticipations, pass ends, time between passes and average speed
// against the reference.
TEST_F(JobMotion, ServoJobProfileFollowsTheReference) {
    struct Case {
        const char* what;
        int model, passes, direction, speedClass, feed0, width;
        double printingWidth;
        int yJerkAfter;  // the media drive's jerk the job leaves
    };
    const Case cases[] = {
        {"model 12 uni, one pass", 12, 1, 0, 1, 20000, 6000, 1800, 32},
        {"model 12 bidi, four passes", 12, 4, 1, 2, 5000, 6000, 1800, 64},
        {"model 13 bidi, eight passes", 13, 8, 1, 3, 2500, 12000, 1800, 128},
        {"model 11 bidi at 1850 mm", 11, 2, 1, 3, 10000, 6000, 1850, 20},
        {"model 11 uni at 1950 mm", 11, 2, 0, 3, 10000, 6000, 1950, 20},
        {"model 12 passes beyond the jerk rows", 12, 9, 1, 1, 3000, 6000, 1800, 20},
    };
    // The media drive starts each case with a jerk of 20. That value is still there after the job
    // start for model 11 and for nine passes on model 12, which shows that these jobs leave it
    // alone.
    constexpr int kCarriageAccel = 15000, kMediaAccel = 12000, kXJerk = 30, kYJerk = 20;
    SetParm("Motion.Carriage.PrintingPosition", 300);
    SetParm("Status.PrintStart", 10);
    SetParm("Motion.Carriage.Width", 200);
    SetParm("Motion.Carriage.ReturnSpeed", 60);
    SetParm("Motion.Belt.MaxSpeed", 80);
    SetParm("Motion.Belt.MaxSpeedRange", 3000);
    SetParm("Settings.Carriage.SpeedLimit", 100);
    std::string json = "[";
    for (const Case& c : cases) {
        // The limits in the reference's input come from CarriageLimitsOf, so this test does not
        // check the choice of a width band. CarriageSpeedsByModel does that with fixed numbers.
        const CarriageLimits limits = CarriageLimitsOf(c.model, c.printingWidth);
        // The reference has to calculate with the jerk the job sets, not with the one it finds.
        // One pass on model 12 turns 20 into 32, so 32 is sent; nine passes send 20.
        const int yJerk = (c.model == 12 || c.model == 13) && c.passes <= 8 ? c.yJerkAfter : kYJerk;
        char row[1024];
        // The fixed numbers in this text repeat the parameters set above and the xOffset set in
        // the loop below, and have to change with them. The drive resolution is written with 17
        // digits so that the double arrives unchanged.
        std::snprintf(row, sizeof row,
                      "%s{\"kind\":\"job\",\"model\":%d,\"limit\":%g,\"range\":%d,\"speedPercent\":100,\"direction\":%d,"
                      "\"speedClass\":%d,\"returnSpeed\":60,\"carriageCpi\":2540,\"beltCpi\":10000,"
                      "\"xDriveRes\":%.17g,\"yDriveRes\":32768,\"carriageAccel\":%d,\"carriageDecel\":%d,"
                      "\"mediaAccel\":%d,\"mediaDecel\":%d,\"xJerkMs\":%d,\"yJerkMs\":%d,\"beltMaxSpeed\":80,"
                      "\"beltRange\":3000,\"feed0\":%d,\"flags\":0,\"width\":%d,\"xResolution\":600,\"xOffset\":100,"
                      "\"printingPosition\":300,\"printStart\":10,\"carriageWidth\":200,\"rowGap\":432,"
                      "\"encoderDpi\":600,\"passes\":%d}",
                      json.size() > 1 ? "," : "", c.model, limits.speedLimit, limits.maxSpeedRange, c.direction,
                      c.speedClass, 56692913 / 10000.0, kCarriageAccel, kCarriageAccel, kMediaAccel, kMediaAccel,
                      kXJerk, yJerk, c.feed0, c.width, c.passes);
        json += row;
    }
    const auto expected = Reference(json + "]");
    ASSERT_EQ(expected.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // New drives for each case, because a job start changes the media drive's jerk and the
        // next case must begin at 20 again.
        DriveMachine drives(c.model, kCarriageAccel, kMediaAccel, kXJerk, kYJerk);
        SetParm("Motion.Carriage.PrintingWidth", c.printingWidth);
        SetJob(c.passes, c.direction, c.speedClass, c.feed0, c.width);
        // Set after SetJob, which clears the header; the reference is given the same 100.
        Job.xOffset = 100;
        // LoggedValue takes the first matching line, so each case has its own capture, opened
        // before the job starts.
        qvtest::LogRingCapture log;
        ASSERT_TRUE(PrintJobControl::StartJob());
        const auto& e = expected[i];
        // The row holds, in this order, forward and back speed, both anticipations, start and end
        // position, the time between passes and the average speed.
        ASSERT_EQ(e.size(), 8u);
        EXPECT_EQ(Job.forwardSpeed, e[0]);
        EXPECT_EQ(Job.backSpeed, e[1]);
        EXPECT_EQ(Job.xAnticipation, e[2]);
        EXPECT_EQ(Job.yAnticipation, e[3]);
        EXPECT_EQ(Job.xStart, e[4]);
        EXPECT_EQ(Job.xEnd, e[5]);
        // This value is read back from log text, so the tolerance allows for rounding in the third
        // decimal.
        EXPECT_NEAR(LoggedValue(log, "TimeBetweenPasses="), e[6], 0.0006);
        EXPECT_NEAR(Job.averageSpeed, e[7], 1e-6);
        EXPECT_GT(Job.averageSpeed, 0);
        EXPECT_EQ(drives.media().Get("JerkLimitation", nullptr, 0), c.yJerkAfter);
        // A unidirectional job prints on the forward move and then returns, so nothing is
        // anticipated, and the time between passes is made up of both moves.
        if (c.direction == 0) {
            EXPECT_EQ(Job.xAnticipation, 0);
            EXPECT_EQ(Job.yAnticipation, 0);
            EXPECT_TRUE(LoggedText(log, "(CarriageMoveTime+CarriageBackTime)"));
        }
        // The forward speed, not the back speed, beside the forward metres per second.
        EXPECT_TRUE(LoggedText(log, "(fwd_speed=" + std::to_string(Job.forwardSpeed) + ")"));
    }
}

// The fixture's machine object has no drives to take ramps and resolutions from. The job must
// still start, with the reason logged and the average left at the 0 that SetJob put there.
TEST_F(JobMotion, WithoutDrivesTheAverageSpeedCannotBeComputed) {
    MachineModelCode = 12;
    SetJob(1, 0, 1, 20000);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(PrintJobControl::StartJob());
    EXPECT_TRUE(LoggedText(log, "Not possible to calculate Kvr.printjob.average_speed"));
    EXPECT_EQ(Job.averageSpeed, 0);
    MachineModelCode = 0;
}

TEST_F(JobMotion, LampCarriagePassEnds) {
    MachineModelCode = 3;
    SetParm("Motion.Carriage.PrintingPosition", 300);
    SetParm("Motion.CarriageLamps.Installed", 1);
    SetParm("Motion.CarriageLamps.Size", 100);
    SetParm("Motion.CarriageLamps.Offset", 20);
    SetParm("Motion.CarriageLamps.HeadsBoundingBox", 400);
    // The job is bidirectional and this anticipation is not zero, yet both anticipations are
    // expected to be 0 below: with lamps on the carriage the pass ends already include the margin.
    SetParm("Motion.Carriage.Anticipation", 5);
    SetJob(2, 1, 1, 1000);
    ASSERT_TRUE(PrintJobControl::StartJob());
    // 100 counts per mm: margin = max(ramp 0, 120 mm); x_start = 300 mm - 432/600 inch - margin.
    EXPECT_EQ(Job.xStart, 30000 - 1828 - 12000);
    // The printing position, 400 mm of bounding box, the print's 600 dots at 600 dpi (one inch,
    // 2540 counts) and the 120 mm margin, 84540 in all.
    EXPECT_EQ(Job.xEnd, 30000 + 40000 + 2540 + 12000);
    EXPECT_EQ(Job.xAnticipation, 0);
    EXPECT_EQ(Job.yAnticipation, 0);
    MachineModelCode = 0;
}

TEST_F(JobMotion, LegacyAnticipationsAreCappedByTheSmallestFeed) {
    MachineModelCode = 3;
    SetParm("Motion.Carriage.Anticipation", 5);
    SetParm("Motion.Belt.Anticipation", 2);
    SetParm("HeadsLayout.HeadsPerColor", 2);
    SetJob(2, 1, 1, 1000);
    Job.banks = 2;
    // The smallest feed is deliberately not the first one. Measured by the first, the cap would be
    // 900 and the 787 would pass uncapped; 540 shows that the later feeds are looked at too.
    Job.feedCounts[1] = 600;
    ASSERT_TRUE(PrintJobControl::StartJob());
    EXPECT_EQ(Job.xAnticipation, 500);  // 5 mm, no ramp without the motion unit
    EXPECT_EQ(Job.yAnticipation, 540);  // 787 counts x 2 / 2, at most 90 % of 600
    // The same parameters with direction 0, so the zeros below come from the direction alone.
    SetJob(2, 0, 1, 1000);
    ASSERT_TRUE(PrintJobControl::StartJob());
    EXPECT_EQ(Job.xAnticipation, 0);
    EXPECT_EQ(Job.yAnticipation, 0);
    MachineModelCode = 0;
}

// The legacy carriage's ramp is the motion unit's longest, over both ramps and, bidirectional, both speeds.
TEST_F(JobMotion, LegacyRampAsksTheMotionUnitForEachSpeedAndRamp) {
    MachineModelCode = 3;
    auto motion = std::make_unique<Legacy_Motion_PLC>("Motion1", "Motion", 3, nullptr);
    // The machine holds a plain pointer to an object that ends with this test body, while the
    // machine belongs to the fixture and lives longer. The pointer is therefore cleared before the
    // end.
    machine.MotionUnit = motion.get();
    SetParm("Motion.Carriage.Anticipation", 5);
    SetParm("Motion.Carriage.AccelerationRamp", 20);
    SetParm("Motion.Carriage.DecelerationRamp", 60);
    SetParm("Motion.Carriage.Approach", 5);
    // The back speed is higher than the forward one, so it decides the longest ramp when both
    // directions print.
    SetParm("Motion.Carriage.CalibratedSpeed1Forward", 300);
    SetParm("Motion.Carriage.CalibratedSpeed1Reverse", 400);
    struct Case {
        const char* what;
        int direction;
        int ramp;
    };
    // The expected ramps come from the motion unit's own function. The approach of 5 goes with the
    // acceleration ramp and 0 with the deceleration ramp, so this test checks which combinations
    // are asked for, not the ramp formula.
    const auto r = [](int speed, int ramp, int approach) { return Legacy_Motion_PLC::AccDecRamp(speed, ramp, approach, 0); };
    const Case cases[] = {
        {"bidirectional: the back speed counts", 1,
         std::max({r(300, 20, 5), r(300, 60, 0), r(400, 20, 5), r(400, 60, 0)})},
        {"unidirectional: the forward speed alone", 0, std::max(r(300, 20, 5), r(300, 60, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetJob(2, c.direction, 0, 1000);
        qvtest::LogRingCapture log;
        EXPECT_EQ(ComputeXSpeed(0), c.ramp);
        // The log has the ramp in mm, hence the division by 100 counts per mm; the tolerance
        // covers rounding in the second decimal.
        EXPECT_NEAR(LoggedValue(log, "X Acc/Dec Ramp: "), c.ramp / 100.0, 0.006);
    }
    // If both ramps were equal, the two cases could not tell whether the back speed was taken into
    // account.
    EXPECT_GT(cases[0].ramp, cases[1].ramp);
    SetJob(2, 1, 0, 1000);
    ASSERT_TRUE(PrintJobControl::StartJob());
    // 5 mm of anticipation are 500 counts, and the longest ramp is added to them.
    EXPECT_EQ(Job.xAnticipation, 500 + cases[0].ramp);
    machine.MotionUnit = nullptr;
    SetParm("Motion.Carriage.CalibratedSpeed1Forward", 0);
    SetParm("Motion.Carriage.CalibratedSpeed1Reverse", 0);
    MachineModelCode = 0;
}

TEST_F(JobMotion, OverrunsBeyondTheLimitsAbortBeforeAnyMove) {
    struct Case {
        const char* what;
        double startOverrun, endOverrun, minLimit, maxLimit;
        int error;  // 0: accepted
        int xStartShift, xEndShift;  // counts, when accepted
    };
    // 10 mm of overrun are 1000 counts, subtracted at the start and added at the end. The limits
    // of the refused cases are out of reach: a minimum of 1e6 lies above the start position, and a
    // maximum of 0 lies below the end.
    const Case cases[] = {
        {"start overrun within the limit", 10, 0, -1e9, 1e9, 0, -1000, 0},
        {"end overrun within the limit", 0, 10, -1e9, 1e9, 0, 0, 1000},
        {"start overrun below the minimum", 10, 0, 1e6, 1e9, 260, 0, 0},
        {"end overrun above the maximum", 0, 10, -1e9, 0, 261, 0, 0},
    };
    MachineModelCode = 3;
    SetParm("Motion.Carriage.PrintingPosition", 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetParm("Settings.Carriage.XOverRunMMstart", 0);
        SetParm("Settings.Carriage.XOverRunMMend", 0);
        SetJob(1, 1, 1, 1000);
        // A start without overrun gives the positions that the shifts are measured from. In the
        // last case it still runs under the minimum of 1e6 left by the case before and has to
        // succeed all the same.
        ASSERT_TRUE(PrintJobControl::StartJob());
        const int xStart = Job.xStart, xEnd = Job.xEnd;
        SetParm("Settings.Carriage.XOverRunMMstart", c.startOverrun);
        SetParm("Settings.Carriage.XOverRunMMend", c.endOverrun);
        SetParm("Motion.Carriage.MinPulsesLimit", c.minLimit);
        SetParm("Motion.Carriage.MaxPulsesLimit", c.maxLimit);
        // Errors add up in the application, and a refused case expects exactly one.
        app.ClearErrors();
        // A refused start must turn this state into aborting, and an accepted one must leave it as
        // it is.
        JobState = kJobReceiving;
        qvtest::LogRingCapture log;
        const bool started = PrintJobControl::StartJob();
        if (c.error) {
            EXPECT_FALSE(started);
            EXPECT_EQ(JobState.load(), kJobAborting);
            ASSERT_EQ(app.Errors().size(), 1u);
            EXPECT_EQ(app.Errors()[0][0], c.error);
            EXPECT_TRUE(LoggedText(log, "out of range"));
            // The refusal has to come before the first position command, so neither axis may have
            // one in the log.
            EXPECT_FALSE(LoggedText(log, "CMD_X_POSITION"));
            EXPECT_FALSE(LoggedText(log, "CMD_Y_POSITION"));
        } else {
            EXPECT_TRUE(started);
            EXPECT_EQ(JobState.load(), kJobReceiving);
            EXPECT_EQ(Job.xStart, xStart + c.xStartShift);
            EXPECT_EQ(Job.xEnd, xEnd + c.xEndShift);
        }
    }
    JobState = kJobNone;
    SetParm("Settings.Carriage.XOverRunMMstart", 0);
    SetParm("Settings.Carriage.XOverRunMMend", 0);
    SetParm("Motion.Carriage.MinPulsesLimit", -1e9);
    SetParm("Motion.Carriage.MaxPulsesLimit", 1e9);
    MachineModelCode = 0;
}

// The same limit reached through the complete job start: the failure of the motion set-up has to
// appear in the job's state and leave a job that can still be ended normally.
TEST_F(JobMotion, JobStartEndsAbortedWhenTheStartOverrunPassesTheLimit) {
    job_test::Layout(0, 1, 1);
    SetParm("Settings.Carriage.XOverRunMMstart", 10);
    SetParm("Motion.Carriage.MinPulsesLimit", 1e6);
    qvtest::LogRingCapture log;
    JOB_StartWith(job_test::Rip(600, 100, 600, 600, 1, 3), nullptr);
    EXPECT_EQ(JobState.load(), kJobAborting);
    ASSERT_FALSE(app.Errors().empty());
    EXPECT_EQ(app.Errors().back()[0], 260);
    EXPECT_FALSE(LoggedText(log, "CMD_X_POSITION"));
    // Aborts and ends the job, which brings the state back to none; the record it leaves is
    // cleared too.
    job_test::Finish();
    EXPECT_EQ(JobState.load(), kJobNone);
    SetParm("Settings.Carriage.XOverRunMMstart", 0);
    SetParm("Motion.Carriage.MinPulsesLimit", -1e9);
    // Layout filled the print modes, and this fixture's TearDown does not reset them.
    ResetPrintModes();
}

TEST(JobMotionUv, LampWindowsFollowThePassEnds) {
    MotionApp app({"-uv"});
    PLOTTER machine;
    // This test does not use the fixture, so it sets the resolutions itself and clears the global
    // state at its end.
    SetParm("Motion.Carriage.EncoderResolution", 2540);
    SetParm("Motion.Belt.EncoderResolution", 10000);
    SetParm("Motion.Carriage.PrintingPosition", 500);
    SetId(179, 80);
    MachineModelCode = 3;
    SetJob(2, 1, 1, 1000, 6000);  // 254 mm
    ASSERT_TRUE(PrintJobControl::StartJob());
    // 100 counts per mm; margin 230 mm.
    EXPECT_EQ(Job.xStart, 50000 - 23000 - 5000);
    // 6000 dots are 10 inches or 25400 counts, and 46000 is the 230 mm margin taken twice. With a
    // start of 22000 the end is 157400.
    EXPECT_EQ(Job.xEnd, Job.xStart + 25400 + 64000 + 46000);
    EXPECT_EQ(Job.xAnticipation, 0);
    EXPECT_EQ(Job.yAnticipation, 0);
    EXPECT_EQ(UvLampPower.load(), 80);
    // In numbers the windows are 22500, 55400, 124000 and 156900. They are symmetrical: the first
    // two values lie 32900 counts apart, and so do the last two.
    EXPECT_EQ(UvLampWindows[0].load(), Job.xStart + 500);
    EXPECT_EQ(UvLampWindows[1].load(), Job.xEnd - 102000);
    EXPECT_EQ(UvLampWindows[2].load(), Job.xStart + 102000);
    EXPECT_EQ(UvLampWindows[3].load(), Job.xEnd - 500);
    ResetState();
    ClearJobHeader();
    MachineModelCode = 0;
}

// Without a machine controller every command succeeds: what stops the sequence is the position limit, the
// printing-allowed wait and an abort during it.
TEST(JobMotionStart, LimitsAndAbortsEndTheStartSequence) {
    MotionApp app({"-no_ctrl"});
    PLOTTER machine;
    MachineModelCode = 12;
    SetJob(1, 0, 1, 1000);
    // StartJob is not run here, so the end position is written directly. 2000 lies above the
    // maximum of 1000 set next.
    Job.xEnd = 2000;
    SetParm("Motion.Carriage.MaxPulsesLimit", 1000);
    {
        SCOPED_TRACE("x_end above the limit");
        JobState = kJobPrinting;
        PrintJobControl control;
        try {
            control.StartJobMotion();
            ADD_FAILURE() << "no throw";
        } catch (const JobMotionError& e) {
            // The text is empty because the reason has already been raised as error 509. In the
            // roll case below the exception carries the text itself.
            EXPECT_STREQ(e.what(), "");
        }
        EXPECT_EQ(JobState.load(), kJobAborting);
        ASSERT_EQ(app.Raised().size(), 1u);
        // A position of 0 from rfind means that the text begins with the code; the raised texts
        // have the form "code message".
        EXPECT_EQ(app.Raised()[0].rfind("509", 0), 0u) << app.Raised()[0];
        EXPECT_NE(app.Raised()[0].find(". Exceeded positive X axis limit!"), std::string::npos) << app.Raised()[0];
    }
    // Lifts the limit so that the following blocks, which keep the same end position, get past
    // this check.
    SetParm("Motion.Carriage.MaxPulsesLimit", 1e9);
    {
        SCOPED_TRACE("printing allowed");
        JobState = kJobPrinting;
        // Remote mode is what allows printing here, so the wait ends at once. The next block takes
        // it away to hold the sequence in that wait.
        CTRL_EnterRemoteMode();
        PrintJobControl control;
        EXPECT_NO_THROW(control.StartJobMotion());
        EXPECT_EQ(Job.currentX, Job.xStart);
        EXPECT_EQ(UvLampsEnabled.load(), 1);
    }
    {
        SCOPED_TRACE("aborted while printing is held");
        // Set before the thread starts, because writing it later could overwrite the abort and
        // leave the sequence waiting.
        JobState = kJobPrinting;
        CTRL_ResetRemoteMode();
        std::thread abort([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            JobState = kJobAborting;
        });
        PrintJobControl control;
        const auto start = std::chrono::steady_clock::now();
        try {
            control.StartJobMotion();
            ADD_FAILURE() << "no throw";
        } catch (const JobMotionError& e) {
            EXPECT_STREQ(e.what(), "");
        }
        abort.join();
        // The abort comes after 200 ms. The limit shows that the wait watches the job state and
        // does not run on regardless.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    {
        // The roll logic answers the lowering request (or not) on its own thread.
        struct Case {
            // answers says whether the request is taken back, down what the sensor then shows, and
            // abort whether the job is aborted in place of an answer.
            const char* what;
            bool answers, down, abort;
            const char* thrown;  // null: no throw
        };
        const Case cases[] = {
            {"the roll goes down", true, true, false, nullptr},
            {"the roll stays up", true, false, false, "Pressure roll: sensor down not active"},
            {"aborted while the roll is awaited", false, false, true, ""},
        };
        QVFparm introduction("", 0, 1, 1, static_cast<double*>(nullptr), 7050, "%g");
        introduction.SetValue(1, false);
        // The machine keeps a pointer to a parameter that lives in this block, so it is set back
        // to null before the block ends.
        machine.MediaFeed.PressureRollIntroduction = &introduction;
        CTRL_EnterRemoteMode();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            JobState = kJobPrinting;
            // Each case starts with the roll up, so that the sequence has to ask for it and wait.
            machine.MediaFeed.PressureRollDown = 0;
            std::thread roll([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (c.answers) {
                    // The sensor is written before the request is cleared. The waiting side may
                    // look at the sensor as soon as the request is gone and would otherwise find
                    // the old value.
                    machine.MediaFeed.PressureRollDown = c.down;
                    machine.MediaFeed.PressureRollMoveRequest = 0;
                }
                if (c.abort) JobState = kJobAborting;
            });
            PrintJobControl control;
            const auto start = std::chrono::steady_clock::now();
            // Keeps a start without an exception apart from an exception with an empty text, which
            // is what an abort throws.
            std::string thrown = "(none)";
            try {
                control.StartJobMotion();
            } catch (const JobMotionError& e) {
                thrown = e.what();
            }
            roll.join();
            EXPECT_EQ(thrown, c.thrown ? c.thrown : "(none)");
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
        machine.MediaFeed.PressureRollIntroduction = nullptr;
        // In the aborted case nobody answers the request, so it is cleared here for the blocks
        // that follow.
        machine.MediaFeed.PressureRollMoveRequest = 0;
    }
    {
        SCOPED_TRACE("the heads refuse to start printing");
        JobState = kJobPrinting;
        CTRL_EnterRemoteMode();
        // The hook is global. It stands in for heads that refuse, and an empty function takes it
        // out again below.
        printengine::hooks::StartPrinting.Install([] { return false; });
        PrintJobControl control;
        EXPECT_THROW(control.StartJobMotion(), JobMotionError);
        printengine::hooks::StartPrinting.Install({});
    }
    JobState = kJobNone;
    CTRL_ResetRemoteMode();
    ResetState();
    ClearJobHeader();
    MachineModelCode = 0;
}

// The job start reaches the machine object even after a machine object of its own has come and gone.
TEST(JobMotionMachine, AJobStartsAfterAMachineObjectIsGone) {
    MotionApp app;
    // Asks for the machine object once before another is built, so that the one below comes and
    // goes while this one is already in use.
    Plotter();
    { PLOTTER gone; }
    SetJob(1, 0, 1, 1000);
    EXPECT_TRUE(PrintJobControl::StartJob());
    // Reading a member through Plotter() checks that it still reaches a usable object, one without
    // drives, after the inner one has been destroyed.
    EXPECT_EQ(Plotter().XAxisUnit, nullptr);
    ClearJobHeader();
}
