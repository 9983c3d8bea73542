// The belt machines end to end: every device of the model as a device model behind the gateway simulator's two
// CAN lines, the external rolls' drives behind gateways 4 and 5 or their Modbus PLCs, the controller building
// the machine of the model, starting its loop and running the start-up sequence to the ready state without an
// error, and the external rolls following the print engine's phases. The gateways and PLCs sit at their machine
// addresses, so each case runs itself again inside a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "corelib/qv.h"
#include "log_capture.h"
#include "machine/models/belt_machine.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/units/ext_roll.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/machine_env.h"
#include "sim/devices/cia402_drive.h"
#include "sim/machines/belt_rig.h"
#include "sim/plc/plc_sim.h"
#include "models/belt_fixture.h"
#include "test_util.h"
#include "wired_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wired_test::eventually;

struct WiredCase {
    const char* name;
    int model;
    const char* option;
    int width;
    int unwinderType, winderType;
    bool movingRoll;
};

void PrintTo(const WiredCase& c, std::ostream* os) { *os << c.name; }

class BeltMachineWired : public ::testing::TestWithParam<WiredCase> {};

}  // namespace

TEST_P(BeltMachineWired, BuildsStartsAndFollowsThePrintPhases) {
    const WiredCase c = GetParam();
    if (wired_test::RanInPrivateNetwork()) return;

    wired_test::WiredBelt w({c.model, c.width, c.unwinderType, c.winderType, c.movingRoll, false}, c.option,
                            {{"NVram.ExtUnwinderRollDirection", 1},
                             {"NVram.ExtWinderRollDirection", 1},
                             {"Motion.CarriageHeight.MaxPulsesLimit", 100000}});
    PLOTTER& machine = w.machine;
    wired_test::WiredApp& app = w.app;
    beltrig::BeltRig& rig = w.rig;
    qvtest::LogRingCapture log;
    {
        ASSERT_TRUE(w.Build()) << FieldBus::GetError().code << " " << ::testing::PrintToString(app.Errors());
        EXPECT_TRUE(machine.IsRunning());
        EXPECT_NE(machine.SafetyPlc, nullptr);
        EXPECT_NE(machine.WasherSlot, nullptr);
        EXPECT_EQ(machine.MovingRollUnit != nullptr, c.movingRoll);
        EXPECT_TRUE(w.StartUp()) << ::testing::PrintToString(app.Errors());
        if (const char* dump = std::getenv("QV_WIRED_LOG")) {
            std::ofstream out(dump);
            for (const auto& line : log.Lines()) out << line << "\n";
        }
        EXPECT_TRUE(belt_test::Logged(log, "Start-up sequence done"));
        EXPECT_EQ(app.Errors(), std::vector<std::string>{});
        // The carriage's deceleration as without a "Motion.par" line: its default 0 lies below its minimum and
        // never reaches the drive; the ramp in force stays through a parameter push, and 0 cannot be entered.
        QVFparm* ramp = QVFparm::Find("Motion.Carriage.DecelerationRamp");
        const int before = CarriageDecel.load();
        EXPECT_GT(before, 0);
        ramp->ResetToDefault();
        EXPECT_EQ(ramp->Value(), 0);
        CTRL_UpdateMotionParameters(true);
        EXPECT_EQ(CarriageDecel.load(), before);
        EXPECT_GT(machine.XAxisUnit->axes[machine.XAxisIndex].move[2], 0);
        EXPECT_FALSE(ramp->SetText("0"));

        // The print engine's pass loop: phase 1, a few media steps, phase 2.
        AverageProductionSpeed = 0.2f;
        std::thread printThread([&] {
            ExtUnwinder_OnPrintPhase(machine, 1);
            ExtWinder_OnPrintPhase(machine, 1);
            for (int step = 0; step < 3; ++step) {
                ExtUnwinder_OnPrintPhase(machine, 5);
                ExtWinder_OnPrintPhase(machine, 5);
                std::this_thread::sleep_for(100ms);
            }
        });
        printThread.join();
        for (int i = 0; i < 2; ++i) {
            if (!rig.RollDrive(i)) continue;
            SCOPED_TRACE(i == 0 ? "external unwinder" : "external winder");
            qv::sim::Cia402Drive& drive = *rig.RollDrive(i);
            EXPECT_TRUE(eventually([&] { return drive.velocity() != 0; }, 10s)) << "the roll follows the media steps";
        }
        std::thread([&] {
            ExtUnwinder_OnPrintPhase(machine, 2);
            ExtWinder_OnPrintPhase(machine, 2);
        }).join();
        EXPECT_EQ(ext_roll::LastRpm(ext_roll::Unit::Unwinder), 0);
        EXPECT_EQ(ext_roll::LastRpm(ext_roll::Unit::Winder), 0);
        for (int i = 0; i < 2; ++i) {
            plcsim::PlcSimulator* link = rig.Link(i);
            if (!link) continue;
            SCOPED_TRACE(i == 0 ? "unwinder link" : "winder link");
            // The average production speed in the link's units: 0.2 m/s x 60 x 1000 / 50.
            EXPECT_TRUE(eventually([&] { return link->Register(102) == 240; }, 10s)) << link->Register(102);
        }
        AverageProductionSpeed = 0.0f;
        EXPECT_EQ(app.Errors(), std::vector<std::string>{});
        EXPECT_EQ(ParmsReadUndeclared(), std::vector<std::string>{});

        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(machine.IsRunning());
    }
}

