/*
 * Builds the machine's boards: it creates their drivers, binds driver points to the PLOTTER's
 * image variables, scales the analogue ones and registers the tasks that work on them. An Add
 * method usually forms an address, creates the driver, gives up quietly when none is returned,
 * hands it to AddDevice, keeps it in a slot and only then binds. DeleteUnits empties those slots
 * again so that a rebuild can start afresh. The rest derives values at run time: roll diameters
 * with their feed-forward gains, shared under diameterMutex_, and fold sensor thresholds, which
 * depend on the carriage height and go to the board that AddAfsIo set up.
 */
#include "machine/units/unit_builders.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/parameters/machine_type.h"
#include "automation/control/qvfpid.h"
#include "automation/fieldbus.h"
#include "automation/modbus/schneider_plc.h"
#include "automation/qvfauto.h"
#include "drivers/gfx4.h"
#include "drivers/vzb183.h"
#include "drivers/vzb184.h"
#include "drivers/vzb196.h"
#include "drivers/vzb224.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/qvfshare.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/process.h"
#include "machine/machine_env.h"
#include "machine/units/ext_roll.h"
#include "machine/units/fault_reset.h"
#include "machine/units/pmu_task.h"
#include "machine/units/unit_tasks.h"
#include "state/app_state.h"
#include "state/machine_model.h"

namespace {

constexpr int kGatewayWiperNode = 8, kGatewayPmuNode = 9, kGatewayCarriageNode = 10, kGatewayAfsNode = 4;

// The constants below fill this by position, so reordering the members silently swaps speeds.
struct AxisSettings {
    std::int32_t jog, homeSearch, homeApproach, move, timeoutMs;
    std::uint8_t option;
};
// Read by position: jog 1000, home search 200, home approach 100, move 1300, timeout 20000 ms,
// option 1. writeAxisSettings therefore stores 100 in home[0] and 200 in home[1].
constexpr AxisSettings kWiperAxis{1000, 200, 100, 1300, 20000, 1};
constexpr AxisSettings kCarriageZAxis{600, 1000, 50, 2500, 20000, 1};

// Sets up axis 0 only, and only the first entry of its jog and move tables.
void writeAxisSettings(QVFdrv& driver, const AxisSettings& s) {
    QVFaxis& a = driver.axes[0];
    a.jog[0] = s.jog;
    // The boards take the first home value as their approach speed ("Home Speed 2") and the second as the
    // search speed ("Home Speed 1").
    a.home[0] = s.homeApproach;
    a.home[1] = s.homeSearch;
    a.move[0] = s.move;
    a.motionTimeoutMs = s.timeoutMs;
    a.option = s.option;
}

// Gives the driver a view of the input's own raw storage instead of a copy, so raw counts and
// scaled value stay one object. It relies on that storage having the layout of a 16-bit ImageVar.
ImageVar<std::int16_t>* raw16(AnalogInput& input) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(input.RawPtr());
}
ImageVar<std::int16_t>* raw16(AnalogOutput& output) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(output.RawPtr());
}

// A threshold in raw counts for an engineering step: step / gain, 0 when the gain is 0.
int thresholdFor(const AnalogInput& input, double step) {
    // With a gain of 0.5 a step of 10 becomes 20 counts. The cast drops the fraction, so a step
    // smaller than the gain becomes 0. The scale must be set before this is called, as the gain
    // comes from it.
    return input.Gain() == 0 ? 0 : static_cast<int>(step / input.Gain());
}

std::int32_t controlLog() {
    // The function-local static registers the log source once, on the first message, and reuses
    // its number afterwards.
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define ULOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// Written by AddDryerLink before it looks at the kind, so it also holds kinds for which no link is
// built. DeleteUnits leaves it alone.
std::uint8_t g_dryerKind = 0;

// The dryer program's buttons, which are the panel's controls of those ids: a press goes over the link.
constexpr struct {
    const char* name;
    std::int32_t id;
} kDryerWidgets[] = {{"PowerToggle", 1711}, {"ShowPanel", 236}, {"HidePanel", 30}, {"Initialize", 1}, {"Exit", 237}};

}  // namespace

