// The builder of model codes 10, 11 and 14: the I/O station, the Lexium drives of X, belt and rolls, the roll
// kinds of "Options.BuiltinWinderUnwinder", the feeder, the roll controllers and the gateway line's topology.
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "drivers/lxm32.h"
#include "drivers/vzb112.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "machine/models/device_rows.h"
#include "machine/models/models_10_11_14.h"
#include "machine/plotter.h"
#include "machine/units/roll_units.h"

using namespace models_10_11_14;

namespace {

// Reinterprets the input's own raw storage as the 16-bit image variable that the Bind calls take.
// Nothing is copied, so the bound driver and the scaled reading work on the same word.
ImageVar<std::int16_t>* raw16(AnalogInput& input) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(input.RawPtr());
}
ImageVar<std::int16_t>* raw16(AnalogOutput& output) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(output.RawPtr());
}

// A device at node n: on the CAN interface with "-usb2can", else behind gateway 1 on its first line.
std::string nodeAddress(bool direct, int node) {
    // 48 bytes hold the longest text: 18 characters of gateway prefix, at most 11 for an int and
    // the terminator. Node 11, for example, becomes "pelor_vzb:1->can0:11".
    char text[48];
    if (direct) std::snprintf(text, sizeof text, "ixxat_can:%d", node);
    else std::snprintf(text, sizeof text, "pelor_vzb:1->can0:%d", node);
    return text;
}
// The roll module's drives sit on the gateway's second line.
std::string rollModuleAddress(bool direct, int node) {
    char text[48];
    // With "-usb2can" this is the same text nodeAddress gives, so the two gateway lines collapse
    // into one address space. A roll module node must then not share its number with a node of the
    // first line.
    if (direct) std::snprintf(text, sizeof text, "ixxat_can:%d", node);
    else std::snprintf(text, sizeof text, "pelor_vzb:1->can1:%d", node);
    return text;
}

// The roll defaults. The scaling is the one the rolls' counts per revolution (32768 a motor turn) and so their
// diameter measure rest on: without it the driver writes its own (131072 a turn) and every roll looks four
// times smaller than it is, too small to be taken.
void rollDefaults(LXM32& drive, bool winder) {
    drive.SetValues("EncoderScaling", nullptr, 1, 32768);
    QVFaxis& a = drive.axes[0];
    // jog[0] is the speed, jog[1] the ramp up and jog[2] the ramp down. Of these only the ramp up
    // depends on whether the drive is a winder.
    a.jog[0] = kRollJogSpeed;
    a.jog[1] = winder ? kWinderJogAcceleration : kRollJogAcceleration;
    a.jog[2] = kRollJogDeceleration;
    a.maxJogSpeed = kRollMaxJogSpeed;
    // The lower limit is the negated upper one because rolls jog in both directions.
    a.minJogSpeed = -kRollMaxJogSpeed;
    // For an unwinder the current limit is left as the drive object already has it.
    if (winder) a.maxCurrent = kWinderMaxCurrent;
}

// A Lexium drive added to the machine, its "Halt" on the given stop byte.
LXM32* addDrive(PLOTTER& m, bool typeM, const char* name, int unit, const std::string& address,
                const char* options, ImageVar<std::uint8_t>* halt) {
    LXM32* d = typeM ? LXM32::CreateLXM32M(name, unit, address.c_str(), options)
                     : LXM32::CreateLXM32i(name, unit, address.c_str(), options);
    // A null result leaves the machine's device list as it was. Each builder below checks for it
    // and returns before it fills its unit slot.
    if (!d) return nullptr;
    m.AddDevice(d);
    d->BindAxisOutput(0, "Halt", halt);
    return d;
}

