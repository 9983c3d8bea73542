// The machine of model 8 built by its builder on the stepped bus: the two Lexium drives, the unwinder inverter
// and the winder inverter whose relay runs the wiper, as device models; the wiper cycle, the roll keys and
// their direction learning, automatic mode, media end and the dryer, on simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/atv312.h"
#include "frameworklib/core/app/panel_queue.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/models/model8_tasks.h"
#include "printengine/engine_state.h"
#include "sim/devices/atv312_wiper.h"
#include "sim/devices/cia402_drive.h"
#include "sim/machines/re3.h"
#include "units/unit_fixture.h"

using namespace std::chrono_literals;

namespace {

using qv::sim::Atv312Model;
using qv::sim::Atv312WiperModel;
using qv::sim::Cia402Drive;
using Parameters = machine_test::Parameters;

// Unwinder inputs, and the winder's, as the builder binds them.
constexpr int kDancer = 1, kRevKey = 2, kFwdKey = 3, kThermal = 4, kMediaKey = 5, kPauseKey = 6;

class Model8App : public unit_test::UnitApp {
public:
    Model8App() : UnitApp({}, machine_test::HandToCommandLayer) {}
};

std::vector<std::pair<const char*, double>> Model8Parameters() {
    auto p = unit_test::UnitParameters();
    p.insert(p.end(), {
                          {"Devices.Enable.Xaxis", 1},
                          {"Devices.Enable.Yaxis", 1},
                          {"Devices.Enable.Unwinder", 1},
                          {"Devices.Enable.Winder", 1},
                          {"Devices.Enable.Carriage_VZB183", 0},
                          {"Devices.Enable.PMU_ISS_VZB184", 0},
                          {"Motion.Belt.RE3MotorLocation", 0},
                          {"Motion.Belt.MaxSpeed", 50},
                          {"NVram.UnwinderRollDirection", 0},
                          {"NVram.WinderRollDirection", 0},
                          {"Settings.Belt.DryerPower", 0},
                          {"Settings.Belt.DryerTemperature", 0},
                          {"Settings.Belt.HeatersTimeout", 0},
                      });
    return p;
}

// The machine, its devices and its clock; 10 ms cycles. Build() after the parameters a case needs. With a simulated
// machine set its drives and inverters are the set's, coupled by its media path.
class Model8Machine {
public:
    static constexpr std::int64_t kPeriodUs = 10'000;

    explicit Model8Machine(qv::sim::Re3Machine* set = nullptr) {
        if (set) {
            x = set->x;
            y = set->belt;
            unwinder = set->unwinder;
            winder = set->winder;
        }
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directories("DeviceConfigs");
        for (const char* file : {"RE3-U-02.ccr", "RE3-W+Wp-01.ccr"})
            std::ofstream(std::string("DeviceConfigs/") + file) << "0x203C, 2, 2,1E,00\n";
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        ResetUnitTasks();
        printengine::ResetState();
        MachineModelCode = 8;
        MachineStatusFlags = 0;
        RegisterMachineErrors();
        QVFdrv::RegisterAxisErrors();
        // The drives hold the dictionaries of their configuration files already.
        x->setStoredDictionaryName("RE3-X-01");
        y->setStoredDictionaryName("RE3-YL-01");
        bus.add("ixxat_can:11", x);
        bus.add("ixxat_can:12", y);
        bus.add("ixxat_can:14", unwinder);
        bus.add("ixxat_can:15", winder);
        stepper.setPeriodUs(kPeriodUs);
        stepper.add([this](std::int64_t now) { bus.step(now); });
        if (set) stepper.add([set](std::int64_t now) { set->step(now); });
        app.SetMainPanel(&panel);
        machine.ZImage.Position = 2000;  // the carriage clear of the wiper
    }
    ~Model8Machine() {
        app.SetMainPanel(nullptr);
        FieldBus::Stop();
        CTRL_ReleaseCommandEvents();
        machine.DeleteUnits();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        EXPECT_TRUE(ResetMachineState()) << "a machine thread outlived the test";
        printengine::ResetState();
        std::filesystem::current_path(previous_);
    }

    // Built and started; the tasks run from the end of the loop's warm-up on.
    void Build() {
        machine.BuildModel8();
        CTRL_CreateCommandEvents(machine);
        ASSERT_TRUE(FieldBus::Start(nullptr)) << FieldBus::GetError().code;
        RunMs(500);
    }
    void RunMs(std::int64_t ms) { stepper.runFor(ms * 1000); }
    bool RunUntil(const std::function<bool()>& done, std::int64_t limitMs) {
        return stepper.runUntil(done, static_cast<int>(limitMs * 1000 / kPeriodUs));
    }
    std::int64_t NowMs() const { return stepper.nowUs() / 1000; }
    ATV312& Drive(QVFdrv* unit) { return *static_cast<ATV312*>(unit); }
    int Direction(const char* key) { return ParmInt(key); }
    // The dryer settings, pushed into the machine as a parameter change pushes them.
    void DryerSettings(int power, int temperature, int timeoutS) {
        Parameters::Set("Settings.Belt.DryerPower", power);
        Parameters::Set("Settings.Belt.DryerTemperature", temperature);
        Parameters::Set("Settings.Belt.HeatersTimeout", timeoutS);
        CTRL_UpdateMotionParameters(false);
    }
    // Panel commands posted since the last look, as (id, value).
    std::vector<std::pair<std::int64_t, std::int64_t>> Posted() {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        PanelMessage message;
        while (panel.Get(message, 0ms)) out.emplace_back(message.wParam, message.lParam);
        return out;
    }

