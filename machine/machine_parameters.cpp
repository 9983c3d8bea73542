#include "machine/machine_parameters.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <deque>

#include "app/machine_model.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/models/build_models_12_13.h"
#include "machine/models/models_10_11_14.h"
#include "machine/plotter.h"

namespace {

using Row = ParmDeclaration;

// Defaults of a machine as delivered: resolutions in counts per inch, positions in counts, times in seconds.
constexpr Row kRows[] = {
    {"Motion.Carriage.EncoderResolution", 1, 2540, 100000},
    {"Motion.CarriageHeight.EncoderResolution", 1, 2540, 100000},
    {"Motion.Belt.EncoderResolution", 1, 2540, 100000},
    {"Motion.Carriage.CappingPosition", -1e9, 0, 1e9},
    {"Motion.Carriage.CappingPositionZ", -1e9, 200, 1e9},
    {"Motion.Carriage.WipingPositionZ", -1e9, 1000, 1e9},
    {"Motion.CarriageHeight.Offset", -1e9, 500, 1e9},
    {"Motion.Carriage.MaintenancePosition", -1e9, 50000, 1e9},
    {"Motion.Carriage.PrintingWidth", 0, 1800, 5000},
    {"Motion.Carriage.InkTanksHeight", -1000, 0, 1000},
    {"Motion.Carriage.JogSpeed", 0, 40, 1000},
    {"Motion.Carriage.MaxSpeedRange", 0, 100, 100000},
    {"Motion.Carriage.AccelerationRamp", 0, 1, 1000},
    {"Motion.Carriage.DecelerationRamp", 0, 1, 1000},
    {"Motion.Belt.JogSpeed", 0, 40, 1000},
    {"Motion.Belt.SlowSpeed", 0, 10, 1000},
    {"Motion.Belt.MaxSpeed", 0, 100, 1000},
    {"Motion.Belt.MaxSpeedRange", 0, 100, 100000},
    {"Motion.Belt.AccelerationRamp", 0, 1, 1000},
    {"Motion.Belt.DecelerationRamp", 0, 1, 1000},
    {"HeadsLayout.NumberOfColors", 1, 4, 8},
    {"HeadsLayout.HeadsPerColor", 1, 1, 8},
    {"InkSupply.TempSensorRangeMax", 0, 100, 1000},
    {"InkSupply.MaxTempWarning", 0, 60, 200},
    {"InkSupply.PMU.pwm_factor", 0, 16, 255},
    {"InkSupply.Cleaning.CappingType", 0, 1, 2},
    {"Settings.Belt.WasherTimeout", 0, 60, 3600},
    {"Settings.Belt.StaticBarsTimeout", 1, 20, 255},
    {"Status.ElectrostaticBars.Power", 0, 50, 100},
    {"Status.Vacuum", 0, 1, 1},
    {"Options.AutomaticLogoutTimeout", 0, 10, 1000},
    // The devices of the servo-drive machines, all fitted as delivered.
    {"Devices.Enable.Xaxis", 0, 1, 1},
    {"Devices.Enable.Yaxis", 0, 1, 1},
    {"Devices.Enable.Unwinder", 0, 1, 1},
    {"Devices.Enable.Winder", 0, 1, 1},
    {"Devices.Enable.Carriage_VZB183", 0, 1, 1},
    {"Motion.Belt.RE3MotorLocation", 0, 0, 1},
    // Winding directions learnt from the dancer switches: 0 unknown, 1 or -1.
    {"NVram.UnwinderRollDirection", -1, 0, 1},
    {"NVram.WinderRollDirection", -1, 0, 1},
    {"Settings.Belt.DryerPower", 0, 0, 100},
    {"Settings.Belt.DryerTemperature", 0, 0, 100},
    {"Settings.Belt.HeatersTimeout", 0, 0, 86400},
};

// The moving roll and its E+L widener (models 12 and 13).
constexpr Row kMovingRollRows[] = {
    {"Motion.PressureRoll.MinRange", -5000, 43576, 700000},
    {"Motion.PressureRoll.MaxRange", -5000, 544739, 700000},
    {"Motion.PressureRoll.StartMargin", 0, 50000, 200000},
    {"Motion.PressureRoll.StopMargin", 0, 70000, 200000},
    {"Motion.PressureRoll.Kspeed", 0.10000000149011612, 0.3499999940395355, 2},
    {"Motion.PressureRoll.AccDecReduction", 0.5, 0.8, 1},
    {"Motion.PressureRoll.SlowSpeed", 0, 40, 200},
    {"Motion.PressureRoll.ReturnSpeedInc", 0, 15, 100},
    {"Motion.PressureRoll.ReturnSpeedDec", 0, 15, 100},
    {"Motion.PressureRoll.PendulumSpeed", 10, 50, 100},
    {"Motion.EL.TensionSetpoint", 1, 100, 4096},
    {"Motion.EL.pid_kp", -1, -0.01, 1},
    {"Motion.EL.pid_ki", -1, -0.0001, 1},
    {"Motion.EL.WithGrip", 0, 0, 1},
    {"Options.EnableWidener", 0, 0, 2},
    {"Status.WidenerELCentering", 0, 1, 1},
    {"Status.WidenerSelvedgesPresent", 0, 0, 1},
    {"Status.PressureRollTemperatureSetpoint", 0, 0, 60},
    {"Settings.Belt.PressureRollTimeout", 0, 60, 3600},
};

// Keys read as 0 until set: switches, options and counters.
constexpr const char* kZeroKeys[] = {
    "Devices.Enable.CarriageTankHeater1", "Devices.Enable.CarriageTankHeater2", "Devices.Enable.PMU_ISS_VZB184",
    "InkSupply.NumberOftanks", "InkSupply.OnIdleCleaning.Enable", "InkSupply.OnIdleCleaning.Freq",
    "InkSupply.Recirculation.Enable", "InkSupply.Recirculation.OnIdleDuration",
    "InkSupply.Recirculation.OnIdleDurationOFF", "InkSupply.Recirculation.OnIdleDurationON",
    "InkSupply.Recirculation.OnIdleFreq", "InkSupply.Spitting.OnIdleCount", "InkSupply.Spitting.OnIdleEnable",
    "InkSupply.Spitting.OnIdleFreq", "InkSupply.VacuumType", "Motion.Carriage.Approach",
    "Motion.Carriage.MinimumThreshold", "Motion.Belt.Approach", "Motion.Belt.MinimumThreshold",
    "Motion.Belt.SlowTorque", "Motion.Belt.FastTorque", "Motion.Belt.FoldSensorAbortOffset",
    "Motion.Belt.FoldSensorPauseOffset", "Motion.Belt.FoldSensorRes", "Motion.Belt.FoldSensorSensibility",
    "Motion.Carriage.CalibratedSpeed1Forward", "Motion.Carriage.CalibratedSpeed1Reverse",
    "Motion.Carriage.CalibratedSpeed2Forward", "Motion.Carriage.CalibratedSpeed2Reverse",
    "Motion.Carriage.CalibratedSpeed3Forward", "Motion.Carriage.CalibratedSpeed3Reverse", "Motion.Winder.Type",
    "Motion.Wiper.DownPos", "Motion.Wiper.EndPos", "Motion.Wiper.StartPos", "Motion.Wiper.ToDownSpeed",
    "Motion.Wiper.ToEndSpeed", "Motion.Wiper.ToStartSpeed", "NVram.ExtUnwinderRollDirection",
    "NVram.WiperWaterChanged", "Options.AutomaticLogout", "Options.BuiltinWinderUnwinder",
    "Options.EnableDryer", "Options.EnableExternalDryer", "Options.EnableExtraction", "Options.EnableMovingRoll",
    "Options.ExternalUnitCheck", "Options.ExternalUnwinderType", "Options.ExternalWinderType",
    "Options.MovingRollHeater", "Settings.Belt.WasherOverrun", "Settings.Enable.InkDustExauster",
    "Settings.EventLog.EnableLog", "Settings.EventLog.RemoteModeTimeout", "Settings.EventLog.RequestPowerOffReason",
    "Settings.Unwinder.NearEndDiameter", "Status.BeltHeater", "Status.Dryer", "Status.Extraction", "Status.IR",
    "Status.StartupRetryCount", "Status.Washer", "Status.Widener", "Status.ElectrostaticBars.Enable",
    "Status.ElectrostaticBars.Discharge",
};

// Per colour (1 to 8, and 9 for all colours' loading switch).
constexpr Row kColourRows[] = {
    {"DisableInkLoading", 0, 0, 1},
    {"TargetMeniscus", -1000, 0, 1000},
    {"TargetTemperature", 0, 40, 100},
    {"NegPressFeedbackOffset", -1000, 0, 1000},
};

// Key-less parameters reached by id: the two test switches and the print height (mm).
constexpr Row kIdRows[] = {
    {"", 0, 0, 1},
    {"", 0, 0, 1},
    {"", 0, 2, 50},
};
constexpr std::int32_t kIds[] = {kTestDisableMediaFeedingId, kTestKeepCappingOpenId, kHeadHeightId};

// Keys declared by the pass under way: the name index is built only when the files load, so a key that two
// tables name would otherwise be declared twice and written twice.
std::set<std::string, std::less<>>& declaredKeys() {
    static std::set<std::string, std::less<>> keys;
    return keys;
}

// True while declareAll runs: only then does a key named twice count as declared.
bool passUnderWay = false;

void declare(const char* key, double min, double def, double max, std::int32_t id = 0) {
    if (*key && QVFparm::FindDeclared(key) != &ParmFallback) return;
    if (*key && passUnderWay && !declaredKeys().emplace(key).second) return;
    // A value holder the application declared keeps its id.
    if (!*key && ParmRegistry.Get(id) != &ParmFallback) return;
    new QVFparm(PARM_DOUBLE, key, min, def, max, nullptr, id, "%g");
}

// Every parameter the machine reads. A key that several tables name takes its range and default from the
// first: the selected model's own table, as its machines are delivered, then the shared rows.
void declareAll() {
    declaredKeys().clear();
    passUnderWay = true;
    const int model = MachineModelCode;
    if (model == 10 || model == 11 || model == 14) DeclareModels10_11_14Parameters();
    else if (model == 12 || model == 13) DeclareBeltMachineParameters();
    for (const Row& r : kRows) declare(r.key, r.min, r.def, r.max);
    for (const Row& r : kMovingRollRows) declare(r.key, r.min, r.def, r.max);
    for (const char* key : kZeroKeys) declare(key, -1e9, 0, 1e9);
    static const std::deque<std::string> colourKeys = [] {
        std::deque<std::string> keys;  // the parameters keep pointers to their names
        for (int colour = 1; colour <= kInkColours + 1; ++colour)
            for (const Row& r : kColourRows) {
                char key[80];
                std::snprintf(key, sizeof key, "InkSupply.Color%d.%s", colour, r.key);
                keys.emplace_back(key);
            }
        return keys;
    }();
    for (std::size_t i = 0; i < colourKeys.size(); ++i) {
        const Row& r = kColourRows[i % std::size(kColourRows)];
        declare(colourKeys[i].c_str(), r.min, r.def, r.max);
    }
    for (std::size_t i = 0; i < std::size(kIds); ++i)
        declare(kIdRows[i].key, kIdRows[i].min, kIdRows[i].def, kIdRows[i].max, kIds[i]);
    DeclareBeltMachineParameters();
    DeclareModels10_11_14Parameters();
    declaredKeys().clear();
    passUnderWay = false;
}

}  // namespace

void DeclareMissing(std::span<const ParmDeclaration> parameters) {
    for (const ParmDeclaration& p : parameters) declare(p.key, p.min, p.def, p.max);
}

void ForgetDeclaredKeys() { declaredKeys().clear(); }

void DeclareMachineParameters() {
    static std::once_flag once;
    std::call_once(once, declareAll);
}

void RedeclareMachineParameters() { declareAll(); }