// The roll module's dancers: raw 0 is the dancer fully up (100 %), the given raw value fully down (0 %).
void rollModuleDancer(AnalogInput& sensor, int rawAtZero) {
    sensor.SetRawRange(0, 10000);
    // The two points are given as raw, percent, raw, percent. With rawAtZero 9500 a raw reading of
    // 4750 is a dancer halfway, 50 %; with 9200 the halfway reading is 4600.
    sensor.SetScale(0, 100, rawAtZero, 0);
}

// A diameter sensor d mm from the roll's shaft: raw 0 is the largest roll, the full reading the empty core.
void diameterSensor(AnalogInput& diameter, const char* distanceKey) {
    const int d = ParmInt(distanceKey);
    // With d = 325 the line runs from raw 0 = 724 mm to raw 5000 = 74 mm. The slope is 0.13 mm of
    // diameter per count whatever d is, so the parameter moves the end points and not the
    // sensitivity. A distance of 0 would put both points at raw 0 and define no line, so the
    // parameter has to be positive.
    diameter.SetScale(0, 2 * d + 74, d * 10000 / 650, 74);
}

// A standard dancer reads 0 to 500 over the whole raw span, within the range the parameters give; a
// pneumatic one reads 100 % at raw 0.
void standardDancer(AnalogInput& sensor, int type, const char* minKey, const char* maxKey) {
    // Only type 1 is pneumatic, and it ignores both range keys. Any other value takes the 0 to 500
    // scale, where a raw reading of about 32768 is 250.
    if (type == 1) {
        sensor.SetScale(0, 100, 0xFFFF, 0);
    } else {
        sensor.SetScale(0, 0, 0xFFFF, 500);
        sensor.SetRawRangeEng(ParmValue(minKey), ParmValue(maxKey));
    }
}

