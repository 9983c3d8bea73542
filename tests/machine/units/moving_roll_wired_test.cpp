// Wired: the moving roll's devices and the belt drive as models behind the gateway simulator, the automation
// loop thread at 1 ms. The five blocks are downloaded and computed in the gateway: the roll lowers and raises
// with its sensors, swings between the pendulum margins, follows the belt through the follow selector while
// its return speed adapts, and the E+L motor runs on the tension PID. The gateway sits at its machine address,
// so the test runs itself again inside a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/gateway/vzb_fb.h"
#include "drivers/lxm32.h"
#include "drivers/vzb224.h"
#include "drivers/vzb231.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "netns.h"
#include "printengine/engine_state.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/pressure_roll_board.h"
#include "sim/devices/vzb224.h"
#include "sim/gateway/gateway_sim.h"
#include "sim/gateway/quick_timing.h"
#include "state/app_state.h"
#include "state/print_engine_state.h"
#include "test_util.h"
#include "units/moving_roll_fixture.h"

using mroll::Mode;
using mroll::UpDown;
using qv::sim::Cia402Drive;

namespace {

void noSleep(std::uint32_t) {}

bool eventually(const std::function<bool()>& done, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void shortGatewayTimes() {
    vzb::timing() = gwsim::QuickTiming(2000, 3000, 2000);
}

std::uint32_t objectOf(const gwsim::FunctionBlock& b, std::uint16_t index, int sub) {
    auto o = b.objects.find(std::uint32_t(index) << 8 | static_cast<std::uint32_t>(sub));
    return o == b.objects.end() ? 0xDEADBEEFu : o->second;
}

}  // namespace

TEST(MovingRollWired, FollowsTheBeltBehindTheGateway) {
    QVTEST_IN_PRIVATE_NETWORK("2.1.1.1/32");
    shortGatewayTimes();
    VZB204::Install();
    FieldBus::ResetError();
    FieldBus::SetGatewayName(1, "GW1");
    FieldBus::SetClock(roll_test::pastRestartDelay, noSleep);
    FieldBus::DeleteNodes();
    QVFdrv::RegisterAxisErrors();

    qvtest::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directories("DeviceConfigs");
    std::ofstream("DeviceConfigs/YQKR8-SC-03.ccr") << "0x2012, 5, 2,E8,03\n";
    {
        unit_test::UnitApp app;
        app.SetPrinterState(3);
        machine_test::Parameters parameters(
            roll_test::WithExtra(roll_test::RollParameters(2), {{"Motion.PressureRoll.PendulumSpeed", 50},
                                                                {"Motion.PressureRoll.Kspeed", 1},
                                                                {"Motion.PressureRoll.AccDecReduction", 1}}),
            {{roll_test::kIntroductionId, 0}});
        printengine::ResetState();
        CTRL_ResetRemoteMode();
        MediaFeeding = 0;
        RollButtons = {};
        MachineModelCode = 12;

        auto roll = std::shared_ptr<Cia402Drive>(Cia402Drive::makeLxm32(12));
        roll->setStoredDictionaryName("YQKR8-SM-05");
        roll_test::CountsPerSecond(*roll, roll_test::kRollCountsPerTurn);
        auto board = std::make_shared<qv::sim::PressureRollBoard>(7);
        auto elMotor = std::shared_ptr<Cia402Drive>(Cia402Drive::makeLxm32(16));
        elMotor->setStoredDictionaryName("YQKR8-EL-01");
        roll_test::CountsPerSecond(*elMotor, roll_test::kElCountsPerTurn);
        auto elBoard = std::make_shared<qv::sim::Vzb224Model>(13);
        elBoard->setInput(1, true);
        elBoard->setAnalog(1, 1500);
        auto beltDrive = std::shared_ptr<Cia402Drive>(Cia402Drive::makeLxm32(2));
        roll_test::CountsPerSecond(*beltDrive, roll_test::kBeltCountsPerTurn);
        gwsim::GatewaySim sim;
        sim.AddModel(1, 12, roll);
        sim.AddModel(1, 7, board);
        sim.AddModel(1, 16, elMotor);
        sim.AddModel(1, 13, elBoard);
        sim.AddModel(0, 2, beltDrive);
        ASSERT_TRUE(sim.Start());

        PLOTTER machine;
        machine.periodSelector = 0;
        machine.startDelayMs = 0;
        LXM32* belt = LXM32::CreateLXM32M("Y Axis", 112, "pelor_vzb:1->can0:2", "");
        machine.AddDevice(belt);
        machine.MediaAxisUnit = belt;
        belt->axes[0].power = 1;
        machine.MediaFeed.PressureRollIntroduction = ParmRegistry.Get(roll_test::kIntroductionId);
        auto* unit = new MovingRoll("MovingRoll", 20712);
        machine.AddDevice(unit);
        machine.MovingRollUnit = unit;
        qvtest::LogRingCapture log;
        ASSERT_TRUE(machine.StartLoop()) << FieldBus::GetError().code;
        EXPECT_TRUE(eventually([&] { return unit->axes[0].ready && belt->axes[0].ready && unit->ElMotor->axes[0].ready; }));

        // The five blocks as the gateway holds them.
        const auto blocks = sim.Blocks();
        ASSERT_EQ(blocks.size(), 5u);
        const std::uint32_t types[5] = {2, 1, 2, 3, 1};
        for (int id = 1; id <= 5; ++id) EXPECT_EQ(blocks.at(id).type, types[id - 1]) << id;
        const gwsim::FunctionBlock& delta = blocks.at(1);
        EXPECT_EQ(objectOf(delta, 0xF001, 1), 10000u);  // Kspeed 1
        EXPECT_EQ(objectOf(delta, 0xF001, 5), 100u);    // AccDecReduction 1
        // value1 from the belt's "Actual speed": line 0, node 2, input PDO 3, high half.
        EXPECT_EQ(objectOf(delta, 0xF101, 1), 0x80000000u | 32u << 16 | (1u + 2u * (2u + 8u * 1u)));
        EXPECT_EQ(objectOf(delta, 0xF102, 1), 0x85000000u | 32u << 16 | 0u);
        EXPECT_EQ(objectOf(blocks.at(2), 0xF101, 1), 0xC5000000u | 32u << 16 | 0u) << "select value[1] <- delta result";
        EXPECT_EQ(objectOf(blocks.at(2), 0xF102, 1), 0x85000000u | 32u << 16 | (8u + 3u));
        const gwsim::FunctionBlock& pid = blocks.at(4);
        // value from the E+L board's "tension": line 1, node 13, input PDO 2, 16 bits.
        EXPECT_EQ(objectOf(pid, 0xF101, 1), 0x81000000u | 16u << 16 | (2u * (1u + 8u * 12u)));
        EXPECT_EQ(objectOf(pid, 0xF001, 10), 10u);
        EXPECT_EQ(objectOf(blocks.at(3), 0xF001, 6), 225671u);
        const auto maps = sim.PdoMaps();
        ASSERT_EQ(maps.size(), 2u);
        // The selectors' results onto the "Jog speed" of the roll motor (line 1, node 12) and the E+L motor (16).
        EXPECT_EQ(maps[0].first, 0xC5000000u | 32u << 16 | 8u);
        EXPECT_EQ(maps[0].second, 0xC1000000u | 32u << 16 | (1u + 2u * (3u + 8u * 11u)));
        EXPECT_EQ(maps[1].first, 0xC5000000u | 32u << 16 | 32u);
        EXPECT_EQ(maps[1].second, 0xC1000000u | 32u << 16 | (1u + 2u * (3u + 8u * 15u)));

        // Lowered in pendulum mode with its sensors; the roll motor is powered while the media feeds.
        MediaFeeding = 1;
        unit->RollMotor->Set("HomePosition", nullptr, 3000);
        ASSERT_TRUE(eventually([&] { return unit->axes[0].refDone && !unit->RollMotor->IsBusy(0); }));
        RollButtons.Pendulum = 1;
        ParmRegistry.Get(roll_test::kIntroductionId)->SetValue(1, false);
        machine.MediaFeed.PressureRollMoveRequest = 1;
        ASSERT_TRUE(eventually([&] { return unit->upDown() == UpDown::DOWN; }));
        EXPECT_EQ(machine.MediaFeed.PressureRollDown, 1);
        EXPECT_EQ(machine.MediaFeed.PressureRollMoveRequest, 0);

        // The pendulum turns past MaxRange - StopMargin (5000) and MinRange + StartMargin (1000).
        ASSERT_TRUE(eventually([&] { return unit->mode() == Mode::PENDULUM_MODE; }));
        double highest = 0, lowest = 1e9;
        ASSERT_TRUE(eventually([&] {
            highest = std::max(highest, roll->position());
            return unit->RollMotor->axes[0].target == 50;
        }));
        ASSERT_TRUE(eventually([&] {
            highest = std::max(highest, roll->position());
            lowest = std::min(lowest, roll->position());
            return unit->RollMotor->axes[0].target == 5950;
        }));
        EXPECT_GT(highest, 5000);
        EXPECT_LT(highest, 5950);
        ASSERT_TRUE(eventually([&] {
            lowest = std::min(lowest, roll->position());
            return roll->velocity() > 0;
        }));
        EXPECT_LT(lowest, 1000);
        EXPECT_GT(lowest, 50);

        // E+L on tension control: the PID result drives the E+L motor against the tension's error.
        RollButtons.Pendulum = 0;
        ASSERT_TRUE(eventually([&] { return unit->mode() == Mode::STOPPED && !unit->RollMotor->IsBusy(0); }));
        machine_test::Parameters::Set("Motion.EL.WithGrip", 1);
        ASSERT_TRUE(eventually([&] { return sim.Blocks().at(5).inputs[0] == 4; })) << "E+L selector on the PID";
        struct TensionCase {
            std::int16_t tension;
            int sign;  // of the E+L motor's speed: set point 1500, gains negative
        };
        for (const TensionCase t : {TensionCase{1000, -1}, TensionCase{2000, 1}}) {
            SCOPED_TRACE(t.tension);
            elBoard->setAnalog(1, t.tension);
            EXPECT_TRUE(eventually([&] { return t.sign * elMotor->velocity() > 100; }))
                << elMotor->velocity() << " pid " << ElPidResult;
        }
        machine_test::Parameters::Set("Motion.EL.WithGrip", 0);
        ASSERT_TRUE(eventually([&] { return sim.Blocks().at(5).inputs[0] == 1; })) << "E+L selector on the speed";
        EXPECT_TRUE(eventually([&] { return std::abs(elMotor->velocity()) < 5; })) << "belt and roll stand";

        // Follow mode: the roll goes with each belt move at the follow block's speed and the return speed adapts.
        machine_test::Parameters::Set("Motion.PressureRoll.MaxRange", 60000);
        RollButtons.Auto = 1;
        ASSERT_TRUE(eventually([&] { return unit->mode() == Mode::FM_BEGIN; }));
        std::vector<double> advances;
        for (int move = 0; move < 3; ++move) {
            const double before = roll->position();
            ASSERT_TRUE(belt->Move(0, 1, 4000, 1000, 10000, 10000, 0));
            ASSERT_TRUE(eventually([&] { return belt->IsMoving(0) && beltDrive->velocity() >= 1000; }));
            ASSERT_TRUE(eventually([&] { return unit->mode() == Mode::FOLLOW_MODE; }));
            EXPECT_EQ(sim.Blocks().at(2).inputs[0] & 0xFFFFFFFF, 1u) << "the follow selector on the belt";
            ASSERT_TRUE(eventually([&] { return !belt->IsMoving(0); }));
            advances.push_back(roll->position() - before);
        }
        for (double a : advances) EXPECT_GT(a, 800) << "the roll went with the belt";
        const std::regex correction(R"(return speed: (-?\d+) \(correction: (-?\d+)\))");
        int corrections = 0, nonZero = 0;
        for (const std::string& line : log.Texts()) {
            std::smatch m;
            if (!std::regex_search(line, m, correction)) continue;
            ++corrections;
            nonZero += std::stoi(m[2]) != 0;
        }
        // At least one a move: a correction that lifts the return speed past the belt's speed takes the condition
        // away until the belt is faster still, and the next one corrects what the roll went since.
        EXPECT_GE(corrections, 3);
        EXPECT_GE(nonZero, 1);
        EXPECT_NE(unit->ReturnSpeed(), 600.0);
        EXPECT_TRUE(eventually([&] {
            return static_cast<std::int32_t>(sim.Blocks().at(1).inputs[0] >> 32) ==
                   static_cast<std::int32_t>(unit->ReturnSpeed());
        })) << "the gateway's value2 is the return speed";

        // Up again with its sensors.
        RollButtons.Auto = 0;
        ParmRegistry.Get(roll_test::kIntroductionId)->SetValue(0, false);
        ASSERT_TRUE(eventually([&] { return unit->upDown() == UpDown::IDLE; }));
        EXPECT_EQ(machine.MediaFeed.PressureRollUp, 1);
        for (int subcode = 1; subcode <= 12; ++subcode) EXPECT_EQ(app.Count(500, subcode), 0) << subcode;

        machine.StopLoop();
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        machine.MovingRollUnit = machine.MediaAxisUnit = nullptr;
        machine.MediaFeed.PressureRollIntroduction = nullptr;
        delete unit;
        delete belt;
        sim.Stop();
        RollButtons = {};
        printengine::ResetState();
    }
    FieldBus::SetClock(nullptr, nullptr);
    FieldBus::ResetError();
    std::filesystem::current_path(previous);
}
