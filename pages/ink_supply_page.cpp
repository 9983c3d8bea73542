/*
 * Shows and operates the ink supply: levels, temperatures, pressures, valves, fill-up and the
 * timed cleaning settings. The machine's traits decide the layout: with the pressure unit there is
 * one pressure channel and three tabs, otherwise rows per colour. DeclareControls passes a running
 * height from block to block, so their order matters. Update copies machine status into the
 * widgets on ticks and refreshes, and OnCommand maps id ranges to outputs, parameters and fill-up
 * requests. Controls are addressed as a family's first id plus the colour index, in declaration,
 * update and command alike. The two calibrations at the end wait for the operator's entry.
 */
#include "pages/ink_supply_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "app/parameters/ink_parameters.h"
#include "automation/control/qvfpid.h"
#include "automation/qvfdrv.h"
#include "drivers/vzb184.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/pmu_task.h"
#include "machine/units/unit_tasks.h"
#include "pages/page_helpers.h"
#include "printengine/qvhc_link.h"
#include "state/command_ids.h"
#include "state/machine_model.h"

namespace {

// Colour columns start at 1.8 and are 0.75 wide, so the third colour (i = 2) stands at 3.3.
constexpr double kColX = 1.8, kColW = 0.75;
// The name the PMU calibration holds the machine under.
constexpr const char* kPmuCalibrationUser = "PMU calibration";
// The ink-drop icons' place (a blank of their size until the colour's drop is set) and the tank LEDs' width.
constexpr const char* kIconPlace = "[40,35]";
constexpr int kIconWidth = 40, kLampWidth = 17;
constexpr double kPixels = 4096;  // grid values from here on are pixels
// The top of the spitting, cleaning and recirculation block on machines without the pressure unit, and the width
// of the recirculation fields where they stand side by side.
constexpr double kLegacyBlockTop = 7.5, kRecirculationFieldsTop = 8.1, kSideBySideWidth = 0.7,
                 kLegacyEnableHeight = 0.5;
constexpr std::uint32_t kLabelStyle = UI_KIND_LABEL | UI_FONT_TINY | UI_CENTER;
constexpr std::uint32_t kToggleStyle = UI_KIND_BUTTON | UI_FONT_TINY | UI_RIGHT | UI_ICON_LEFT | UI_LED_ROUND;
constexpr std::uint32_t kValveStyle = kToggleStyle | UI_GREEN | UI_LEVEL(2);
constexpr std::uint32_t kCurrentStyle =
    UI_KIND_VALUE | UI_FONT_TINY | UI_CENTER | UI_SMALL | UI_HOLD_ON | UI_HOLD_OFF | UI_LEVEL(3);
constexpr std::uint32_t kTabStyle = UI_KIND_BUTTON | UI_GREEN | UI_FONT_TINY | UI_SMALL | UI_LEVEL(3);
constexpr std::uint32_t kEnableStyle =
    UI_KIND_BUTTON | UI_GREEN | UI_FONT_TINY | UI_SMALL | UI_HOLD_ON | UI_HOLD_OFF | UI_LEVEL(3);
constexpr std::uint32_t kSettingStyle = UI_KIND_VALUE | UI_FONT_TINY | UI_RIGHT | UI_SMALL | UI_LEVEL(3);


// A tab's value is also its button's id, so OnCommand can pass the id straight to showTab.
enum Tab { kPmuTab = 1283, kSpittingTab = 1284, kRecirculationTab = 1285 };
// The buttons the page acts on itself.
enum : int {
    ID_DEBUG_DEGASSER_POWER = 1252,
    ID_PMU_PID_ENABLED = 1272,
    ID_PMU_RESET_FAULT = 1273,
    ID_PMU_CALIBRATION = 1275
};

// The tab sets.
constexpr int kPmuSet[] = {1253, 1254, 1255, 1256, 1257, 1258, 1259, 1260, 1261, 1262, 1263, 1264, 1265,
                           1266, 1267, 1268, ID_PMU_PID_ENABLED, ID_PMU_RESET_FAULT, 1274, ID_PMU_CALIBRATION, 1276,
                           1278, 1279, 1280, 1281, 1282};
// The tab buttons 1283 to 1285 are in none of the sets; otherwise switching tabs would hide the
// way back. A control added to a tab must be entered in its set, or it stays visible over the
// other tabs.
constexpr int kSpittingSet[] = {1286, 1287, 1288, 1289, 1291, 1292, 1293, 1294, 1295, 1296, 1297};
constexpr int kRecirculationSet[] = {1298, 1299, 1300};

const MachineTraits& traits() { return ModelTraits(); }

// A count of per-colour or per-column controls: each family has eight ids, so more are cut (once logged).
int familyCount(int count, const char* what) {
    if (count > kPageMaxColours) {
        PageLog("InkSupply: %d %s, only %d shown", count, what, kPageMaxColours);
        return kPageMaxColours;
    }
    // A negative count becomes 0, which leaves the loops over colours and columns without a pass.
    return std::max(count, 0);
}

int colourCount() { return familyCount(ParmInt("HeadsLayout.NumberOfColors"), "colours"); }
int columnCount() { return familyCount(ColumnCount.load(), "head columns"); }

// Answers 0 without a board. The captions of the carriage tank fields and the state of the
// calibration button both follow this value.
int pmuHighPrecision() {
    const MachineRead machine;
    QVFdrv* board = machine->PmuIssBoard;
    return board ? board->Get("HighPrecisionSensor", nullptr, 0) : 0;
}

void show(const int* first, const int* last, bool visible) {
    QVFpanel* p = MainPanel();
    if (!p) return;
    for (const int* id = first; id != last; ++id) p->ShowWidgets(visible, {*id});
}

// Value fields and their parameters share ids, so a control's id is enough to set the parameter
// behind it. An id without a parameter is ignored.
void setParm(int id, int value) {
    if (QVFparm* parm = QVFparm::GetById(id)) parm->SetValue(value, true);
}

// A reading with one decimal; one that rounds to nothing reads "0.0", never "-0.0".
std::string oneDecimal(double value) {
    // -0.04 rounds to a negative zero, which compares equal to 0 and is replaced by a plain 0.
    // 12.34 becomes 12.3.
    double rounded = std::round(value * 10) / 10;
    if (rounded == 0) rounded = 0;
    return fmt::format("{:.1f}", rounded);
}

// 3725 seconds read "1:02:05"; a negative time reads "0:00:00".
std::string duration(std::int32_t seconds) {
    seconds = std::max(seconds, 0);
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Declares rows of the page: labels take consecutive ids from the first label id.
struct Rows {
    QVFpage* target;
    // Counts up with each label declared, so a label's id depends on which rows the machine has.
    // No code should look up a label by a fixed id.
    int labelId = UI_PAGE_InkSupplyParms3::kFirstLabelId;

    void label(double y, double h, const char* text) {
        target->AddControl(1, 0, 0, 1, y, 0.8, h, nullptr, kLabelStyle, labelId++, "label++", text);
    }
    void add(double x, double y, double w, double h, const char* image, std::uint32_t style, int id, const char* name,
             const char* caption) {
        target->AddControl(1, 0, 0, x, y, w, h, image, style, id, name, caption);
    }
    // A row of per-colour toggles.
    void toggles(double y, int colours, int id, const char* name, const char* text, std::uint32_t style) {
        // The control of colour i gets id + i; Update and OnCommand rely on this to get from
        // colour to control and back.
        for (int i = 0; i < colours; ++i) add(kColX + kColW * i, y, kColW, 0.55, nullptr, style, id + i, name, text);
    }
    // The set-point and current meniscus fields by sharing mode.
    void meniscus(double y, double h, int colours, int id, const char* name, const char* single,
                  std::uint32_t style) {
        // Mode 2 gives one field across the colours, mode 1 one field per pair, any other mode one
        // field per colour. With five colours in mode 1 the fields get id, id + 2 and id + 4, the
        // last one a single column wide. CalibrateMeniscus picks the first colour of a group by
        // the same rule.
        const int mode = InkTankMode.load();
        if (colours == 0) return;
        if (mode == 2) {
            add(kColX, y, kColW * colours, h, nullptr, style, id, single, "");
        } else if (mode == 1) {
            for (int i = 0; i < colours; i += 2)
                add(kColX + kColW * i, y, i + 1 < colours ? 2 * kColW : kColW, h, nullptr, style, id + i, name, "");
        } else {
            for (int i = 0; i < colours; ++i) add(kColX + kColW * i, y, kColW, h, nullptr, style, id + i, name, "");
        }
    }
};

}  // namespace

namespace {
// Top row: drop and low-ink icons per head column at their image size, tank level LEDs per colour beside them.
// The second ink bank's LED pairs fill the rest of a column to the pixel: they stand at the icon's right edge.
void declareLevels(Rows& r, int columns, int colours, bool twoBanks) {
    const double iconShift = twoBanks ? -0.02 : 0;
    const QVFpanel* grid = QVFpanel::Instance();
    const int cellWidth = grid ? grid->cellWidth : 99, marginX = grid ? grid->marginX : 4;
    for (int i = 0; i < columns; ++i) {
        const double x = kColX + kColW * i + iconShift;
        r.add(x, 0, 0, 0, kIconPlace, UI_KIND_LABEL | UI_MOMENTARY, 119 + i, "ID_COLOR1+c", "");
        r.add(x, 0, 0, 0, "Icon_LowInk[40,35]", UI_KIND_LABEL, 1232 + i, "ID_INK1_LOW_LEVEL+c", "");
    }
    for (int i = 0; i < colours; ++i) {
        const double x = kColX + kColW * i;
        // Works out in pixels where the icon ends, as the LEDs have no room for rounding. With two
        // banks, a cell width of 99 and a margin of 4, the first icon starts at 99 * 1.78 + 4 =
        // 180 and ends at 220. The LED pairs then stand at 220 and 237 and end at 254, where the
        // next icon begins.
        const int iconRight = static_cast<int>(cellWidth * (x + iconShift) + marginX) + kIconWidth;
        const double first = twoBanks ? kPixels + iconRight : x + 0.42;
        r.add(first, 0.01, 0, 0, "[17,17]", UI_KIND_LED | UI_RED, 1200 + i, "ID_INK1_L2MAX+c", "");
        r.add(first, 0.32, 0, 0, "[17,17]", UI_KIND_LED | UI_YELLOW, 1208 + i, "ID_INK1_L2MIN+c", "");
        if (twoBanks) {
            const double second = kPixels + iconRight + kLampWidth;
            r.add(second, 0.01, 0, 0, "[17,17]", UI_KIND_LED | UI_RED, 1216 + i, "ID_INK1_L2MAX2+c", "");
            r.add(second, 0.32, 0, 0, "[17,17]", UI_KIND_LED | UI_YELLOW, 1224 + i, "ID_INK1_L2MIN2+c", "");
        }
    }
}

// Temperature set-points and averages, one per heater (k head columns each).
void declareTemperatures(Rows& r, int columns, int k) {
    r.label(0.7, 0.55, "Temperature\nsetpoint");
    // One field spans the k columns of a heater and carries the id of the first: with k = 2 the
    // ids are 1184, 1186 and so on. OnCommand copies an edited value to the other columns of the
    // group.
    for (int i = 0; i < columns; i += k)
        r.add(kColX + kColW * i, 0.7, kColW * k, 0.55, nullptr, UI_KIND_VALUE | UI_CENTER | UI_LEVEL(2), 1184 + i,
              "ID_TARGET_TEMP1+c", "");
    r.label(1.25, 0.4, "Avg. Temp.");
    for (int i = 0; i < columns; i += k)
        r.add(kColX + kColW * i, 1.25, kColW * k, 0.4, nullptr, UI_KIND_VALUE | UI_FONT_TINY | UI_CENTER | UI_SMALL,
              1240 + i, "ID_INK1_TEMPERATURE+c", "");
}

// The per-colour meniscus rows of the machines without the pressure unit; answers the next row's top.
double declareMeniscus(Rows& r, double y, int colours) {
    r.label(y, 0.55, "Pressure\nvalue");
    r.meniscus(y, 0.55, colours, 1168, "ID_TARGET_MENISCUS1+c", "ID_TARGET_MENISCUS1",
               UI_KIND_VALUE | UI_CENTER | UI_LEVEL(2));
    y += 0.55;
    r.label(y, 0.45, "Current P.");
    r.meniscus(y, 0.45, colours, 1192, "ID_MENISCUS1+c", "ID_MENISCUS1", kCurrentStyle);
    // The 0.65 is the row's height of 0.45 plus a gap of 0.2. Starting at 1.8, the toggles begin
    // at 3.0.
    return y + 0.65;
}

// The rows of per-colour toggles in screen order; answers the next row's top, rowsBottom the last row's bottom.
double declareToggles(Rows& r, double y, int colours, bool pmu, bool cappingPumps, double& rowsBottom) {
    struct ToggleRow {
        const char* caption;
        int id;
        const char* name;
        const char* text;
        std::uint32_t style;
        double step;
        bool legacyOnly;
    };
    static constexpr ToggleRow kToggleRows[] = {
        {"High\npressure", 1136, "ID_INK1_HIPRESS_VALVE+c", "Vp", kValveStyle, 0.55, true},
        {"Negative\npressure", 1144, "ID_INK1_NEGPRESS_VALVE+c", "Vn", kValveStyle, 0.55, true},
        {"Atmospheric\npressure", 1152, "ID_INK1_AIR_VALVE+c", "Vd", kValveStyle, 0.7, true},
        {"Ink\ninlet", 1120, "ID_INK1_INTERC_VALVE+c", "Vi", kValveStyle, 0.55, false},
        {"Ink\noutlet", 1128, "ID_INK1_RECYCLE_VALVE+c", "Vr", kValveStyle, 0.7, false},
        {"Ink fill up", 1112, "ID_INK1_FILL_UP+c", "F", kToggleStyle | UI_GREY, 0.65, false},
        {"Disable\nink loading", 1104, "ID_INK1_DISABLE_LOADING+c", "D", kToggleStyle | UI_RED, 0.65, false},
        {"Capping\npump", 1160, "ID_INK1_CAPPING_PUMP+c", "Cp", kToggleStyle | UI_BLUE, 0.65, false},
    };
    // Starts at the top of the block, so a machine without any of the rows reports no height used.
    rowsBottom = y;
    for (const ToggleRow& t : kToggleRows) {
        // The three pressure valves are left out on pressure-unit machines, where declarePmuBlock
        // offers them once for the whole machine, and the capping row where there are no pumps. A
        // skipped row takes no height, so the rows below move up.
        if ((t.legacyOnly && pmu) || (t.id == 1160 && !cappingPumps)) continue;
        r.label(y, 0.55, t.caption);
        r.toggles(y, colours, t.id, t.name, t.text, t.style);
        rowsBottom = y + 0.55;
        y += t.step;
    }
    // y includes the gap after the last row, rowsBottom does not. Without the pressure unit but
    // with capping pumps, the last row starts at 7.35: rowsBottom is 7.9 and y is 8.0.
    return y;
}

// The single-channel block and the pressure unit's group.
void declarePmuBlock(Rows& r, double y, bool cappingPumps) {
    // The block uses the first id of each per-colour family (1168, 1192, 1136, 1144, 1152), so the
    // command ranges for colours serve this single channel too.
    const double b = y + 0.5;
    r.label(b, 0.55, "Pressure\nvalue");
    r.add(kColX, b, 0.7, 0.55, nullptr, UI_KIND_VALUE | UI_FONT_NONE | UI_CENTER | UI_LEVEL(2), 1168,
          "ID_TARGET_MENISCUS1", "Pressure value");
    r.label(b + 0.55, 0.45, "Current P.");
    r.add(kColX, b + 0.55, 0.7, 0.45, nullptr, kCurrentStyle, 1192, "ID_MENISCUS1", "");
    r.label(b + 1.2, 0.55, "High\npressure");
    r.add(kColX, b + 1.2, 0.7, 0.55, nullptr, kValveStyle, 1136, "ID_INK1_HIPRESS_VALVE", "Vp");
    r.label(b + 1.75, 0.55, "Negative\npressure");
    r.add(kColX, b + 1.75, 0.7, 0.55, nullptr, kValveStyle, 1144, "ID_INK1_NEGPRESS_VALVE", "Vn");
    r.label(b + 2.3, 0.55, "Atmospheric\npressure");
    r.add(kColX, b + 2.3, 0.7, 0.55, nullptr, kValveStyle, 1152, "ID_INK1_AIR_VALVE", "Vd");
    KvrApp* app = KvrApp::Instance();
    // The PWM field is an aid for pump tests and is declared just when the program was started
    // with that option.
    if (app && app->HasOption("-test_pump"))
        r.add(kColX, b + 2.85, 0.7, 0.75, nullptr,
              UI_KIND_VALUE | UI_FONT_TINY | UI_CENTER | UI_SMALL | UI_LEVEL(4),
              1277, "ID_PMU_PWM_FACTOR", "PWM Factor");

    // The capping pump row pushes the block on the left down by 0.65, and the group moves by the
    // same amount to stay level with it. The tab buttons at 4.5 and the settings of the other two
    // tabs do not move.
    const double s = cappingPumps ? 0.65 : 0;
    r.add(3, 5.15 + s, 4.35, 4, nullptr, UI_KIND_GROUP, 0, "", "");
    constexpr std::uint32_t caption = UI_KIND_LABEL | UI_FONT_TINY | UI_RIGHT;
    constexpr std::uint32_t field = UI_KIND_VALUE | UI_FONT_TINY | UI_RIGHT | UI_SMALL | UI_LEVEL(4);
    // The font bits are cleared before another font is set; combining two font values with | would
    // yield a third.
    constexpr std::uint32_t fieldNone = (field & ~UI_FONT_MASK) | UI_FONT_NONE;
    r.add(3, 5.5 + s, 0.9, 0.4, nullptr, caption, 1278, "ID_T_VTK", "Vacuum tank");
    r.add(4, 5.15 + s, 0.75, 0.75, nullptr, field, 1253, "ID_PMU_NEG_PRESS_MIN", "Min (mbar)");
    r.add(4.75, 5.15 + s, 0.75, 0.75, nullptr, field, 1254, "ID_PMU_NEG_PRESS_CURRENT", "Current (mbar)");
    r.add(5.5, 5.15 + s, 0.75, 0.75, nullptr, field, 1255, "ID_PMU_NEG_PRESS_MAX", "Max (mbar)");
    r.add(6.25, 5.15 + s, 0.75, 0.75, nullptr, field, 1262, "ID_PMU_NEG_VALVE_SWITCH", "Switch");
    r.add(3, 6.0 + s, 0.9, 0.4, nullptr, caption, 1279, "ID_T_PTK", "Pressure tank");
    r.add(4, 5.9 + s, 0.75, 0.5, nullptr, fieldNone, 1256, "ID_PMU_POS_PRESS_MIN", "Min (mbar)");
    r.add(4.75, 5.9 + s, 0.75, 0.5, nullptr, fieldNone, 1257, "ID_PMU_POS_PRESS_CURRENT", "Current (mbar)");
    r.add(5.5, 5.9 + s, 0.75, 0.5, nullptr, fieldNone, 1258, "ID_PMU_POS_PRESS_MAX", "Max (mbar)");
    r.add(6.25, 5.9 + s, 0.75, 0.5, nullptr, fieldNone, 1263, "ID_PMU_POS_VALVE_SWITCH", "Switch");
    r.add(3, 6.75 + s, 0.9, 0.4, nullptr, caption, 1280, "ID_T_PCY", "Pump cycles");
    r.add(4, 6.4 + s, 0.75, 0.75, nullptr, field, 1259, "ID_PMU_PUMP_NEG_CYCLE", "Last neg. time");
    r.add(4.75, 6.4 + s, 0.75, 0.75, nullptr, field, 1260, "ID_PMU_PUMP_POS_CYCLE", "Last pos. time");
    r.add(5.5, 6.4 + s, 0.75, 0.75, nullptr, field, 1261, "ID_PMU_PUMP_RUNNING_TIME", "Total time");
    r.add(6.25, 6.4 + s, 0.75, 0.75, nullptr, field, 1264, "ID_PMU_PUMP_SWITCH", "Switch");
    // Read while the page is declared: the captions keep the sensor type found then until the page
    // is declared again.
    const bool hps = pmuHighPrecision() != 0;
    constexpr std::uint32_t tank = UI_KIND_VALUE | UI_FONT_TINY | UI_RIGHT | UI_SMALL;
    r.add(3, 7.5 + s, 0.9, 0.4, nullptr, caption, 1281, "ID_T_CTK", "Carriage tanks");
    r.add(4, 7.15 + s, 0.75, 0.75, nullptr, tank, 1265, "ID_PMU_CKD_FB", hps ? "HPS fb" : "CKD fb");
    r.add(4.75, 7.15 + s, 0.75, 0.75, nullptr, tank, 1266, "ID_PMU_SMC_FB", hps ? "SMC2 fb" : "SMC fb");
    r.add(5.5, 7.15 + s, 0.75, 0.75, nullptr, tank, 1267, "ID_PMU_CKD_A", hps ? "HPS analog" : "CKD analog");
    r.add(6.25, 7.15 + s, 0.75, 0.75, nullptr, tank, 1268, "ID_PMU_SMC_A", hps ? "SMC2 analog" : "SMC analog");
    r.add(3, 8.0 + s, 0.9, 0.4, nullptr, UI_KIND_LABEL | UI_RIGHT, 1282, "ID_T_STS", "Status");
    r.add(4, 8.0 + s, 3, 0.4, nullptr, UI_KIND_LABEL | UI_LEFT, 1274, "ID_PMU_STATUS", "");
    r.add(3.8, 8.5 + s, 0.9, 0.4, "[17,17]", UI_KIND_LED | UI_RED | UI_FONT_TINY | UI_RIGHT | UI_SMALL, 1276,
          "ID_PMU_DEGASSER_TRAP", "Degasser trap");
    r.add(4, 8.5 + s, 1, 0.6, nullptr, UI_KIND_BUTTON | UI_FONT_TINY | UI_SMALL, ID_PMU_RESET_FAULT,
          "ID_PMU_RESET_FAULT", "Reset fault");
    r.add(5, 8.5 + s, 1, 0.6, nullptr,
          UI_KIND_BUTTON | UI_YELLOW | UI_FONT_TINY | UI_SMALL | UI_HOLD_ON | UI_HOLD_OFF | UI_LEVEL(4),
          ID_PMU_CALIBRATION, "ID_PMU_CALIBRATION", "Calibration");
    r.add(6, 8.5 + s, 1, 0.6, nullptr, UI_KIND_BUTTON | UI_GREEN | UI_FONT_TINY | UI_SMALL | UI_LEVEL(4),
          ID_PMU_PID_ENABLED, "ID_PMU_PID_ENABLED", "PID enabled");
    r.add(3, 4.5, 0.8, 0.6, nullptr, kTabStyle, kPmuTab, "ID_PMU_TAB", "PMU");
}

// Bottom row: capping, degasser, the tank or vacuum choice and the belt machines' trap lamps. Answers whether
// the number of tanks is offered.
bool declareBottomRow(Rows& r, const MachineTraits& t) {
    const bool pmu = t.pmuInkSupply;
    r.add(1.8, 9.25, 0.75, 0.75, nullptr, UI_KIND_BUTTON | UI_GREEN, ID_CAPPING, "ID_CAPPING", "Capping");
    if (!pmu)
        r.add(2.55, 9.25, 0.75, 0.75, nullptr, UI_KIND_BUTTON | UI_GREEN | UI_LEVEL(2), ID_DEBUG_DEGASSER_POWER,
              "ID_DEBUG_DEGASSER_POWER", "Degasser");
    constexpr std::uint32_t choice = UI_KIND_VALUE | UI_FONT_TINY | UI_LEFT | UI_SMALL | UI_LEVEL(3);
    // The number of tanks is offered for exactly eight colours on machines with paired tanks, and
    // takes the place of the vacuum type. The answer matters to declareSettings, because this
    // field reaches up to the recirculation column.
    const bool tanks = t.pairedInkTanks && ParmInt("HeadsLayout.NumberOfColors") == 8;
    if (tanks) r.add(6.25, 9.25, 1, 0.75, nullptr, choice, 1103, "ID_NUMBER_OF_TANKS", "Number of tanks");
    else if (!pmu) r.add(3.5, 9.25, 1, 0.75, nullptr, choice, 1102, "ID_VACUUM_TYPE", "Vacuum type");

    if (t.family == MachineFamily::ServoBelt) {
        const bool twoBanks = t.inkPumpBanks > 1;
        constexpr std::uint32_t trap = UI_KIND_LED | UI_GREEN | UI_FONT_TINY | UI_RIGHT | UI_SMALL;
        if (twoBanks) {
            r.add(7.8, 9.35, 2, 0.3, "[17,17]", trap, 1251, "ID_INKSUPPLY_AIR_TRAP2", "");
            r.add(7.8, 9.65, 2, 0.3, "[17,17]", trap, 1249, "ID_INKSUPPLY_DEGASSER_TRAP2", "");
        }
        // Beside the second ink system's lamps a lamp's width and a little more, so that the two do not overlap.
        const double first = twoBanks ? 7.62 : 7.65;
        r.add(first, 9.35, 2, 0.3, "[17,17]", trap, 1250, "ID_INKSUPPLY_AIR_TRAP", "Air trap");
        r.add(first, 9.65, 2, 0.3, "[17,17]", trap, 1248, "ID_INKSUPPLY_DEGASSER_TRAP", "Degasser trap");
    }
    return tanks;
}

// Spitting, cleaning on idle and recirculation: in the tabbed area on pressure-unit machines.
void declareSettings(Rows& r, bool pmu, bool tanks, double rowsBottom) {
    // Holds two positions per control, so that one table serves both layouts and ids, names and
    // captions cannot drift apart.
    struct Setting {
        int id;
        const char* name;
        const char* caption;
        double px, py, pw, ph;  // pressure-unit machines
        double lx, ly, lw, lh;  // the others
        bool enable;
    };
    static constexpr Setting kSettings[] = {
        {1286, "ID_SPIT_ONIDLE_ENABLE", "SpittingOnIdle", 3.3, 5.4, 1, 0.52, 1.5, 7.6, 1, 0.52, true},
        {1287, "ID_SPIT_ONIDLE_FREQ", "Freq[sec]", 4.8, 5.3, 0.6, 0.6, 2.6, 7.5, 0.6, 0.6, false},
        {1288, "ID_SPIT_ONIDLE_COUNT", "Count[n]", 5.4, 5.3, 0.6, 0.6, 3.2, 7.5, 0.6, 0.6, false},
        {1289, "ID_SPIT_ONIDLE_DOT", "Dot[1-4]", 6.0, 5.3, 0.6, 0.6, 3.8, 7.5, 0.6, 0.6, false},
        {1291, "ID_SPIT_ONPRINT_ENABLE", "SpittingOnPrint", 3.3, 6.1, 1, 0.52, 1.5, 8.3, 1, 0.52, true},
        {1292, "ID_SPIT_ONPRINT_SPACE", "Space[mt]", 4.8, 6.0, 0.6, 0.6, 2.6, 8.2, 0.6, 0.6, false},
        {1293, "ID_SPIT_ONPRINT_COUNT", "Count[n]", 5.4, 6.0, 0.6, 0.6, 3.2, 8.2, 0.6, 0.6, false},
        {1294, "ID_SPIT_ONPRINT_DOT", "Dot[1-4]", 6.0, 6.0, 0.6, 0.6, 3.8, 8.2, 0.6, 0.6, false},
        {1295, "ID_SPIT_ONPRINT_POWERCOUNT", "PowerCnt[n]", 5.35, 6.7, 0.7, 0.6, 4.4, 8.2, 0.7, 0.6, false},
        {1296, "ID_ONIDLE_CLEAN_ENABLE", "CleaningOnIdle", 3.3, 7.5, 1, 0.52, 5.3, 7.6, 1, 0.52, true},
        {1297, "ID_ONIDLE_CLEAN_FREQ", "Freq[min]", 4.8, 7.3, 0.9, 0.7, 5.3, 8.1, 0.9, 0.7, false},
        {1284, "ID_SPITTING_TAB", "Spitting", 3.8, 4.5, 0.8, 0.6, -1, 0, 0, 0, false},
        {1298, "ID_RECIRC_ENABLE", "Recirculation", 3.3, 5.4, 1, 0.52, 6.5, 7.6, 1, 0.52, true},
        {1299, "ID_RECIRC_ONIDLE_FREQ", "Freq[min]", 4.8, 5.3, 0.6, 0.6, 6.5, 8.1, 0.9, 0.7, false},
        {1300, "ID_RECIRC_ONIDLE_DURATION", "Duration[sec]", 5.4, 5.3, 0.6, 0.6, 6.5, 8.8, 0.9, 0.7, false},
        {1285, "ID_RECIRCULATION_TAB", "Recirculation", 4.6, 4.5, 0.8, 0.6, -1, 0, 0, 0, false},
    };
    // On the other machines the block stands below the last row of toggles (the capping pumps' row would
    // otherwise lie under it), and where the number of tanks stands below the recirculation column, its two fields
    // stand side by side.
    const double legacyShift = std::max(0.0, rowsBottom - kLegacyBlockTop);
    // With capping pumps the toggles end at 7.9, which shifts the block down by 0.4; without them
    // they end at 7.25 and the shift is 0. The two tab entries have -1 as their second position,
    // which is not used because the loop skips them on machines without the pressure unit.
    for (const Setting& s : kSettings) {
        const bool tab = s.id == kSpittingTab || s.id == kRecirculationTab;
        if (tab && !pmu) continue;
        const std::uint32_t style = tab ? kTabStyle : s.enable ? kEnableStyle : kSettingStyle;
        if (pmu) {
            r.add(s.px, s.py, s.pw, s.ph, nullptr, style, s.id, s.name, s.caption);
        } else if (tanks && (s.id == 1299 || s.id == 1300)) {
            // Stacked, the duration field would start at 8.8 and reach 9.5, into the number of
            // tanks at 9.25. Side by side the fields stand at 6.5 and 7.2.
            const double x = s.id == 1299 ? s.lx : s.lx + kSideBySideWidth;
            r.add(x, kRecirculationFieldsTop + legacyShift, kSideBySideWidth, s.lh, nullptr, style, s.id, s.name,
                  s.caption);
        } else {
            // The enable buttons end where the fields below them begin.
            r.add(s.lx, s.ly + legacyShift, s.lw, s.enable ? kLegacyEnableHeight : s.lh, nullptr, style, s.id, s.name,
                  s.caption);
        }
    }
}
}  // namespace

bool UI_PAGE_InkSupplyParms3::IsPmuModel(int m) { return ModelTraits(m).pmuInkSupply; }

// When true, colour i shares its supply with colour 7 - i: index 1 goes with 6. Disabling a colour
// and filling it up then act on both partners.
bool UI_PAGE_InkSupplyParms3::fourTanks() const {
    return traits().mirroredInkTanks && InkSupplyParms.NumberOftanks == 1;
}

void UI_PAGE_InkSupplyParms3::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuParms", ID_INKSUPPLYPARMS);
    const MachineTraits& t = traits();
    const bool pmu = t.pmuInkSupply;
    const int colours = colourCount();
    const int columns = columnCount();
    // One Rows object serves the whole page, since it carries the label counter on from block to
    // block.
    Rows r{target};
    declareLevels(r, columns, colours, t.inkPumpBanks > 1);
    declareTemperatures(r, columns, t.headRowFactor);
    double y = 1.8;
    if (!pmu) y = declareMeniscus(r, y, colours);
    const bool cappingPumps = InkSupplyParms.CappingType != 2;  // capping type 2 has no pumps
    double rowsBottom = y;
    // Has to come before the blocks below: the pressure unit's block starts from the returned y,
    // the settings from rowsBottom.
    y = declareToggles(r, y, colours, pmu, cappingPumps, rowsBottom);
    if (pmu) declarePmuBlock(r, y, cappingPumps);
    const bool tanks = declareBottomRow(r, t);
    declareSettings(r, pmu, tanks, rowsBottom);
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_InkSupplyParms3::OnShow() {
    InkSupplyPageVisible = 1;
    KvrPanel* p = KvrPanel::Instance();
    // Goes through the eight possible colours, not just the configured ones. An icon without a
    // drop picture keeps its blank placeholder.
    for (int i = 0; i < kPageMaxColours; ++i) {
        const std::string& spec = p ? p->InkDropSpec(InkSetParms.ColorIndex[i], 1) : std::string();
        if (!spec.empty()) FindWidget(119 + i)->SetIcon(spec.c_str(), false);
    }
    // While the application runs its PMU test, the buttons leading to other settings and
    // diagnostics are disabled.
    KvrApp* app = KvrApp::Instance();
    if (p && app && app->TestPmu())
        p->EnableWidgets(false,
                         {ID_DEBUG, ID_HEADS_DIAGNOSTICS, ID_HEADS_LAYOUT, ID_HEADS_ALIGNMENT_PAGE, ID_HEADS_VOLTAGES,
                          ID_MECHPARMS, ID_ADVANCEDTEST, ID_DEBUG_VIEWLOG_FROM_PARMS, ID_SAVEPARMS});
    if (traits().pmuInkSupply) {
        // The page opens on the PMU tab. sideTab_ has to agree with the sets shown, because Update
        // uses it to decide whether the settings fields need attention.
        sideTab_ = false;
        FindWidget(kPmuTab)->SetState(1, 0, false);
        show(std::begin(kSpittingSet), std::end(kSpittingSet), false);
        show(std::begin(kRecirculationSet), std::end(kRecirculationSet), false);
    }
}

void UI_PAGE_InkSupplyParms3::OnLeave() { InkSupplyPageVisible = 0; }

void UI_PAGE_InkSupplyParms3::showTab(int tab) {
    sideTab_ = tab != kPmuTab;
    show(std::begin(kPmuSet), std::end(kPmuSet), tab == kPmuTab);
    show(std::begin(kSpittingSet), std::end(kSpittingSet), tab == kSpittingTab);
    show(std::begin(kRecirculationSet), std::end(kRecirculationSet), tab == kRecirculationTab);
    for (int t : {kPmuTab, kSpittingTab, kRecirculationTab}) FindWidget(t)->SetState(t == tab ? 1 : 0, 0, false);
}

void UI_PAGE_InkSupplyParms3::Update(bool tick) {
    // Counts ticks but not refreshes, so a refresh after a command does not disturb the blinking
    // of the drop icons.
    ticks_ += tick ? 1 : 0;
    const MachineRead machine;
    const PLOTTER& m = *machine;
    const MachineTraits& t = traits();
    const bool pmu = t.pmuInkSupply;
    const bool ready = PmuReady.load() != 0;
    const bool wasteFull = CTRL_GetStatus(ctrl_status::kWasteTankFull) != 0;
    const int level = panelcall::AccessLevel();

    // The button is on as soon as the capping does not read as open. It is green when the closed
    // sensor confirms the position and yellow while neither end is reached.
    FindWidget(ID_CAPPING)
        ->SetState(!CTRL_GetStatus(ctrl_status::kCappingOpenAsRead),
                   CTRL_GetStatus(ctrl_status::kCappingClosedAsRead) ? UI_GREEN : UI_YELLOW, false);
    if (pmu) {
        PmuUnitState& u = PmuUnit();
        FindWidget(ID_PMU_RESET_FAULT)->SetEnabled(m.Pmu.FaultLatch != 0);
        const bool hps = pmuHighPrecision() != 0;
        QVFwidget* calibration = FindWidget(ID_PMU_CALIBRATION);
        // With the high precision sensor there is nothing to calibrate here: the button is
        // disabled and shown green, as for a calibration held in the EEPROM. Blue stands for one
        // held in the parameters, off for none.
        calibration->SetEnabled(level >= 3 && !hps);
        if (hps || u.CalibrationSource == pmu::kSourceEeprom) calibration->SetState(1, UI_GREEN, false);
        else if (u.CalibrationSource == pmu::kSourceParameters) calibration->SetState(1, UI_BLUE, false);
        else calibration->SetState(0, 0, false);
        FindWidget(1136)->SetOn(CTRL_GetStatus(ctrl_status::kHighPressureValve));
        FindWidget(1144)->SetOn(CTRL_GetStatus(ctrl_status::kNegativePressureValve));
        FindWidget(1152)->SetOn(CTRL_GetStatus(ctrl_status::kAirValve));
        // The sign is turned for display: a reading of -350 shows as 350.
        FindWidget(1254)->Printf("%d", static_cast<int>(-static_cast<double>(m.Pmu.NegativePressure)));
        FindWidget(1262)->Printf("%d", u.NegativeValveSwitchings);
        FindWidget(1257)->Printf("%d", static_cast<int>(static_cast<double>(m.Pmu.PositivePressure)));
        FindWidget(1263)->Printf("%d", u.PositiveValveSwitchings);
        FindWidget(1259)->Printf("%d", u.LastNegativeCycleTime);
        FindWidget(1260)->Printf("%d", u.LastPositiveCycleTime);
        FindWidget(1261)->Printf("%s", duration(u.PumpRunningTime).c_str());
        FindWidget(1264)->Printf("%d", u.PumpSwitchings);
        // The scaled value is in hundredths with the opposite sign, so 4500 reads "-45.0".
        // CalibratePmu sets the scale with the entry times 100 to match. The SMC reading is in
        // tenths instead.
        FindWidget(1265)->Printf("%s", oneDecimal(static_cast<double>(m.Pmu.Meniscus) / -100).c_str());
        FindWidget(1266)->Printf("%s", oneDecimal(static_cast<double>(m.Pmu.MeniscusSmc) / -10).c_str());
        FindWidget(1267)->Printf("%d", m.Pmu.Meniscus.Raw());
        FindWidget(1268)->Printf("%d", m.Pmu.MeniscusSmc.Raw());
        // The buffer is one byte longer than the status text and filled with zeros, so the copy
        // ends properly even when the text uses its full size.
        char text[pmu::kTextSize + 1] = {};
        std::memcpy(text, u.PmuStatusText, pmu::kTextSize);
        FindWidget(1274)->Printf("%s", text);
        FindWidget(ID_PMU_PID_ENABLED)->SetOn(m.Pmu.Pid && m.Pmu.Pid->enabled ? 1 : 0);
        FindWidget(1276)->SetOn(m.Pmu.DegasserTrap);
        FindWidget(1250)->SetOn(m.VacuumTrap[0]);
        FindWidget(1251)->SetOn(m.VacuumTrap[1]);
        FindWidget(1248)->SetOn(m.DegasserTrap[0]);
        FindWidget(1249)->SetOn(m.DegasserTrap[1]);
    }

    const int columns = columnCount();
    const int k = t.headRowFactor;
    // At least 1, because the average below divides by it; the upper limit keeps the inner loop
    // within the temperature table.
    const int perColour = std::clamp(ParmInt("HeadsLayout.HeadsPerColor"), 1, kHeadsPerColourMax);
    // The average is taken over the heads of the first column in a heater's group, and the step of
    // k matches the fields declared.
    for (int i = 0; i < columns; i += k) {
        double sum = 0;
        for (int h = 0; h < perColour; ++h) sum += MachineInkStatus.HeadTemperature[i][h];
        FindWidget(1240 + i)->Printf("%s", oneDecimal(sum / perColour).c_str());
    }

    const int colours = colourCount();
    // Loaded once, so that the buttons of all colours are judged by the same state even if a
    // fill-up ends meanwhile.
    const std::uint16_t running = FillUpMask.load();
    const bool single = SingleInkChannel.load() != 0;
    const bool mirror = single && fourTanks();
    for (int i = 0; i < colours; ++i) {
        FindWidget(1192 + i)->Printf("%s", oneDecimal(static_cast<double>(MachineInkStatus.Pressure[i])).c_str());
        FindWidget(1128 + i)->SetOn(CTRL_GetStatus(ctrl_status::kInkOutletValve + i));
        FindWidget(1120 + i)->SetOn(CTRL_GetStatus(ctrl_status::kInkInletValve + i));
        if (!pmu) {
            FindWidget(1136 + i)->SetOn(CTRL_GetStatus(ctrl_status::kHighPressureValve + i));
            FindWidget(1144 + i)->SetOn(CTRL_GetStatus(ctrl_status::kNegativePressureValve + i));
            FindWidget(1152 + i)->SetOn(CTRL_GetStatus(ctrl_status::kAirValve + i));
        }
        FindWidget(1160 + i)->SetOn(CTRL_GetStatus(ctrl_status::kCappingPump + i));
        // The drop and the low-ink icon share one place, so showing one means hiding the other.
        if (CTRL_GetStatus(ctrl_status::kInkTankLow + i)) {
            FindWidget(119 + i)->SetVisible(false);
            FindWidget(1232 + i)->SetVisible(true);
        } else {
            FindWidget(1232 + i)->SetVisible(false);
            // The drop stays visible while the pump rests; while it runs, the drop is visible on
            // odd ticks and hidden on even ones, and so blinks.
            FindWidget(119 + i)->SetVisible(!CTRL_GetStatus(ctrl_status::kPumpActive + i) || (ticks_ & 1));
        }
        const FillUpSlot& slot = FillUpSlots[i];
        const bool disabled = InkSupplyParms.DisableInkLoading[i] != 0;
        // A fill-up can be started at stage 0 and cancelled while its request stands. In between,
        // when the request is gone but the stage is not yet back at 0, the button stays disabled.
        // Level state 2, a waste tank that is not full and a ready unit are needed in both cases.
        FindWidget(1112 + i)->SetEnabled(!disabled && MachineInkStatus.LevelState[i] == 2 &&
                                         (slot.Request.load() || slot.Stage.load() == 0) && !wasteFull && ready);
        // With a single ink channel a fill-up of one colour locks the valves of all; otherwise it
        // locks its own colour. A mask of 4 thus disables the buttons of colour index 2 alone, or
        // of every colour on a single channel.
        const bool valves = single ? running == 0 && ready : !(running & (1u << i)) && ready;
        for (int id : {1136, 1128, 1120, 1144, 1152, 1160}) FindWidget(id + i)->SetEnabled(valves);
        // With four mirrored tanks the first four colours lead and the others follow through
        // OnCommand, so just the first four can be pressed.
        if (single) FindWidget(1104 + i)->SetEnabled(valves && (!mirror || i <= 3));
        else FindWidget(1104 + i)->SetEnabled(valves);
        // At the highest levels the button also shows the slot's load time.
        if (level > 3) FindWidget(1112 + i)->Printf("F [%d]", slot.LoadSeconds);
        FindWidget(1112 + i)->SetState(slot.Request.load(), slot.Stage.load(), false);
        FindWidget(1104 + i)->SetState(disabled ? 1 : 0, UI_RED, false);
        FindWidget(1200 + i)->SetOn(m.Ink.SecondaryTankMax[i]);
        FindWidget(1208 + i)->SetOn(m.Ink.SecondaryTankMin[i]);
        if (t.inkPumpBanks > 1) {
            // The second bank's tanks follow the first bank's in the same arrays, kInkColours
            // entries further on.
            FindWidget(1216 + i)->SetOn(m.Ink.SecondaryTankMax[kInkColours + i]);
            FindWidget(1224 + i)->SetOn(m.Ink.SecondaryTankMin[kInkColours + i]);
        }
    }
    // The loop above ends at the colour count, but icons are declared per head column; a low-ink
    // icon beyond the colours would otherwise stay visible.
    for (int i = colours; i < kPageMaxColours; ++i) FindWidget(1232 + i)->SetVisible(false);
    FindWidget(ID_DEBUG_DEGASSER_POWER)->SetOn(CTRL_GetStatus(ctrl_status::kVacuumType));
    if (!pmu) FindWidget(kPmuTab)->SetEnabled(false);
    // On the PMU tab these fields are hidden, so the work is skipped there. Machines without the
    // tabs have them on the page all the time.
    if (!pmu || sideTab_) {
        const InkSupplyValues& p = InkSupplyParms;
        // The fields are usable while the switch of their group is on.
        for (int id : {1287, 1288, 1289}) FindWidget(id)->SetEnabled(p.SpittingOnIdleEnable);
        for (int id : {1292, 1293, 1294, 1295}) FindWidget(id)->SetEnabled(p.SpittingOnPrintEnable);
        FindWidget(1297)->SetEnabled(p.OnIdleCleaningEnable);
        for (int id : {1299, 1300}) FindWidget(id)->SetEnabled(p.RecirculationEnable);
    }
}

void UI_PAGE_InkSupplyParms3::toggleFillUp(int i) {
    FillUpSlot& slot = FillUpSlots[i];
    // Concerns a start, not a cancel. Unless the capping is open or a PMU test runs, the capping
    // is set and the carriage sent to the capping position, each with a wait. If either command
    // fails, the method returns with the request unchanged, so no ink is loaded with the carriage
    // elsewhere.
    if (!slot.Request.load() && !CTRL_GetStatus(ctrl_status::kCappingOpen) && !PmuTestMode.load()) {
        // The page's own execute function, when set, takes the place of the real command call;
        // both answer whether the command succeeded.
        auto run = [this](int code, std::initializer_list<int> args) {
            return execute ? execute(code, args) : CTRL_ExecuteCommandArgs(code, args);
        };
        if (!run(CMD_SET_CAPPING | CMD_WAIT, {0})) return;
        // The jog speed is a percentage of the maximum: 50 of 1000 gives 500.
        const int speed = static_cast<int>(ParmValue("Motion.Carriage.JogSpeed") *
                                           ParmValue("Motion.Carriage.MaxSpeedRange") / 100);
        if (!run(CMD_X_POSITION | CMD_WAIT,
                 {static_cast<int>(ParmValue("Motion.Carriage.CappingPosition")), 0, speed, 0, 0, 0}))
            return;
    }
    const std::uint8_t request = slot.Request.load() ? 0 : 1;
    slot.Request = request;
    // The partner gets the same value instead of being toggled itself, so the two cannot end up
    // opposed.
    if (fourTanks()) FillUpSlots[7 - i].Request = request;
    Update(false);
}

bool UI_PAGE_InkSupplyParms3::OnCommand(int id, bool down) {
    // The page acts on the pass with down false and leaves the other to the base handling.
    if (down) return OnUnhandledCommand(id, down);
    const bool single = SingleInkChannel.load() != 0;
    if (id >= 119 && id < 119 + kPageMaxColours) {
        // Below level 4 the press is accepted but does nothing.
        if (panelcall::AccessLevel() >= 4) {
            const int i = id - 119;
            const int pressed = FindWidget(id)->on ? 1 : 0;
            // Given() yields no machine while it is being rebuilt. The press is then logged and
            // dropped, since there is nothing to write to.
            if (const MachineRead machine; PLOTTER* m = machine.Given()) {
                m->Ink.ForceLoading[i] = static_cast<std::uint8_t>(pressed);
                PageLog("Plotter.InkSupply.ForceLoading[%d]=%d", i, pressed);
            } else {
                PageLog("Ink loading of colour %d not forced: the machine is being rebuilt", i + 1);
            }
        }
        return true;
    }
    if (id == 1102) {
        panelcall::SetOutput(ctrl_output::kVacuumType, InkSupplyParms.VacuumType);
        return true;
    }
    if (id >= 1104 && id < 1104 + kPageMaxColours) {
        const int i = id - 1104;
        const int value = InkSupplyParms.DisableInkLoading[i];
        panelcall::SetOutput(ctrl_output::kColourFault + i, value);
        // With mirrored tanks the partner's parameter and output both follow, and the refresh
        // shows its button in the new state at once.
        if (fourTanks()) {
            setParm(1104 + 7 - i, value);
            panelcall::SetOutput(ctrl_output::kColourFault + 7 - i, value);
            Update(false);
        }
        return true;
    }
    if (id >= 1112 && id < 1112 + kPageMaxColours) {
        toggleFillUp(id - 1112);
        return true;
    }
    struct Valve {
        int id, channel;
        bool shared;  // one set for every colour with the one-valve-set flag
    };
    static constexpr Valve kValves[] = {
        {1120, ctrl_output::kInkInletValve, false},    {1128, ctrl_output::kInkOutletValve, false},
        {1136, ctrl_output::kHighPressureValve, true}, {1144, ctrl_output::kNegativePressureValve, true},
        {1152, ctrl_output::kAirValve, true},          {1160, ctrl_output::kCappingPump, false}};
    for (const Valve& v : kValves) {
        if (id < v.id || id >= v.id + kPageMaxColours) continue;
        // A shared valve has a single output on one-channel machines, so the colour is dropped: id
        // 1138 then switches the first high pressure channel, otherwise the third. Inlet, outlet
        // and capping pump stay per colour.
        const int channel = v.channel + (v.shared && single ? 0 : id - v.id);
        // Toggles from the state read back, not from the button, so a valve switched by the
        // machine in the meantime is still reversed correctly.
        panelcall::SetOutput(channel, CTRL_GetStatus(channel) ? 0 : 1);
        if (QVFpanel* p = MainPanel()) p->Refresh(false);
        return true;
    }
    if (id >= 1184 && id < 1184 + kPageMaxColours) {
        const int i = id - 1184;
        int first = i, count = 1;
        // One heater serves the colours of a grouped head.
        const int factor = traits().headRowFactor;
        // Clearing the low bits finds the first column of the group: column 5 gives 4 and 5 with a
        // factor of 2, and 4 to 7 with a factor of 4.
        if (factor == 2) first = i & ~1, count = 2;
        else if (factor == 4) first = i & ~3, count = 4;
        if (count > 1) {
            // The value the operator entered is read back from its own parameter, cut to a whole
            // number and written to the whole group, the edited column included.
            QVFparm* edited = QVFparm::GetById(id);
            const int value = edited ? static_cast<int>(*edited) : 0;
            for (int j = first; j < first + count && j < kPageMaxColours; ++j) setParm(1184 + j, value);
        }
        return true;
    }
    if (id >= 1192 && id < 1192 + kPageMaxColours) {
        CalibrateMeniscus(id - 1192);
        return true;
    }
    switch (id) {
        case ID_DEBUG_DEGASSER_POWER:
            panelcall::SetOutput(ctrl_output::kVacuumType, CTRL_GetStatus(ctrl_status::kVacuumType) ? 0 : 1);
            return true;
        case ID_PMU_PID_ENABLED:
            // The machine is held by the condition's MachineRead until the branch ends, so the
            // controller cannot go away between the test and the call.
            if (const MachineRead machine; QVFpid* pid = machine ? machine->Pmu.Pid.get() : nullptr)
                pid->Enable(!pid->enabled);
            return true;
        case ID_PMU_RESET_FAULT:
            if (const MachineRead machine; PLOTTER* m = machine.Given()) m->Pmu.FaultLatch = 0;
            else PageLog("PMU fault not reset: the machine is being rebuilt");
            return true;
        case ID_PMU_CALIBRATION: CalibratePmu(); return true;
        case kPmuTab:
        case kSpittingTab:
        case kRecirculationTab: showTab(id); return true;
        default: return OnUnhandledCommand(id, down);
    }
}

// ---- calibrations ----

void UI_PAGE_InkSupplyParms3::BlinkMessageWait(int ms, const char* text) {
    char* status = PmuUnit().PmuStatusText;
    // Works in half-second steps with the text in the first half of each second and a blank in the
    // other. 5000 ms make ten steps and end on a blank, so a caller who wants a text to stay must
    // set it again. A time that is no multiple of 500 is rounded up.
    for (int t = 0; t < ms; t += 500) {
        std::snprintf(status, pmu::kTextSize, "%s", t % 1000 == 0 ? text : "");
        if (QVFpanel* p = MainPanel()) p->Refresh(false);
        if (sleep) sleep(500);
        else std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

namespace {

// False means there is no value to use: the entry was cancelled, or the panel or the parameter is
// missing. Callers must not read enteredPressure() then.
bool keyboard(UI_PAGE_InkSupplyParms3& page, const char* prompt) {
    if (page.editPressure) return page.editPressure(prompt);
    QVFpanel* p = MainPanel();
    QVFparm* parm = QVFparm::GetById(UI_PAGE_InkSupplyParms3::kEnteredPressureId);
    return p && parm && p->EditText(prompt, parm, 0);
}

int enteredPressure() {
    QVFparm* parm = QVFparm::GetById(UI_PAGE_InkSupplyParms3::kEnteredPressureId);
    return parm ? static_cast<int>(*parm) : 0;
}

// Sets the three valves together, so no call leaves one in its earlier position. Index 0 is the
// single channel of the pressure unit.
void pressureValves(PLOTTER& m, int air, int high, int negative) {
    m.Ink.AirValve[0] = static_cast<std::uint8_t>(air);
    m.Ink.HighPressureValve[0] = static_cast<std::uint8_t>(high);
    m.Ink.NegativePressureValve[0] = static_cast<std::uint8_t>(negative);
}

void setStatus(const char* text) { std::snprintf(PmuUnit().PmuStatusText, pmu::kTextSize, "%s", text); }

}  // namespace

// Calibrates the pressure sensor at two points. The first is a negative pressure which the
// operator reads from a gauge and types in, the second is the atmosphere, taken as 0. Ink valves
// stay closed from start to end, and the closing steps run whether or not a value was entered. The
// method blocks for its waits, which add up to 15 seconds even when the entry is cancelled.
void UI_PAGE_InkSupplyParms3::CalibratePmu() {
    // The calibration acts on the pressure unit across its waits and the operator's entry: it holds the machine on
    // loan, so no restart rebuilds the unit under it.
    const MachineUse use(kPmuCalibrationUser);
    if (!use) {
        PageLog("PMU calibration not started: the machine is not lent");
        return;
    }
    const MachineRead machine;
    PLOTTER* const given = machine.Given();
    // The loan alone is not enough: a rebuild may already be under way when it is granted.
    if (!given) {
        PageLog("PMU calibration not started: the machine is being rebuilt");
        return;
    }
    PLOTTER& m = *given;
    PmuUnitState& u = PmuUnit();
    if (m.Pmu.FaultLatch) return;
    setStatus("PMU Calibration...");
    // The ink valves close before the pressure is changed, so the large swings do not reach the
    // ink. The hold is in force before the regulator and valves are set by hand.
    CTRL_CloseInkValves();
    u.CalibrationHold = 1;
    m.Pmu.RegulatorOut = 7000;
    pressureValves(m, 0, 0, 1);
    BlinkMessageWait(5000, "PMU Calibration: negative pressure");
    if (QVFparm* parm = QVFparm::GetById(kEnteredPressureId)) parm->SetKeypadPageByName("PMU_calibration_page");
    if (keyboard(*this, "Enter current pressure (mbar)")) {
        const int entered = enteredPressure();
        // Read after the entry is confirmed, so the raw value belongs to the moment closest to the
        // operator's reading.
        const int negative = m.Pmu.Meniscus.Raw();
        u.CalibrationSource = pmu::kSourceEeprom;
        auto* board = dynamic_cast<VZB184*>(m.PmuIssBoard);
        const int stored = storeCalibration ? storeCalibration(negative, entered)
                           : board          ? board->SetValues("CalibrationData", nullptr, negative, entered)
                                            : 0;
        // 0 means the board did not keep the values, or there is no such board. The pair then goes
        // to the parameters, and the changed source turns the button blue.
        if (stored == 0) {
            u.CalibrationSource = pmu::kSourceParameters;
            if (QVFparm* p = QVFparm::Find("InkSupply.PMU.Calib_InputMbarValue")) p->SetValue(entered, true);
            if (QVFparm* p = QVFparm::Find("InkSupply.PMU.Calib_ReadRawValue")) p->SetValue(negative, true);
        }
        setStatus("PMU Calibration: atmospheric pressure");
        pressureValves(m, 1, 0, 0);
        // Twice the time of the first point, so the pressure can settle before the second raw
        // value is read.
        BlinkMessageWait(10000, "PMU Calibration: atmospheric pressure");
        const int atmospheric = m.Pmu.Meniscus.Raw();
        // Joins both points. With 8000 read at atmosphere and 3000 at an entry of 50, the call is
        // SetScale(8000, 0, 3000, 5000), in hundredths like the display.
        m.Pmu.Meniscus.SetScale(atmospheric, 0, negative, entered * 100);
    }
    const char* restoring = "PMU Calibration: restoring pressure";
    setStatus(restoring);
    // The target parameter times 100 brings the regulator back to the normal set-point, in the
    // same hundredths as the scale.
    m.Pmu.RegulatorOut = 100.0 * ParmValue("InkSupply.Color1.TargetMeniscus");
    pressureValves(m, 0, 0, 1);
    BlinkMessageWait(5000, restoring);
    // The hold ends between the two waits, which leaves five seconds of normal operation before
    // the ink valves open again.
    u.CalibrationHold = 0;
    BlinkMessageWait(5000, restoring);
    setStatus("");
    CTRL_OpenInkValves();
}

// Sets a colour's feedback offset so that the displayed pressure agrees with one measured by hand.
// Machines with the pressure unit leave after the entry field is cleared, as they use
// CalibratePmu.
void UI_PAGE_InkSupplyParms3::CalibrateMeniscus(int colour) {
    QVFparm* entered = QVFparm::GetById(kEnteredPressureId);
    if (entered) entered->SetValue(0.0, true);
    if (traits().pmuInkSupply) return;
    if (!keyboard(*this, "Enter current pressure (mbar)")) return;
    int value = enteredPressure();
    // The pressure is a negative one, so an entry of 45 is taken as -45 and the parameter is
    // corrected to match.
    if (value > 0) {
        value = -value;
        if (entered) entered->SetValue(value, true);
    }
    const int mode = InkTankMode.load();
    // Colours that share a tank share the first one's offset: in mode 1 colour index 3 uses index
    // 2, the parameter of Color3. In mode 2 it is index 0.
    const int j = mode == 2 ? 0 : mode == 1 ? (colour & ~1) : colour;
    const std::string key = fmt::format("InkSupply.Color{}.NegPressFeedbackOffset", j + 1);
    QVFparm* offset = QVFparm::Find(key.c_str());
    // Through the parameter, so the offset is kept within its range, saved and shown.
    if (offset) offset->SetValue(0, true);
    // Recomputes the pressures with the offset at 0; otherwise the old offset would be part of the
    // reading and distort the new one.
    CTRL_UpdateInkLevels();
    const double shown = MachineInkStatus.Pressure[j];
    // With -30 shown, a tank height of 10 and an entry of -45, the offset is -30 - (10 - 45) = 5.
    // Fractions are cut towards zero, and a result of 150 is limited to 120.
    const double difference = std::trunc(shown - (ParmValue("Motion.Carriage.InkTanksHeight") + value));
    const int limited = static_cast<int>(std::clamp(difference, -120.0, 120.0));
    if (offset) offset->SetValue(limited, true);
    PageLog("Meniscus offset of colour %d: %d", j + 1, limited);
    // Run again so that the displayed pressure includes the new offset straight away.
    CTRL_UpdateInkLevels();
}