// Builds the I/O station and binds its points straight to fields of the machine. It reads
// UnwinderKind and WinderKind to decide which dancers are wired here, so both must be set before
// the call.
void buildIoModule(PLOTTER& m, bool wide) {
    VZB112* io = VZB112::Create("IO Module", 1, nodeAddress(m.DirectCan, kIoModuleNode).c_str(),
                                wide ? kIoLayoutWide : kIoLayout);
    // Without the station none of its signals are bound, and the dryer, media, vacuum and phase
    // tasks that work on them are not added either.
    if (!io) return;
    m.AddDevice(io);
    m.IoModule = io;
    // ButtonInputs has one bank for each place with buttons: 0 for this station, 1 for the roll
    // module's drives and the feeder, 2 for the front winder. The same button therefore keeps a
    // separate byte in each bank.
    auto& b = m.ButtonInputs;
    BindInputs(*io, {
        {1, 1, &b[0][MediaFwd], "Media fwd"},
        {1, 2, &b[0][Pause], "Pause button"},
        {1, 3, &b[0][UnwinderFwd], "Unwinder Fwd"},
        {1, 4, &b[0][UnwinderRev], "Unwinder Rev"},
        {1, 5, &b[0][WinderFwd], "Winder Fwd"},
        {1, 6, &b[0][WinderRev], "Winder Rev"},
        {1, 7, &b[0][RestoreHalt], "Restore Halt"},
        {1, 8, &b[0][HaltKey], "Halt Key"},
        {1, 9, &m.DryerFanThermal, "Tsw dryer fan"},
        {1, 10, &m.DryerHeaterThermal, "Tsw dryer heat"},
    });
    // This point only gets a display name; no variable is bound to it.
    io->SetIoPointName("D.IN:1:11", "Tsw exaust");
    BindInputs(*io, {
        {1, 14, &m.EmergencyStop, "Emergency"},
        {1, 15, &m.PhasesOk, "Phases OK"},
        {1, 16, &m.IrLampsOk, "IR lamps OK"},
    });
    BindOutputs(*io, {
        {3, 16, &m.MediaFwdLamp, "Media fwd"},
        {3, 12, &m.PowerOff, "Power off"},
        {3, 5, &m.HeadsPower, "Heads power"},
    });
    static const char* const kZoneNames[5][2] = {{"Vacuum 1sx", "Vacuum 1dx"}, {"Vacuum 2sx", "Vacuum 2dx"},
                                                 {"Vacuum 3sx", "Vacuum 3dx"}, {"Vacuum 4sx", "Vacuum 4dx"},
                                                 {"Vacuum 5sx", "Vacuum 5dx"}};
    for (int z = 0; z < (wide ? 5 : 3); ++z) {
        // Zones 1 to 3 use points 1 to 3 of module 3, with the right half 8 points higher. Zones 4
        // and 5 restart at point 1 of module 4: z = 4 gives module 4, points 2 and 10. Continuing
        // on module 3 would collide with points 12, 5 and 13, which carry power off, heads power
        // and the dryer fan.
        const int module = z < 3 ? 3 : 4, point = z < 3 ? z + 1 : z - 2;
        io->BindDigitalOutput(module, point, &m.VacuumZones[z], kZoneNames[z][0]);
        // Both halves of a zone are bound to the same byte, so they switch together.
        io->BindDigitalOutput(module, point + 8, &m.VacuumZones[z], kZoneNames[z][1]);
    }
    BindOutputs(*io, {
        {3, 13, &m.DryerFan, "Dryer fan"},
        {3, 14, &m.DryerHeater, "Dryer heater"},
        {3, 15, &m.ExternalDryer, "External dryer"},
    });
    // As this is an output, the scale runs from percent to raw: 0 gives 0 and 100 gives 0xFFFF.
    m.IrPower.SetScale(0, 0, 100, 0xFFFF);
    io->BindAnalogOutput(2, 1, raw16(m.IrPower), "IR power");
    io->BindDigitalOutput(3, 6, &m.IrEnable, "IR enable");

    // Only the standard unwinder has its dancer on this station. The other kinds read it through
    // analog input 11 of a roll module drive, in buildUnwinder.
    if (m.UnwinderKind == 0) {
        io->BindAnalogInput(2, 1, raw16(m.UnwinderRoll.Sensor), "Unwinder sens");
        io->SetValues("AI Inhibit Time", nullptr, 2, 1);
        standardDancer(m.UnwinderRoll.Sensor, ParmInt("Motion.Unwinder.Type"), "Motion.Unwinder.RangeMin",
                       "Motion.Unwinder.RangeMax");
    }
    // The big-roll winder, kind 1, reads its dancer through its own drive in buildWinder, so it is
    // left out here.
    if (m.WinderKind != 1) {
        io->BindAnalogInput(2, 2, raw16(m.WinderRoll.Sensor), "Winder sens");
        const bool pneumatic = ParmInt("Motion.Winder.Type") == 1;
        io->SetValues("A Refresh", nullptr, 2, pneumatic ? 2 : 4);
        io->SetValues("AI Filter", nullptr, 2, pneumatic ? 4 : 16);
        standardDancer(m.WinderRoll.Sensor, pneumatic ? 1 : 0, "Motion.Winder.RangeMin", "Motion.Winder.RangeMax");
    }
    m.AddTask(DryerIr_Task, nullptr);
    // The threshold is computed from the sensor object, so for a dancer wired to this station the
    // call has to follow the standardDancer call that sets its scale.
    io->SetValues("AI Threshold", nullptr, 2, 1, ScaleDivide(m.UnwinderRoll.Sensor, 0.1));
    io->SetValues("AI Threshold", nullptr, 2, 2, ScaleDivide(m.WinderRoll.Sensor, 0.1));
    m.AddTask(MediaMove_Task, nullptr);
    m.AddTask(VacuumZones_Task, nullptr);
    m.AddTask(PhasesCheck_Task, nullptr);
}