// A Lexium drive that takes a dictionary or a motor download warm-starts: from the command on it answers nothing,
// then boots with its saved values. The program's restart waits for the boot-up: the rebuild's first SDO to every
// warm-started drive comes after its boot, and the scaling, current limit and jerk that the rebuild writes are what
// the drive holds afterwards (a boot after them would have put the saved ones back).
TEST(BeltRigWired, WarmStartedDrivesBootBeforeTheRebuildsFirstSdo) {
    if (wired_test::RanInPrivateNetwork()) return;
    struct WarmStart {
        bool followed = false;      // an SDO came after the command
        bool bootedFirst = false;   // the drive had booted by then
    };
    struct Watch {
        std::string name;
        std::shared_ptr<qv::sim::DeviceModel> model;
        std::mutex mutex;
        int bootsAtCommand = 0;
        std::vector<WarmStart> starts;
    };
    wired_test::WiredBelt w({12, 1800, 2, 2, true, false}, "-minitessa",
                            {{"NVram.ExtUnwinderRollDirection", 1}, {"NVram.ExtWinderRollDirection", 1}});
    std::vector<std::unique_ptr<Watch>> watches;
    for (const beltrig::Device& d : w.rig.Devices()) {
        if (d.kind != "lxm32") continue;
        auto watch = std::make_unique<Watch>();
        watch->name = d.name;
        watch->model = d.model;
        Watch* seen = watch.get();
        // Under the model's lock, on the simulator's thread.
        d.model->observeSdo([seen](std::uint16_t index, std::uint8_t sub, bool write) {
            std::lock_guard lock(seen->mutex);
            if (write && index == 0x3001 && sub == 0x1D) {
                seen->bootsAtCommand = seen->model->bootCount();
                seen->starts.emplace_back();
            } else if (!seen->starts.empty() && !seen->starts.back().followed) {
                seen->starts.back().followed = true;
                seen->starts.back().bootedFirst = seen->model->bootCount() > seen->bootsAtCommand;
            }
        });
        watches.push_back(std::move(watch));
    }
    ASSERT_TRUE(w.Build()) << FieldBus::GetError().code << " " << ::testing::PrintToString(w.app.Errors());
    EXPECT_EQ(w.app.Errors(), std::vector<std::string>{});
    int warmStarted = 0;
    for (auto& watch : watches) {
        SCOPED_TRACE(watch->name);
        watch->model->observeSdo(nullptr);
        std::lock_guard lock(watch->mutex);
        if (watch->starts.empty()) continue;
        ++warmStarted;
        for (const WarmStart& start : watch->starts) {
            EXPECT_TRUE(start.followed) << "the rebuild never asked the drive again";
            EXPECT_TRUE(start.bootedFirst) << "an SDO of the rebuild reached the drive before its boot-up";
        }
        // What the last build wrote is what the drive holds, once any restart still under way has ended.
        EXPECT_TRUE(eventually([&] { return !watch->model->restarting(); }, 10s));
        const std::vector<qv::sim::SdoWrite> writes = watch->model->sdoWrites();
        auto lastWritten = [&](std::uint16_t index, std::uint8_t sub) -> std::optional<std::vector<std::uint8_t>> {
            for (auto it = writes.rbegin(); it != writes.rend(); ++it)
                if (it->index == index && it->sub == sub) return it->bytes;
            return std::nullopt;
        };
        ASSERT_TRUE(lastWritten(0x3011, 0x0C)) << "the current limit was never written";
        for (const auto& [index, sub] : {std::pair<std::uint16_t, std::uint8_t>{0x3006, 0x07}, {0x3006, 0x08},
                                         {0x3011, 0x0C}, {0x3006, 0x0D}}) {
            const auto written = lastWritten(index, sub);
            if (!written) continue;
            std::vector<std::uint8_t> held = watch->model->bytes(index, sub);
            held.resize(written->size());
            EXPECT_EQ(held, *written) << std::hex << index << ":" << int(sub);
        }
    }
    // The X axis takes its motor's parameters at every first start, and warm-starts for them.
    EXPECT_GE(warmStarted, 1);
}

INSTANTIATE_TEST_SUITE_P(
    BeltModels, BeltMachineWired,
    ::testing::Values(WiredCase{"Model12", 12, "-minitessa", 1800, 2, 2, true},
                      WiredCase{"Model13Narrow", 13, "-zod20", 1800, 3, 3, false},
                      WiredCase{"Model13Wide", 13, "-zod20", 2400, 2, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });
