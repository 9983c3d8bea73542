/*
 * Builds the tree of mechanical settings for the current machine model, with a column of bus
 * device buttons beside it, and carries out the actions among the rows. DeclareControls() resets
 * the counters in the shared ParmTree and declares the tree anew, and the machine traits,
 * parameters and access level decide what appears. Settings that change the set of rows therefore
 * end in rebuild(), which asks for the page again, while ParmTree.openGroup survives and keeps the
 * group open. OnCommand() runs moves, reconnects and calibrations; OnUnhandledCommand() opens and
 * closes the groups. CalibrateDiameterSensor() works without the page.
 */
#include "pages/mechanical_parameters_tree_page.h"

#include <cmath>
#include <initializer_list>

#include "frameworklib/core/control/analog_input.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "pages/parm_tree.h"
#include "pages/speed_calibration_page.h"
#include "pages/wiper_down_search.h"
#include "state/command_ids.h"
#include "state/machine_model.h"

namespace {

constexpr int kMenuEntry = ID_MECHPARMS;
constexpr int kReconnectId = 1454;
constexpr int kStartCalibrationId = 949;
constexpr int kFindItId = 1036;
constexpr int kHeadGapId = ID_HEAD_HEIGHT, kHeadGapOffsetId = 182;
constexpr int kWidenerSwitchId = 988;
// The "Set" buttons of the roll diameter sensors' distances.
constexpr int kWinderSensorSetId = 1055, kUnwinderSensorSetId = 1072, kUnwinder1000SensorSetId = 1075,
              kUnwinder500SensorSetId = 1076;
// Pause between asking for the rebuilt page and reconnecting after the widener is switched.
constexpr int kRebuildWaitMs = 500;
constexpr int kReconnectKind = 2;
constexpr double kDeviceX = 6.75, kDeviceW = 1.25;
// Added to a y position that declareDevices() has worked out in pixels; the other coordinates of
// the controls are in cells.
constexpr int kPixels = 4096;

bool in(int value, std::initializer_list<int> values) {
    for (int v : values)
        if (v == value) return true;
    return false;
}

// A missing parameter reads as 0 and so takes the same branch as a setting of 0, for example
// winder type 0.
double parm(const char* key) {
    QVFparm* p = QVFparm::Find(key);
    return p ? p->Value() : 0;
}

// Without a panel the level is 0, so rows tied to a higher level are not declared.
int level() {
    const QVFpanel* panel = QVFpanel::Instance();
    return panel ? panel->AccessLevel() : 0;
}

// Roll-controlled machines wider than 2300 mm carry a front winder.
bool frontWinderMachine(int model) {
    // The model comes in as an argument but the width is read from the current parameters, so the
    // answer fits the configured machine alone. A missing width reads as 0 and means no front
    // winder.
    return ModelTraits(model).rollControl && parm("Motion.Carriage.PrintingWidth") > 2300;
}
// The servo machines' bus devices.
bool servoDevices(int model) { return !ModelTraits(model).legacyPlc; }
bool beltServo(int model) { return ModelTraits(model).beltServo; }

// One keypad page and the parameters that are edited with it.
struct KeypadAttachment {
    const char* page;
    std::initializer_list<int> ids;
};
// Mostly positions in encoder pulses, grouped by the axis they belong to. A new position row needs
// its id here as well to get the axis keypad.
const KeypadAttachment kKeypads[] = {
    {"X_Encoder_Keyboard", {947, 948, 939, 944, 942, 946}},
    {"S_Encoder_Keyboard", {1010, 1011, 1009, 1008}},
    {"Z_Encoder_Keyboard", {923, 945, 943, 955, 956}},
    {"Wiper_Encoder_Keyboard", {1030, 1031, 1032}},
    {"FoldSensor_Abort_Keyboard", {995}},
    {"FoldSensor_Pause_Keyboard", {996}},
};

// One button of the device column. A null caption marks the Z axis, whose text depends on the
// model and is chosen in declareDevices(); present() tells whether the machine has the device.
struct Device {
    int id;
    const char* name;
    const char* caption;
    bool (*present)(int model);
};
// From the bottom of the column up.
const Device kDevices[] = {
    {1465, "ID_DEV_MEDIA_FEEDER", "Feeder:16", [](int) { return parm("Options.BuiltinWinderUnwinder") == 1; }},
    {1466, "ID_DEV_FRONT_WINDER", "Front Winder:16", frontWinderMachine},
    {1464, "ID_DEV_WINDER", "Winder:15", [](int m) { return ModelTraits(m).builtinRolls; }},
    {1463, "ID_DEV_UNWINDER", "Unwinder:14", servoDevices},
    {1468, "ID_DEV_MOVING_ROLL", "Moving roll", beltServo},
    {1462, "ID_DEV_ZAXIS", nullptr, beltServo},
    {1461, "ID_DEV_YAXIS", "Yaxis:12", servoDevices},
    {1460, "ID_DEV_XAXIS", "Xaxis:11", servoDevices},
    {1456, "ID_DEV_VZB183", "Carriage:10", servoDevices},
    {1457, "ID_DEV_VZB184", "PMU + ISS:9", servoDevices},
    {1458, "ID_DEV_VZB196", "Wiper:8", [](int m) { return ModelTraits(m).wiperDrive; }},
    {1467, "ID_DEV_WASHER", "Washer:6,7", beltServo},
    {1459, "ID_DEV_VZB112", "IOmodule:1", [](int m) { return ModelTraits(m).family == MachineFamily::ServoRolls; }},
    {1474, "ID_DEV_FOLD_SENSORS", "FoldSensors:4", beltServo},
    {1469, "ID_DEV_KEYPAD", "Keypad:2", beltServo},
    {1475, "ID_DEV_SAFETY_PLC", "SafetyPLC:16", beltServo},
    {1473, "ID_DEV_CARRIAGE_TANK5678_HEATER", "Ink Heater(5-8):5", [](int) { return UvOption(); }},
    {1472, "ID_DEV_CARRIAGE_TANK1234_HEATER", "Ink Heater(1-4):4", [](int) { return UvOption(); }},
};

constexpr std::uint32_t kDeviceStyle = UI_KIND_BUTTON | UI_GREEN | UI_FONT_TINY | UI_BOTTOMRIGHT | UI_ALTERNATE_SKIN |
                                       UI_BARLED | UI_LEVEL4;

constexpr std::uint32_t V = kParmTreeValueStyle;
constexpr std::uint32_t kButton = kParmTreeButtonStyle;

// Heights "MoveTo" drives to.
struct MoveTo {
    // Links a "MoveTo" button to the parameter holding its height. The height is read when the
    // button is released, so a value edited just before is the one used.
    int id;
    const char* key;
};
constexpr MoveTo kMoveTo[] = {
    {924, "Motion.CarriageHeight.Offset"},
    {925, "Motion.Carriage.CappingPositionZ"},
    {926, "Motion.Carriage.WipingPositionZ"},
};

// Ids of settings, such as the winder, unwinder and capping types, after whose change the tree is
// declared again, as the rows on view may no longer fit.
bool rebuildsTree(int id) { return in(id, {986, 1041, 1042, 1059, 1092}); }

void rebuild() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
}

}  // namespace

