#pragma once
// The moving roll on its device models behind the stepped bus: the roll motor, the roll's control board with
// the roll it lifts, the belt drive and, with the E+L widener, the E+L motor and its tension board; the
// automation cycle stepped on simulated time (10 ms).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "automation/fieldbus.h"
#include "drivers/device_driver.h"
#include "drivers/lxm32.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "printengine/engine_state.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/pressure_roll_board.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/devices/vzb224.h"
#include "sim/stepped/cycle_stepper.h"
#include "state/app_state.h"
#include "state/print_engine_state.h"
#include "test_util.h"
#include "units/unit_fixture.h"

namespace roll_test {

constexpr std::int32_t kIntroductionId = 50;  // the pressure-roll request parameter
constexpr std::int64_t kPeriodUs = 10'000;

inline std::time_t pastRestartDelay() {
    static std::time_t t = 1000;
    return t += 10;
}

// The roll's drives configured, as a Lexium can be, to take velocities in encoder counts per second and ramps in
// counts per second squared (velocity and ramp scaling of 60 r/min per turn's counts): the roll range below is
// crossed in seconds, and each turn of a pendulum is seen cycle by cycle.
inline void CountsPerSecond(qv::sim::Cia402Drive& drive, std::int32_t countsPerTurn) {
    using D = qv::sim::Cia402Drive;
    drive.setValue(D::kScaling, D::kVelocityNumerator, 60);
    drive.setValue(D::kScaling, D::kVelocityDenominator, static_cast<std::uint32_t>(countsPerTurn));
    drive.setValue(D::kScaling, D::kRampNumerator, 60);
    drive.setValue(D::kScaling, D::kRampDenominator, static_cast<std::uint32_t>(countsPerTurn));
    drive.save();
}

// The counts per turn the moving roll's driver sets for its roll motor and its E+L motor, and the belt driver's
// default.
constexpr std::int32_t kRollCountsPerTurn = 2000, kElCountsPerTurn = 2048, kBeltCountsPerTurn = 131072;

// A roll range the models (speeds in counts per second) cross in seconds.
inline std::vector<std::pair<const char*, double>> RollParameters(int widener) {
    return {
        {"Motion.PressureRoll.MinRange", 0},
        {"Motion.PressureRoll.MaxRange", 6000},
        {"Motion.PressureRoll.StartMargin", 1000},
        {"Motion.PressureRoll.StopMargin", 1000},
        {"Motion.PressureRoll.Kspeed", 1.42},
        {"Motion.PressureRoll.AccDecReduction", 0.8},
        {"Motion.PressureRoll.SlowSpeed", 50},
        {"Motion.PressureRoll.ReturnSpeedInc", 10},
        {"Motion.PressureRoll.ReturnSpeedDec", 7},
        {"Motion.PressureRoll.PendulumSpeed", 50},
        {"Motion.EL.TensionSetpoint", 100},
        {"Motion.EL.pid_kp", -0.01},
        {"Motion.EL.pid_ki", -0.0001},
        {"Motion.EL.WithGrip", 0},
        {"Options.EnableWidener", static_cast<double>(widener)},
        {"Status.Widener", 1},
        {"Status.WidenerELCentering", 1},
        {"Status.WidenerSelvedgesPresent", 0},
        {"Status.PressureRollTemperatureSetpoint", 0},
        {"Settings.Belt.PressureRollTimeout", 60},
        {"Motion.Belt.EncoderResolution", 2540},
    };
}

inline std::vector<std::pair<const char*, double>> WithExtra(std::vector<std::pair<const char*, double>> base,
                                                            const std::vector<std::pair<const char*, double>>& extra) {
    for (const auto& [key, value] : extra) {
        bool replaced = false;
        for (auto& b : base)
            if (std::string(b.first) == key) {
                b.second = value;
                replaced = true;
            }
        if (!replaced) base.emplace_back(key, value);
    }
    return base;
}

struct BenchOptions {
    int widener = 0;
    std::vector<std::pair<const char*, double>> parameters;
    std::vector<std::string> switches;
};

class RollBench {
public:
    explicit RollBench(BenchOptions o = {})
        : app(o.switches), parameters(WithExtra(RollParameters(o.widener), o.parameters), {{kIntroductionId, 0}}) {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directories("DeviceConfigs");
        std::ofstream("DeviceConfigs/YQKR8-SC-03.ccr") << "0x2012, 5, 2,E8,03\n";
        FieldBus::SetClock(pastRestartDelay, [](std::uint32_t) {});
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        QVFdrv::RegisterAxisErrors();
        printengine::ResetState();
        CTRL_ResetRemoteMode();
        MediaFeeding = 0;
        RollButtons = {};
        AuxBeltMove = 0;
        previousModel_ = MachineModelCode;
        MachineModelCode = 12;
        app.SetPrinterState(3);
        stepper.setPeriodUs(kPeriodUs);
        stepper.add([this](std::int64_t now) { bus.step(now); });

        roll = std::shared_ptr<qv::sim::Cia402Drive>(qv::sim::Cia402Drive::makeLxm32(12));
        roll->setStoredDictionaryName("YQKR8-SM-05");
        CountsPerSecond(*roll, kRollCountsPerTurn);
        bus.add("pelor_vzb:1->can1:12", roll);
        board = std::make_shared<qv::sim::PressureRollBoard>(7);
        bus.add("pelor_vzb:1->can1:7", board);
        beltDrive = std::shared_ptr<qv::sim::Cia402Drive>(qv::sim::Cia402Drive::makeLxm32(2));
        CountsPerSecond(*beltDrive, kBeltCountsPerTurn);
        bus.add("pelor_vzb:1->can0:2", beltDrive);
        if (o.widener == 2) {
            elMotor = std::shared_ptr<qv::sim::Cia402Drive>(qv::sim::Cia402Drive::makeLxm32(16));
            elMotor->setStoredDictionaryName("YQKR8-EL-01");
            CountsPerSecond(*elMotor, kElCountsPerTurn);
            bus.add("pelor_vzb:1->can1:16", elMotor);
            elBoard = std::make_shared<qv::sim::Vzb224Model>(13);
            elBoard->setInput(1, true);  // "EL Ready"
            bus.add("pelor_vzb:1->can1:13", elBoard);
        }

        belt = LXM32::CreateLXM32M("Y Axis", 112, "pelor_vzb:1->can0:2", "");
        machine.AddDevice(belt);
        machine.MediaAxisUnit = belt;
        belt->axes[0].power = 1;  // a drive moves only powered
        machine.MediaFeed.PressureRollIntroduction = ParmRegistry.Get(kIntroductionId);
        unit = new MovingRoll("MovingRoll", 20712);
        machine.AddDevice(unit);
        machine.MovingRollUnit = unit;
        current_ = this;
        drivers::SetSleep([](std::uint32_t ms) {
            current_->stepper.advanceUs(std::int64_t{ms} * 1000);
            current_->bus.step(current_->stepper.nowUs());
        });
    }
    ~RollBench() {
        drivers::SetSleep(nullptr);
        current_ = nullptr;
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        FieldBus::SetClock(nullptr, nullptr);
        machine.MovingRollUnit = machine.MediaAxisUnit = nullptr;
        machine.MediaFeed.PressureRollIntroduction = nullptr;
        delete unit;
        delete belt;
        printengine::ResetState();
        CTRL_ResetRemoteMode();
        MediaFeeding = 0;
        RollButtons = {};
        MachineModelCode = previousModel_;
        std::filesystem::current_path(previous_);
    }
    RollBench(const RollBench&) = delete;
    RollBench& operator=(const RollBench&) = delete;

