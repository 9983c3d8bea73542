/*
 * Builds the devices, signal bindings and cyclic tasks of two belt machines that share one
 * structure and differ by a constant row of settings. BuildModels12_13 picks the row, clears the
 * shared belt state and then calls one helper for each enabled device. A helper creates the
 * driver, adds it to the machine, stores it in its unit slot and binds its points to bytes of the
 * PLOTTER or of the belt state, through which devices and tasks exchange their signals. A driver
 * that cannot be created ends only its own helper. The order matters where one step takes over
 * from another: the belt state is cleared before anything binds to it, the Z axis replaces the
 * carriage board in its slot, and the traces come last because they read finished units.
 */
#include "machine/models/build_models_12_13.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "automation/fieldbus.h"
#include "automation/qvfdrv.h"
#include "drivers/flexi.h"
#include "drivers/lxm32.h"
#include "drivers/m200.h"
#include "drivers/mkt.h"
#include "drivers/vzb184.h"
#include "drivers/vzb196.h"
#include "drivers/vzb231.h"
#include "drivers/vzb238.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfgraph.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "machine/models/device_rows.h"
#include "machine/models/zod_tasks.h"
#include "machine/units/dual_carriage_board.h"
#include "machine/units/dual_zaxis.h"
#include "machine/units/ext_roll.h"
#include "machine/units/fault_reset.h"
#include "machine/units/fold_mode.h"
#include "machine/units/moving_roll.h"
#include "machine/units/unit_tasks.h"
#include "machine/units/washer_unit.h"
#include "state/app_state.h"

using namespace models12_13;