    Model8App app;
    Parameters parameters{Model8Parameters(), unit_test::DryerParameterIds()};
    PanelQueue panel;
    PLOTTER machine;
    qv::sim::SteppedBus bus;
    std::shared_ptr<Cia402Drive> x{Cia402Drive::makeLxm32(11)}, y{Cia402Drive::makeLxm32(12)};
    std::shared_ptr<Atv312Model> unwinder = std::make_shared<Atv312Model>(14);
    std::shared_ptr<Atv312WiperModel> winder = std::make_shared<Atv312WiperModel>(15);
    qv::sim::CycleStepper stepper{&machine};
    // Held for each cycle: a test that steps the machine while another thread waits in a command steps with it.
    std::mutex cycles;
    machine_test::SteppedTimeline timeline{stepper, &cycles};

private:
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
};

TEST(Model8Build, DevicesPointsAndTasks) {
    for (int dryer : {1, 2}) {
        SCOPED_TRACE(dryer);
        Model8Machine t;
        Parameters::Set("Options.EnableDryer", dryer);
        t.Build();
        PLOTTER& m = t.machine;
        EXPECT_TRUE(t.bus.unresolved().empty());
        EXPECT_EQ(m.DeviceCount(), 4);
        EXPECT_TRUE(m.DirectCan);
        EXPECT_EQ(m.SafetyGatewayStatus, 1);
        EXPECT_EQ(m.SafetyGatewayOperational, 1);
        ASSERT_TRUE(m.XAxisUnit && m.MediaAxisUnit && m.UnwinderUnit && m.WinderUnit);
        EXPECT_STREQ(m.XAxisUnit->name, "Xaxis");
        EXPECT_STREQ(m.MediaAxisUnit->name, "Yaxis");
        EXPECT_STREQ(m.UnwinderUnit->name, "Unwinder");
        EXPECT_STREQ(m.WinderUnit->name, "Winder+Wiper");
        EXPECT_EQ(m.UnwinderUnit->deviceId, 14);
        EXPECT_EQ(m.WiperUnit, m.WinderUnit);
        EXPECT_EQ(m.WinderUnit->useCount, 2);
        EXPECT_STREQ(m.WinderUnit->version, "ATV312 V5.1 IE37");
        const QVFaxis& xa = m.XAxisUnit->axes[0];
        EXPECT_EQ(xa.home[0], 150);
        EXPECT_EQ(xa.home[1], 350);
        EXPECT_EQ(xa.maxJogSpeed, 150);
        EXPECT_EQ(CarriageAccel.load(), 20000);
        EXPECT_EQ(m.MediaAxisUnit->axes[0].minJogSpeed, 100);
        EXPECT_EQ(m.MediaAxisUnit->axes[0].maxJogSpeed, 500);
        // Model 8's wiper commands wait for the wiper cycle, not for the winder's jogs.
        EXPECT_EQ(CTRL_CommandEvent(CMD_WIPER_MOVETO), &m.WiperEvent);

        for (const char* name : {"Ballerino", "Jog rev button", "Thermal switch", "Pause button", "Dryer temp."})
            EXPECT_NE(m.UnwinderUnit->FindIoPoint(name, qvfdrv::InputSection), 0u) << name;
        for (const char* name : {"Wiper down", "Water tank low", "Waste tank full"})
            EXPECT_NE(m.WinderUnit->FindIoPoint(name, qvfdrv::InputSection), 0u) << name;
        for (const char* name : {"Wiper jog", "Wiper water"})
            EXPECT_NE(m.WinderUnit->FindIoPoint(name, qvfdrv::OutputSection), 0u) << name;
        EXPECT_NE(m.UnwinderUnit->FindIoPoint("Vacuum plate", qvfdrv::OutputSection), 0u);
        EXPECT_NE(m.UnwinderUnit->FindIoPoint("Dryer", qvfdrv::OutputSection), 0u);

        // The inputs and outputs reach the machine and the drives.
        for (int n : {kDancer, kRevKey, kFwdKey, kThermal, kMediaKey, kPauseKey}) t.unwinder->setInput(n, true);
        t.unwinder->setAnalog(4567);
        t.winder->setInput(5, true);
        CTRL_SetOutput(69, 1);
        m.WaterPump = 1;
        m.DryerHeater = 1;
        t.RunMs(50);
        for (std::uint8_t v : {m.UnwinderRoll.SensorSwitch, m.UnwinderRevRequest, m.UnwinderFwdRequest, m.ThermalSwitch,
                               m.MediaFwdRequest, m.PauseRequest})
            EXPECT_EQ(v, 1);
        EXPECT_EQ(m.WiperHome, 1) << "the wiper starts at home";
        EXPECT_EQ(m.WaterTankLow, 1);
        EXPECT_NEAR(static_cast<double>(m.DryerState.Input), 45.67, 1e-9);
        EXPECT_TRUE(t.unwinder->relay(2)) << "vacuum plate";
        EXPECT_TRUE(t.winder->relay(2)) << "wiper water";
        for (int n : {kDancer, kRevKey, kFwdKey, kThermal, kMediaKey, kPauseKey}) t.unwinder->setInput(n, false);
        m.DryerHeater = 0;
        CTRL_SetOutput(69, 0);
    }

    // Without the winder there is no wiper and no roll control.
    Model8Machine t;
    Parameters::Set("Devices.Enable.Winder", 0);
    t.Build();
    EXPECT_EQ(t.machine.WiperUnit, nullptr);
    EXPECT_EQ(t.machine.DeviceCount(), 3);
    t.unwinder->setInput(kFwdKey, true);
    t.RunMs(300);
    EXPECT_FALSE(t.machine.UnwinderUnit->IsJogging(0)) << "the keys belong to the roll control";
}

TEST(Model8Wiper, CycleSucceedsOnlyWhenTheWiperWentRound) {
    struct Case {
        const char* name;
        bool stuck, broken;
        int result;
        int error;  // axis error of the wiper's unit, 0 none
        std::int64_t atLeastMs, atMostMs;
    };
    const std::vector<Case> cases = {
        {"goes round", false, false, 1, 0, 2500, 3500},
        {"does not leave home", true, false, 0, 503, model8::kWiperLeaveHomeMs, 3000},
        {"does not come back", false, true, 0, 506, model8::kWiperReturnMs, 11000},
    };
    Model8Machine t;
    t.Build();
    PLOTTER& m = t.machine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.app.Clear();
        CTRL_ClearErrorEvent();
        t.winder->stickMotor(c.stuck);
        t.winder->breakHomeSwitch(c.broken);
        const int wipes = t.winder->wipes();
        const std::int64_t start = t.NowMs();
        EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 0), c.result);
        const std::int64_t took = t.NowMs() - start;
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LE(took, c.atMostMs);
        EXPECT_EQ(t.app.Count(503), c.error == 503 ? 1 : 0);
        EXPECT_EQ(t.app.Count(506), c.error == 506 ? 1 : 0);
        if (c.result) {
            EXPECT_EQ(t.winder->wipes() - wipes, 1);
        }
        EXPECT_EQ(m.WiperRequest.load(), 0);
        EXPECT_TRUE(m.WiperEvent.IsSet());
        t.RunMs(50);
        EXPECT_FALSE(t.winder->relay(Atv312WiperModel::kMotorRelay)) << "the motor is stopped";
        t.winder->stickMotor(false);
        t.winder->breakHomeSwitch(false);
        // Put a lost wiper back home by hand, as the service does.
        if (!t.winder->home()) {
            m.WiperJogRequest = 1;
            ASSERT_TRUE(t.RunUntil([&] { return t.winder->home(); }, 5000));
            m.WiperJogRequest = 0;
            t.RunMs(400);
        }
    }

    // Manual jogging: the wiper stays where it is let go, and a request waits for the jog's end.
    CTRL_ClearErrorEvent();
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_JOG, 1), 0);
    t.RunMs(100);
    EXPECT_TRUE(t.winder->relay(Atv312WiperModel::kMotorRelay));
    CTRL_ExecuteCommand(CMD_WIPER_JOG, 0);
    t.RunMs(20);
    EXPECT_FALSE(t.winder->relay(Atv312WiperModel::kMotorRelay));
    m.WiperRequest = 1;
    m.WiperEvent.Reset();
    t.RunMs(100);
    EXPECT_FALSE(t.winder->relay(Atv312WiperModel::kMotorRelay)) << "the jog's end is still running";
    EXPECT_TRUE(t.RunUntil([&] { return m.WiperEvent.IsSet(); }, 5000));
}

