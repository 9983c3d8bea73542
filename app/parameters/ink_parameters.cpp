/*
 * Describes the ink keys as constant tables of rows and holds the variables they are bound to. The
 * per-colour tables are declared inside the colour loop, InkSet first and the supply targets after
 * that colour's head rows, while the two single tables are declared outside it, before and after.
 * Values are kept as plain numbers; names, signs and decimals come from each row's choices and
 * format. The meniscus format depends on the model, so MachineModelCode must be set before these
 * rows are declared.
 */
#include "app/parameters/ink_parameters.h"

#include "app/parameters/choice_lists.h"
#include "state/machine_model.h"

InkSetValues InkSetParms;
InkSupplyValues InkSupplyParms;
// The waveform rows keep the address of this array, so its entries may change after the
// declaration but the array itself must stay in place. The extra element leaves room for the
// closing null when all 128 names are used.
const char* InkWaveformChoices[kMaxInkWaveforms + 1] = {};

// Only the display gets the minus sign; the stored number stays positive. A value of 350 is shown
// as "-350" on a model with pmuInkSupply and as "350" on the others. Both results are string
// literals, so a row can keep the pointer.
const char* MeniscusFormat(int model) { return ModelTraits(model).pmuInkSupply ? "-%.0lf" : "%.0lf"; }