// Only one of the two numbers is used: the unit on a direct CAN bus, otherwise the node behind the
// gateway. The wiper behind the gateway gets "pelor_vzb:1->can0:8".
std::string units::BoardAddress(bool directCan, int unit, int gatewayNode) {
    char text[48];
    if (directCan) std::snprintf(text, sizeof text, "ixxat_can:%d", unit);
    else std::snprintf(text, sizeof text, "pelor_vzb:1->can0:%d", gatewayNode);
    return text;
}

QVFshare& DryerShareLink() {
    // Created on first use and kept until the program ends, so the link outlives DeleteUnits and
    // the next build gets the same object.
    static QVFshare link;
    return link;
}

std::uint8_t BuiltDryerKind() { return g_dryerKind; }

void PLOTTER::AddWiper() {
    const std::string address = units::BoardAddress(DirectCan, units::kWiperUnit, kGatewayWiperNode);
    VZB196* wiper = VZB196::Create("Wiper", units::kWiperUnit, address.c_str());
    if (!wiper) return;
    AddDevice(wiper);
    WiperUnit = wiper;
    WiperAxisIndex = 0;
    wiper->BindStatus(0, &WiperPosition);
    wiper->BindAxisInput(0, "Home", &WiperHome);
    wiper->BindDigitalInput(0, 1, &WaterTankLow, "Water tank");
    wiper->BindDigitalInput(0, 2, &WasteTankFull, "Waste tank");
    wiper->BindDigitalOutput(0, 1, &WaterPump, "Water pump");
    writeAxisSettings(*wiper, kWiperAxis);
}

void PLOTTER::AddPmuIss(const char* address, bool externalAirSource) {
    // The pump requests are cleared before the board is created, so they are off even when
    // creation fails and the method returns early.
    for (auto& on : Ink.PumpOn) on = 0;
    const std::string fallback = units::BoardAddress(DirectCan, units::kPmuIssUnit, kGatewayPmuNode);
    // The caller's address wins; the fallback serves only a null pointer, so an empty string would
    // be passed on as it is.
    VZB184* board = VZB184::Create("PMU+ISS", units::kPmuIssUnit, address ? address : fallback.c_str());
    if (!board) return;
    AddDevice(board);
    PmuIssBoard = board;
    PmuUnitNewBoard();

    Pmu.RegulatorOut.SetScale(0, 0, 7500, 2360);
    board->BindAnalogOutput(0, 1, raw16(Pmu.RegulatorOut));
    board->SetValues("AI Threshold", nullptr, 1, 200);

    board->BindAnalogInput(0, 3, raw16(Pmu.MeniscusSmc));
    Pmu.MeniscusSmc.SetScale(903, 0, 1268, 750);
    // Must follow SetScale, because thresholdFor divides the step of 10 engineering units by the
    // gain set there.
    board->SetValues("AI Threshold", nullptr, 3, thresholdFor(Pmu.MeniscusSmc, 10));

    // In the automation's debug mode the tanks read as loaded, so the unit never tries to load them.
    const bool debug = FieldBus::DebugAuto();
    Pmu.PositivePressure.SetScale(185, 0, 3170, 4700);
    if (debug) {
        // The input stays unbound in this branch, so no board reading replaces the fixed value.
        // The negative pressure below is handled the same way.
        Pmu.PositivePressure.Set(4501);
    } else {
        board->BindAnalogInput(0, 4, raw16(Pmu.PositivePressure));
        board->SetValues("AI Threshold", nullptr, 4, thresholdFor(Pmu.PositivePressure, 50));
    }
    Pmu.NegativePressure.SetScale(180, 0, 598, 689);
    if (debug) {
        Pmu.NegativePressure.Set(800);
    } else {
        board->BindAnalogInput(0, 5, raw16(Pmu.NegativePressure));
        board->SetValues("AI Threshold", nullptr, 5, thresholdFor(Pmu.NegativePressure, 5));
    }

    board->BindDigitalOutput(0, 2, &Ink.HighPressureValve[0]);
    board->BindDigitalOutput(0, 4, &Ink.NegativePressureValve[0]);
    board->BindDigitalOutput(0, 3, &Ink.AirValve[0]);
    board->BindDigitalOutput(0, 5, &Pmu.PositiveTankValve);
    board->BindDigitalOutput(0, 6, &Pmu.NegativeTankValve);
    board->BindDigitalOutput(0, 7, &Pmu.PumpMotor);
    for (int i = 0; i < kInkColours; ++i) board->BindDigitalInput(0, i + 1, &Ink.InkTankLow[i]);
    board->BindDigitalInput(0, 19, &Pmu.DegasserTrap);

    // "-test_pump": every pump output follows the first pump.
    const bool testPump = AutomationSwitch("-test_pump");
    // Analogue output 1 belongs to the regulator, so the pumps start at 2: colour 0 uses output 2,
    // colour 1 output 3. In the test mode all these outputs are bound to PumpPwm[0].
    for (int i = 0; i < kInkColours; ++i) board->BindAnalogOutput(0, i + 2, &Ink.PumpPwm[testPump ? 0 : i]);

    // The tank count keeps its setting only when the model has paired tanks and exactly eight
    // colours are laid out; otherwise it is forced to 0.
    if (!ModelTraits().pairedInkTanks || ParmInt("HeadsLayout.NumberOfColors") != 8) {
        // The comparison with ParmFallback keeps the 0 from being written into the shared fallback
        // object when the lookup yields that instead of a real parameter.
        if (QVFparm* tanks = QVFparm::Find("InkSupply.NumberOftanks"); tanks && tanks != &ParmFallback)
            tanks->SetValue(0);
    }
    Ink.InkPumpBanks = ModelTraits().inkPumpBanks;

    AddTask(PMU_Task, nullptr);
    // This direct call with argument 1 runs once, here in the builder, before the same function is
    // registered as a task with a null argument. Keep that order, and keep the two arguments
    // distinct.
    InkPumps_Task(reinterpret_cast<void*>(1));
    AddTask(InkPumps_Task, nullptr);
    // Pmu.Pid is used without a check, so the controller must exist before this method runs.
    Pmu.Pid->SetName("PMU");
    Pmu.Pid->Enable(true);

    Ink.InkSupplyType = 9;
    Pmu.ExternalAirSource = externalAirSource ? 1 : 0;
}