void UI_PAGE_MechanicalParametersTree::DeclareControls(QVFpage* target) {
    ClearControls();
    // The tree is shared state: without the reset a second declaration would count on from the
    // first. openGroup is left alone on purpose of the tree, as OnUnhandledCommand() sets it just
    // before a rebuild.
    ParmTree.groupCount = ParmTree.rowCount = ParmTree.windowStart = 0;
    EmbedPage("MenuParms", kMenuEntry);
    // Done for the full list whatever the model; an id without a parameter is passed over.
    for (const KeypadAttachment& k : kKeypads)
        for (int id : k.ids)
            if (QVFparm* p = QVFparm::GetById(id)) p->SetKeypadPageByName(k.page);
    declareDevices(target);
    declareGroups(target);
    // Closes the table after the last control, so the devices and groups have to be declared
    // before it.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_MechanicalParametersTree::declareDevices(QVFpage* target) {
    const QVFpanel* panel = QVFpanel::Instance();
    const int cellHeight = panel ? panel->cellHeight : 59, marginY = panel ? panel->marginY : 5;
    // Places the reconnect button so that it ends at the foot of the page, and stacks the devices
    // upwards from it. With a cell height of 59 and a margin of 5: 590 + 5 - 44 = 551 for the
    // button, then steps of 32, giving 519 and 487 for the first two devices.
    int y = 10 * cellHeight + marginY - static_cast<int>(0.75 * cellHeight);
    target->AddControl(1, 0, 0, kDeviceX, kPixels + y, kDeviceW, 0.75, nullptr,
                       UI_KIND_BUTTON | UI_CENTER | UI_ALTERNATE_SKIN, kReconnectId, "ID_DEV_RECONNECT", "Reconnect");
    const int model = MachineModelCode;
    const int step = static_cast<int>(0.55 * cellHeight);
    for (const Device& d : kDevices) {
        // Skipped before y moves, so an absent device leaves no gap in the column.
        if (!d.present(model)) continue;
        y -= step;
        const char* zCaption = IsMachineModel(MachineModel::MiniTessa) ? "Zaxis:5,1" : "Zaxis:13";
        const char* caption = d.caption ? d.caption : zCaption;
        target->AddControl(1, 0, 0, kDeviceX, kPixels + y, kDeviceW, 0.55, nullptr, kDeviceStyle, d.id, d.name, caption);
    }
}