namespace {

using P = ParmRow;
// A reference to an object with static storage, which lets the constexpr tables below take the
// addresses of its members as constants.
constexpr InkSetValues& k = InkSetParms;
constexpr InkSupplyValues& u = InkSupplyParms;

// A name's position is the value it stands for and the null pointer ends the list, so inserting a
// name in the middle would change the meaning of values already stored. This list names 0 and 1
// only; the key's default of 2 has no name here.
constexpr const char* kDualCMYK[] = {"<Disabled#2>", "<Enabled#2>", nullptr};
constexpr const char* kVacuumTypes[] = {"Venturi", "Pump", nullptr};
// The variable holds the position in this list, not a number of tanks: 0 means 8 tanks and 1 means
// 4 tanks.
constexpr const char* kTanks[] = {"8 tanks", "4 tanks", nullptr};
constexpr const char* kCappingTypes[] = {"Revision 1.0", "Revision 1.5", "Revision 2.0", nullptr};
constexpr const char* kOffOn[] = {"Off", "On", nullptr};

// The format cannot stand in the constant table because it is chosen from the running model, so it
// is filled in while the row is being declared.
void meniscusOfModel(ParmRow& row, int, int) { row.format = MeniscusFormat(MachineModelCode); }

// The ids and variables of the later colours follow from those of the first. InkWaveform has one
// id per colour, 239 to 246, and ColorIndex starts right after it at 247, so a ninth channel would
// collide. The bound stride is in bytes: colour 3's waveform lies 3 * 32 = 96 bytes after the
// first, at InkWaveform[3][0]. For the text rows the capacity has to equal the size of one buffer,
// which is why both use the same constant.
constexpr ParmRow kSetColourRows[] = {
    P{.key = "InkSet.Color%d.ColorIndex", .id = 247, .choices = InkColourNames, .bound = &k.ColorIndex[0],
      .strideI = 1, .boundStrideI = 1},
    P{.key = "InkSet.Color%d.InkWaveform", .id = 239, .type = PARM_TEXT, .format = "%s",
      .choices = InkWaveformChoices, .bound = &k.InkWaveform[0][0], .text = "", .strideI = 1,
      .boundStrideI = kInkWaveformSize, .textCapacity = kInkWaveformSize},
    P{.key = "InkSet.Color%d.InkPartNumber", .id = 264, .type = PARM_TEXT, .format = "%s",
      .bound = &k.InkPartNumber[0][0], .text = "", .excluded = "", .strideI = 1, .boundStrideI = kInkPartNumberSize,
      .textCapacity = kInkPartNumberSize},
};

// Each bound stride is the size of one array element, so changing an element's type in
// InkSupplyValues means changing the row's type and stride with it. The ids lie in blocks of
// eight: TargetMeniscus takes 1168 to 1175, NegPressFeedbackOffset 1176 to 1183 and
// TargetTemperature starts at 1184. DisableInkLoading defaults to 1, so a channel starts with
// loading disabled until its key is set to 0.
constexpr ParmRow kSupplyColourRows[] = {
    P{.key = "InkSupply.Color%d.TargetTemperature", .id = 1184, .type = PARM_FLOAT, .def = 32, .max = 55,
      .format = "%.2lf", .bound = &u.TargetTemperature[0], .strideI = 1, .boundStrideI = sizeof(float)},
    P{.key = "InkSupply.Color%d.TargetMeniscus", .id = 1168, .type = PARM_INT16, .max = 25000,
      .bound = &u.TargetMeniscus[0], .strideI = 1, .boundStrideI = sizeof(std::int16_t),
      .atDeclaration = meniscusOfModel},
    P{.key = "InkSupply.Color%d.NegPressFeedbackOffset", .id = 1176, .type = PARM_INT8, .min = -120, .max = 120,
      .bound = &u.NegPressFeedbackOffset[0], .strideI = 1, .boundStrideI = 1},
    P{.key = "InkSupply.Color%d.DisableInkLoading", .id = 1104, .def = 1, .max = 1,
      .bound = &u.DisableInkLoading[0], .strideI = 1, .boundStrideI = 1},
};

constexpr ParmRow kSetRows[] = {
    P{.key = "InkSet.EnableDualCMYKmode", .id = 263, .def = 2, .max = 2, .choices = kDualCMYK,
      .bound = &k.EnableDualCMYKmode},
};

// The negative pressure limits are stored as positive magnitudes and only shown with a minus: the
// defaults 780 and 850 appear as -780 and -850, so Max is the deeper vacuum. The three ink usage
// rows share one array whose order is soft cleaning, cleaning, strong purge. The two Calib rows
// have no bound variable, so their values are reached only through the parameters themselves. The
// minimum of OnPrintSpace is written as a widened float to equal what its float variable can hold,
// which is slightly more than the double 0.1. A new upper limit must still fit the bound field, as
// 255 does for PwmFactor.
constexpr ParmRow kSupplyRows[] = {
    P{.key = "InkSupply.TempSensorRangeMax", .def = 50, .max = 120, .bound = &u.TempSensorRangeMax},
    P{.key = "InkSupply.VacuumType", .id = 1102, .max = 1, .choices = kVacuumTypes, .bound = &u.VacuumType},
    P{.key = "InkSupply.NumberOftanks", .id = 1103, .max = 1, .choices = kTanks, .bound = &u.NumberOftanks},
    P{.key = "InkSupply.MinTempWarning", .id = 1100, .min = 15, .def = 20, .max = 35, .bound = &u.MinTempWarning},
    P{.key = "InkSupply.MaxTempWarning", .id = 1101, .min = 15, .def = 50, .max = 60, .bound = &u.MaxTempWarning},
    P{.key = "InkSupply.EnableWacuumTrapCheck", .max = 1, .bound = &u.EnableWacuumTrapCheck},
    P{.key = "InkSupply.Cleaning.PreOpDelay", .id = 1082, .def = 3, .max = 30, .bound = &u.CleaningPreOpDelay},
    P{.key = "InkSupply.Cleaning.CleaningTime", .id = 1083, .def = 3, .max = 30, .bound = &u.CleaningTime},
    P{.key = "InkSupply.Cleaning.SoftCleaningTime", .id = 1086, .min = 3, .def = 6, .max = 30,
      .bound = &u.SoftCleaningTime},
    P{.key = "InkSupply.Cleaning.WipingDelay3", .id = 1088, .def = 3, .max = 60, .bound = &u.WipingDelay3},
    P{.key = "InkSupply.Cleaning.CappingPumpsTimer", .id = 1087, .def = 2, .max = 30, .bound = &u.CappingPumpsTimer},
    P{.key = "InkSupply.Cleaning.StrongPurgeTime1", .id = 1084, .def = 3, .max = 30, .bound = &u.StrongPurgeTime1},
    P{.key = "InkSupply.Cleaning.StrongPurgeTime2", .id = 1085, .def = 2, .max = 30, .bound = &u.StrongPurgeTime2},
    P{.key = "InkSupply.Cleaning.SoftCleanInkUsage", .id = 1089, .type = PARM_FLOAT, .def = 1, .max = 30,
      .format = "%.2lf", .bound = &u.CleaningInkUsage[0]},
    P{.key = "InkSupply.Cleaning.CleanigInkUsage", .id = 1090, .type = PARM_FLOAT, .def = 3, .max = 30,
      .format = "%.2lf", .bound = &u.CleaningInkUsage[1]},
    P{.key = "InkSupply.Cleaning.StrongPurgeInkUsage", .id = 1091, .type = PARM_FLOAT, .def = 5, .max = 30,
      .format = "%.2lf", .bound = &u.CleaningInkUsage[2]},
    P{.key = "InkSupply.Cleaning.CappingType", .id = 1092, .max = 3, .choices = kCappingTypes,
      .bound = &u.CappingType},
    P{.key = "InkSupply.Cleaning.CarriageShake", .id = 1093, .max = 1, .choices = kOffOn, .bound = &u.CarriageShake},
    P{.key = "InkSupply.Cleaning.SortCleanByLightness", .max = 1, .bound = &u.SortCleanByLightness},
    P{.key = "InkSupply.Cleaning.Load2TankDuringPurge", .id = 1094, .max = 1, .choices = kOffOn,
      .bound = &u.Load2TankDuringPurge},
    P{.key = "InkSupply.Cleaning.RestoreNegPresBeforeWiping", .id = 1095, .max = 1, .choices = kOffOn,
      .bound = &u.RestoreNegPresBeforeWiping},
    P{.key = "InkSupply.Cleaning.OpenAllVIAfterWiping", .id = 1096, .max = 1, .choices = kOffOn,
      .bound = &u.OpenAllVIAfterWiping},
    P{.key = "InkSupply.PMU.NegativePressureMin", .id = 1253, .type = PARM_INT16, .min = 500, .def = 780, .max = 800,
      .format = "-%.0lf", .bound = &u.NegativePressureMin},
    P{.key = "InkSupply.PMU.NegativePressureMax", .id = 1255, .type = PARM_INT16, .min = 600, .def = 850, .max = 920,
      .format = "-%.0lf", .bound = &u.NegativePressureMax},
    P{.key = "InkSupply.PMU.PositivePressureMin", .id = 1256, .type = PARM_INT16, .min = 5000, .def = 5400,
      .max = 5600, .bound = &u.PositivePressureMin},
    P{.key = "InkSupply.PMU.PositivePressureMax", .id = 1258, .type = PARM_INT16, .min = 5000, .def = 5800,
      .max = 5800, .bound = &u.PositivePressureMax},
    P{.key = "InkSupply.PMU.Calib_ReadRawValue", .type = PARM_INT32, .max = 10000},
    P{.key = "InkSupply.PMU.Calib_InputMbarValue", .type = PARM_INT32, .max = 100},
    P{.key = "InkSupply.PMU.pwm_factor", .id = 1277, .def = 16, .max = 255, .bound = &u.PwmFactor},
    P{.key = "InkSupply.Spitting.ClockDiv", .id = 1290, .type = PARM_INT32, .min = 9, .def = 20, .max = 255,
      .bound = &u.SpittingClockDiv},
    P{.key = "InkSupply.Spitting.OnIdleEnable", .id = 1286, .max = 1, .bound = &u.SpittingOnIdleEnable},
    P{.key = "InkSupply.Spitting.OnIdleFreq", .id = 1287, .type = PARM_INT32, .min = 30, .def = 60, .max = 3600,
      .bound = &u.SpittingOnIdleFreq},
    P{.key = "InkSupply.Spitting.OnIdleCount", .id = 1288, .type = PARM_INT32, .min = 10, .def = 20, .max = 65535,
      .bound = &u.SpittingOnIdleCount},
    P{.key = "InkSupply.Spitting.OnIdleDot", .id = 1289, .type = PARM_INT32, .min = 1, .def = 2, .max = 4,
      .bound = &u.SpittingOnIdleDot},
    P{.key = "InkSupply.Spitting.OnPrintEnable", .id = 1291, .max = 1, .bound = &u.SpittingOnPrintEnable},
    P{.key = "InkSupply.Spitting.OnPrintModel", .min = 1, .def = 1, .max = 2, .bound = &u.SpittingOnPrintModel},
    P{.key = "InkSupply.Spitting.OnPrintSpace", .id = 1292, .type = PARM_FLOAT, .min = static_cast<double>(0.1f),
      .def = 5, .max = 500, .format = "%.2lf", .bound = &u.SpittingOnPrintSpace},
    P{.key = "InkSupply.Spitting.OnPrintCount", .id = 1293, .type = PARM_INT32, .min = 10, .def = 20, .max = 65535,
      .bound = &u.SpittingOnPrintCount},
    P{.key = "InkSupply.Spitting.OnPrintDot", .id = 1294, .type = PARM_INT32, .min = 1, .def = 2, .max = 4,
      .bound = &u.SpittingOnPrintDot},
    P{.key = "InkSupply.Spitting.OnPrintPowerCount", .id = 1295, .type = PARM_INT32, .max = 65535,
      .bound = &u.SpittingOnPrintPowerCount},
    P{.key = "InkSupply.OnIdleCleaning.Enable", .id = 1296, .max = 1, .bound = &u.OnIdleCleaningEnable},
    P{.key = "InkSupply.OnIdleCleaning.Freq", .id = 1297, .type = PARM_INT32, .min = 1, .def = 30, .max = 1440,
      .bound = &u.OnIdleCleaningFreq},
    P{.key = "InkSupply.Recirculation.Enable", .id = 1298, .max = 1, .bound = &u.RecirculationEnable},
    P{.key = "InkSupply.Recirculation.OnIdleFreq", .id = 1299, .type = PARM_INT32, .min = 1, .def = 60, .max = 600,
      .bound = &u.RecirculationOnIdleFreq},
    P{.key = "InkSupply.Recirculation.OnIdleDuration", .id = 1300, .type = PARM_INT32, .min = 30, .def = 300,
      .max = 3000, .bound = &u.RecirculationOnIdleDuration},
    P{.key = "InkSupply.Recirculation.OnIdleDurationON", .id = 1301, .type = PARM_INT32, .min = 1, .def = 1, .max = 10,
      .bound = &u.RecirculationOnIdleDurationON},
    P{.key = "InkSupply.Recirculation.OnIdleDurationOFF", .id = 1302, .type = PARM_INT32, .min = 1, .def = 3,
      .max = 30, .bound = &u.RecirculationOnIdleDurationOFF},
};

}  // namespace

// The spans refer to the static tables above and own nothing, so they stay valid for the whole
// run.
std::span<const ParmRow> InkSetColourRows() { return kSetColourRows; }
std::span<const ParmRow> InkSupplyColourRows() { return kSupplyColourRows; }
std::span<const ParmRow> InkSetRows() { return kSetRows; }
std::span<const ParmRow> InkSupplyRows() { return kSupplyRows; }