TEST(Model8Keys, KeyJogsLearnTheWindingDirection) {
    enum Roll { Winder, Unwinder };
    struct Case {
        const char* name;
        Roll roll;
        int direction;   // stored before the key
        bool switchOn;   // dancer switch when the key is pressed
        int key;         // kFwdKey or kRevKey
        std::int16_t speed;  // speed set point while the key is held; 0: the drive does not start
        bool flip;       // the dancer switch changes while the key is held
        int learnt;      // direction afterwards
        bool stopsAlone;  // the drive stops before the key is let go
    };
    const std::vector<Case> cases = {
        {"winder, unknown, slack, fwd", Winder, 0, true, kFwdKey, 1000, true, 1, true},
        {"winder, unknown, slack, rev", Winder, 0, true, kRevKey, -1000, true, -1, true},
        {"winder, unknown, taut: slow search", Winder, 0, false, kFwdKey, 200, false, 0, true},
        {"winder, known, against it", Winder, 1, true, kRevKey, -2000, true, 1, false},
        {"unwinder, unknown, fwd", Unwinder, 0, false, kFwdKey, 1000, true, -1, true},
        {"unwinder, unknown, rev", Unwinder, 0, false, kRevKey, -1000, true, 1, true},
        {"unwinder, known, closed, wrong key", Unwinder, 1, true, kRevKey, 0, false, 1, true},
        {"unwinder, known, closed, right key", Unwinder, 1, true, kFwdKey, 2000, false, 1, true},
        {"unwinder, unknown, closed: slow search", Unwinder, 0, true, kFwdKey, 200, false, 0, true},
    };
    Model8Machine t;
    t.Build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool winder = c.roll == Winder;
        Atv312Model& model = winder ? static_cast<Atv312Model&>(*t.winder) : *t.unwinder;
        QVFdrv* unit = winder ? t.machine.WinderUnit : t.machine.UnwinderUnit;
        const char* key = winder ? "NVram.WinderRollDirection" : "NVram.UnwinderRollDirection";
        Parameters::Set(key, c.direction);
        model.setInput(kDancer, c.switchOn);
        t.RunMs(50);
        model.setInput(c.key, true);
        t.RunMs(150);
        EXPECT_EQ(unit->IsJogging(0), c.speed != 0);
        if (c.speed != 0) {
            EXPECT_EQ(t.Drive(unit).speed(), c.speed);
        }
        if (c.flip) model.setInput(kDancer, !c.switchOn);
        t.RunMs(1200);
        EXPECT_EQ(unit->IsJogging(0), !c.stopsAlone);
        EXPECT_EQ(t.Direction(key), c.learnt);
        model.setInput(c.key, false);
        ASSERT_TRUE(t.RunUntil([&] { return !unit->IsBusy(0) && model.speed() == 0; }, 3000));
        t.RunMs(50);
        model.setInput(kDancer, false);
    }
}

