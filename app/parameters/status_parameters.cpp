/*
 * Keeps the Status, Devices and NVram groups as shared structs and describes their parameters in
 * constant tables. The spans go to the declaring functions, which build one parameter per row and
 * bind it to a variable where the row names one. NVram is split: one value comes from a table,
 * while five parameters are objects inside NVramParms that DeclareNVramMembers sets up in place,
 * so the group is complete only after both steps. One Status row is bound to the value holders'
 * struct instead of StatusParms.
 */
#include "app/parameters/status_parameters.h"

#include "app/parameters/choice_lists.h"
#include "app/parameters/value_holder_parameters.h"

StatusValues StatusParms;
// These fields are one byte each, matching rows that leave .type at PARM_UINT8.
// Devices.Enable.Vluxtor has no field, so its value is reached through the parameter only. The two
// carriage heater rows bind neighbouring elements of one array: key number 1 goes to index 0,
// number 2 to index 1.
DevicesValues DevicesParms;
// The parameter objects inside are constructed Unregistered and live as long as the program, so
// pointers to them stay valid once DeclareNVramMembers has set them up.
NVramValues NVramParms;
// 512 pointers, all null at first, so the list reads as empty until names are filled in. At most
// 511 may be used, since the last entry has to stay null to end the list. The
// Status.CurrentMediaName row keeps this array's address, so names must be changed in place and
// not by switching to another array.
const char* MediaPresetNames[kMaxMediaPresetNames + 1] = {};

namespace {

using P = ParmRow;
constexpr StatusValues& s = StatusParms;
constexpr DevicesValues& d = DevicesParms;

constexpr const char* kVluxtor[] = {"Direct", "Vluxtor", nullptr};

// Status.HeadsPower needs a signed type because -1 is both its minimum and its default, distinct
// from 0 and 1. Extraction and Washer run up to 2, so reading them as plain on or off loses a
// state. PrintStart and PrintWidth give no range and accept any value of their type.
// Status.StartupRetryCount has neither id nor variable, so only its key leads to it.
constexpr ParmRow kStatusRows[] = {
    P{.key = "Status.BoardsPower", .id = 1342, .max = 1, .bound = &s.BoardsPower},
    P{.key = "Status.HeadsPower", .id = 1345, .type = PARM_INT8, .min = -1, .def = -1, .max = 1, .bound = &s.HeadsPower},
    P{.key = "Status.Vacuum", .id = 82, .max = 1, .bound = &s.Vacuum},
    P{.key = "Status.Widener", .id = 46, .max = 1, .bound = &s.Widener},
    P{.key = "Status.WidenerELCentering", .id = 48, .def = 1, .max = 1, .bound = &s.WidenerELCentering},
    P{.key = "Status.WidenerSelvedgesPresent", .id = 49, .max = 1, .choices = kNotInstalledInstalled,
      .bound = &s.WidenerSelvedgesPresent},
    P{.key = "Status.Extraction", .id = 54, .max = 2, .bound = &s.Extraction},
    P{.key = "Status.Extraction.Shield", .id = 55, .max = 1, .bound = &s.ExtractionShield},
    P{.key = "Status.CurrentMediaCode", .id = 173, .type = PARM_TEXT, .format = "%s", .bound = s.CurrentMediaCode,
      .text = ""},
    P{.key = "Status.IR", .id = 85, .max = 1, .bound = &s.IR},
    P{.key = "Status.Dryer", .id = 58, .max = 1, .bound = &s.Dryer},
    P{.key = "Status.BeltHeater", .id = 63, .max = 1, .bound = &s.BeltHeater},
    P{.key = "Status.Washer", .id = 66, .max = 2, .bound = &s.Washer},
    P{.key = "Status.BeltAirBlade", .id = 79, .max = 1, .bound = &s.BeltAirBlade},
    P{.key = "Status.PressureRollTemperatureSetpoint", .type = PARM_INT16, .max = 60,
      .bound = &s.PressureRollTemperatureSetpoint},
    P{.key = "Status.Test.FeedStepMM", .id = 1337, .type = PARM_FLOAT, .def = 50, .max = 870, .format = "%.2lf",
      .bound = &ValueHolderParms.TestFeedStepMM},  // one variable with value holder 198
    P{.key = "Status.Test.FeedStepDistance", .id = 1338, .type = PARM_INT32, .def = 572, .max = 5000,
      .bound = &s.TestFeedStepDistance},
    P{.key = "Status.CurrentMediaName", .id = 172, .type = PARM_TEXT, .format = "%s", .choices = MediaPresetNames,
      .bound = s.CurrentMediaName, .text = "Default"},
    P{.key = "Status.StartupRetryCount", .type = PARM_INT32, .max = 5},
    P{.key = "Status.FeederVacuum", .id = 81, .max = 1, .bound = &s.FeederVacuum},
    P{.key = "Status.PrintStart", .id = 40, .type = PARM_INT32, .bound = &s.PrintStart},
    P{.key = "Status.PrintWidth", .id = 41, .type = PARM_INT32, .bound = &s.PrintWidth},
};

// ElectrostaticBarsDischarge is an int16_t although it only runs from 0 to 1, so its row must keep
// PARM_INT16 to match the variable's width.
constexpr ParmRow kStatusBarRows[] = {
    P{.key = "Status.ElectrostaticBars.Enable", .id = 42, .max = 1, .bound = &s.ElectrostaticBarsEnable},
    P{.key = "Status.ElectrostaticBars.Discharge", .id = 45, .type = PARM_INT16, .max = 1,
      .bound = &s.ElectrostaticBarsDischarge},
    P{.key = "Status.ElectrostaticBars.Power", .id = 43, .type = PARM_INT16, .def = 50, .max = 100,
      .bound = &s.ElectrostaticBarsPower},
};

// Every device is off until its group file enables it.
constexpr ParmRow kDevicesRows[] = {
    P{.key = "Devices.Enable.Vluxtor", .id = 1455, .max = 1, .choices = kVluxtor},
    P{.key = "Devices.Enable.Xaxis", .id = 1460, .max = 1, .bound = &d.Xaxis},
    P{.key = "Devices.Enable.Yaxis", .id = 1461, .max = 1, .bound = &d.Yaxis},
    P{.key = "Devices.Enable.Zaxis", .id = 1462, .max = 1, .bound = &d.Zaxis},
    P{.key = "Devices.Enable.Carriage_VZB183", .id = 1456, .max = 1, .bound = &d.Carriage_VZB183},
    P{.key = "Devices.Enable.PMU_ISS_VZB184", .id = 1457, .max = 1, .bound = &d.PMU_ISS_VZB184},
    P{.key = "Devices.Enable.Winder", .id = 1464, .max = 1, .bound = &d.Winder},
    P{.key = "Devices.Enable.Unwinder", .id = 1463, .max = 1, .bound = &d.Unwinder},
    P{.key = "Devices.Enable.Wiper", .id = 1458, .max = 1, .bound = &d.Wiper},
    P{.key = "Devices.Enable.IOmodule", .id = 1459, .max = 1, .bound = &d.IOmodule},
    P{.key = "Devices.Enable.Feeder", .id = 1465, .max = 1, .bound = &d.Feeder},
    P{.key = "Devices.Enable.FrontWinder", .id = 1466, .max = 1, .bound = &d.FrontWinder},
    P{.key = "Devices.Enable.Washer", .id = 1467, .max = 1, .bound = &d.Washer},
    P{.key = "Devices.Enable.MovingRoll", .id = 1468, .max = 1, .bound = &d.MovingRoll},
    P{.key = "Devices.Enable.FoldSensors", .id = 1474, .max = 1, .bound = &d.FoldSensors},
    P{.key = "Devices.Enable.Keypad", .id = 1469, .max = 1, .bound = &d.Keypad},
    P{.key = "Devices.Enable.SafetyPLC", .id = 1475, .max = 1, .bound = &d.SafetyPLC},
    P{.key = "Devices.Enable.MainTankHeater1", .id = 1470, .max = 1, .bound = &d.MainTankHeater1},
    P{.key = "Devices.Enable.MainTankHeater2", .id = 1471, .max = 1, .bound = &d.MainTankHeater2},
    P{.key = "Devices.Enable.CarriageTankHeater1", .id = 1472, .max = 1, .bound = &d.CarriageTankHeater[0]},
    P{.key = "Devices.Enable.CarriageTankHeater2", .id = 1473, .max = 1, .bound = &d.CarriageTankHeater[1]},
    P{.key = "Devices.Enable.PowerControl", .max = 1, .bound = &d.PowerControl},
    P{.key = "Devices.Debug.IgnoreWarnings", .bound = &d.DebugIgnoreWarnings},
};

// This value has an id, 152, and can be found by it; the member parameters of the same group pass
// 0 and cannot.
constexpr ParmRow kNVramRows[] = {
    P{.key = "NVram.WiperWaterChanged", .id = 152, .type = PARM_INT32, .bound = &NVramParms.WiperWaterChanged},
};

}  // namespace