namespace {
// The legacy PLC machines that carry the media on a belt.
bool legacyBelt(const MachineTraits& m) { return m.belt && m.legacyPlc; }

void declareCarriageGroup(QVFpage* t, const MachineTraits& m) {
    // The rows are added only if ParmTree_AddGroup() returns true. The other groups with rows
    // follow the same pattern, so a row placed outside the condition would appear without its
    // group.
    if (ParmTree_AddGroup(t, true, "Carriage motion parameters (X axis)", 0, nullptr)) {
        ParmTree_AddSimpleRow(t, "Printing width", kPrintingWidthValue, V | UI_LEVEL3, "mm");
        // Left out below level 5 by this test, in addition to the level flag in its style.
        if (level() >= 5) ParmTree_AddSimpleRow(t, "Encoder resolution", 920, V | UI_LEVEL4, "dpi");
        ParmTree_AddRow(t, "Jog/Return speed", 927, "Jog speed", V | UI_LEVEL3, 928, "Return speed", V | UI_LEVEL3, "%");
        if (m.legacyPlc) {
            // A button without a second field: the second id is 0 and its caption null. The button
            // leads to runSpeedCalibration().
            ParmTree_AddRow(t, "Printing speeds", kStartCalibrationId, "Start calibration", kButton | UI_GREEN, 0,
                            nullptr, 0, "");
            ParmTree_AddRow(t, "Forward/Reverse zero-search speed", 930, "Forward zero-search speed", V | UI_LEVEL3,
                            931, "Reverse zero-search speed", V | UI_LEVEL3, "levels");
            ParmTree_AddRow(t, "Approach/Minimum threshold", 937, "Approach", V | UI_LEVEL3, 938, "Minimum threshold",
                            V | UI_LEVEL3, "levels");
            ParmTree_AddRow(t, "Acceleration/Deceleration ramps", 932, "Acceleration ramp", V | UI_LEVEL3, 933,
                            "Deceleration ramp", V | UI_LEVEL3, "");
        }
        // The pulse positions from here on are edited with the X axis keypad that
        // DeclareControls() attaches by id.
        ParmTree_AddRow(t, "Software min/max position limit", 947, "Software min position limit", V | UI_LEVEL3, 948,
                        "Software max position limit", V | UI_LEVEL3, "pulses");
        ParmTree_AddSimpleRow(t, "Print start position", 939, V | UI_LEVEL3, "pulses");
        ParmTree_AddSimpleRow(t, "Capping station position", 944, V | UI_LEVEL3, "pulses");
        ParmTree_AddSimpleRow(t, "Wiping station position", 942, V | UI_LEVEL3, "pulses");
        ParmTree_AddSimpleRow(t, "Maintenance position", 946, V | UI_LEVEL3, "pulses");
        ParmTree_AddSimpleRow(t, "Anticipation", 934, V | UI_LEVEL3, "mm");
    }
}

void declareHeightGroup(QVFpage* t, const MachineTraits& m) {
    if (ParmTree_AddGroup(t, true, "Carriage vertical parameters (Z axis)", 0, nullptr)) {
        ParmTree_AddSimpleRow(t, "Encoder resolution", 922, V | UI_LEVEL4, "dpi");
        // The button's id leads through kMoveTo to the height it drives to, while 923 beside it is
        // the editable value. The capping and wiper rows below work the same way.
        ParmTree_AddRow(t, "Carriage height zero offset", 924, "MoveTo", kButton, 923, "Carriage height zero offset",
                        V | UI_LEVEL3, "pulses");
        // A change is passed on by OnCommand() to the head gap parameter as its new offset.
        ParmTree_AddSimpleRow(t, "Effective head gap", kHeadGapOffsetId, V | UI_LEVEL3, "mm");
        ParmTree_AddRow(t, "Capping station height", 925, "MoveTo", kButton, 945, "Capping station height",
                        V | UI_LEVEL3, "pulses");
        ParmTree_AddRow(t, "Wiper blade height", 926, "MoveTo", kButton, 943, "Wiper blade height", V | UI_LEVEL3,
                        "pulses");
        if (!m.legacyPlc)
            ParmTree_AddRow(t, "Software min/max position limit", 955, "Software min position limit", V | UI_LEVEL3,
                            956, "Software max position limit", V | UI_LEVEL3, "pulses");
    }
}

void declareFeedingGroup(QVFpage* t, const MachineTraits& m) {
    if (ParmTree_AddGroup(t, true, "Feeding parameters (Y axis)", 0, nullptr)) {
        if (IsMachineModel(MachineModel::Re3)) ParmTree_AddSimpleRow(t, "Motor location", 1001, V | UI_LEVEL4, "");
        ParmTree_AddSimpleRow(t, "Encoder resolution", 958, V | UI_LEVEL4, "dpi");
        ParmTree_AddRow(t, "Jog/Slow speed", 962, "Jog speed", V | UI_LEVEL3, 964, "Slow speed", V | UI_LEVEL3, "%");
        // Speed 963 is declared in both branches; only the belt servo machines pair it with an
        // acceleration.
        if (m.beltServo)
            ParmTree_AddRow(t, "Feeding speed/acceleration", 963, "Feeding speed", V | UI_LEVEL3, 965,
                            "Feeding acceleration", V | UI_LEVEL3, "%");
        else
            ParmTree_AddSimpleRow(t, "Feeding speed", 963, V | UI_LEVEL3, "%");
        if (m.legacyPlc) {
            ParmTree_AddRow(t, "Acceleration/Deceleration ramps", 966, "Acceleration ramp", V | UI_LEVEL3, 967,
                            "Deceleration ramp", V | UI_LEVEL3, "");
            ParmTree_AddRow(t, "Approach/Minimum threshold", 970, "Approach", V | UI_LEVEL3, 971, "Minimum threshold",
                            V | UI_LEVEL3, "levels");
            ParmTree_AddRow(t, "Slow/Fast torque", 972, "Slow torque", V | UI_LEVEL3, 973, "Fast torque",
                            V | UI_LEVEL3, "levels");
            ParmTree_AddSimpleRow(t, "Reference analog out multiplier", 974, V | UI_LEVEL3, "");
        }
        if (!m.profiledAnticipation) ParmTree_AddSimpleRow(t, "Anticipation", 968, V | UI_LEVEL3, "mm");
        // The one row of this group without a level flag of its own.
        ParmTree_AddSimpleRow(t, "Move back button offset", 969, V, "mm");
    }
}

// The belt's units: extraction, heater, air blade, washer, and the dryer.
void declareBeltGroups(QVFpage* t, const MachineTraits& m) {
    // The model test comes first, so a machine without the unit gets no group heading at all.
    // Groups declared with false have no rows, and their result is not looked at.
    if (legacyBelt(m) && ParmTree_AddGroup(t, true, "Extraction cylinder", 990, ""))
        ParmTree_AddSimpleRow(t, "Timeout", 1000, V | UI_LEVEL3, "");
    if (m.beltHeater) ParmTree_AddGroup(t, false, "Belt heater", 991, "");
    if (m.beltServo) ParmTree_AddGroup(t, false, "Belt air blade", 78, "");
    if (m.washer && ParmTree_AddGroup(t, true, "Washer", 0, nullptr)) {
        ParmTree_AddSimpleRow(t, "Washer activation overrun", 977, V | UI_LEVEL3, "mm");
        ParmTree_AddSimpleRow(t, "Washer moving blade", 74, V | UI_LEVEL4, "");
    }
    ParmTree_AddGroup(t, false, "Dryer", 989, "");
}

void declareCleaningGroup(QVFpage* t, const MachineTraits& m) {
    if (ParmTree_AddGroup(t, true, "Capping, wiper and cleaning cycles", 0, nullptr)) {
        if (m.legacyCapping) ParmTree_AddSimpleRow(t, "Capping type", 1092, V | UI_LEVEL4, "");
        // The type decides which single row follows: type 2 offers carriage shaking, the others
        // the pump delay. The choice is made at declaration, which is why id 1092 is among those
        // that rebuild the tree.
        if (parm("InkSupply.Cleaning.CappingType") == 2)
            ParmTree_AddSimpleRow(t, "Carriage shaking", 1093, V | UI_LEVEL2, "");
        else
            ParmTree_AddSimpleRow(t, "Capping pump switch off delay", 1087, V | UI_LEVEL2, "s");
        if (m.wiperDrive) {
            ParmTree_AddRow(t, "Wiper start/stop", 1030, "Wiper start", V | UI_LEVEL3, 1031, "Wiper end",
                            V | UI_LEVEL3, "pulses");
            // "Find it" starts a search that takes time, so OnCommand() runs it asynchronously.
            ParmTree_AddRow(t, "Wiper down position", kFindItId, "Find it", kButton, 1032, "Wiper down",
                            V | UI_LEVEL3, "pulses");
        }
        ParmTree_AddSimpleRow(t, "Pre cleaning or recirculation delay", 1082, V | UI_LEVEL2, "s");
        ParmTree_AddSimpleRow(t, "Recirculation time", 1084, V | UI_LEVEL2, "s");
        ParmTree_AddTripleRow(t, "Cleaning time (soft/std/strong)", 1086, "Soft cleaning time", 1083,
                              "Std cleaning time", 1085, "Strong cleaning time", V | UI_LEVEL2, "s");
        ParmTree_AddSimpleRow(t, "Open capping, wiping delay", 1088, V | UI_LEVEL2, "s");
        ParmTree_AddTripleRow(t, "Estimated ink usage (soft/std/strong)", 1089, "Estimated soft clean ink usage",
                              1090, "Estimated std clean ink usage", 1091, "Estimated strong clean ink usage",
                              V | UI_LEVEL2, "ml");
        ParmTree_AddSimpleRow(t, "Loading second tank during purge", 1094, V | UI_LEVEL2, "");
        ParmTree_AddSimpleRow(t, "Restore negative pres. before wiping", 1095, V | UI_LEVEL2, "");
        ParmTree_AddSimpleRow(t, "Open all v.inlet only after all wipings", 1096, V | UI_LEVEL2, "");
    }
}

// IR lamps and the winders; the roll-controlled winders embed their test page.
void declareRollGroups(QVFpage& self, QVFpage* t, const MachineTraits& m) {
    if (m.family == MachineFamily::ServoRolls) ParmTree_AddGroup(t, false, "IR Lamps", 993, "");
    if (m.motion3Plc && ParmTree_AddGroup(t, true, "Winder and Unwinder", 0, nullptr)) {
        ParmTree_AddSimpleRow(t, "Winder speed", 983, V | UI_LEVEL3, "%");
        ParmTree_AddSimpleRow(t, "Unwinder speed", 984, V | UI_LEVEL3, "%");
    }
    // The group carries a switch of its own, id 1041, whose change rebuilds the tree. The page is
    // passed in because EmbedPage() is called on it rather than on the target.
    if (m.rollControl && ParmTree_AddGroup(t, true, "Winder and Unwinder", 1041, "")) {
        if (level() >= 4) self.EmbedPage("UnWinderTestPage", 0);
        const int builtin = static_cast<int>(parm("Options.BuiltinWinderUnwinder"));
        const std::uint32_t L3 = V | UI_LEVEL3, L4 = V | UI_LEVEL4;
        // Built-in option 1 has a fixed set of rows with feeder gains and one diameter sensor for
        // each roll. The other values offer type settings, and the rows then depend on those
        // types.
        if (builtin == 1) {
            ParmTree_AddRow(t, "Unwinder Kp/Ki", 1068, "Kp", L3, 1069, "Ki", L3, "");
            ParmTree_AddRow(t, "Winder Kp/Ki", 1051, "Kp", L3, 1052, "Ki", L3, "");
            ParmTree_AddRow(t, "Unwinder diam. sensor distance", kUnwinderSensorSetId, "Set", kButton, 1071,
                            "Unwinder diameter sensor distance", L3, "mm");
            ParmTree_AddRow(t, "Winder diameter sensor distance", kWinderSensorSetId, "Set", kButton, 1054,
                            "Winder diameter sensor distance", L3, "mm");
            ParmTree_AddRow(t, "Media Feeder Kp/Ki", 1079, "Kp", L3, 1080, "Ki", L3, "");
        } else {
            ParmTree_AddSimpleRow(t, "Unwinder type", 1059, L4, "");
            // Option 2 brings its own unwinder gains and ignores the unwinder type. Otherwise type
            // 0 shows 1060 to 1064 with a range in mm, and another type shows 1065 to 1067 without
            // one.
            if (builtin == 2) {
                ParmTree_AddRow(t, "Unwinder Kp/Ki", 1068, "Kp", L3, 1069, "Ki", L3, "");
                ParmTree_AddSimpleRow(t, "Unwinder K feed/fwd", 1070, L3, "");
            } else if (parm("Motion.Unwinder.Type") == 0) {
                ParmTree_AddRow(t, "Unwinder Kp/Ki", 1060, "Kp", L3, 1061, "Ki", L3, "");
                ParmTree_AddSimpleRow(t, "Unwinder K feed/fwd", 1062, L3, "");
                ParmTree_AddRow(t, "Unwinder Range", 1063, "Min", L3, 1064, "Max", L3, "mm");
            } else {
                ParmTree_AddRow(t, "Unwinder Kp/Ki", 1065, "Kp", L3, 1066, "Ki", L3, "");
                ParmTree_AddSimpleRow(t, "Unwinder K feed/fwd", 1067, L3, "");
            }
            // Option 2 has no standstill row for the unwinder; the winder keeps its own below in
            // both cases.
            if (builtin != 2) ParmTree_AddSimpleRow(t, "Unwinder standstill", 1058, L3, "");
            ParmTree_AddSimpleRow(t, "Winder type", 1042, L4, "");
            // Applies to option 2 as well: type 0 has a range in mm, another type has gains only.
            // A missing parameter counts as type 0.
            if (parm("Motion.Winder.Type") == 0) {
                ParmTree_AddRow(t, "Winder Kp/Ki", 1043, "Kp", L3, 1044, "Ki", L3, "");
                ParmTree_AddSimpleRow(t, "Winder K feed/fwd", 1045, L3, "");
                ParmTree_AddRow(t, "Winder Range", 1046, "Min", L3, 1047, "Max", L3, "mm");
            } else {
                ParmTree_AddRow(t, "Winder Kp/Ki", 1048, "Kp", L3, 1049, "Ki", L3, "");
                ParmTree_AddSimpleRow(t, "Winder K feed/fwd", 1050, L3, "");
            }
            ParmTree_AddSimpleRow(t, "Winder standstill", 1057, L3, "");
            ParmTree_AddSimpleRow(t, "External feeder", 1056, L4, "");
            // This unwinder has two diameter sensors, each with its own distance and its own "Set"
            // button for CalibrateDiameterSensor().
            if (builtin == 2) {
                ParmTree_AddRow(t, "1000mm Unwinder diam. sensor dist.", kUnwinder1000SensorSetId, "Set", kButton, 1073,
                                "1000mm Unwinder diam. sensor dist.", L3, "mm");
                ParmTree_AddRow(t, "500mm Unwinder diam. sensor dist.", kUnwinder500SensorSetId, "Set", kButton, 1074,
                                "500mm Unwinder diam. sensor dist.", L3, "mm");
            }
        }
    }
}

void declarePressureRollGroups(QVFpage* t, const MachineTraits& m) {
    // The speeds are in rpm here, while the legacy belt machines further down show the same ids in
    // levels. A changed unit or level has to be considered for each of the two lists.
    if (m.beltServo && ParmTree_AddGroup(t, true, "Pressure roll", 0, nullptr)) {
        ParmTree_AddRow(t, "Slow/Return speed", 1014, "Slow speed", V | UI_LEVEL3, 1013, "Return speed",
                        V | UI_LEVEL3, "rpm");
        ParmTree_AddRow(t, "Return speed increment/decrement", 1015, "Return speed increment", V | UI_LEVEL1, 1016,
                        "Return speed decrement", V | UI_LEVEL1, "rpm");
        ParmTree_AddRow(t, "Margin start/stop", 1010, "Margin start", V | UI_LEVEL1, 1011, "Margin stop",
                        V | UI_LEVEL1, "pulses");
        ParmTree_AddRow(t, "Range start/stop", 1009, "Range start", V | UI_LEVEL1, 1008, "Range stop", V | UI_LEVEL1,
                        "pulses");
        ParmTree_AddSimpleRow(t, "Feeding speed multiplier", 1012, V | UI_LEVEL4, "");
        ParmTree_AddSimpleRow(t, "Speed balance", 1017, V | UI_LEVEL4, "");
        ParmTree_AddSimpleRow(t, "Selvedges", 49, V | UI_LEVEL4, "");
        // These gains are shown with the widener option at 2, not for other non-zero values.
        if (parm("Options.EnableWidener") == 2)
            ParmTree_AddRow(t, "Kp/Ki E+L", 1020, "Kp E+L", V | UI_LEVEL1, 1021, "Ki E+L", V | UI_LEVEL1, "");
    }
    if (legacyBelt(m) && ParmTree_AddGroup(t, true, "Pressure roll", 987, "")) {
        ParmTree_AddSimpleRow(t, "Pressure roll type", 986, V | UI_LEVEL4, "");
        // Without the moving roll the group shows its type alone.
        if (parm("Options.EnableMovingRoll") != 0) {
            ParmTree_AddSimpleRow(t, "Heater", 1007, V | UI_LEVEL4, "");
            ParmTree_AddRow(t, "Slow/Return speed", 1014, "Slow speed", V | UI_LEVEL3, 1013, "Return speed",
                            V | UI_LEVEL3, "levels");
            ParmTree_AddSimpleRow(t, "Feeding speed multiplier", 1012, V | UI_LEVEL1, "");
            ParmTree_AddRow(t, "Return speed increment/decrement", 1015, "Return speed increment", V | UI_LEVEL1,
                            1016, "Return speed decrement", V | UI_LEVEL1, "levels");
            ParmTree_AddRow(t, "Margin start/stop", 1010, "Margin start", V | UI_LEVEL1, 1011, "Margin stop",
                            V | UI_LEVEL1, "pulses");
            ParmTree_AddRow(t, "Range start/stop", 1009, "Range start", V | UI_LEVEL1, 1008, "Range stop",
                            V | UI_LEVEL1, "pulses");
        }
    }
}

// Fold sensors and the optional units.
void declareOptionGroups(QVFpage* t, const MachineTraits& m) {
    // Analogue fold sensors only; the two offsets have separate keypads, one for abort and one for
    // pause.
    if (m.foldSensor == FoldSensor::Analogue && ParmTree_AddGroup(t, true, "Fold sensors", 0, nullptr)) {
        ParmTree_AddSimpleRow(t, "Resolution", 994, V | UI_LEVEL1, "ppm");
        ParmTree_AddSimpleRow(t, "Front sensor (Abort) offset", 995, V | UI_LEVEL1, "pulses");
        ParmTree_AddSimpleRow(t, "Rear sensor (Pause) offset", 996, V | UI_LEVEL1, "pulses");
    }
    if (m.washer && ParmTree_AddGroup(t, true, "Electrostatic bars", 992, ""))
        ParmTree_AddSimpleRow(t, "Discharge bar", 999, V | UI_LEVEL4, "");
    // The switch needs more than a stored value: OnCommand() rebuilds the page and reconnects the
    // machine when it changes.
    if (m.washer) ParmTree_AddGroup(t, false, "Widener", kWidenerSwitchId, "");
    if (m.legacyPlc) ParmTree_AddGroup(t, false, "External unit", 985, "");
    if (m.beltServo) {
        ParmTree_AddGroup(t, false, "External unwinder", 1004, "");
        ParmTree_AddGroup(t, false, "External winder", 1005, "");
        ParmTree_AddGroup(t, false, "Ink dust exauster", 915, "");
    }
    if (m.family == MachineFamily::ServoRolls) ParmTree_AddGroup(t, false, "Alt Restore Keys", 1003, "");
}

}  // namespace