void PLOTTER::AddCarriage(bool withZAxis) {
    const std::string address = units::BoardAddress(DirectCan, units::kCarriageUnit, kGatewayCarriageNode);
    VZB183* board = VZB183::Create("Carriage", units::kCarriageUnit, address.c_str());
    if (!board) return;
    AddDevice(board);
    CarriageBoard = board;
    // The same driver sits in two slots, so the second takes a reference of its own; DeleteUnits
    // releases ZAxisUnit and CarriageBoard separately. The slot is filled even without a Z axis,
    // so a set ZAxisUnit doesn't prove that the axis was bound.
    ZAxisUnit = QVFdrv::AddRef(this, board);
    ZAxisIndex = 0;

    // Each colour takes two neighbouring inputs, minimum then maximum: colour 0 uses 1 and 2,
    // colour 3 uses 7 and 8.
    for (int i = 0; i < kInkColours; ++i) {
        board->BindDigitalInput(0, 2 * i + 1, &Ink.SecondaryTankMin[i]);
        board->BindDigitalInput(0, 2 * i + 2, &Ink.SecondaryTankMax[i]);
    }
    // The valves are wired in blocks of four: inlets of colours 0 to 3 on outputs 1 to 4, their
    // outlets on 5 to 8, then inlets of colours 4 to 7 on 9 to 12 and their outlets on 13 to 16.
    for (int i = 0; i < 4; ++i) {
        board->BindDigitalOutput(0, i + 1, &Ink.InkInletValve[i]);
        board->BindDigitalOutput(0, i + 5, &Ink.InkOutletValve[i]);
        board->BindDigitalOutput(0, i + 9, &Ink.InkInletValve[i + 4]);
        board->BindDigitalOutput(0, i + 13, &Ink.InkOutletValve[i + 4]);
    }
    board->BindAnalogInput(0, 1, raw16(AmbientTemperature));
    board->BindAnalogInput(0, 2, raw16(AmbientHumidity));
    if (ModelTraits().family == MachineFamily::ServoRolls) board->SetValues("AI Threshold", nullptr, 1, 20);

    if (withZAxis) {
        board->BindStatus(0, &ZImage.Position);
        board->BindAxisOutput(0, "Power", &ZImage.Power);
        board->BindAxisOutput(0, "UnlockBrake", &ZImage.UnlockBrake);
        board->BindAxisInput(0, "Halt", &CoversOpen);
        board->BindAxisInput(0, "Home", &ZImage.HomeInput);
        writeAxisSettings(*board, kCarriageZAxis);
        AddTask(ZDurability_Task, nullptr);
    }
}