void buildXAxis(PLOTTER& m) {
    // X is halted by CoversOpen, while the belt and roll drives of this builder are halted by
    // EmergencyStop.
    LXM32* x = addDrive(m, true, "Xaxis", kXNode, nodeAddress(m.DirectCan, kXNode), "EnableAnticipation",
                        &m.CoversOpen);
    if (!x) return;
    m.XAxisUnit = x;
    m.XAxisIndex = 0;
    x->BindStatus(0, &m.XImage.Position);
    x->BindAxisOutput(0, "Power", &m.XImage.Power);
    x->BindAxisInput(0, "Home", &m.XImage.HomeInput);
    x->BindAxisInput(0, "NegLimit", &m.XImage.NegLimit);
    x->BindAxisInput(0, "PosLimit", &m.XImage.PosLimit);
    x->SetIoPointName("D.IN:1", "Home");
    x->SetIoPointName("D.IN:5", "Halt");
    x->Set("ConfigFile", "DeviceConfigs/VA4'16-X-02.ccr", 0);
    x->Set("MotorConfigFile", "DeviceConfigs/VA4'16-X-01.cfm", 0);
    // Two integers express a ratio that is not whole, 5669.2913 to 1.
    x->SetValues("EncoderScaling", nullptr, 10000, 56692913);
    x->Set("PowerTimeout", nullptr, 1500);
    QVFaxis& a = x->axes[0];
    SetCarriageHomeAndJog(a);
    a.move[1] = a.move[2] = 24000;
    a.encoderRefreshMs = 250;
    CarriageAccel = 26000;
    CarriageDecel = 26000;
}

void buildMediaAxis(PLOTTER& m, bool wide) {
    LXM32* y = addDrive(m, false, "Yaxis", kYNode, nodeAddress(m.DirectCan, kYNode), "EnableAnticipation",
                        &m.EmergencyStop);
    if (!y) return;
    m.MediaAxisUnit = y;
    m.MediaAxisIndex = 0;
    y->BindStatus(0, &m.MediaImage.Position);
    y->BindAxisOutput(0, "Power", &m.MediaImage.Power);
    y->Set("ConfigFile", wide ? "DeviceConfigs/VA4'16-YW-03.ccr" : "DeviceConfigs/VA4'16-Y-02.ccr", 0);
    y->SetValues("EncoderScaling", nullptr, 1, 32768);
    y->Set("AllowAbsolutePositioningWithoutHome", nullptr, 0);
    const int range = ParmInt("Motion.Belt.MaxSpeedRange");
    QVFaxis& a = y->axes[0];
    a.jog[1] = 1800;
    a.jog[2] = 8000;
    a.move[1] = a.move[2] = 9000;
    // The product is formed before the division so that integer arithmetic keeps its precision. A
    // range of 2250 gives a lower limit of 225, and a 50 % maximum gives 1125.
    a.minJogSpeed = range * 10 / 100;
    a.maxJogSpeed = ParmInt("Motion.Belt.MaxJogSpeedPercent") * range / 100;
    a.encoderRefreshMs = 10;
    a.option = 1;
}