TEST(Model8Rolls, AutomaticModeTakesUpTheUnwinderWhenItEnds) {
    Model8Machine t;
    t.Build();
    PLOTTER& m = t.machine;
    Parameters::Set("NVram.WinderRollDirection", -1);
    Parameters::Set("NVram.UnwinderRollDirection", 1);
    t.winder->setInput(kDancer, false);
    t.unwinder->setInput(kDancer, false);
    // Standing rolls: the automatic mode is in place at once, both drives on their own channel.
    t.winder->setBlocked(true);
    t.unwinder->setBlocked(true);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 1), 1);
    for (QVFdrv* unit : {m.WinderUnit, m.UnwinderUnit}) EXPECT_TRUE(t.Drive(unit).terminalControl());
    EXPECT_EQ(t.Drive(m.WinderUnit).speed(), -2000);
    EXPECT_EQ(t.Drive(m.UnwinderUnit).speed(), 2000);

    // Leaving it: back to jog control, then the unwinder is jogged backwards (its direction is 1) until its
    // dancer switch closes.
    std::int64_t ranAt = -1;
    t.stepper.add([&](std::int64_t now) {
        if (ranAt < 0 && m.UnwinderUnit->IsJogging(0) && t.Drive(m.UnwinderUnit).speed() == -2000) ranAt = now;
        if (ranAt >= 0 && now - ranAt > 300'000) t.unwinder->setInput(kDancer, true);
    });
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 0), 1);
    EXPECT_GE(ranAt, 0) << "the unwinder was taken up";
    for (QVFdrv* unit : {m.WinderUnit, m.UnwinderUnit}) EXPECT_FALSE(t.Drive(unit).terminalControl());
    EXPECT_TRUE(t.RunUntil([&] { return !m.UnwinderUnit->IsBusy(0); }, 2000));
    EXPECT_EQ(t.Direction("NVram.UnwinderRollDirection"), 1);
    EXPECT_EQ(m.UnwinderRevRequest, 0);

    // A roll still running when automatic mode starts holds the start; switching it off then must still take
    // effect.
    t.winder->setBlocked(false);
    t.unwinder->setBlocked(false);
    t.unwinder->setInput(kDancer, false);
    t.unwinder->setInput(kFwdKey, true);
    ASSERT_TRUE(t.RunUntil([&] { return t.unwinder->speed() == 2000; }, 1000));
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 1), 0) << "the unwinder never stood still";
    EXPECT_EQ(t.winder->speed(), -2000);
    t.unwinder->setInput(kFwdKey, false);
    t.unwinder->setInput(kDancer, true);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 0), 1);
    EXPECT_FALSE(t.Drive(m.WinderUnit).terminalControl());
    EXPECT_TRUE(t.RunUntil([&] { return t.winder->speed() == 0 && t.unwinder->speed() == 0; }, 2000));
}

TEST(Model8Rolls, MediaEndDuringARemoteJob) {
    struct Case {
        const char* name;
        bool remote;
        bool dancerClosed;
        int advanceMm;
        bool end;
    };
    const std::vector<Case> cases = {
        {"unwinder empty in remote mode", true, false, 81, true},
        {"not yet 80 mm", true, false, 79, false},
        {"local mode", false, false, 81, false},
        {"dancer closed: the media follows", true, true, 81, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model8Machine t;
        t.Build();
        PLOTTER& m = t.machine;
        Parameters::Set("NVram.UnwinderRollDirection", 1);
        t.unwinder->setInput(kDancer, c.dancerClosed);
        t.y->setPosition(50000);
        ASSERT_TRUE(t.RunUntil([&] { return m.MediaImage.Position == 50000; }, 2000));
        if (c.remote) CTRL_EnterRemoteMode();
        JobState = 5;
        t.RunMs(100);
        qvtest::LogRingCapture log;
        const std::int32_t target = 50000 + BeltMm(c.advanceMm);
        t.y->setPosition(target);
        ASSERT_TRUE(t.RunUntil([&] { return m.MediaImage.Position == target; }, 2000));
        t.RunMs(50);
        EXPECT_EQ(JobState.load(), c.end ? 6 : 5);
        EXPECT_EQ(CTRL_IsRemoteMode(), c.remote && !c.end);
        EXPECT_EQ(t.Direction("NVram.UnwinderRollDirection"), c.end ? 0 : 1);
        EXPECT_EQ((MachineStatusFlags.load() & status_flag::MediaEnd) != 0, c.end);
        const auto texts = log.Texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "EnterLocalMode due to media end"), c.end ? 1 : 0);
    }
}

TEST(Model8Rolls, PanelKeysDancerWatchAndBeltStop) {
    Model8Machine t;
    t.Build();
    PLOTTER& m = t.machine;
    t.app.SetPrinterState(3);
    t.Posted();
    // Media key: a forward feed outside remote mode only; pause key in any mode. One command per press.
    t.unwinder->setInput(kMediaKey, true);
    t.unwinder->setInput(kPauseKey, true);
    t.RunMs(200);
    EXPECT_EQ(t.Posted(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{103, 1}, {9, 1}}));
    t.unwinder->setInput(kMediaKey, false);
    t.unwinder->setInput(kPauseKey, false);
    CTRL_EnterRemoteMode();
    t.RunMs(50);
    t.unwinder->setInput(kMediaKey, true);
    t.unwinder->setInput(kPauseKey, true);
    t.RunMs(50);
    EXPECT_EQ(t.Posted(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{9, 1}}));
    CTRL_EnterLocalMode(false);
    t.unwinder->setInput(kMediaKey, false);
    t.unwinder->setInput(kPauseKey, false);

    // An idle machine forgets a direction its dancer switch contradicts for long: the winder's at 1 for 15 s,
    // the unwinder's at 0 for 3 s.
    t.winder->setInput(kDancer, false);
    t.unwinder->setInput(kDancer, true);
    t.RunMs(50);
    Parameters::Set("NVram.WinderRollDirection", 1);
    Parameters::Set("NVram.UnwinderRollDirection", -1);
    t.winder->setInput(kDancer, true);
    t.unwinder->setInput(kDancer, false);
    t.RunMs(2900);
    EXPECT_EQ(t.Direction("NVram.UnwinderRollDirection"), -1);
    EXPECT_EQ(MachineStatusFlags.load() & (1u << 7), 0u);
    t.RunMs(200);
    EXPECT_EQ(t.Direction("NVram.UnwinderRollDirection"), 0);
    EXPECT_NE(MachineStatusFlags.load() & (1u << 7), 0u);
    t.RunMs(11800);
    EXPECT_EQ(t.Direction("NVram.WinderRollDirection"), 1);
    t.RunMs(200);
    EXPECT_EQ(t.Direction("NVram.WinderRollDirection"), 0);
    EXPECT_NE(MachineStatusFlags.load() & (1u << 10), 0u);

    // The belt jogged backwards against a taut winder stops, and the feed with it.
    t.winder->setInput(kDancer, false);
    t.Posted();
    m.MediaAxisUnit->Jog(0, 1, 0, 100, qvfdrv::kKeep, qvfdrv::kKeep);
    EXPECT_TRUE(t.RunUntil([&] { return !m.MediaAxisUnit->IsJogging(0); }, 1000));
    EXPECT_EQ(t.Posted(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{105, 0}}));
}

// A paused job resumed (remote mode entered again while it prints): the belt drive goes back to where the job last
// asked it to be when it stands within the window of the heads' length (110 mm a head), at the belt's speed, and
// the call that waits for that move returns once it has ended; a belt beyond the window stays where it is.
TEST(Model8Resume, TheBeltGoesBackToItsLastRequestedPositionAtItsSpeed) {
    struct Case {
        const char* name;
        int offMm;  // how far the belt stands short of where the job asked it to be
        bool back;
    };
    const std::vector<Case> cases = {
        {"a few millimetres short", 3, true},
        {"within the heads' length", 60, true},
        {"beyond it", 500, false},
    };
    // The window: 4 heads of 110 mm; the speed: "Motion.Belt.MaxSpeed" of its range, in the drive's unit.
    constexpr std::int32_t kFeed = 80000, kSpeed = 50 * 1000 / 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model8Machine t;
        t.Build();
        PLOTTER& m = t.machine;
        // The belt drive powered as a job's start powers it, the job's last move of the belt, then the belt left
        // short of it (stopped by the pause, or pulled by hand).
        CTRL_SetOutput(ctrl_output::kMediaPowerHold, 1);
        ASSERT_TRUE(t.RunUntil([&] { return t.y->power() == Cia402Drive::Power::OperationEnabled; }, 2000));
        ASSERT_EQ(CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, kFeed, 0, 200, 0), 1)
            << ::testing::PrintToString(t.app.Codes());
        ASSERT_NEAR(t.y->position(), kFeed, 1);
        const std::int32_t standing = kFeed - BeltMm(c.offMm);
        t.y->setPosition(standing);
        ASSERT_TRUE(t.RunUntil([&] { return m.MediaImage.Position == standing; }, 2000));
        JobState = printengine::kJobPrinting;
        const std::int64_t startMs = t.NowMs();
        auto resumed = std::async(std::launch::async, [] { return CTRL_EnterRemoteMode(); });
        double fastest = 0;
        const auto ready = [&] { return resumed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
        // The move of a few centimetres at the belt's speed takes well under a second of the machine's time, the
        // rolls' automatic mode that follows about as long: a move at no speed would hold it for the drive's move
        // time-out (90 s). The limit lies between, in the machine's time, so that the resume's own thread has time
        // to give its move on a loaded test machine.
        for (int cycle = 0; cycle < 30000 && !ready(); ++cycle) {
            {
                std::lock_guard lock(t.cycles);
                t.stepper.run(1);
                fastest = std::max(fastest, std::abs(t.y->velocity()));
            }
            std::this_thread::yield();
        }
        if (!ready()) {
            ADD_FAILURE() << "the resume still waits after " << t.NowMs() - startMs << " ms";
            t.y->injectFault(0x7300);  // ends the move, and the wait with it
            for (int cycle = 0; cycle < 20000 && !ready(); ++cycle) {
                std::lock_guard lock(t.cycles);
                t.stepper.run(1);
            }
        }
        resumed.get();
        EXPECT_TRUE(CTRL_IsRemoteMode());
        if (c.back) {
            EXPECT_NEAR(t.y->position(), kFeed, 1);
            EXPECT_EQ(t.y->value(Cia402Drive::kProfileVelocity, 0).value_or(0), static_cast<std::uint64_t>(kSpeed));
            if (c.offMm >= 60) {
                EXPECT_GT(fastest, 0.9 * kSpeed) << "the belt moved back at its speed";
            }
        } else {
            EXPECT_NEAR(t.y->position(), standing, 1);
        }
        CTRL_EnterLocalMode(false);
        JobState = printengine::kJobNone;
    }
}