void PLOTTER::AddAfsIo() {
    // The address is formed with directCan fixed to false, so this board is reached through the
    // gateway whatever the machine's DirectCan setting says.
    VZB224* board = VZB224::Create("AFS-IO", units::kAfsIoUnit,
                                   units::BoardAddress(false, units::kAfsIoUnit, kGatewayAfsNode).c_str());
    if (!board) return;
    AddDevice(board);
    AfsIoBoard = board;

    // Each fold sensor is bound twice: its level as an analogue input, and a digital point (25 or
    // 26) that is given the sensor's name in place of the input's latch.
    board->BindAnalogInput(0, 1, raw16(MediaFeed.PauseFoldInput), "FoldPause");
    board->BindDigitalInput(0, 25, &MediaFeed.PauseFoldSensor);
    board->SetIoPointName("A.IN:1-LATCH", "FoldPause");
    board->BindAnalogInput(0, 2, raw16(MediaFeed.AbortFoldInput), "FoldAbort");
    board->BindDigitalInput(0, 26, &MediaFeed.AbortFoldSensor);
    board->SetIoPointName("A.IN:2-LATCH", "FoldAbort");
    for (AnalogInput* level : {&MediaFeed.PauseFoldInput, &MediaFeed.AbortFoldInput}) {
        // Pairs 4095 counts with 65535, a factor of about 16. UpdateFoldThresholds works on the
        // larger scale and divides by 16 before it writes to the board, so the two must change
        // together.
        level->SetScale(0, 0, 4095, 65535);
        *level->RawPtr() = 0;
    }
    board->SetValues("AI Threshold", nullptr, 1, 10);
    board->SetValues("AI Threshold", nullptr, 2, 10);

    board->BindDigitalInput(0, 1, &MediaFeed.PauseButton, "Pause");
    board->BindDigitalInput(0, 2, &MediaFeed.VacuumFailure, "Vacuum failure");
    board->BindDigitalInput(0, 3, &MediaFeed.MediaPresent, "Intr. media present");

    MediaFeed.EsbPower.SetScale(0, 0, 100, 2047);
    board->BindAnalogOutput(0, 1, raw16(MediaFeed.EsbPower), "ESB Power");
    board->BindAnalogOutput(0, 2, raw16(MediaFeed.VacuumPower), "Vacuum Power");
    board->BindDigitalOutput(0, 2, &MediaFeed.EsbEnable, "ESB Enable");
    board->BindDigitalOutput(0, 3, &MediaFeed.EsbDischargeEnable, "ESB Discharge Enable");
    board->BindDigitalOutput(0, 4, &MediaFeed.VacuumEnable, "Vacuum Enable");

    AddTask(FoldInputs_Task, nullptr);
    if (ParmInt("Options.EnableStaticBars")) AddTask(StaticBars_Task, nullptr);
}