std::span<const ParmRow> StatusRows() { return kStatusRows; }
// StatusRows does not contain these, so declaring the whole group takes both spans.
std::span<const ParmRow> StatusBarRows() { return kStatusBarRows; }
std::span<const ParmRow> DevicesRows() { return kDevicesRows; }
std::span<const ParmRow> NVramRows() { return kNVramRows; }

// Works on objects that already exist, so no QVFparm is allocated as it is for a table row. Until
// this has run, a lookup by key does not find them, so it must come before the units that search
// for these keys are built.
void DeclareNVramMembers() {
    NVramValues& n = NVramParms;
    // The numbers are minimum, default, maximum and id, in that order: a range of 0 to 2, default
    // 0, and id 0. This shorter form of InitMemberParameter also supplies the whole-number format
    // "%.0lf".
    InitMemberParameter(n.WinderActiveMotor, "NVram.WinderActiveMotor", 0, 0, 2, 0);
    // The four directions run from -2 to 2 around a default of 0, so code that reads them has to
    // expect negative values.
    InitMemberParameter(n.WinderRollDirection, "NVram.WinderRollDirection", -2, 0, 2, 0);
    InitMemberParameter(n.UnwinderRollDirection, "NVram.UnwinderRollDirection", -2, 0, 2, 0);
    InitMemberParameter(n.ExtWinderRollDirection, "NVram.ExtWinderRollDirection", -2, 0, 2, 0);
    InitMemberParameter(n.ExtUnwinderRollDirection, "NVram.ExtUnwinderRollDirection", -2, 0, 2, 0);
}