// Builds one of three unwinders: kind 0 is the standard one, 1 the big roll and any other value
// the dual one. Each branch fills UnwinderUnit before the shared last line reads the speed limit
// through it; a failed drive returns early and leaves MaxSpeed untouched.
void buildUnwinder(PLOTTER& m, bool wide) {
    RollRecord& roll = m.UnwinderRoll;
    if (m.UnwinderKind == 0) {
        LXM32* u = addDrive(m, false, "Unwinder", kUnwinderNode, nodeAddress(m.DirectCan, kUnwinderNode), "",
                            &m.EmergencyStop);
        if (!u) return;
        m.UnwinderUnit = u;
        // The file is chosen by the motor code after the colon; the two BMI1002 codes share one
        // file and BMI0703 has its own.
        const char* big = wide ? "DeviceConfigs/VA4'16-UW-03.ccr" : "DeviceConfigs/VA4'16-U-01.ccr";
        u->Set("ConfigFile:BMI1002P16A", big, 0);
        u->Set("ConfigFile:BMI1002P32A", big, 0);
        u->Set("ConfigFile:BMI0703P16A", "DeviceConfigs/VA4'16-UW70-01.ccr", 0);
        roll.GearRatio = wide ? 45 : 40;
        // 32768 is the motor-turn count set by rollDefaults, so the two must change together. A
        // ratio of 40 gives 1310720 counts per roll turn, 45 gives 1474560. The other kinds do not
        // set this value; they bind a diameter sensor instead.
        roll.CountsPerRevolution = 32768 * roll.GearRatio;
        u->axes[0].encoderRefreshMs = 10;
        rollDefaults(*u, false);
    } else if (m.UnwinderKind == 1) {
        LXM32* u = addDrive(m, true, "Unwinder", kUnwinderNode, rollModuleAddress(false, kUnwinderNode), "",
                            &m.EmergencyStop);
        if (!u) return;
        m.UnwinderUnit = u;
        u->Set("ConfigFile", "DeviceConfigs/VA4'16-UB-01.ccr", 0);
        roll.GearRatio = 45;
        u->axes[0].encoderRefreshMs = 100;
        rollDefaults(*u, false);
        u->BindDigitalInput(0, 10, &m.ButtonInputs[1][UnwinderFwd], "Jog forward");
        u->BindDigitalInput(0, 11, &m.ButtonInputs[1][UnwinderRev], "Jog reverse");
        u->BindAnalogInput(0, 12, raw16(roll.Diameter), "Diameter");
        u->BindAnalogInput(0, 11, raw16(roll.Sensor), "Dancer");
        diameterSensor(roll.Diameter, "Motion.UnwinderBigRoll.DiamSensDistance");
        rollModuleDancer(roll.Sensor, 9500);
    } else {
        LXM32* big = addDrive(m, true, "Unwinder 1000", kUnwinderNode, rollModuleAddress(false, kUnwinderNode), "",
                              &m.EmergencyStop);
        LXM32* small = addDrive(m, true, "Unwinder 500", kUnwinder500Node,
                                rollModuleAddress(false, kUnwinder500Node), "", &m.EmergencyStop);
        // Both drives are needed. If just one could be created it stays in the device list with
        // its halt bound, but no unit slot refers to it.
        if (!big || !small) return;
        m.Unwinder1000Unit = big;
        m.Unwinder500Unit = small;
        // The active drive is chosen by the roll task; the slot holds a reference of its own.
        m.UnwinderUnit = QVFdrv::AddRef(&m, small);
        big->Set("ConfigFile", "DeviceConfigs/VA4'16-UB-01.ccr", 0);
        small->Set("ConfigFile", "DeviceConfigs/VA4'16-WB-01.ccr", 0);
        roll.GearRatio = 45;
        for (LXM32* u : {big, small}) {
            u->axes[0].encoderRefreshMs = 100;
            rollDefaults(*u, false);
        }
        // Each drive reads the diameter of its own roll, but the single dancer is wired to the
        // 1000 drive only. The buttons are split too: the selector and rear media buttons on this
        // drive, the jog buttons on the 500.
        big->BindAnalogInput(0, 12, raw16(m.DualUnwinderDiameters[0]), "Diameter");
        big->BindAnalogInput(0, 11, raw16(roll.Sensor), "Dancer");
        big->BindDigitalInput(0, 10, &m.DualUnwinderSelector, "Selector");
        big->BindDigitalInput(0, 12, &m.ButtonInputs[1][MediaFwd], "Rear Media fwd");
        big->BindDigitalInput(0, 13, &m.ButtonInputs[1][Pause], "Rear Pause");
        small->BindAnalogInput(0, 12, raw16(m.DualUnwinderDiameters[1]), "Diameter");
        small->BindDigitalInput(0, 10, &m.ButtonInputs[1][UnwinderFwd], "Jog forward");
        small->BindDigitalInput(0, 11, &m.ButtonInputs[1][UnwinderRev], "Jog reverse");
        diameterSensor(m.DualUnwinderDiameters[0], "Motion.Unwinder1000.DiamSensDistance");
        diameterSensor(m.DualUnwinderDiameters[1], "Motion.Unwinder500.DiamSensDistance");
        rollModuleDancer(roll.Sensor, 9500);
    }
    // For the dual unwinder this reads the 500 drive, the initial choice. The limit holds for the
    // 1000 drive as well, because rollDefaults gives both the same one.
    roll.MaxSpeed = m.UnwinderUnit->axes[0].maxJogSpeed;
}