void UI_PAGE_MechanicalParametersTree::declareGroups(QVFpage* t) {
    const MachineTraits& m = ModelTraits();
    // The order of the calls is the order in which the groups are declared.
    declareCarriageGroup(t, m);
    declareHeightGroup(t, m);
    declareFeedingGroup(t, m);
    declareBeltGroups(t, m);
    declareCleaningGroup(t, m);
    declareRollGroups(*this, t, m);
    declarePressureRollGroups(t, m);
    declareOptionGroups(t, m);
}

void UI_PAGE_MechanicalParametersTree::OnShow() {
    const int m = MachineModelCode;
    // The winder type cannot be chosen on front winder machines.
    FindWidget(1042)->SetEnabled(!frontWinderMachine(m));
    // The unwinder type is shown for information and cannot be edited; the same goes for the
    // extraction timeout, id 1000, below.
    FindWidget(1059)->SetEnabled(false);
    // The calibration button is lit only when the forward speeds of all three calibrated speeds
    // are non-zero, so one missing value leaves it off. The reverse direction is not looked at.
    const bool calibrated = parm("Motion.Carriage.CalibratedSpeed1Forward") != 0 &&
                            parm("Motion.Carriage.CalibratedSpeed2Forward") != 0 &&
                            parm("Motion.Carriage.CalibratedSpeed3Forward") != 0;
    FindWidget(kStartCalibrationId)->SetOn(calibrated ? 1 : 0);
    FindWidget(1000)->SetEnabled(false);
}

bool UI_PAGE_MechanicalParametersTree::OnCommand(int id, bool down) {
    if (down) {
        // Commands act on release. The wiper search is the exception: its release calls
        // StartAsync() with true, and the command then comes back here with down set and does the
        // blocking search.
        if (id != kFindItId) return OnUnhandledCommand(id, down);
        FindWiperDownPosition(MachineWiperSearchIo());
        return true;
    }
    // Checked before the switch, since these ids come from a table. The height is cut to whole
    // pulses and the call waits for the move.
    for (const MoveTo& move : kMoveTo) {
        if (id != move.id) continue;
        CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, static_cast<int>(parm(move.key)));
        return true;
    }
    switch (id) {
        case kHeadGapOffsetId:
            // The head gap parameter keeps its own copy of the offset, so it has to be told when
            // the setting changes.
            if (QVFparm* gap = QVFparm::GetById(kHeadGapId)) gap->SetOffset(parm("Motion.CarriageHeight.OffsetMM"));
            return true;
        case kReconnectId: CTRL_Init(kReconnectKind); return true;
        case kStartCalibrationId: runSpeedCalibration(); return true;
        case kWidenerSwitchId:
            // The page is asked for first, then comes the pause, and the reconnect is last.
            rebuild();
            CTRL_Delay(kRebuildWaitMs);
            CTRL_Init(kReconnectKind);
            return true;
        case kFindItId:
            // Without an owner the search is not started, yet the command still counts as handled.
            if (owner) owner->StartAsync(id, true);
            return true;
        case kWinderSensorSetId:
        case kUnwinderSensorSetId:
        case kUnwinder1000SensorSetId:
        case kUnwinder500SensorSetId:
            CalibrateDiameterSensor(id);
            // Rebuilt whatever the outcome, so the row shows the distance now stored: the new one,
            // or the old one after a refusal.
            rebuild();
            return true;
        default: break;
    }
    if (rebuildsTree(id)) {
        rebuild();
        return false;  // the main window's dispatcher gets the change too
    }
    return OnUnhandledCommand(id, down);
}

bool UI_PAGE_MechanicalParametersTree::OnUnhandledCommand(int id, bool down) {
    // Icon and title of a group have separate id ranges and do the same thing. Numbers start at 1,
    // one above the base id, so 0 is free to mean "not a group": base + 3 gives group 3.
    int group = 0;
    if (id > ParmTreeState::kIconBaseId && id <= ParmTreeState::kIconBaseId + ParmTreeState::kMaxGroups)
        group = id - ParmTreeState::kIconBaseId;
    else if (id > ParmTreeState::kTitleBaseId && id <= ParmTreeState::kTitleBaseId + ParmTreeState::kMaxGroups)
        group = id - ParmTreeState::kTitleBaseId;
    if (group == 0 || down) return false;
    // At most one group is open. With group 3 open, pressing 3 gives 0 and closes it; pressing 5
    // opens 5 and thereby closes 3.
    ParmTree.openGroup = ParmTree.openGroup == group ? 0 : group;
    rebuild();
    return true;
}

void UI_PAGE_MechanicalParametersTree::runSpeedCalibration() {
    // Progress and flag are cleared before the page is shown, so it does not start with the
    // results of an earlier run.
    for (int i = 0; i < kCalibrationRuns; ++i) CalibrationProgress[i] = 0;
    SpeedCalibrationReturned = false;
    QVFpanel* panel = QVFpanel::Instance();
    if (panel) panel->ShowPage(kSpeedCalibrationPage);
    // The flag and the done control come after this call returns. Moving them up would announce
    // the end while the carriage is still being calibrated. Without a panel the calibration runs
    // all the same.
    CTRL_CalibrateCarriageSpeed();
    SpeedCalibrationReturned = true;
    if (panel) panel->ShowWidgets(true, {kCalibrationDoneId});
}