    // The bus start, and the cycles until every drive is ready.
    void start() {
        ASSERT_TRUE(FieldBus::Start(nullptr)) << FieldBus::GetError().code;
        ASSERT_EQ(FieldBus::GetError().code, 0);
        ASSERT_TRUE(until([&] { return unit->RollMotor->axes[0].ready && belt->axes[0].ready; }, 2000));
    }
    void runMs(std::int64_t ms) { stepper.runFor(ms * 1000); }
    template <class F>
    bool until(F&& done, std::int64_t ms) {
        return stepper.runUntil(std::forward<F>(done), static_cast<int>(ms * 1000 / kPeriodUs) + 1);
    }
    std::int64_t nowMs() const { return stepper.nowUs() / 1000; }
    void introduce(int value) { ParmRegistry.Get(kIntroductionId)->SetValue(value, false); }
    // The roll lowered in a mode (0 none, 1 pendulum, 2 follow), the sequence settled in DOWN.
    void lower(int mode) {
        RollButtons.Pendulum = mode == 1;
        RollButtons.Auto = mode == 2;
        introduce(1);
        machine.MediaFeed.PressureRollMoveRequest = 1;
        ASSERT_TRUE(until([&] { return unit->upDown() == mroll::UpDown::DOWN; }, 3000));
        stepper.run(2);  // the LEDs follow a cycle later
    }
    // The roll motor at a known position with its reference done.
    void homeRollAt(std::int32_t position) {
        unit->RollMotor->Set("HomePosition", nullptr, position);
        ASSERT_TRUE(until([&] { return unit->RollMotor->axes[0].refDone && !unit->RollMotor->IsBusy(0); }, 2000));
        ASSERT_TRUE(until([&] { return unit->RollMotor->axes[0].actualPosition == position; }, 500));
    }
    int faults(int subcode) { return app.Count(500, subcode); }

    unit_test::UnitApp app;
    machine_test::Parameters parameters;
    PLOTTER machine;
    qv::sim::SteppedBus bus;
    qv::sim::CycleStepper stepper{&machine};
    std::shared_ptr<qv::sim::Cia402Drive> roll, beltDrive, elMotor;
    std::shared_ptr<qv::sim::PressureRollBoard> board;
    std::shared_ptr<qv::sim::Vzb224Model> elBoard;
    LXM32* belt = nullptr;
    MovingRoll* unit = nullptr;

private:
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
    std::int8_t previousModel_ = 0;
    static inline RollBench* current_ = nullptr;
};

}  // namespace roll_test