void buildWinder(PLOTTER& m, bool wide) {
    RollRecord& roll = m.WinderRoll;
    if (m.WinderKind == 0) {
        LXM32* w = addDrive(m, false, "Winder", kWinderNode, nodeAddress(m.DirectCan, kWinderNode), "",
                            &m.EmergencyStop);
        if (!w) return;
        m.WinderUnit = w;
        w->Set("ConfigFile:BMI0703P16A", wide ? "DeviceConfigs/VA4'16-WW-03.ccr" : "DeviceConfigs/VA4'16-W-03.ccr", 0);
        const char* large = wide ? "DeviceConfigs/VA4'16-WW2-03.ccr" : "DeviceConfigs/VA4'16-W2-03.ccr";
        w->Set("ConfigFile:BMI1002P16A", large, 0);
        w->Set("ConfigFile:BMI1002P32A", large, 0);
        roll.GearRatio = 30;
        // This is 32768 counts per motor turn times the gear ratio of 30, so it has to follow any
        // change of either.
        roll.CountsPerRevolution = 983040;
        roll.MaxDiameter = ParmValue("Motion.Winder.MaxAllowedDiameter");
        w->axes[0].encoderRefreshMs = 10;
        rollDefaults(*w, true);
        // The feeder's ready signal and its vacuum task exist only with the standard winder; the
        // big-roll branch does not look at this option.
        if (ParmInt("Options.ExternalFeeder")) {
            w->BindDigitalInput(0, 1, &roll.FeederNotReady, "Feeder !Ready");
            m.AddTask(FeederVacuum_Task, nullptr);
        }
    } else {
        LXM32* w = addDrive(m, true, "Winder", kWinderNode, rollModuleAddress(m.DirectCan, kWinderNode), "",
                            &m.EmergencyStop);
        if (!w) return;
        m.WinderUnit = w;
        w->Set("ConfigFile", "DeviceConfigs/VA4'16-WB-01.ccr", 0);
        roll.GearRatio = 45;
        roll.MaxDiameter = 505;
        w->axes[0].encoderRefreshMs = 1000;
        rollDefaults(*w, true);
        w->BindDigitalInput(0, 10, &m.ButtonInputs[1][WinderFwd], "Jog forward");
        w->BindDigitalInput(0, 11, &m.ButtonInputs[1][WinderRev], "Jog reverse");
        w->BindAnalogInput(0, 12, raw16(roll.Diameter), "Diameter");
        w->BindAnalogInput(0, 11, raw16(roll.Sensor), "Dancer");
        diameterSensor(roll.Diameter, "Motion.WinderBigRoll.DiamSensDistance");
        rollModuleDancer(roll.Sensor, 9200);
    }
    roll.MaxSpeed = m.WinderUnit->axes[0].maxJogSpeed;
}

// Adds a second winder drive that fills no RollRecord. BuildModels10_11_14 decides afterwards
// whether this drive or the main winder is the active one.
void buildFrontWinder(PLOTTER& m, bool wide) {
    LXM32* w = addDrive(m, false, "FrontWinder", kFrontWinderNode, rollModuleAddress(m.DirectCan, kFrontWinderNode),
                        "", &m.EmergencyStop);
    if (!w) return;
    m.FrontWinderUnit = w;
    w->Set("ConfigFile", wide ? "DeviceConfigs/VA4'16-WW-02.ccr" : "DeviceConfigs/VA4'16-W-02.ccr", 0);
    w->axes[0].encoderRefreshMs = 10;
    rollDefaults(*w, true);
    w->BindDigitalInput(0, 1, &m.ButtonInputs[2][WinderRev], "Jog reverse");
    w->BindDigitalInput(0, 2, &m.ButtonInputs[2][WinderFwd], "Jog forward");
}

void buildFeeder(PLOTTER& m) {
    LXM32* f = addDrive(m, true, "Feeder", kFeederNode, rollModuleAddress(m.DirectCan, kFeederNode), "",
                        &m.EmergencyStop);
    if (!f) return;
    m.FeederUnit = f;
    RollRecord& roll = m.FeederRoll;
    f->Set("ConfigFile", "DeviceConfigs/VA4'16-FB-01.ccr", 0);
    roll.GearRatio = 30;
    f->SetValues("EncoderScaling", nullptr, 1, 32768);
    const int range = ParmInt("Motion.Belt.MaxSpeedRange");
    QVFaxis& a = f->axes[0];
    a.encoderRefreshMs = 1000;
    // Converts the belt's jog speed into the feeder's motor speed through both gear ratios, so
    // that the two move media alike. With a range of 2250, a jog speed of 20 % and a belt ratio of
    // 63, 450 * 30 / 63 gives 214. BeltGearRatio must already be set.
    a.jog[0] = static_cast<std::int32_t>(static_cast<int>(ParmValue("Motion.Belt.JogSpeed") * range / 100) *
                                         roll.GearRatio / m.BeltGearRatio);
    a.jog[1] = kWinderJogAcceleration;
    a.jog[2] = kRollJogDeceleration;
    a.maxJogSpeed = kRollMaxJogSpeed;
    a.minJogSpeed = -kRollMaxJogSpeed;
    f->BindDigitalInput(0, 12, &m.ButtonInputs[1][MediaFwd], "Media fwd");
    // The same lamp byte also drives point 12 of the I/O station's module 3, so both lamps show
    // one state.
    f->BindDigitalOutput(0, 10, &m.MediaFwdLamp, "Media fwd");
    f->BindDigitalInput(0, 13, &m.ButtonInputs[1][Pause], "Pause button");
    f->BindAnalogInput(0, 11, raw16(roll.Sensor), "Dancer");
    rollModuleDancer(roll.Sensor, 9200);

    RollUnits_PrepareFeeder(m);
}

}  // namespace