void PLOTTER::AddCarriageInkHeaters() {
    if (!UvOption()) return;
    for (int c = 0; c < kInkColours; ++c) {
        Ink.HeaterTemperature[c].SetScale(0, 0, 1000, 100);
        Ink.HeaterTemperature2[c].SetScale(0, 0, 1000, 100);
        // The set point has the same factor of ten as the temperatures, with the pair mirrored
        // because this is an output: 100 goes with 1000 here, 1000 with 100 above.
        Ink.HeaterSetpoint[c].SetScale(0, 0, 100, 1000);
    }
    static const char* const kNames[2] = {unit_builders::kInkHeater1Name, unit_builders::kInkHeater2Name};
    static const char* const kEnables[2] = {"Devices.Enable.CarriageTankHeater1", "Devices.Enable.CarriageTankHeater2"};
    for (int h = 0; h < 2; ++h) {
        // A disabled or failed heater is skipped rather than ending the loop, so the second can be
        // built without the first.
        if (!ParmInt(kEnables[h])) continue;
        // These heaters are addressed directly by unit number; the gateway node of 0 is ignored
        // because directCan is true.
        const std::string address = units::BoardAddress(true, units::kInkHeaterUnits[h], 0);
        GFX4* heater = GFX4::Create(kNames[h], units::kInkHeaterUnits[h], address.c_str());
        if (!heater) continue;
        AddDevice(heater);
        InkHeaterUnits[h] = heater;
        for (int z = 1; z <= 4; ++z) {
            // Zones count from 1 and colours from 0. Heater 0 serves colours 0 to 3; heater 1,
            // zone 1 gives 4 * 1 + 1 - 1 = colour 4, and its zone 4 gives colour 7.
            const int colour = 4 * h + z - 1;
            heater->BindAnalogOutput(z, 0, raw16(Ink.HeaterSetpoint[colour]));
            heater->BindAnalogInput(z, 0, raw16(Ink.HeaterTemperature[colour]));
        }
    }
}

void PLOTTER::AddDryerLink() {
    const std::uint8_t kind = GetMachineType(this);
    g_dryerKind = kind;
    if (kind == units::kDryerProgramKind) {
        QVFshare& link = DryerShareLink();
        static const char* const kBools[4] = {"Ready", "Fault", "FabricPresent", "MaxDiamReached"};
        static const char* const kShorts[8] = {"Temp1", "Temp2", "Temp3", "Temp4",
                                               "TempSetPoint1", "TempSetPoint2", "TempSetPoint3", "TempSetPoint4"};
        // A rebuild finds the link already set up and running.
        static bool registered = false;
        if (!registered) {
            registered = true;
            link.AddVariable("Power", DryerState.SharedByte, false);
            for (int i = 0; i < 4; ++i) link.AddVariable(kBools[i], DryerState.SharedBools[i], false);
            for (int i = 0; i < 8; ++i) link.AddVariable(kShorts[i], DryerState.SharedShorts[i], false);
            // No parameter carries these ids: the program acts on the presses themselves.
            for (const auto& w : kDryerWidgets) link.AddWidget(w.name, w.id, true);
        }
        // Unlike the registration, this runs on every build. On the first one the variables and
        // widgets are already added when the client starts.
        link.StartClient("Dryer", units::kDryerShareUnit, true, 0);
        const char* command = FieldBus::DebugAuto() ? units::kDryerProgramSimulation : units::kDryerProgram;
        // The result is only logged: a program that failed to start doesn't keep the status task
        // from being added.
        const int result = RunProcess(command, false);
        // With an error_code, current_path reports failure without throwing, so an unreadable
        // folder costs only the path in the log line.
        std::error_code error;
        const std::string folder = std::filesystem::current_path(error).string();
        ULOG("ShellCommand BRISA-E CDryer64.exe (ret=%d):CurrentPath=%s", result, folder.c_str());
    } else if (kind == units::kDryerModbusKind) {
        SchneiderPLC* plc = SchneiderPLC::Create(units::kDryerLinkName, units::kDryerLinkUnit, units::kDryerLinkAddress, "");
        if (!plc) return;
        AddDevice(plc);
        DryerLink = plc;
        plc->BindAnalogOutput(0, 1, raw16(Link.Outputs[0]));
        plc->BindAnalogOutput(0, 2, raw16(Link.Outputs[1]));
        for (int i = 0; i < 3; ++i) plc->BindDigitalOutput(0, i + 1, &Link.Flags[i]);
    } else {
        // Other kinds have no link, so they leave before the status task is registered; so does a
        // PLC that could not be created.
        return;
    }
    AddTask(DryerStatus_Task, nullptr);
}