namespace {

// Ties a "Set" button to its distance parameter and its sensor. The input is found through a
// function at the time of use, because the machine object can be rebuilt and a stored pointer
// would then be stale.
struct DiameterSensor {
    int button;
    const char* distanceKey;
    AnalogInput* (*input)(PLOTTER& m);
};
const DiameterSensor kDiameterSensors[] = {
    {kWinderSensorSetId, "Motion.WinderBigRoll.DiamSensDistance", [](PLOTTER& m) { return &m.WinderRoll.Diameter; }},
    {kUnwinderSensorSetId, "Motion.UnwinderBigRoll.DiamSensDistance",
     [](PLOTTER& m) { return &m.UnwinderRoll.Diameter; }},
    {kUnwinder1000SensorSetId, "Motion.Unwinder1000.DiamSensDistance",
     [](PLOTTER& m) { return &m.DualUnwinderDiameters[0]; }},
    {kUnwinder500SensorSetId, "Motion.Unwinder500.DiamSensDistance",
     [](PLOTTER& m) { return &m.DualUnwinderDiameters[1]; }},
};
constexpr int kCoreDiameterMm = 74;
// Full span of the sensor: 10000 raw units stand for 650 mm, or 0.065 mm per unit.
constexpr double kSensorSpanMm = 650, kSensorSpanRaw = 10000;

}  // namespace