// The simulated machine of model 8 (sim/machines/re3): a machine left loaded keeps the winding directions its
// installation learnt, its rolls' automatic mode settles at once and keeps the unwinder's loop supplied while a job
// feeds the belt (no media end), and with the directions unknown the roll keys learn them from the dancers.
TEST(Model8Rolls, TheSimulatedMachineKeepsItsLoopsAndLearnsItsDirections) {
    qv::sim::Re3Machine set;
    Model8Machine t(&set);
    PLOTTER& m = t.machine;
    // The belt's counts per inch of media as the simulated belt turns: the drive's 131072 a motor turn, through
    // its gear (16) and roller (110 mm).
    constexpr double kCountsPerMm = 131072 / (3.14159265358979 * 110 / 16);
    Parameters::Set("Motion.Belt.EncoderResolution", kCountsPerMm * 25.4);
    Parameters::Set("NVram.UnwinderRollDirection", -1);
    Parameters::Set("NVram.WinderRollDirection", 1);
    t.Build();
    // Loaded and idle: the dancer watch keeps both directions, the play key is not held back by the rolls.
    t.RunMs(16000);
    EXPECT_EQ(t.Direction("NVram.UnwinderRollDirection"), -1);
    EXPECT_EQ(t.Direction("NVram.WinderRollDirection"), 1);
    EXPECT_EQ(MachineStatusFlags.load() & (status_flag::UnwinderNotReady | status_flag::WinderNotReady), 0u);

    // A job: the rolls on their own channels (standing, their loops as they want them), then the belt feeds
    // 25 times 40 mm of media in remote mode.
    CTRL_EnterRemoteMode();
    JobState = printengine::kJobPrinting;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 1), 1);
    CTRL_SetOutput(ctrl_output::kMediaPowerHold, 1);
    ASSERT_TRUE(t.RunUntil([&] { return t.y->power() == Cia402Drive::Power::OperationEnabled; }, 2000));
    const auto feed = static_cast<std::int32_t>(40 * kCountsPerMm);
    double lowest = 1, highest = 0;
    t.stepper.add([&](std::int64_t) {
        lowest = std::min(lowest, set.unwinderLoop());
        highest = std::max(highest, set.winderLoop());
    });
    for (int pass = 0; pass < 25; ++pass) {
        ASSERT_EQ(CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, feed, 1, 1000, 0), 1) << pass;
        t.RunMs(300);
    }
    EXPECT_EQ(JobState.load(), printengine::kJobPrinting) << "a media end";
    EXPECT_EQ((MachineStatusFlags.load() & status_flag::MediaEnd), 0u);
    EXPECT_EQ(t.Direction("NVram.UnwinderRollDirection"), -1);
    EXPECT_GT(lowest, 0.3) << "the unwinder's loop ran empty";
    EXPECT_LT(highest, 0.7) << "the winder left its loop growing";
    // The belt at rest, the rolls stand on their own channels: their dancers are where they want them.
    EXPECT_TRUE(t.RunUntil([&] { return t.unwinder->speed() == 0 && t.winder->speed() == 0; }, 3000));
    EXPECT_TRUE(t.Drive(m.UnwinderUnit).terminalControl());
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 0), 1);
    CTRL_EnterLocalMode(false);
    JobState = printengine::kJobNone;
    CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);

    // The directions unknown: the unwinder's forward key releases media until its loop is slack, the winder's takes
    // it up until its loop is taut, and each learns its direction from its dancer switch.
    struct Key {
        const char* parameter;
        Atv312Model& model;
        double unwinderLoop, winderLoop;
        int learnt;
    };
    for (const Key k : {Key{"NVram.UnwinderRollDirection", *t.unwinder, 0.2, 0.2, -1},
                        Key{"NVram.WinderRollDirection", *t.winder, 0.8, 0.8, 1}}) {
        SCOPED_TRACE(k.parameter);
        Parameters::Set(k.parameter, 0);
        set.setLoops(k.unwinderLoop, k.winderLoop);
        t.RunMs(100);
        k.model.setInput(kFwdKey, true);
        EXPECT_TRUE(t.RunUntil([&] { return t.Direction(k.parameter) != 0; }, 10000));
        k.model.setInput(kFwdKey, false);
        EXPECT_EQ(t.Direction(k.parameter), k.learnt);
        ASSERT_TRUE(t.RunUntil([&] { return k.model.speed() == 0; }, 5000));
    }
}

// The dryer on the analog output: a temperature controller with 0.2 degrees of hysteresis around the setting.
TEST(Model8Dryer, TemperatureControlHysteresis) {
    Model8Machine t;
    Parameters::Set("Options.EnableDryer", 2);
    t.unwinder->setAnalog(4900);
    t.Build();
    PLOTTER& m = t.machine;
    std::vector<std::uint64_t> outputs;
    t.stepper.add([&](std::int64_t) {
        const std::uint64_t v = t.unwinder->value(Atv312Model::kIo, Atv312Model::kAnalogOutSub).value_or(0);
        if (outputs.empty() || outputs.back() != v) outputs.push_back(v);
    });
    struct Step {
        const char* what;
        int setpoint, hundredths;
        bool heater;
    };
    const std::vector<Step> steps = {
        {"dryer on: the heater follows the request", 50, 4900, true},
        {"rising, still below the band", 50, 4950, true},
        {"rising into the band", 50, 4970, false},
        {"a new peak", 50, 4980, false},
        {"exactly 0.2 below the peak", 50, 4960, false},
        {"more than 0.2 below", 50, 4959, true},
        {"a new setting: tracking starts again, the heater as requested", 40, 4959, true},
        {"rising above the new band", 40, 4990, false},
        {"falling but above the band", 40, 4960, false},
    };
    t.DryerSettings(0, 50, 0);
    CTRL_SetOutput(72, 1);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        t.DryerSettings(0, s.setpoint, 0);
        t.unwinder->setAnalog(static_cast<std::int16_t>(s.hundredths));
        t.RunMs(100);
        EXPECT_EQ(m.DryerHeater, s.heater ? 1 : 0);
        EXPECT_EQ(t.unwinder->value(Atv312Model::kIo, Atv312Model::kAnalogOutSub), s.heater ? 10000u : 0u);
    }
    CTRL_SetOutput(72, 0);
    t.RunMs(100);
    EXPECT_EQ(m.DryerHeater, 0);
    for (std::uint64_t v : outputs) EXPECT_TRUE(v == 0 || v == 10000) << v;
}

