/*
 * Holds the Settings group as one shared struct of plain variables and two constant tables that
 * tie each key to its type, range, default and, where it has one, its variable. The tables only
 * describe: a parameter exists once the spans from SettingsRows and SettingsLastRows have gone
 * through the declaring functions. A bound variable is reached through an untyped pointer, so the
 * struct and the tables must agree on every type.
 */
#include "app/parameters/settings_parameters.h"

#include "app/parameters/choice_lists.h"
#include "state/machine_model.h"

// Starts as zeros and empty texts, while the working defaults stand in the rows.
// CarriageSpeedLimit, for example, is 0 here, but its row gives 100 from a range of 10 to 100, so
// code that reads the struct before the rows are declared sees a value outside the range.
SettingsValues SettingsParms;

namespace {

using P = ParmRow;
// A constexpr reference to an object with static storage makes &s.X a constant address, which is
// what lets the tables below be constexpr although the values behind the addresses change.
constexpr SettingsValues& s = SettingsParms;

// Every list here ends in nullptr because a row carries only a pointer and no length.
// Settings.Skin is a text row, so its default is the text "Default" and not a position in this
// list.
constexpr const char* kSkins[] = {"Default", "Modern", nullptr};
// Settings.LeftInfoPane uses this list with a default of 2 and no max. That works because a range
// of 0 to 0 counts as open; giving the row a max means choosing one of at least 2.
constexpr const char* kInfoPanes[] = {"<None>", "<Date/Time>", "<Environment>", "<Receiving buffer>", nullptr};
constexpr const char* kMediaCounter[] = {"<Disabled>", "<Media counter>", nullptr};

constexpr ParmRow kRows[] = {
    P{.key = "Settings.Simulator.Model", .id = 6, .type = PARM_UINT8, .choices = MachineModelNames},
    P{.key = "Settings.PrinterName", .id = 228, .type = PARM_TEXT, .format = "%s", .bound = s.PrinterName, .text = "",
      .excluded = kPrinterNameForbidden},
    P{.key = "Settings.Network.Address", .id = 229, .type = PARM_IPV4, .format = "%N", .bound = s.NetworkAddress,
      .text = kDefaultMachineAddress},
    P{.key = "Settings.Network.SubNetMask", .id = 230, .type = PARM_IPV4, .format = "%N", .bound = s.NetworkSubNetMask,
      .text = "255.255.255.0"},
    P{.key = "Settings.Network.Gateway", .id = 231, .type = PARM_IPV4, .format = "%N", .bound = s.NetworkGateway,
      .text = ""},
    P{.key = "Settings.Skin", .id = 234, .type = PARM_TEXT, .format = "%s", .choices = kSkins, .text = "Default"},
    P{.key = "Settings.LanguageString", .id = 227, .type = PARM_TEXT, .format = "%s", .bound = s.LanguageString,
      .text = "<English>"},
    P{.key = "Settings.LeftInfoPane", .id = 217, .def = 2, .choices = kInfoPanes, .bound = &s.LeftInfoPane},
    P{.key = "Settings.ShowMediaCounter", .id = 218, .choices = kMediaCounter, .bound = &s.ShowMediaCounter},
    P{.key = "Settings.EndOfPrintFeeding", .id = 979, .type = PARM_UINT16, .max = 30000, .bound = &s.EndOfPrintFeeding},
    P{.key = "Settings.ShowSpeedInSquareMeters", .max = 1, .bound = &s.ShowSpeedInSquareMeters},
    P{.key = "Settings.ActiveHeadsRows", .id = 211, .choices = ActiveRowsChoiceSlots.List(),
      .bound = &s.ActiveHeadsRows},
    P{.key = "Settings.Carriage.SpeedLimit", .id = 212, .min = 10, .def = 100, .max = 100,
      .bound = &s.CarriageSpeedLimit},
    P{.key = "Settings.Carriage.CleaningHeight", .id = 951, .type = PARM_INT16, .def = 2, .max = 25,
      .bound = &s.CarriageCleaningHeight},
    P{.key = "Settings.Carriage.RaiseZOnJobEnd", .id = 952, .max = 1, .bound = &s.CarriageRaiseZOnJobEnd},
    P{.key = "Settings.Carriage.XOverRunMMstart", .id = 953, .type = PARM_INT32, .max = 500,
      .bound = &s.CarriageXOverRunMMstart},
    P{.key = "Settings.Carriage.XOverRunMMend", .id = 954, .type = PARM_INT32, .max = 500,
      .bound = &s.CarriageXOverRunMMend},
    P{.key = "Settings.HeadsHeaterTimeout", .id = 213, .type = PARM_UINT32, .def = 5, .max = 1440,
      .bound = &s.HeadsHeaterTimeout},
    P{.key = "Settings.HeadsElapsedFromOn", .id = 223, .type = PARM_UINT32, .def = 60, .max = 600,
      .bound = &s.HeadsElapsedFromOn},
    P{.key = "Settings.Belt.ShadedPassSize", .id = 961, .type = PARM_INT16, .max = 801, .bound = &s.BeltShadedPassSize},
    P{.key = "Settings.Belt.VuzurUvizOffset", .id = 960, .type = PARM_UINT16, .def = 101, .max = 650,
      .bound = &s.BeltVuzurUvizOffset},
    P{.key = "Settings.Belt.HeaterPower", .id = 64, .def = 100, .max = 100, .bound = &s.BeltHeaterPower},
    P{.key = "Settings.Belt.DryerPower", .id = 59, .def = 50, .max = 100, .bound = &s.BeltDryerPower},
    P{.key = "Settings.Belt.ExtractionCompensation", .id = 56, .type = PARM_INT32, .min = -15, .max = 15,
      .bound = &s.BeltExtractionCompensation},
    P{.key = "Settings.Belt.PressureRollTimeout", .id = 978, .type = PARM_INT16, .def = 60, .max = 3600,
      .bound = &s.BeltPressureRollTimeout},
    P{.key = "Settings.Belt.WasherTimeout", .id = 976, .type = PARM_INT32, .def = 60, .max = 3600,
      .bound = &s.BeltWasherTimeout},
    P{.key = "Settings.Belt.HeatersTimeout", .id = 975, .type = PARM_INT16, .def = 60, .max = 3600,
      .bound = &s.BeltHeatersTimeout},
    P{.key = "Settings.Belt.WasherOverrun", .id = 977, .type = PARM_INT16, .def = 50, .max = 150,
      .bound = &s.BeltWasherOverrun},
    P{.key = "Settings.Belt.IRpower", .id = 86, .def = 30, .max = 100, .bound = &s.BeltIRpower},
    P{.key = "Settings.Belt.DryerTemperature", .id = 61, .def = 30, .max = 50, .bound = &s.BeltDryerTemperature},
    P{.key = "Settings.VacuumPlate.Power", .id = 83, .bound = &s.VacuumPlatePower},
    P{.key = "Settings.Unwinder.NearEndDiameter", .id = 222, .type = PARM_INT32, .def = 88, .max = 150,
      .bound = &s.UnwinderNearEndDiameter},
    P{.key = "Settings.EventLog.EnableLog", .max = 1, .bound = &s.EventLogEnableLog},
    P{.key = "Settings.EventLog.RequestPowerOffReason", .max = 1, .bound = &s.EventLogRequestPowerOffReason},
    P{.key = "Settings.EventLog.CreateIdlePrintJob", .max = 1, .bound = &s.EventLogCreateIdlePrintJob},
    P{.key = "Settings.EventLog.RemoteModeTimeout", .max = 1, .bound = &s.EventLogRemoteModeTimeout},
    P{.key = "Settings.EventLog.MinimumPauseTime", .type = PARM_INT16, .def = 20, .max = 30000,
      .bound = &s.EventLogMinimumPauseTime},
    P{.key = "Settings.PowerDownIdleTimeout", .id = 221, .type = PARM_INT32, .max = 1, .bound = &s.PowerDownIdleTimeout},
    P{.key = "Settings.Enable.InkDustExauster", .id = 916, .max = 1, .choices = kDisabledEnabled,
      .bound = &s.EnableInkDustExauster},
    P{.key = "Settings.DisablePrintjobList", .max = 1, .bound = &s.DisablePrintjobList},
    P{.key = "Settings.Washer.WaterFlow", .id = 69, .min = 10, .def = 50, .max = 100, .bound = &s.WasherWaterFlow},
    P{.key = "Settings.Washer.BrushSpeed", .id = 72, .min = 10, .def = 50, .max = 100, .bound = &s.WasherBrushSpeed},
    P{.key = "Settings.Washer.BladeCleaningFrequency", .id = 75, .type = PARM_INT32, .max = 300,
      .bound = &s.WasherBladeCleaningFrequency},
};

// The minimum of 1 rules out 0, and 255 is the most a uint8_t holds, so a longer timeout needs a
// wider type in both this row and SettingsValues.
constexpr ParmRow kLastRows[] = {
    P{.key = "Settings.Belt.StaticBarsTimeout", .id = 214, .min = 1, .def = 20, .max = 255,
      .bound = &s.BeltStaticBarsTimeout},
};

}  // namespace

// The span refers to a constant array that lasts for the whole run, so a caller may keep it.
std::span<const ParmRow> SettingsRows() { return kRows; }
// A caller that passes on SettingsRows alone leaves Settings.Belt.StaticBarsTimeout undeclared,
// and DeclaredParmValue then gives 0 for it, below the row's minimum.
std::span<const ParmRow> SettingsLastRows() { return kLastRows; }