// Settles the machine's variant first, then builds each enabled device, then hands the result to
// the roll tasks. The order carries the data: the kinds and the width steer the builders, and the
// belt geometry feeds the feeder.
void PLOTTER::BuildModels10_11_14() {
    FieldBus::SetGatewayName(1, "Plotter");
    DirectCan = AutomationSwitch("-usb2can");
    std::memset(ButtonInputs, 0, sizeof ButtonInputs);
    // This builder binds neither byte to a device itself, so both are given the value 1 up front.
    SafetyGatewayStatus = 1;
    SafetyGatewayOperational = 1;

    const int option = ParmInt("Options.BuiltinWinderUnwinder");
    // Each row is the unwinder kind and the winder kind: option 1 has big rolls at both ends,
    // option 2 a dual unwinder with a standard winder. An option outside 0 to 2 leaves both kinds
    // as they were.
    static constexpr std::uint8_t kKinds[3][2] = {{0, 0}, {1, 1}, {2, 0}};
    if (option >= 0 && option <= 2) {
        UnwinderKind = kKinds[option][0];
        WinderKind = kKinds[option][1];
    }
    if (option == 1) RegisterError(444, 1, 2, "<Big roll module not found!>|<Is it switched on?>", 0);
    else if (option == 2) RegisterError(444, 1, 2, "<Dual unwinder module not found!>|<Is it switched on?>", 0);

    const bool wide = ParmValue("Motion.Carriage.PrintingWidth") > kWideAbove;
    slowThresholdMs = DirectCan ? 0 : kSlowCycleLimitMs;
    // Every drive of these machines reports its position as it moves: the loop runs each millisecond and on
    // every received PDO, so that no node's receive ring fills up.
    periodSelector = 0;
    // Must agree with the number of zones that buildIoModule binds.
    VacuumZoneCount = wide ? 5 : 3;

    // The belt's geometry, which the roll feed-forward and the diameter estimate rest on.
    const BeltGeometry belt = wide ? kWideBelt : kNarrowBelt;
    BeltMotorMaxSpeed = ParmInt("Motion.Belt.MaxSpeedRange");
    BeltGearRatio = belt.gearRatio;
    BeltRollerDiameter = belt.rollerDiameter;
    BeltEncoderResolution = ParmValue("Motion.Belt.EncoderResolution");
    // Metres per second of belt for one motor turn per minute. A 200 mm roller behind a ratio of
    // 63 would give about 0.000166, or 0.374 m/s at 2250 turns.
    BeltSpeedPerRpm = 3.14159265358979 * BeltRollerDiameter / 1000.0 / 60.0 / BeltGearRatio;
    MediaSpeedReference = BeltMotorMaxSpeed;
    MediaRollerFactor = BeltRollerDiameter;
    MediaRatioFactor = BeltGearRatio;

    if (ParmInt("Devices.Enable.PMU_ISS_VZB184")) AddPmuIss(nullptr, false);
    if (ParmInt("Devices.Enable.Carriage_VZB183")) {
        AddCarriage(true);
        // The carriage hangs on its Z motor, whose brake the start-up releases, and a board that is not
        // ready reads as open covers that halt X: the Z drive is powered from the start.
        ZImage.Power = 1;
    }
    if (ParmInt("Devices.Enable.Wiper")) {
        AddWiper();
        WiperStep = 557;
        WiperJogSpeed = 1000;
        // The step and jog speed above are stored in any case, but the axis can only be set up if
        // AddWiper produced a drive.
        if (WiperUnit) {
            QVFaxis& a = WiperUnit->axes[0];
            a.home[0] = 100;
            a.home[1] = 200;
            a.motionTimeoutMs = 20000;
        }
    }
    if (ParmInt("Devices.Enable.IOmodule")) buildIoModule(*this, wide);
    if (ParmInt("Devices.Enable.Xaxis")) buildXAxis(*this);
    if (ParmInt("Devices.Enable.Yaxis")) buildMediaAxis(*this, wide);
    if (ParmInt("Devices.Enable.Unwinder")) buildUnwinder(*this, wide);
    if (ParmInt("Devices.Enable.Winder")) buildWinder(*this, wide);
    if (ParmInt("Devices.Enable.FrontWinder")) buildFrontWinder(*this, wide);
    // Has to follow both winder builders, since it picks from the slots they fill. Any stored
    // value other than 2 selects the main winder.
    ActiveWinderUnit = ParmInt("NVram.WinderActiveMotor") == 2 ? FrontWinderUnit : WinderUnit;
    // Uses the MaxSpeed that buildUnwinder and buildWinder store as their last step, so it cannot
    // move above them.
    for (RollRecord* r : {&UnwinderRoll, &WinderRoll}) r->SpeedScale = r->MaxSpeed;
    if (ParmInt("Devices.Enable.Feeder")) buildFeeder(*this);

    // Runs once all roll units have been built and their speed scales set, and before the cyclic
    // task is added.
    RollUnits_Prepare(*this, option);
    AddTask(RollUnits_Task, nullptr);
    FieldBus::SetLineTopology(1, 0, kLineTopology);
}