// The dryer on the relay: on for the power's share of every 30 s.
TEST(Model8Dryer, RelayDutyAndStandby) {
    struct Case {
        int power;
        double share;  // of the time from 30 s to 120 s
    };
    for (const Case& c : std::vector<Case>{{30, 0.3}, {0, 0.0}, {100, 1.0}}) {
        SCOPED_TRACE(::testing::Message() << c.power << "%");
        Model8Machine t;
        Parameters::Set("Options.EnableDryer", 1);
        t.Build();
        t.DryerSettings(c.power, 0, 0);
        CTRL_SetOutput(72, 1);
        t.RunMs(30000);
        int on = 0, cycles = 0;
        t.stepper.add([&](std::int64_t) {
            ++cycles;
            on += t.unwinder->relay(1) ? 1 : 0;
        });
        t.RunMs(90000);
        EXPECT_NEAR(static_cast<double>(on) / cycles, c.share, 0.01);
        // No power never switches the relay on, full power never off, not even for a cycle.
        if (c.share == 0.0 || c.share == 1.0) {
            EXPECT_EQ(on, c.share == 0.0 ? 0 : cycles);
        }
        // Switched off, the dryer stays off over whole periods.
        CTRL_SetOutput(72, 0);
        t.RunMs(50);
        on = 0;
        t.RunMs(31000);
        EXPECT_EQ(on, 0);
    }

    // Standby: a belt that has ended its last motion lets the heater go off after the heaters' time-out, and it
    // stays off until the dryer is switched on again.
    Model8Machine t;
    Parameters::Set("Options.EnableDryer", 1);
    t.Build();
    t.DryerSettings(100, 0, 45);
    CTRL_SetOutput(72, 1);
    ASSERT_TRUE(t.RunUntil([&] { return t.unwinder->relay(1); }, 1000));
    const std::int64_t on = t.NowMs();
    ASSERT_TRUE(t.RunUntil([&] { return !t.unwinder->relay(1); }, 60000));
    EXPECT_GE(t.NowMs() - on, 44000);
    EXPECT_LE(t.NowMs() - on, 45000);
    t.RunMs(31000);
    EXPECT_FALSE(t.unwinder->relay(1));
}

TEST(Model8Dryer, ThermalSwitchAndSensorFailure) {
    for (int option : {1, 2}) {
        SCOPED_TRACE(option);
        Model8Machine t;
        Parameters::Set("Options.EnableDryer", option);
        t.unwinder->setAnalog(5000);
        t.Build();
        PLOTTER& m = t.machine;
        t.DryerSettings(100, 60, 0);
        CTRL_SetOutput(72, 1);
        ASSERT_TRUE(t.RunUntil([&] { return m.DryerHeater == 1; }, 31000));
        // Thermal protection: one error per trip, the heater off while it lasts.
        for (int trip = 1; trip <= 2; ++trip) {
            t.unwinder->setInput(kThermal, true);
            t.RunMs(100);
            EXPECT_EQ(m.DryerHeater, 0);
            t.unwinder->setAnalog(4900);  // falling: the controller would heat
            t.RunMs(1000);
            EXPECT_EQ(m.DryerHeater, 0);
            EXPECT_EQ(t.app.Count(63, 1), trip);
            t.unwinder->setInput(kThermal, false);
            t.RunMs(1000);
            // The relay heats again only when the dryer is switched on again (the belt stands still); the
            // temperature controller as soon as the temperature asks for it.
            EXPECT_EQ(m.DryerHeater, option == 2 ? 1 : 0);
            CTRL_SetOutput(72, 0);
            t.RunMs(100);
            CTRL_SetOutput(72, 1);
            ASSERT_TRUE(t.RunUntil([&] { return m.DryerHeater == 1; }, 1000));
            t.unwinder->setAnalog(5000);
            t.RunMs(100);
        }
        if (option != 2) continue;
        // A sensor reading below 2 degrees: one error per occurrence, the heater off.
        for (int occurrence = 1; occurrence <= 2; ++occurrence) {
            t.unwinder->setAnalog(199);
            t.RunMs(500);
            EXPECT_EQ(t.app.Count(63, 4), occurrence);
            EXPECT_EQ(m.DryerHeater, 0);
            t.unwinder->setAnalog(200);
            t.RunMs(100);
        }
        EXPECT_EQ(t.app.Count(63, 4), 2);
    }
}

}  // namespace