// Takes the present reading as that of a bare core of 74 mm and sets both the distance and the
// scale from it, so the core must be empty when "Set" is pressed. Example: raw 4000 gives 4000 *
// 650 / 10000 = 260 mm; the scale then runs from 594 mm (2 * 260 + 74) at raw 0 to 74 mm at raw
// 4000, and raw 2000 reads 334 mm.
bool CalibrateDiameterSensor(int buttonId) {
    const DiameterSensor* sensor = nullptr;
    for (const DiameterSensor& s : kDiameterSensors)
        if (s.button == buttonId) sensor = &s;
    // An unknown button and a missing parameter end the same way, before the machine is touched.
    QVFparm* distance = sensor ? QVFparm::Find(sensor->distanceKey) : nullptr;
    if (!distance) {
        PageLog("Diameter sensor calibration %d: no sensor or distance parameter", buttonId);
        return false;
    }
    // Held until the function returns, because the input taken from the machine below is a
    // reference into it.
    const MachineRead machine;
    PLOTTER* const m = machine.Given();
    if (!m) {
        PageLog("Diameter sensor calibration %d: the machine is being rebuilt", buttonId);
        return false;
    }
    AnalogInput& input = *sensor->input(*m);
    const unsigned raw = input.Raw();
    // Kept because the new distance is stored before it is known whether the scale will be
    // accepted.
    const double old = distance->Value();
    distance->SetValue(raw * kSensorSpanMm / kSensorSpanRaw);
    // Read back rather than reused, so the scale is built from the value the parameter really
    // holds.
    const double d = distance->Value();
    // Turns the stored distance back into raw units with an integer division. A distance below
    // 0.065 mm comes out as 0 and is refused below.
    const int r = static_cast<int>(kSensorSpanRaw * d) / static_cast<int>(kSensorSpanMm);
    // The diameter at raw 0: the distance counts twice because it is a radius on either side of
    // the core. The fraction of a millimetre is cut off.
    const int e = static_cast<int>(2 * d) + kCoreDiameterMm;
    // Both scale points at raw 0 make no line: the reading is refused and the old distance put back.
    if (r == 0 || !input.SetScale(0, e, r, kCoreDiameterMm)) {
        distance->SetValue(old);
        PageLog("Diameter sensor calibration %s: raw reading %u gives no scale, nothing changed",
                sensor->distanceKey, raw);
        return false;
    }
    PageLog("Diameter sensor calibration %s: raw %u, distance %.2f mm", sensor->distanceKey, raw, d);
    return true;
}