// Node numbers in the order expected on the line, padded with 0xFF to the fixed length. The nodes
// addressed below on can0 include the belt drive 12, the X drive 11, the safety controller 16 and
// the Z motor 1.
const std::uint8_t models12_13::kLine0Topology[kTopologyEntries] = {7, 6, 12, 11, 16, 0, 8, 4, 10, 1, 5, 0xFF,
                                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Here the keypad is node 2, the unwinder 14 and the ink supply boards 9 and 8. A node number
// changed in a Create call has to be changed in this list too.
const std::uint8_t models12_13::kLine1Topology[kTopologyEntries] = {13, 16, 7, 2, 15, 14, 12, 0, 9,
                                                                    8,  10, 1, 5, 0xFF, 0xFF, 0xFF, 0xFF};

// Columns are input, lowest controller version, display name, message and group. The loop that
// reads the table stops at input 0, so the last row must stay and no real row may use 0. The
// version column is not checked for these rows.
const SafetyInputEntry kEmergencyInputs[] = {
    {1, 0, "EMCY Panel", "<Emergency from control panel>", 1},
    {2, 0, "EMCY FrontRight", "<Emergency from front right button>", 1},
    {3, 0, "EMCY FrontLeft", "<Emergency from front left button>", 1},
    {4, 0, "EMCY Rope", "<Emergency from internal rope>", 1},
    {5, 0, "EMCY RearLeft", "<Emergency from rear left button>", 1},
    {6, 0, "EMCY RearRight", "<Emergency from rear right button>", 1},
    {0, 0, nullptr, nullptr, 0},
};

// Rows whose version is above "Options.SafetyPLCvers" are skipped: version 1 gets the first ten,
// version 2 all thirteen. Group 2 marks the restore buttons to be pressed, group 1 the doors,
// windows and the barrier. The row order becomes the order of DoorTable.
const SafetyInputEntry kDoorInputs[] = {
    {9, 1, "Lower right", "<Lower right door open>", 1},
    {10, 1, "Upper right", "<Upper right window open>", 1},
    {12, 1, "R.Int.Restore", "<Right side internal restore to press>", 2},
    {11, 1, "Right door", "<Right side door open>", 1},
    {13, 1, "R.Ext.Restore", "<Right side external restore to press>", 2},
    {17, 1, "Lower left", "<Lower left door open>", 1},
    {18, 1, "Upper left", "<Upper left window open>", 1},
    {20, 1, "L.Int.Restore", "<Left side internal restore to press>", 2},
    {19, 1, "Left door", "<Left side door open>", 1},
    {21, 1, "L.Ext.Restore", "<Left side external restore to press>", 2},
    {25, 2, "Rear left", "<Rear left window open>", 1},
    {26, 2, "Rear right", "<Rear right window open>", 1},
    {27, 2, "Rear barrier", "<Rear laser barrier engaged>", 1},
    {0, 0, nullptr, nullptr, 0},
};

namespace {

// The single belt state of the process. Drivers are bound to the addresses of its members, so it
// has to stay in place for as long as they run.
BeltMachineState g_belt;

constexpr int kGatewayConnectAttempts = 2;
constexpr std::int32_t kSlowCycleMs = 25;
constexpr std::uint32_t kMediaFeedBlockMask = 0x83;
constexpr std::int32_t kWiperPositionStep = 1114, kWiperJogSpeed = 2000;
// The first delay is passed as a DelayTimer's first argument, the second as its second argument.
constexpr std::int32_t kDoorRiseDelayMs = 3000, kUnitFallDelayMs = 1000;
constexpr std::int32_t kBeltAccel = 12000;
constexpr const char* kMachineGateway = "Plotter";

struct BeltModel {
    std::int32_t motorMaxSpeed;
    double gearRatio;
};
// Speed and ratio belong together: 2250 / 63 turns the drive roller about 35.7 times a minute,
// 2400 / 119 about 20.2 times.
constexpr BeltModel kBelt12{2250, 63.0}, kBelt13Narrow{2400, 119.0}, kBelt13Wide{2250, 63.0};

// What differs between the two belt machines.
struct BeltMachineRow {
    // Two carriage boards, a second ink-supply board and the dual Z axis; else one carriage board (no Z) and a
    // single Z motor.
    bool dualCarriage;
    bool wiperReversed;
    const char* wiperConfig;
    // One ramp for speeding up and slowing down, used both for the carriage values and for the X
    // axis moves.
    std::int32_t xRamp;
    const char* xConfig;
    const char* xMotorConfig;
    const char* yConfig;
    const char* yConfigWide;
    BeltModel belt;
    BeltModel beltWide;
};
// The values are matched to the fields by position alone, so a field added to the struct must be
// added at the same place in both rows. This machine has the same belt gearing at either width;
// only its Y configuration differs.
constexpr BeltMachineRow kMiniTessaRow{true,
                                       true,
                                       "DeviceConfigs/YQKR8-Wp-01.ccr",
                                       15000,
                                       "DeviceConfigs/YQKR8-X-04.ccr",
                                       "DeviceConfigs/YQKR8-X-03.cfm",
                                       "DeviceConfigs/YQKR8-Y-05.ccr",
                                       "DeviceConfigs/YQKR8-YW-03.ccr",
                                       kBelt12,
                                       kBelt12};
// Here the width also changes the gearing, from 119 on the narrow machine to 63 on the wide one.
constexpr BeltMachineRow kZod20Row{false,
                                   false,
                                   "DeviceConfigs/YQKV4-Wp-01.ccr",
                                   20000,
                                   "DeviceConfigs/YQKV4-X-05.ccr",
                                   "DeviceConfigs/YQKV4-X-04.cfm",
                                   "DeviceConfigs/YQKV4-Y-02.ccr",
                                   "DeviceConfigs/YQKV4-YW-01.ccr",
                                   kBelt13Narrow,
                                   kBelt13Wide};

bool enabled(const char* key) { return ParmInt(key) != 0; }

// A key that is not found can come back as null or as ParmFallback. Neither is written, so setting
// an absent parameter does nothing and reports nothing.
void setParm(const char* key, double value) {
    if (QVFparm* p = QVFparm::Find(key); p && p != &ParmFallback) p->SetValue(value);
}


// The graph is handed the variable's address and not its present value, so the variable must live
// as long as the trace. Without a graph window the call does nothing.
void addTrace(const char* name, const ImageVar<std::int32_t>* value, std::int32_t minimum, std::int32_t maximum) {
    if (QVFgraph* graph = QVFgraph::Instance()) graph->AddTrace(name, value, minimum, maximum, 0);
}

// The pressed state of a control of the main panel, for the keypad's added inputs: its slot, which lives as long as
// the panel whatever page shows it. The build runs beside the UI thread, which rebuilds the list of shown widgets
// at every page change: the list is never walked from here.
const ImageVar<std::uint8_t>* panelButton(std::uint32_t id) {
    // The id is compared as unsigned, so a single test keeps it within the slot array. With no
    // panel, or an id out of range, the result is null, which addInput accepts.
    QVFpanel* panel = QVFpanel::Instance();
    return panel && id < static_cast<std::uint32_t>(QVFpanel::kSlotCount) ? &panel->Slot(static_cast<int>(id)).pressed
                                                                            : nullptr;
}

void addInput(VZB238& keypad, const char* key, const ImageVar<std::uint8_t>* variable) {
    // The text argument carries the variable's address, not a string. A null variable is skipped,
    // which leaves the key with its physical contact alone.
    if (variable) keypad.Set(key, reinterpret_cast<const char*>(variable), 0);
}

void button(VZB238& keypad, const char* point, ImageVar<std::uint8_t>* variable, const char* displayName) {
    keypad.BindAxisInput(0, point, variable);
    keypad.SetIoPointName(point, displayName);
}

// The limit itself still counts as narrow; only a greater width is wide.
bool wideMachine() { return ParmInt("Motion.Carriage.PrintingWidth") > belt::kWideAboveMm; }

// Stores the motor limit and the ratio and derives the top belt speed from them, so the three stay
// consistent. The speed per motor turn goes to the PLOTTER, the rest to the belt state.
void setBeltGeometry(PLOTTER& m, const BeltModel& model) {
    BeltMachineState& b = BeltMachine();
    b.BeltMotorMaxSpeed = model.motorMaxSpeed;
    b.BeltGearRatio = model.gearRatio;
    m.BeltSpeedPerRpm = BeltSpeedPerMotorRpm(model.gearRatio);
    b.MaxBeltSpeed = model.motorMaxSpeed * m.BeltSpeedPerRpm;
}

}  // namespace

BeltMachineState& BeltMachine() { return g_belt; }

void ResetBeltMachine() {
    // Assigns over the existing object, so its address stays the same, but every byte returns to
    // its default. It therefore belongs before the bindings and before any helper that writes belt
    // values.
    g_belt = BeltMachineState{};
}

double BeltSpeedPerMotorRpm(double gearRatio) {
    // Metres per second at one motor turn per minute: a 200 mm roller behind a ratio of 63 would
    // give about 0.000166. A ratio of 0 returns 0 instead of dividing by it.
    return gearRatio == 0 ? 0 : (1.0 / gearRatio) * (belt::kDriveRollerMm / 1000.0) * M_PI / 60.0;
}

// Keys reach the machine in two ways: some send a command when pressed or changed, and some only
// write their state to a bound byte. The AddInput entries let a button on the screen act on the
// same key as the physical one.
void PLOTTER::AddKeypad() {
    VZB238* keypad = VZB238::Create("Keypad", 202, "pelor_vzb:1->can1:2");
    if (!keypad) return;
    AddDevice(keypad);
    KeypadBoard = keypad;
    BeltMachineState& b = BeltMachine();
    VZB238& k = *keypad;

    // One key carries both directions: a short press feeds forward, a long press in reverse.
    k.Set("OnPress:1.1", nullptr, kMediaFeedFwd);
    k.Set("OnLongPress:1.1", nullptr, kMediaFeedRev);
    addInput(k, "AddInput:1.1", &BeltMoveButton);
    k.SetIoPointName("Button:1.1", "Media feed");
    k.BindAxisOutput(0, "Led:1", &b.MediaFwdLamp);

    k.Set("OnPress:5.1", nullptr, kPause);
    addInput(k, "AddInput:5.1", &MediaFeed.PauseButton);
    k.SetIoPointName("Button:5.1", "Pause");

    // The command is set for key 9 as a whole, so both of its halves raise it; the two bytes bound
    // below tell slower from faster.
    k.Set("OnChange:9", nullptr, kBeltJogSpeed);
    addInput(k, "AddInput:9.1", &BeltSpeedLessButton);
    addInput(k, "AddInput:9.2", &BeltSpeedMoreButton);
    button(k, "Button:9.1", &b.BeltSpeedLess, "Belt speed less");
    button(k, "Button:9.2", &b.BeltSpeedMore, "Belt speed more");

    // Without a main panel both lookups give null and are skipped, and the physical keys still
    // work through their bound bytes.
    addInput(k, "AddInput:6.1", panelButton(kRollJogRevButton));
    addInput(k, "AddInput:6.2", panelButton(kRollJogFwdButton));
    button(k, "Button:6.1", &RollButtons.RollRev, "Moving roll rev");
    button(k, "Button:6.2", &RollButtons.RollFwd, "Moving roll fwd");

    k.Set("OnChange:2", nullptr, kRollModeSelect);
    button(k, "Button:2.1", &RollButtons.Pendulum, "Moving roll pendulum");
    button(k, "Button:2.2", &RollButtons.Auto, "Moving roll auto");
    k.BindAxisOutput(0, "Led:2", &RollModeLed);

    k.Set("OnPress:10.1", nullptr, kPressureRoll);
    k.SetIoPointName("Button:10.1", "Pressure roll");
    k.BindAxisOutput(0, "Led:10", &PressureRollLed);

    k.Set("OnChange:4", nullptr, kUnwinderSelector);
    button(k, "Button:4.1", &b.UnwinderSelectorRev, "Unwinder Rev");
    button(k, "Button:4.2", &b.UnwinderSelectorFwd, "Unwinder Fwd");
    // From here on the keys have no command; they only keep their bytes up to date.
    button(k, "Button:8.1", &b.UnwinderJogRev, "Unwinder Jog Rev");
    button(k, "Button:8.2", &b.UnwinderJogFwd, "Unwinder Jog Fwd");
    button(k, "Button:12.1", &b.UnwinderFeed, "Unwinder Feed");
    button(k, "Button:11.1", &RollButtons.ElJogRev, "EL Jog Rev");
    button(k, "Button:11.2", &RollButtons.ElJogFwd, "EL Jog Fwd");
    button(k, "Button:3.1", &RollButtons.ElCenteringAutoEn, "EL CenteringAutoEn");
}

void PLOTTER::AddDualCarriage() {
    auto* dual = new (std::nothrow) DualCarriageBoard("DualCarriage", 120105);
    if (!dual) return;
    AddDevice(dual);
    CarriageBoard = dual;
    for (int module = 1; module <= dualcarriage::kBoards; ++module) {
        // Each module serves one set of colours, with the minimum sensor on the odd point and the
        // maximum on the even one. Module 2 with c = 1 binds points 3 and 4 to the tank at index
        // kInkColours + 1.
        const int first = (module - 1) * kInkColours;
        for (int c = 0; c < kInkColours; ++c) {
            dual->BindDigitalInput(module, 2 * c + 1, &Ink.SecondaryTankMin[first + c]);
            dual->BindDigitalInput(module, 2 * c + 2, &Ink.SecondaryTankMax[first + c]);
        }
    }
    // The valves lie in groups of four: inlets 0 to 3, outlets 0 to 3, inlets 4 to 7, outlets 4 to
    // 7. For i = 2 the points are 3, 7, 11 and 15.
    for (int i = 0; i < 4; ++i) {
        dual->BindDigitalOutput(0, i + 1, &Ink.InkInletValve[i]);
        dual->BindDigitalOutput(0, i + 5, &Ink.InkOutletValve[i]);
        dual->BindDigitalOutput(0, i + 9, &Ink.InkInletValve[i + 4]);
        dual->BindDigitalOutput(0, i + 13, &Ink.InkOutletValve[i + 4]);
    }
    dual->BindAnalogInput(0, 1, reinterpret_cast<ImageVar<std::int16_t>*>(AmbientTemperature.RawPtr()));
    dual->BindAnalogInput(0, 2, reinterpret_cast<ImageVar<std::int16_t>*>(AmbientHumidity.RawPtr()));
}

namespace {

void addCarriageBoards(PLOTTER& m, const BeltMachineRow& row) {
    if (row.dualCarriage) {
        m.AddDualCarriage();
        // The pointer argument carries a plain number, the count of trap pairs, and must not be
        // dereferenced.
        m.AddTask(CarriageTraps_Task, reinterpret_cast<void*>(2));
        return;
    }
    m.AddCarriage(false);
    if (QVFdrv* board = m.CarriageBoard) {
        board->BindAxisInput(0, "Aux In", &m.VacuumTrap[0]);
        board->BindAxisInput(0, "Limit H", &m.DegasserTrap[0]);
        board->SetIoPointName("Aux In", "Vacuum trap");
        board->SetIoPointName("Limit H", "Degasser trap");
    }
    // A single board has just one pair of traps. The second pair has no input behind it and is
    // held at 1.
    m.VacuumTrap[1] = m.DegasserTrap[1] = 1;
    m.AddTask(CarriageTraps_Task, reinterpret_cast<void*>(1));
}

void addInkSupplyBoards(PLOTTER& m, const BeltMachineRow& row) {
    m.AddPmuIss("pelor_vzb:1->can1:9", true);
    if (!row.dualCarriage) return;
    if (VZB184* iss2 = VZB184::Create("ISS2", 208, "pelor_vzb:1->can1:8")) {
        m.AddDevice(iss2);
        m.Iss2Board = iss2;
        // The second board takes over the pumps from index kInkColours on. The first of them is on
        // analog output 2, because output 1 is not used here.
        for (int i = 0; i < kInkColours; ++i) iss2->BindAnalogOutput(0, i + 2, &m.Ink.PumpPwm[kInkColours + i]);
    }
}

void addWiper(PLOTTER& m, const BeltMachineRow& row) {
    m.AddWiper();
    BeltMachine().WiperPositionStep = kWiperPositionStep;
    m.WiperJogSpeed = kWiperJogSpeed;
    // The step and jog speed are stored even when no wiper drive was created; everything below
    // needs the drive.
    if (!m.WiperUnit) return;
    QVFaxis& a = m.WiperUnit->axes[0];
    a.home[0] = 200;
    a.home[1] = 400;
    a.motionTimeoutMs = 20000;
    m.WiperUnit->Set("ReverseDirection", nullptr, row.wiperReversed ? 1 : 0);
    m.WiperUnit->Set("ConfigFile", row.wiperConfig, 0);
}

void setUpXAxis(PLOTTER& m, LXM32& x, const BeltMachineRow& row) {
    x.BindStatus(0, &m.XImage.Position);
    x.BindAxisOutput(0, "Power", &m.XImage.Power);
    // The carriage halts on open covers, not directly on the emergency byte.
    x.BindAxisOutput(0, "Halt", &m.CoversOpen);
    x.BindAxisInput(0, "Home", &m.XImage.HomeInput);
    x.BindAxisInput(0, "NegLimit", &m.XImage.NegLimit);
    x.BindAxisInput(0, "PosLimit", &m.XImage.PosLimit);
    x.SetIoPointName("D.IN:1", "Home");
    x.SetIoPointName("D.IN:5", "Halt");
    const std::int32_t ramp = row.xRamp;
    x.Set("ConfigFile", row.xConfig, 0);
    x.Set("MotorConfigFile", row.xMotorConfig, 0);
    // The same ramp goes to the shared carriage values and to the axis moves below, so a change to
    // the row reaches both.
    CarriageAccel = ramp;
    CarriageDecel = ramp;
    x.Set("PowerTimeout", nullptr, 1500);
    x.SetValues("EncoderScaling", nullptr, 10000, 56692913);
    QVFaxis& a = x.axes[0];
    SetCarriageHomeAndJog(a);
    a.move[1] = ramp;
    a.move[2] = ramp;
    // Two minutes, against 20 seconds for the wiper and the single Z motor.
    a.motionTimeoutMs = 120000;
    a.encoderRefreshMs = 250;
}

void addBeltAxis(PLOTTER& m, const BeltMachineRow& row, bool wide) {
    LXM32* y = LXM32::CreateLXM32A("Yaxis", 112, "pelor_vzb:1->can0:12", "EnableAnticipation");
    if (!y) return;
    m.AddDevice(y);
    m.MediaAxisUnit = y;
    m.MediaAxisIndex = 0;
    y->BindStatus(0, &m.MediaImage.Position);
    y->BindAxisOutput(0, "Power", &m.MediaImage.Power);
    // The belt drive is halted by the media feed's protection status, unlike the unwinder below,
    // which takes the emergency byte.
    y->BindAxisOutput(0, "Halt", &m.MediaFeed.ProtectionStatus);
    y->Set("ConfigFile", wide ? row.yConfigWide : row.yConfig, 0);
    y->SetValues("EncoderScaling", nullptr, 1, 32768);
    y->Set("AllowAbsolutePositioningWithoutHome", nullptr, 0);
    y->SetIoPointName("D.IN:1", "Halt");
    QVFaxis& a = y->axes[0];
    a.jog[1] = 1800;
    a.jog[2] = 8000;
    BeltAccel = kBeltAccel;
    BeltDecel = kBeltAccel;
    a.move[1] = kBeltAccel;
    a.move[2] = kBeltAccel;
    // The jog limits take the speed range as loaded, before it becomes the model's motor speed.
    const int range = ParmInt("Motion.Belt.MaxSpeedRange");
    // Integer arithmetic on the loaded range: 2400 gives a lower limit of 24, and a maximum of 50
    // % gives 1200.
    a.minJogSpeed = range / 100;
    a.maxJogSpeed = ParmInt("Motion.Belt.MaxJogSpeedPercent") * range / 100;
    a.option = 1;
    a.encoderRefreshMs = 1;
    y->SetIoPointValue("Encoder", 5);
    setParm("Motion.Belt.MaxSpeedRange", kBelt12.motorMaxSpeed);
    const BeltModel& geometry = wide ? row.beltWide : row.belt;
    setBeltGeometry(m, geometry);
    // From here on the parameter holds the motor limit of the chosen gearing, for example 2400 on
    // the narrow machine with ratio 119, in place of the value loaded.
    setParm("Motion.Belt.MaxSpeedRange", geometry.motorMaxSpeed);
}

void addUnwinder(PLOTTER& m) {
    LXM32* u = LXM32::CreateLXM32i("Unwinder", 214, "pelor_vzb:1->can1:14", "");
    if (!u) return;
    BeltMachineState& b = BeltMachine();
    m.AddDevice(u);
    m.UnwinderUnit = u;
    u->Set("ConfigFile", "DeviceConfigs/YQKR8BI-UW01.ccr", 0);
    m.UnwinderRoll.GearRatio = belt::kUnwinderGearRatio;
    m.UnwinderRoll.CountsPerRevolution = belt::kUnwinderCounts;
    QVFaxis& a = u->axes[0];
    a.encoderRefreshMs = 1000;
    u->BindAxisOutput(0, "Halt", &m.EmergencyStop);
    u->BindDigitalInput(0, 1, &b.UnwinderLowerSensor, "LowerSensor");
    u->SetValues("EncoderScaling", nullptr, 1, 32768);
    a.jog[0] = 100;
    a.jog[1] = 1600;
    a.jog[2] = 3100;
    a.maxJogSpeed = belt::kUnwinderMaxSpeed;
    // Equal limits in both directions let the unwinder jog either way.
    a.minJogSpeed = -belt::kUnwinderMaxSpeed;
    b.UnwinderMaxSpeed = a.maxJogSpeed;
    ResetFoldMode();
    // The task is run once by hand with argument 1, right after the reset, and then registered
    // with a null argument. The argument is what tells this first call from the cyclic ones.
    FoldMode_Task(reinterpret_cast<void*>(1));
    m.AddTask(FoldMode_Task, nullptr);
    addTrace("UW speed", &a.jog[0], 0, belt::kUnwinderMaxSpeed);
}

// The single Z motor of the machine without the dual Z axis.
MKT* createZMotor(PLOTTER& m) {
    // The motor is returned configured but not yet added to the machine; addZAxis does that for
    // either kind of Z axis.
    MKT* motor = MKT::Create("Z Axis", 13, "pelor_vzb:1->can0:1");
    if (!motor) return nullptr;
    motor->Set("ConfigFile", "DeviceConfigs/YQKV4-Z-02.ccr", 0);
    QVFaxis& a = motor->axes[0];
    a.motionTimeoutMs = 20000;
    a.jog[0] = 200;
    a.jog[2] = 500;
    a.jog[1] = 500;
    a.move[0] = 300;
    a.move[2] = 500;
    a.move[1] = 500;
    a.home[1] = 400;
    a.home[0] = 50;
    a.homeDeceleration = 500;
    a.homeAcceleration = 500;
    motor->SetValues("EncoderScaling", nullptr, 1, 125);
    motor->SetValues("PositionWindow", nullptr, 3, 10);
    motor->Set("PowerTimeout", nullptr, 5000);
    motor->Set("HomingMethod", nullptr, 10);
    // The drive's own inputs carry the traps only where its wiring has them.
    if (motor->BindAxisInput(0, "Aux In", &m.VacuumTrap[0]) == 0) motor->SetIoPointName("Aux In", "Vacuum trap");
    if (motor->BindAxisInput(0, "Limit H", &m.DegasserTrap[0]) == 0) motor->SetIoPointName("Limit H", "Degasser trap");
    return motor;
}

void addZAxis(PLOTTER& m, const BeltMachineRow& row) {
    QVFdrv* z = nullptr;
    if (row.dualCarriage) z = new (std::nothrow) DualZaxis("Z Axis", 13);
    else z = createZMotor(m);
    // If creation fails the slot is not touched, so whatever stood for the Z axis keeps doing so.
    // That is why the old reference is released only after this check.
    if (!z) return;
    m.AddDevice(z);
    // The carriage board stood for the Z axis until now.
    ReleaseRef(&m, &m.ZAxisUnit);
    m.ZAxisUnit = z;
    m.ZAxisIndex = 0;
    QVFaxis& a = z->axes[0];
    a.encoderRefreshMs = 250;
    // The travel limits are parameters given in encoder pulses, not in millimetres.
    a.minPosition = ParmInt("Motion.CarriageHeight.MinPulsesLimit");
    a.maxPosition = ParmInt("Motion.CarriageHeight.MaxPulsesLimit");
    z->BindStatus(0, &m.ZImage.Position);
    z->BindAxisInput(0, "Home", &m.ZImage.HomeInput);
}

void addBeltHeater(PLOTTER& m) {
    VZB231* heater = VZB231::Create("Belt Heater", 115, "pelor_vzb:1->can0:15");
    if (!heater) return;
    BeltMachineState& b = BeltMachine();
    m.AddDevice(heater);
    m.BeltHeaterBoard = heater;
    heater->Set("ConfigFile", "DeviceConfigs/YQKR8-BH-01.ccr", 0);
    heater->Set("OUT Diagnostic", nullptr, 0);
    heater->BindAnalogInput(0, 1, &b.BeltTemperature);
    heater->BindDigitalOutput(0, 1, &b.BeltHeaterFans, "BeltHeater Fans");
    BindInputs(*heater, {
        {0, 2, &b.ThermalHeater, "Thermal Heater"},
        {0, 3, &b.ThermalPad, "Thermal Pad"},
        {0, 4, &b.ThermalFans, "Thermal Fans"},
    });
    m.AddTask(BeltHeater_Task, nullptr);
    // The second number follows the order of the thermal inputs bound above: 1 heater, 2 pad, 3
    // fans.
    RegisterError(73, 1, "<Belt Heater Thermal failure>", 0x20);
    RegisterError(73, 2, "<Belt Heater Thermal Pad overtemperature>", 0x20);
    RegisterError(73, 3, "<Belt Heater Thermal Fans failure>", 0x20);
}

void addWasher(PLOTTER& m) {
    auto* washer = new (std::nothrow) WasherUnit("Washer", 10607);
    if (!washer) return;
    m.AddDevice(washer);
    m.WasherSlot = washer;
    // The Y cooler's overload contact is wired to an input of the washer's motor drive, so without
    // that drive the byte is not bound here.
    if (washer->WasherMotor) washer->WasherMotor->BindDigitalInput(0, 3, &m.YCoolerOverload, "OvrLd_Ycool");
}

// The safety controller's signals, its own outputs and the inputs of its edm and service contacts.
void bindSafetyIo(PLOTTER& m, FLEXI& s) {
    BeltMachineState& b = BeltMachine();
    BindAxisInputs(s, {
        {"Global EMCY", &m.EmergencyStop},
        {"Global EMCY", &b.EmergencyStopCopy},
        {"Restart Enabled", &b.RestartEnabled},
        {"FlexiLine Status", &m.SafetyGatewayStatus},
        {"FlexiLine Teach Required", &b.TeachRequired},
        {"Operational", &m.SafetyGatewayOperational},
        {"Pause request", &m.SafetyPauseRequest},
    });
    s.BindAxisOutput(0, "Media feeding", MediaIsMoving.Data());
    s.BindAxisOutput(0, "Machine is Wide", &b.MachineIsWide);

    BindOutputs(s, {
        {0, 1, &m.ServiceModeOut, "ServiceMode"},
        {0, 2, &b.AirBlade, "AirBlade"},
        {0, 3, &b.Exauster, "Exauster"},
        {0, 4, &m.Vacuum, "VacuumBelt"},
        {0, 5, &m.EnableWasherOut, "EnableWasher"},
        {0, 6, &m.HeadsPower, "Heads power"},
    });

    BindInputs(s, {
        {0, 42, &b.FoldSwitch, "Fold Switch"},
        {0, 33, &b.AirBladeEdm, "AirBlade EDM"},
        {0, 34, &b.ExausterEdm, "Exauster EDM"},
        {0, 35, &b.VacuumPlateEdm, "VacuumPlate EDM"},
    });
    // Automatic debugging runs without the phase monitor: the phases read as good.
    if (FieldBus::DebugAuto()) b.PhasesOk = 1;
    else s.BindDigitalInput(0, 36, &b.PhasesOk, "Phases OK");
    BindInputs(s, {
        {0, 38, &b.HeadsEdm, "Heads EDM"},
        {0, 40, &b.ServiceButton, "ServiceButton"},
    });
}

// The emergency inputs, then the doors the controller's version has, each with its message.
void bindSafetyTables(PLOTTER& m, FLEXI& s) {
    BeltMachineState& b = BeltMachine();
    int n = 0;
    // The index runs along with the rows, and each entry's State byte is bound in place, so the
    // table must not move afterwards. It needs room for seven entries: six inputs and the empty
    // one that ends it.
    for (const SafetyInputEntry* e = kEmergencyInputs; e->Input; ++e, ++n) {
        PLOTTER::DoorEntry& entry = b.EmergencyTable[n];
        entry.Input = e->Input;
        entry.Group = e->Group;
        entry.Message = e->Message;
        s.BindDigitalInput(0, e->Input, &entry.State, e->DisplayName);
        s.Set("Input message", e->Message, e->Input);
    }
    b.EmergencyTable[n] = PLOTTER::DoorEntry{};
    const int version = ParmInt("Options.SafetyPLCvers");
    n = 0;
    for (const SafetyInputEntry* e = kDoorInputs; e->Input; ++e) {
        if (e->MinVersion > version) continue;
        // The index advances only for rows that are kept, so the table has no gaps. With version 1
        // the rows 25 to 27 are skipped and the empty closing entry lands at index 10; version 2
        // needs room for 14 entries.
        PLOTTER::DoorEntry& entry = m.DoorTable[n++];
        entry.Input = e->Input;
        entry.Group = e->Group;
        entry.Message = e->Message;
        // A door signal has to last three seconds before the timer follows it; with a second delay
        // of 0 it drops at once.
        entry.Timer = DelayTimer(kDoorRiseDelayMs, 0);
        s.BindDigitalInput(0, e->Input, &entry.State, e->DisplayName);
        s.Set("Input message", e->Message, e->Input);
        // The input number is part of the registration, so all doors share error 72, 1 and still
        // have their own message.
        RegisterError(72, 1, e->Input, e->Message, 0x20);
    }
    m.DoorTable[n] = PLOTTER::DoorEntry{};
}

void addSafetyPlc(PLOTTER& m) {
    BeltMachineState& b = BeltMachine();
    static const char* const kUnitFailures[8] = {"", "", "<Dryer failure>", "<Coating unit failure>",
                                                 "<Unwinder failure>", "<Winder failure>",
                                                 "<External unit 6 failure>", "<External unit 7 failure>"};
    // Done before the controller is created, so the texts are there even if that fails. Units 0
    // and 1 have empty texts.
    for (int d = 0; d < 8; ++d) b.ExternalUnitFailure[d] = kUnitFailures[d];
    FLEXI* safety = FLEXI::Create("SafetyPLC", 116, "pelor_vzb:1->can0:16");
    if (!safety) return;
    m.AddDevice(safety);
    m.SafetyPlc = safety;
    FLEXI& s = *safety;
    bindSafetyIo(m, s);

    RegisterError(72, 4, "<Unwinder failure>", 0x20);
    RegisterError(72, 5, "<Winder failure>", 0x20);
    RegisterError(72, 2, "<Dryer failure>", 0x20);
    bindSafetyTables(m, s);

    s.BindAxisInput(0, "Dev2", &m.ExternalUnits[2].Value);
    s.BindAxisInput(0, "Dev4", &m.ExternalUnits[4].Value);
    s.BindAxisInput(0, "Dev5", &m.ExternalUnits[5].Value);
    b.ExternalUnitTexts[2][0] = "<Emergency from dryer>";
    b.ExternalUnitTexts[2][1] = "<Dryer left emergency button>";
    b.ExternalUnitTexts[2][2] = "<Dryer right emergency button>";
    b.ExternalUnitTexts[4][0] = "<Emergency from unwinder>";
    b.ExternalUnitTexts[5][0] = "<Emergency from winder>";
    // The external unwinder and winder get a delay of one second on the falling side only.
    m.ExternalUnits[4].Timer = DelayTimer(0, kUnitFallDelayMs);
    m.ExternalUnits[5].Timer = DelayTimer(0, kUnitFallDelayMs);
    m.AddTask(Covers_Task, nullptr);
}

// The speeds the graph window shows: the belt, the moving roll's follow values and the E+L tension.
void addTraces(PLOTTER& m) {
    if (m.MediaAxisUnit) addTrace("Y g/min", &m.MediaAxisUnit->axes[0].actualSpeed, 0, BeltMachine().BeltMotorMaxSpeed);
    if (!m.MovingRollUnit) return;
    // Get fills this array with the addresses of the roll's live values, so its length must match
    // what the roll delivers under that key. The traces then follow those variables directly.
    const ImageVar<std::int32_t>* speeds[5] = {};
    if (m.MovingRollUnit->Get("CompSpeedParms", speeds, 0)) {
        addTrace("Cyl g/min", speeds[0], 0, 3000);
        addTrace("Cyl enc", speeds[1], 0, 3000);
        addTrace("MR index", speeds[2], 0, 2);
        addTrace("MR result", speeds[3], 0, 3000);
        addTrace("CompSpeed", speeds[4], 0, 500);
    }
    const ImageVar<std::int32_t>* tension[2] = {};
    // The tension values are requested only when the widener option is exactly 2.
    if (ParmInt("Options.EnableWidener") == 2 && m.MovingRollUnit->Get("ELdata", tension, 0)) {
        addTrace("Tens. N", tension[0], 0, 4096);
        addTrace("ELpid", tension[1], 0, 4096);
    }
}

}  // namespace

void PLOTTER::BuildModels12_13() {
    // Any model other than MiniTessa that reaches this builder gets the Zod20 row.
    const BeltMachineRow& row = IsMachineModel(MachineModel::MiniTessa) ? kMiniTessaRow : kZod20Row;
    const bool wide = wideMachine();
    ResetBeltMachine();
    BeltMachineState& b = BeltMachine();
    b.MachineIsWide = wide ? 1 : 0;
    UnitFaultResets().Start();

    FieldBus::gatewayConnectAttempts = kGatewayConnectAttempts;
    slowThresholdMs = kSlowCycleMs;
    FieldBus::SetGatewayName(1, kMachineGateway);
    FieldBus::SetGatewayName(4, "External Unwinder");
    FieldBus::SetGatewayName(5, "External Winder");
    // Both masks take the same value here and are meant to be changed together.
    MediaBlockingMask = kMediaFeedBlockMask;
    LocalPageMask = kMediaFeedBlockMask;

    if (enabled("Devices.Enable.Keypad")) AddKeypad();
    if (enabled("Devices.Enable.Carriage_VZB183")) addCarriageBoards(*this, row);
    if (enabled("Devices.Enable.PMU_ISS_VZB184")) addInkSupplyBoards(*this, row);
    if (enabled("Devices.Enable.Wiper")) addWiper(*this, row);

    XAxisIndex = 0;
    if (enabled("Devices.Enable.Xaxis")) {
        if (LXM32* x = LXM32::CreateLXM32M("Xaxis", 111, "pelor_vzb:1->can0:11", "EnableAnticipation")) {
            AddDevice(x);
            XAxisUnit = x;
        }
    }
    // The setup goes by what the slot holds: an empty slot or a drive of another type is skipped.
    if (auto* x = dynamic_cast<LXM32*>(XAxisUnit)) setUpXAxis(*this, *x, row);
    if (enabled("Devices.Enable.Yaxis")) addBeltAxis(*this, row, wide);
    if (enabled("Devices.Enable.Unwinder")) addUnwinder(*this);

    MovingRollAxisIndex = 0;
    if (enabled("Devices.Enable.MovingRoll")) {
        if (auto* roll = new (std::nothrow) MovingRoll("MovingRoll", 20712)) {
            AddDevice(roll);
            MovingRollUnit = roll;
            roll->BindStatus(0, &RollImage.Position);
        }
    }

    // Has to stay after the carriage boards: the Z axis takes the slot over from them, and the
    // reverse order would not release the right reference.
    if (enabled("Devices.Enable.Zaxis")) addZAxis(*this, row);
    if (enabled("Options.EnableBeltHeater")) addBeltHeater(*this);
    if (enabled("Devices.Enable.Washer")) addWasher(*this);
    if (enabled("Devices.Enable.FoldSensors")) AddAfsIo();
    // Without the safety controller nothing in this builder binds the phase monitor, so the phases
    // are set to good.
    if (enabled("Devices.Enable.SafetyPLC")) addSafetyPlc(*this);
    else b.PhasesOk = 1;

    // The external roll state is cleared first, then the unwinder and winder are added to it.
    ResetExtRolls();
    AddExtUnwinder();
    AddExtWinder();

    // Options every machine of these models has.
    setParm("Options.MovingRollHeater", 1);
    setParm("Options.PressureRoll", 1);
    setParm("Options.EnableMovingRoll", 1);

    // Expected node order on the machine gateway's lines.
    FieldBus::SetLineTopology(1, 0, kLine0Topology);
    FieldBus::SetLineTopology(1, 1, kLine1Topology);

    // Tasks every machine of these models runs.
    AddTask(MediaSpeed_Task, nullptr);
    AddTask(MediaDetect_Task, nullptr);
    AddTask(SafetyInputs_Task, nullptr);
    // Comes last because it reads MediaAxisUnit, MovingRollUnit and the belt's motor limit, which
    // are filled in above.
    addTraces(*this);
}