void PLOTTER::DeleteUnits() {
    // Pending fault resets are cancelled first, before the units they could act on are released.
    UnitFaultResets().Cancel();
    ReleaseRef(this, &XAxisUnit);
    ReleaseRef(this, &MediaAxisUnit);
    // ZAxisUnit and CarriageBoard can hold the same driver, each with its own reference, so both
    // releases are needed.
    ReleaseRef(this, &ZAxisUnit);
    ReleaseRef(this, &CarriageBoard);
    ReleaseRef(this, &PmuIssBoard);
    ReleaseRef(this, &Iss2Board);
    ReleaseRef(this, &WiperUnit);
    ReleaseRef(this, &WinderUnit);
    ReleaseRef(this, &FrontWinderUnit);
    if (Unwinder1000Unit || Unwinder500Unit) {
        ReleaseRef(this, &Unwinder1000Unit);
        ReleaseRef(this, &Unwinder500Unit);
    }
    // A single unwinder may sit beside a double one; it is a unit of its own all the same.
    ReleaseRef(this, &UnwinderUnit);
    ReleaseRef(this, &FeederUnit);
    ReleaseRef(this, &MotionUnit);
    ReleaseRef(this, &InkSupplyUnit);
    ReleaseRef(this, &InkHeaterUnits[0]);
    ReleaseRef(this, &InkHeaterUnits[1]);
    ReleaseRef(this, &IoModule);
    ReleaseRef(this, &DryerLink);
    ReleaseRef(this, &WasherSlot);
    ReleaseRef(this, &MovingRollUnit);
    ReleaseRef(this, &KeypadBoard);
    ReleaseRef(this, &AfsIoBoard);
    ReleaseRef(this, &SafetyPlc);
    // These were left behind once, so that a rebuild made a second driver for their nodes.
    ReleaseRef(this, &ExtUnwinderLink);
    ReleaseRef(this, &ExtWinderLink);
    ReleaseExtRollDrives(*this);
    ReleaseRef(this, &BeltHeaterBoard);
    // Only a copy of another slot: never released on its own.
    ActiveWinderUnit = nullptr;
    // A jog key's release may not reach a roll while its units are released (the read is refused): every roll
    // starts the new build with its jog off.
    for (RollRecord* roll :
         {&WinderRoll, &UnwinderRoll, &FeederRoll, &FrontWinderRoll, &ExtWinderRoll, &ExtUnwinderRoll}) {
        roll->JogForward = 0;
        roll->JogReverse = 0;
    }
}

namespace {

constexpr double kMinDistanceMm = 5.0;
// This limit is checked upwards only. A negative delta passes, but with a positive distance and
// positive CountsPerRevolution it gives a negative diameter, which estimate turns into 0.
constexpr std::int32_t kMaxDelta = 0x1FFFFFFF;
constexpr double kMinDiameterMm = 70, kMaxDiameterMm = 550;

// One diameter estimate of a roll: d in mm, or 0 when it is not plausible.
double estimate(double distanceMm, std::int32_t delta, const RollRecord& roll) {
    if (roll.CountsPerRevolution == 0) return 0;
    // Circumference is distance per revolution. With 10000 counts per revolution, a delta of 20000
    // is 2 revolutions; over 1256.64 mm that makes 628.32 mm each, and divided by pi a diameter of
    // 200 mm.
    const double revolutions = delta / roll.CountsPerRevolution;
    if (revolutions == 0) return 0;
    const double d = distanceMm / revolutions / M_PI;
    // Both limits are exclusive: exactly 70 or 550 mm is rejected too. Callers take 0 as "no
    // sample" and keep the previous average.
    return d > kMinDiameterMm && d < kMaxDiameterMm ? d : 0;
}

}  // namespace

