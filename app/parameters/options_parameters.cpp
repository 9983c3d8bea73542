/*
 * Describes the machine's optional equipment as one constant table of rows, bound to the variables
 * in OptionsParms. Most rows store a small number whose display name is looked up by position in a
 * null-terminated list. The dryer and widener lists depend on the model, so hooks choose them
 * during the declaration, which needs MachineModelCode to be set already. The model presets run
 * later and address parameters by id, so an id changed here has to be changed there too.
 */
#include "app/parameters/options_parameters.h"

#include "app/parameters/choice_lists.h"
#include "state/machine_model.h"

OptionsValues OptionsParms;

namespace {

using P = ParmRow;
// Having static storage behind this reference makes the member addresses in kRows constant
// expressions.
constexpr OptionsValues& o = OptionsParms;

constexpr const char* kRollKinds[] = {"Static", "Moving", nullptr};
constexpr const char* kWidenerTwo[] = {"Not installed", "QV Widener", nullptr};
// The positions are the stored values 0 to 3, matching the row's maximum, so a new kind belongs at
// the end and needs that maximum raised. The unwinder defaults to 1, an unmanaged third-party
// unit, while the winder's row sets no default.
constexpr const char* kExternalUnwinders[] = {"Not connected", "Unmanaged 3rd party", "QV-Unwinder",
                                              "3rd party with QV-Link", nullptr};
constexpr const char* kExternalWinders[] = {"Not connected", "Unmanaged 3rd party", "QV-Winder",
                                            "3rd party with QV-Link", nullptr};
constexpr const char* kBarsControl[] = {"Analog", "Network", nullptr};
constexpr const char* kBuiltinWinders[] = {"Standard", "Big roll", "Dual Unwinder", nullptr};
constexpr const char* const* kInstalled = kNotInstalledInstalled;

// The option is a position in the model's own list, not a type of dryer. GetMachineType does the
// translation: a stored 1 means type 3 on model 0 but type 6 on model 12, so the order of these
// lists has to agree with the columns of MachineTypeTable.
void dryerOfModel(ParmRow& row, int, int) { row.choices = DryerChoiceLists(MachineModelCode); }
void widenerOfModel(ParmRow& row, int, int) { row.choices = WidenerChoices(MachineModelCode); }

// EnableDryer and EnableIRlamps are given no maximum, unlike the plain on/off rows, and the
// default of 255 for the lamps depends on that: a maximum of 1 would exclude it. The minimum of
// Trk is a widened float, so it equals the nearest float to 0.1 rather than the slightly smaller
// double. The logout timeout starts at 1, so automatic logout is switched off with its own key and
// not with a timeout of 0.
constexpr ParmRow kRows[] = {
    P{.key = "Options.Trk", .id = 302, .type = PARM_FLOAT, .min = static_cast<double>(0.1f), .def = 1, .max = 2,
      .format = "%.2lf", .bound = &o.Trk},
    P{.key = "Options.EnableMovingRoll", .id = 986, .max = 1, .choices = kRollKinds, .bound = &o.EnableMovingRoll},
    P{.key = "Options.MovingRollHeater", .id = 1007, .def = 1, .max = 1, .choices = kInstalled,
      .bound = &o.MovingRollHeater},
    P{.key = "Options.EnableWidener", .id = 988, .max = 2, .choices = kWidenerChoices, .bound = &o.EnableWidener,
      .atDeclaration = widenerOfModel},
    P{.key = "Options.InkDustExauster", .id = 915, .max = 1, .choices = kInstalled, .bound = &o.InkDustExauster},
    P{.key = "Options.EnableDryer", .id = 989, .bound = &o.EnableDryer, .atDeclaration = dryerOfModel},
    P{.key = "Options.EnableIRlamps", .id = 993, .def = 255, .choices = kInstalled, .bound = &o.EnableIRlamps},
    P{.key = "Options.EnableExternalDryer", .id = 1002, .choices = kInstalled, .bound = &o.EnableExternalDryer},
    P{.key = "Options.EnableTUVAltRestore", .id = 1003, .max = 1, .choices = kInstalled,
      .bound = &o.EnableTUVAltRestore},
    P{.key = "Options.ExternalUnwinderType", .id = 1004, .def = 1, .max = 3, .choices = kExternalUnwinders,
      .bound = &o.ExternalUnwinderType},
    P{.key = "Options.ExternalWinderType", .id = 1005, .max = 3, .choices = kExternalWinders,
      .bound = &o.ExternalWinderType},
    P{.key = "Options.ExternalFeeder", .id = 1056, .max = 1, .choices = kInstalled, .bound = &o.ExternalFeeder},
    P{.key = "Options.EnableStaticBars", .id = 992, .max = 1, .choices = kInstalled, .bound = &o.EnableStaticBars},
    P{.key = "Options.StaticBarsControlMode", .id = 998, .max = 1, .choices = kBarsControl,
      .bound = &o.StaticBarsControlMode},
    P{.key = "Options.StaticDischargeBar", .id = 999, .max = 1, .choices = kInstalled, .bound = &o.StaticDischargeBar},
    P{.key = "Options.BuiltinWinderUnwinder", .id = 1041, .max = 2, .choices = kBuiltinWinders,
      .bound = &o.BuiltinWinderUnwinder},
    P{.key = "Options.PressureRoll", .id = 987, .def = 1, .max = 1, .choices = kInstalled, .bound = &o.PressureRoll},
    P{.key = "Options.EnableExtraction", .id = 990, .max = 1, .choices = kInstalled, .bound = &o.EnableExtraction},
    P{.key = "Options.EnableBeltHeater", .id = 991, .max = 1, .choices = kInstalled, .bound = &o.EnableBeltHeater},
    P{.key = "Options.ExtractionTimeout", .id = 1000, .max = 30, .bound = &o.ExtractionTimeout},
    P{.key = "Options.ExternalUnitCheck", .id = 985, .max = 1, .choices = kInstalled, .bound = &o.ExternalUnitCheck},
    P{.key = "Options.LoginRequiredToPrint", .id = 290, .max = 1, .bound = &o.LoginRequiredToPrint},
    P{.key = "Options.Lumbrosa.OrderNumberRequired", .max = 1, .bound = &o.LumbrosaOrderNumberRequired},
    P{.key = "Options.AllowHideSpeed", .max = 1, .bound = &o.AllowHideSpeed},
    P{.key = "Options.DisablePressureRollRequest", .max = 1, .bound = &o.DisablePressureRollRequest},
    P{.key = "Options.AllowDisableWasherWhilePrinting", .max = 1, .bound = &o.AllowDisableWasherWhilePrinting},
    P{.key = "Options.WasherMovingBlade", .id = 74, .max = 1, .choices = kInstalled, .bound = &o.WasherMovingBlade},
    P{.key = "Options.BeltAirBlade", .id = 78, .max = 1, .choices = kInstalled, .bound = &o.BeltAirBlade},
    P{.key = "Options.SafetyPLCvers", .id = 80, .max = 7, .bound = &o.SafetyPLCvers},
    P{.key = "Options.AutomaticLogout", .id = 224, .max = 1, .bound = &o.AutomaticLogout},
    P{.key = "Options.AutomaticLogoutTimeout", .id = 225, .min = 1, .def = 10, .max = 120,
      .bound = &o.AutomaticLogoutTimeout},
};

}  // namespace

// Models of the ServoBelt family get the full list and the others the two-name one. widenerOfModel
// calls this for the running model, replacing the list written in the table.
const char* const* WidenerChoices(int model) {
    return ModelTraits(model).family == MachineFamily::ServoBelt ? kWidenerChoices : kWidenerTwo;
}

std::span<const ParmRow> OptionsRows() { return kRows; }
