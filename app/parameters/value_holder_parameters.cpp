/*
 * Describes the value holders, parameters that have no key and are known by id alone. Their
 * variables lie partly in ValueHolderParms and partly in CurrentMediaRecord, so a media holder
 * works directly on the record in use. ValueHolderRows is a plain table, while the colour, head
 * and head-sub tables are families to be declared again for each index, from which both the id and
 * the array position follow. PressureRollParm stands outside the tables and is set up by
 * DeclarePressureRollParm.
 */
#include "app/parameters/value_holder_parameters.h"

#include "app/parameters/choice_lists.h"
#include "state/media_record.h"

// TestFeedStepMM in here serves two parameters, value holder 198 and Status.Test.FeedStepMM, so
// its type cannot change without changing both rows.
ValueHolderValues ValueHolderParms;
// Constructed Unregistered: the object exists from program start, but a lookup by id finds it only
// after DeclarePressureRollParm.
QVFparm PressureRollParm{QVFparm::Unregistered{}};

namespace {

using P = ParmRow;
constexpr ValueHolderValues& v = ValueHolderParms;
// The media fields edit the media preset in use.
constexpr MediaRecord& m = CurrentMediaRecord;
constexpr const char* k2 = "%.2lf";
// The doubled sign prints as one, so a value of 50 is shown as "50 %".
constexpr const char* kPercent = "%.0f %%";

// The list holds names without numbers, so only the order ties an entry to a value; a new name in
// the middle shifts all those after it.
constexpr const char* kCarriageTargets[] = {"Maintenance", "Start",    "Capping",  "Wiper 1",  "Wiper 2", "Wiper 3",
                                            "Wiper 4",     "Wiper 5",  "Wiper 6",  "Wiper 7",  "Wiper 8", nullptr};
constexpr const char* kWiperTargets[] = {"Down", "Start", "End", nullptr};
constexpr const char* kLamps[] = {"<Single>", "<Double>", nullptr};
constexpr const char* kDirections[] = {"Forward", "Reverse", nullptr};
constexpr const char* kColours[] = {"Color 1", "Color 2", "Color 3", "Color 4",
                                    "Color 5", "Color 6", "Color 7", "Color 8", nullptr};
// Counted from 0, entry n stands for n x 50 metres: entry 3 is "<Every 150 meters>" and entry 6 is
// 300, the same as the maximum of Settings.Washer.BladeCleaningFrequency. Code that turns a
// position into metres depends on these even steps.
constexpr const char* kBladeCleaning[] = {"<Never>",
                                          "<Every 50 meters>",
                                          "<Every 100 meters>",
                                          "<Every 150 meters>",
                                          "<Every 200 meters>",
                                          "<Every 250 meters>",
                                          "<Every 300 meters>",
                                          nullptr};
constexpr const char* kAutoCleanTypes[] = {"<Automatic cleaning disabled>", "<Enable soft cleaning>",
                                           "<Enable cleaning>", "<Enable ink recirculation>", nullptr};

// A family's variable is an array indexed like its id.
constexpr ParmRow kColourRows[] = {
    P{.id = 1304, .bound = v.TestColors, .strideI = 1},
    P{.id = 255, .bound = v.DisabledInks, .strideI = 1},
    P{.id = 131, .max = 1, .bound = v.CleanColors, .strideI = 1},
    P{.id = 141, .max = 1, .bound = v.AutoCleanColors, .strideI = 1},
};
// Eight ids per row: i = 2, j = 3 gives 594 + 2 + 24 = 620, entry 26 of HeadVoltageOffsets, 104
// bytes in. Both i and j must stay below 8, since i = 0, j = 8 would already give 658, the first
// id of kHeadSubRows.
constexpr ParmRow kHeadRows[] = {
    P{.id = 594, .type = PARM_FLOAT, .min = -10, .max = 10, .format = k2, .bound = v.HeadVoltageOffsets,
      .strideI = 1, .strideJ = 8},
};
// Four entries per head and 8 x 4 = 32 per row: i = 1, j = 1, k = 2 gives 658 + 4 + 32 + 2 = 696,
// entry 38 of HeadSubVoltages. k must stay below 4, because k = 4 yields the id of the next head's
// first entry.
constexpr ParmRow kHeadSubRows[] = {
    // The default 0 lies below the range: no voltage until the heads report theirs.
    P{.id = 658, .type = PARM_FLOAT, .min = 20, .max = 24, .format = k2, .bound = v.HeadSubVoltages, .strideI = 4,
      .strideJ = 32, .strideK = 1},
};

// Rows bound through m must keep the types of the MediaRecord fields, just as those bound through
// v follow ValueHolderValues. Rows without .bound, such as 1355 and 1417, keep their value in the
// parameter alone. Ids 70 and 73 pass kPercentSteps + 1, so their list starts at its second entry.
// The limits of 1371, plus and minus 2000000000, still fit an int32, whose largest value is
// 2147483647. Lists taken from choice slots are stored as addresses, so the slots can be filled
// after the rows are declared.
constexpr ParmRow kRows[] = {
    P{.id = 233, .type = PARM_TIME, .format = "%T", .text = ""},
    P{.id = 232, .type = PARM_DATE, .format = "%D", .text = ""},
    P{.id = 297, .type = PARM_INT32, .min = 1, .def = 1, .max = 8},
    P{.id = 215, .max = 1, .bound = &v.GlueApplicationMode},
    P{.id = 1348, .type = PARM_INT32, .min = -400000, .max = 4000000},
    P{.id = 1371, .type = PARM_INT32, .min = -2000000000, .max = 2000000000},
    P{.id = 1356, .type = PARM_INT32, .min = -2000000, .max = 1500000},
    P{.id = 1395, .type = PARM_INT32},
    P{.id = 1377, .max = 1, .bound = &v.DebugWinderEnable},
    P{.id = 1392, .max = 1, .bound = &v.DebugFrontWinderEnable},
    P{.id = 1382, .max = 1, .bound = &v.DebugUnwinderEnable},
    P{.id = 1387, .max = 1, .bound = &v.DebugFeederEnable},
    P{.id = 1355, .choices = kCarriageTargets},
    P{.id = 1417, .choices = kWiperTargets},
    P{.id = 1099, .type = PARM_INT32, .min = -150, .max = 150, .bound = &v.InkSupplyValue},
    P{.id = 187, .type = PARM_INT16, .min = -1000, .max = 1000, .bound = &m.bidirAlignment[0]},
    P{.id = 188, .type = PARM_INT16, .min = -1000, .max = 1000, .bound = &m.bidirAlignment[1]},
    P{.id = 189, .type = PARM_INT16, .min = -1000, .max = 1000, .bound = &m.bidirAlignment[2]},
    P{.id = 190, .type = PARM_INT16, .min = -1000, .max = 1000, .bound = &m.bidirAlignment[3]},
    P{.id = 179, .max = 100, .format = kPercent, .bound = &m.uvLampPower},
    P{.id = 180, .max = 1, .choices = kLamps, .bound = &m.uvLamps},
    P{.id = 178, .min = 10, .def = 50, .max = 100, .format = kPercent, .bound = &m.tension},
    P{.id = 456, .max = 1, .choices = kDirections, .bound = &v.XAlignDirection},
    P{.id = 593, .max = 1, .choices = kColours, .bound = &v.VAdjustColor},
    P{.id = 195, .type = PARM_FLOAT, .min = -5, .max = 5, .format = k2, .bound = &m.feedingCompensation},
    P{.id = 198, .type = PARM_FLOAT, .max = 8, .format = k2, .bound = &v.TestFeedStepMM},
    P{.id = 437, .type = PARM_INT32, .max = 8, .bound = &v.StepBackBeforeTest},
    P{.id = 438, .type = PARM_INT32, .def = 1800, .max = 3000, .bound = &v.StepBackDistance},
    P{.id = 1330, .type = PARM_INT32, .min = 50, .def = 1500, .max = 3200, .bound = &v.TestWidth},
    P{.id = 1331, .type = PARM_INT32, .min = 50, .def = 1000000, .max = 1000000000, .bound = &v.TestLength},
    // The print-mode lists come with the print engine's print modes (filled as they are built).
    P{.id = 1328, .choices = PrintModeChoiceSlots.List(), .bound = &v.FullDensityPrintMode},
    P{.id = 1329, .def = 1, .max = 3, .choices = DirectionChoiceSlots.List(), .bound = &v.FullDensityPrintDir},
    P{.id = 1321, .max = 16, .choices = DotSizeChoiceSlots.List(), .bound = &v.TestDotSize},
    P{.id = 1335, .type = PARM_INT16, .max = 100, .bound = &v.HeadDataValue},
    P{.id = 1332, .max = 1, .bound = &v.TestDisableMediaFeeding},
    P{.id = 176, .type = PARM_INT16, .max = 5000, .bound = &m.width},
    P{.id = 177, .type = PARM_INT16, .max = 5000, .bound = &m.width2},
    P{.id = 181, .type = PARM_FLOAT, .max = 50, .format = k2, .bound = &m.headGap},
    P{.id = 203, .def = 50, .max = 200, .bound = &m.antifoamInterval},
    P{.id = 204, .max = 15, .bound = &m.antifoamDuration},
    P{.id = 70, .choices = kPercentSteps + 1},
    P{.id = 73, .choices = kPercentSteps + 1},
    P{.id = 76, .choices = kBladeCleaning},
    P{.id = 1405, .bound = &v.DebugCappingWater},
    P{.id = 150, .bound = &v.CappingPumps},
    P{.id = 139, .choices = kAutoCleanTypes, .bound = &v.AutoCleanType},
    P{.id = 140, .type = PARM_INT16, .min = 1, .def = 5, .max = 5000, .bound = &v.AutoCleanFrequency},
    P{.id = 1438, .max = 1, .bound = &v.RedFlag},
    P{.id = 1439, .max = 1, .bound = &v.YellowFlag},
    P{.id = 1404, .max = 1, .bound = &v.KeepCappingOpen},
    P{.id = 1453, .max = 1, .bound = &v.ControllerStartOption},
    P{.id = 216, .max = 1, .choices = kDisabledEnabled, .bound = &v.EnableInkComputation},
    P{.id = 1423, .max = 1, .bound = &v.DebugWasherWater1},
    P{.id = 1424, .max = 1, .bound = &v.DebugWasherWater2},
    P{.id = 1427, .max = 1, .bound = &v.DebugWasherBrushes},
    P{.id = 1434, .max = 1, .bound = &v.WasherDebugAntifoam},
};

}  // namespace

// The index i must stay below 8. The clean-colour ids run from 131 to 138, and i = 8 would give
// 139, which belongs to AutoCleanType in kRows. All four arrays hold bytes, so i is also the byte
// offset.
std::span<const ParmRow> ValueHolderColourRows() { return kColourRows; }
// One pass over this span declares a single head, so the caller repeats it for each pair of i and
// j.
std::span<const ParmRow> ValueHolderHeadRows() { return kHeadRows; }
// Needs k as well as i and j; leaving k at its default of 0 would declare only the first entry of
// each head.
std::span<const ParmRow> ValueHolderHeadSubRows() { return kHeadSubRows; }
std::span<const ParmRow> ValueHolderRows() { return kRows; }

// Minimum, default and maximum are all 0, and the id is the only handle because the key is empty.
// The object is reused in place, so this must run before anything looks up kPressureRollParmId.
void DeclarePressureRollParm() { InitMemberParameter(PressureRollParm, "", 0, 0, 0, kPressureRollParmId); }