void PLOTTER::UpdateRollDiameters(double distanceMm, std::int32_t unwinderDelta, std::int32_t winderDelta) {
    if (ParmInt("Options.BuiltinWinderUnwinder") == 1 || distanceMm < kMinDistanceMm) return;
    // One excessive delta discards the sample for both rolls, not just for the roll it came from.
    if (unwinderDelta > kMaxDelta || winderDelta > kMaxDelta) return;
    // The gain falls as the roll grows: with a speed quotient of 2, gear ratio 10, roller factor
    // 50 and ratio factor 1, a 200 mm roll gets 5 and a 400 mm roll 2.5. A zero divisor gives a
    // gain of 0 instead of a division by zero.
    auto gainOf = [this](const RollRecord& roll, double diameter) {
        if (roll.SpeedScale == 0 || MediaRatioFactor == 0 || diameter == 0) return 0.0;
        return (MediaSpeedReference / roll.SpeedScale) * roll.GearRatio * MediaRollerFactor /
               (MediaRatioFactor * diameter);
    };
    // The messages are formatted under the lock but logged after it is released, so logging
    // doesn't hold up others waiting for the estimates.
    char lines[2][160] = {};
    bool winderReset = false;
    {
        std::lock_guard lock(diameterMutex_);
        if (unwinderDelta != 0) {
            RollRecord& roll = UnwinderRoll;
            // A raw diameter of 0 means that the roll is to be learned anew, so old samples must
            // not enter the new average.
            if (roll.Diameter.Raw() == 0) {
                for (double& h : roll.History) h = 0;
                roll.HistoryCount = 0;
                roll.HistoryIndex = 0;
            }
            const double d = estimate(distanceMm, unwinderDelta, roll);
            if (d != 0) {
                roll.History[roll.HistoryIndex] = d;
                roll.HistoryIndex = (roll.HistoryIndex + 1) % RollRecord::kHistory;
                // The unwinder's average is summed afresh over the filled slots, where 0 means
                // empty: 200 and 210 alone give 410 / 2 = 205. The sample just stored isn't 0, so
                // n is at least 1.
                double sum = 0;
                int n = 0;
                for (double h : roll.History)
                    if (h != 0) sum += h, ++n;
                const double average = sum / n;
                roll.Diameter.Set(average);
                roll.FeedForwardGain = gainOf(roll, average);
                std::snprintf(lines[0], sizeof lines[0], "Diameters: Unwinder avg_d=%.2f, d=%.2f, Kff=%.2f delta=%d",
                              average, d, roll.FeedForwardGain, unwinderDelta);
            }
        }
        if (winderDelta != 0) {
            RollRecord& roll = WinderRoll;
            if (roll.Diameter.Raw() == 0) {
                // Until a plausible sample sets the diameter, each call in which the winder moved
                // comes through here again, and the reset is logged each time.
                winderReset = true;
                for (double& h : roll.History) h = 0;
                roll.HistoryCount = 0;
                roll.HistoryIndex = 0;
                roll.HistorySum = 0;
            }
            const double d = estimate(distanceMm, winderDelta, roll);
            if (d != 0) {
                // The winder keeps a running sum: the slot's old value goes out and the new one
                // comes in. An unfilled slot holds 0, so the first samples 200 and 210 give sums
                // 200 and 410; in a full ring, 220 replacing 200 adds 20. Sum, count and slots
                // must therefore be cleared and restored together.
                roll.HistorySum += d - roll.History[roll.HistoryIndex];
                roll.History[roll.HistoryIndex] = d;
                roll.HistoryIndex = (roll.HistoryIndex + 1) % RollRecord::kHistory;
                if (roll.HistoryCount < RollRecord::kHistory) ++roll.HistoryCount;
                const double average = roll.HistorySum / roll.HistoryCount;
                roll.Diameter.Set(average);
                // The winder's gain has the opposite sign to the unwinder's for the same inputs.
                roll.FeedForwardGain = -gainOf(roll, average);
                std::snprintf(lines[1], sizeof lines[1], "Diameters: Winder avg_d=%.2f, d=%.2f, Kff=%.2f delta=%d",
                              average, d, roll.FeedForwardGain, winderDelta);
            }
        }
    }
    if (winderReset) ULOG("Diameters: Winder reset!");
    for (const auto& line : lines)
        if (line[0]) ULOG("%s", line);
}

namespace {

PLOTTER::RollEstimate estimateOf(const RollRecord& roll) {
    PLOTTER::RollEstimate e;
    // The raw value is saved, not the scaled one, so restoring involves no conversion and a raw 0
    // still asks for a fresh start. The callers hold diameterMutex_ around this function and
    // restore.
    e.diameterRaw = roll.Diameter.Raw();
    e.feedForwardGain = roll.FeedForwardGain;
    std::copy(std::begin(roll.History), std::end(roll.History), e.history);
    e.historyIndex = roll.HistoryIndex;
    e.historyCount = roll.HistoryCount;
    e.historySum = roll.HistorySum;
    return e;
}

void restore(RollRecord& roll, const PLOTTER::RollEstimate& e) {
    *roll.Diameter.RawPtr() = e.diameterRaw;
    roll.FeedForwardGain = e.feedForwardGain;
    std::copy(std::begin(e.history), std::end(e.history), roll.History);
    roll.HistoryIndex = e.historyIndex;
    roll.HistoryCount = e.historyCount;
    roll.HistorySum = e.historySum;
}

}  // namespace

PLOTTER::RollEstimates PLOTTER::SaveRollEstimates() {
    // One lock covers both rolls, so the saved pair can't be split by an UpdateRollDiameters
    // running in between.
    std::lock_guard lock(diameterMutex_);
    return {estimateOf(UnwinderRoll), estimateOf(WinderRoll)};
}

void PLOTTER::RestoreRollEstimates(const RollEstimates& estimates) {
    std::lock_guard lock(diameterMutex_);
    restore(UnwinderRoll, estimates.unwinder);
    restore(WinderRoll, estimates.winder);
}

void PLOTTER::UpdateFoldThresholds() {
    const MachineTraits& traits = ModelTraits();
    if (traits.foldSensor != FoldSensor::Analogue) return;
    MediaFeed.FoldSensitivity = ParmInt("Motion.Belt.FoldSensorSensibility");
    const int offset = ParmInt("Motion.CarriageHeight.Offset");
    const double resolution = ParmValue("Motion.CarriageHeight.EncoderResolution");
    // The resolution is in counts per inch, so this lies 0.1 mm below the offset: at 25400 counts
    // per inch, about 100 counts.
    const int limit = offset - static_cast<int>(0.1 * resolution / 25.4);
    // Both thresholds stay 0 when the carriage is below the limit or the resolution is 0; the
    // latter test also guards the division that follows.
    std::int32_t pause = 0, abort = 0;
    if (ZImage.Position >= limit && resolution != 0) {
        // Height above the offset in mm: 1000 counts at 25400 per inch is 1 mm. With a sensor
        // resolution of 1000 and a pause offset of 20000, the pause threshold is 20000 - (1 + 2) *
        // 1000 = 17000. A higher carriage lowers both thresholds, and abort subtracts 0.3 mm more
        // than pause.
        const double h = (ZImage.Position - offset) * 25.4 / resolution;
        const double res = ParmValue("Motion.Belt.FoldSensorRes");
        // Each threshold comes from its own sensor's offset (they were once crossed over).
        pause = ParmInt("Motion.Belt.FoldSensorPauseOffset") - static_cast<int>((h + 1.5 + 0.5) * res);
        abort = ParmInt("Motion.Belt.FoldSensorAbortOffset") - static_cast<int>((h + 1.5 + 0.8) * res);
        if (pause < 1) pause = 0;
        if (abort < 1) abort = 0;
    }
    MediaFeed.FoldPauseThreshold = pause;
    MediaFeed.FoldAbortThreshold = abort;
    if (traits.beltServo && AfsIoBoard) {
        if (auto* board = dynamic_cast<VZB224*>(AfsIoBoard)) {
            // The board compares in its own counts, hence the division by 16: a pause threshold of
            // 17000 is sent as 1062.
            board->SetValues("AI Set Threshold Action", nullptr, 1, 2, pause / 16, 3000, 0);
            board->SetValues("AI Set Threshold Action", nullptr, 2, 4, abort / 16, 3000, 1);
        }
    }
    ULOG("Fold sensor pause=%d abort=%d", pause, abort);
}
