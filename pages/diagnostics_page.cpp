/*
 * Lays out a diagnostics screen of one row per machine unit, keeps it current and carries out its
 * buttons. DeclareControls walks the row functions, which pick controls by model and by unit
 * status, and ties status codes to controls in leds_ along the way. Update compares the readiness
 * with the one remembered at declaration: a change calls ShowPage(nullptr) instead of a refresh,
 * otherwise lamps, readings and button states are rewritten. OnCommand switches outputs at once,
 * but hands moves that wait to the command thread, where the same id arrives again with down set
 * and ends in asyncCommand.
 */
#include "pages/diagnostics_page.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/legacy/legacy_motion_plc.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/unit_tasks.h"
#include "pages/diag_indicators.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"
#include "printengine/qvhc_commands.h"
#include "state/command_ids.h"
#include "state/machine_model.h"

namespace {

// The page's controls: their ids (the dispatcher's shared ones in state/command_ids.h) and names.
enum : int {
    ID_KEYPAD_MOVING_ROLL_JOG_FWD = 14,
    ID_KEYPAD_MOVING_ROLL_JOG_REV = 15,
    ID_DEBUG_X_ENCODER = 1348,
    ID_LED_X_HOME = 1349,
    ID_LED_X_MAX_LIMIT = 1350,
    ID_LED_X_MIN_LIMIT = 1351,
    ID_DEBUG_X_DRIVE_RESET = 1352,
    ID_DEBUG_X_ENABLE = 1353,
    ID_DEBUG_X_HOME = 1354,
    ID_DEBUG_X_MOVETO = 1355,
    ID_DEBUG_Z_ENCODER = 1356,
    ID_LED_Z_HOME = 1357,
    ID_LED_Z_MAX_LIMIT = 1358,
    ID_LED_Z_MIN_LIMIT = 1359,
    ID_DEBUG_Z_DRIVE_RESET = 1360,
    ID_DEBUG_Z_ENABLE = 1361,
    ID_DEBUG_Z_HOME = 1362,
    ID_DEBUG_Z_UNLOCK = 1363,
    ID_DEBUG_Z_DURABILITY = 1364,
    ID_DEBUG_Z_ENCODER2 = 1366,
    ID_DEBUG_Z_ENCODER3 = 1367,
    ID_DEBUG_Z_ENCODER4 = 1368,
    ID_DEBUG_Z_ADV_DIAG = 1369,
    ID_DEBUG_Y_ENCODER = 1371,
    ID_DEBUG_Y_DRIVE_RESET = 1372,
    ID_DEBUG_Y_ENABLE = 1373,
    ID_DEBUG_VACUUM_PLATE = 1374,
    ID_DEBUG_WINDER_DRIVE_RESET = 1376,
    ID_DEBUG_WINDER_ENABLE = 1377,
    ID_DEBUG_WINDER_JOG_FWD = 1378,
    ID_DEBUG_WINDER_JOG_REV = 1379,
    ID_DEBUG_UNWINDER_DRIVE_RESET = 1381,
    ID_DEBUG_UNWINDER_ENABLE = 1382,
    ID_DEBUG_UNWINDER_JOG_FWD = 1383,
    ID_DEBUG_UNWINDER_JOG_REV = 1384,
    ID_DEBUG_FEEDER_DRIVE_RESET = 1386,
    ID_DEBUG_FEEDER_ENABLE = 1387,
    ID_DEBUG_FEEDER_JOG_FWD = 1388,
    ID_DEBUG_FEEDER_JOG_REV = 1389,
    ID_DEBUG_FRONTWINDER_DRIVE_RESET = 1391,
    ID_DEBUG_FRONTWINDER_ENABLE = 1392,
    ID_DEBUG_FRONTWINDER_JOG_FWD = 1393,
    ID_DEBUG_FRONTWINDER_JOG_REV = 1394,
    ID_DEBUG_S_ENCODER = 1395,
    ID_LED_S_HOME = 1396,
    ID_DEBUG_S_HOME = 1397,
    ID_DEBUG_RESET_MOVING_PRESSURE_ROLL = 1398,
    ID_LED_PRESSURE_ROLL_UP = 1399,
    ID_LED_PRESSURE_ROLL_DOWN = 1400,
    ID_DEBUG_CAPPING_LOCK = 1401,
    ID_DEBUG_CAPPING_UP = 1402,
    ID_DEBUG_CAPPING_DOWN = 1403,
    ID_DEBUG_CAPPING_WATER = 1405,
    ID_LED_CAPPING_UP = 1406,
    ID_LED_CAPPING_DOWN = 1407,
    ID_DEBUG_WIPER_ENCODER = 1408,
    ID_LED_WIPER_START = 1410,
    ID_LED_WIPER_END = 1411,
    ID_LED_WIPER_DOWN = 1412,
    ID_LED_WIPER_UP = 1413,
    ID_LED_WATER_TANK_LOW = 1414,
    ID_LED_WASTE_TANK_FULL = 1415,
    ID_DEBUG_WIPER_HOME = 1416,
    ID_DEBUG_WIPER_MOVETO = 1417,
    ID_DEBUG_WIPER_DOWN = 1418,
    ID_DEBUG_WIPER_JOG = 1419,
    ID_DEBUG_WIPING = 1420,
    ID_DEBUG_CHECK_WIPER_SPEED = 1421,
    ID_DEBUG_WASHER_WATER1 = 1423,
    ID_DEBUG_WASHER_WATER2 = 1424,
    ID_DEBUG_WASHER_DRIVE_RESET = 1425,
    ID_DEBUG_WASHER_BRUSHES = 1427,
    ID_DEBUG_WASHER_TOGGLE = 1428,
    ID_DEBUG_WASHER_BLADE_RAISE = 1429,
    ID_DEBUG_WASHER_BLADE_ROTATE = 1430,
    ID_DEBUG_WASHER_BLADE_UP = 1431,
    ID_DEBUG_WASHER_BLADE_ROT_UP = 1432,
    ID_DEBUG_WASHER_BLADE_ROT_DOWN = 1433,
    ID_WASHER_DEBUG_ANTIFOAM = 1434,
    ID_DEBUG_WASHER_IN = 1435,
    ID_DEBUG_WASHER_UP = 1436,
    ID_BEEP = 1437,
    ID_REDFLAG = 1438,
    ID_YELLOWFLAG = 1439,
};
// Two commands that no control of the page carries.
constexpr int kResetDrivesCommand = 1347, kInitialiseZCommand = 1370;

// Pairs a control id with the text handed to AddControl as the control's name.
struct ControlName {
    int id;
    const char* name;
};
// The order of the entries does not matter, since controlName searches by id. A control added
// through Rows whose id has no entry here is declared with an empty name, so a new id needs a line
// here as well as in the enum.
constexpr ControlName kControlNames[] = {
    {ID_KEYPAD_MOVING_ROLL_JOG_FWD, "ID_KEYPAD_MOVING_ROLL_JOG_FWD"},
    {ID_KEYPAD_MOVING_ROLL_JOG_REV, "ID_KEYPAD_MOVING_ROLL_JOG_REV"},
    {ID_DEBUG_X_ENCODER, "ID_DEBUG_X_ENCODER"},
    {ID_LED_X_HOME, "ID_LED_X_HOME"},
    {ID_LED_X_MAX_LIMIT, "ID_LED_X_MAX_LIMIT"},
    {ID_LED_X_MIN_LIMIT, "ID_LED_X_MIN_LIMIT"},
    {ID_DEBUG_X_DRIVE_RESET, "ID_DEBUG_X_DRIVE_RESET"},
    {ID_DEBUG_X_ENABLE, "ID_DEBUG_X_ENABLE"},
    {ID_DEBUG_X_HOME, "ID_DEBUG_X_HOME"},
    {ID_DEBUG_X_MOVETO, "ID_DEBUG_X_MOVETO"},
    {ID_DEBUG_Z_ENCODER, "ID_DEBUG_Z_ENCODER"},
    {ID_LED_Z_HOME, "ID_LED_Z_HOME"},
    {ID_LED_Z_MAX_LIMIT, "ID_LED_Z_MAX_LIMIT"},
    {ID_LED_Z_MIN_LIMIT, "ID_LED_Z_MIN_LIMIT"},
    {ID_DEBUG_Z_DRIVE_RESET, "ID_DEBUG_Z_DRIVE_RESET"},
    {ID_DEBUG_Z_ENABLE, "ID_DEBUG_Z_ENABLE"},
    {ID_DEBUG_Z_HOME, "ID_DEBUG_Z_HOME"},
    {ID_DEBUG_Z_UNLOCK, "ID_DEBUG_Z_UNLOCK"},
    {ID_DEBUG_Z_DURABILITY, "ID_DEBUG_Z_DURABILITY"},
    {ID_DEBUG_Z_ENCODER2, "ID_DEBUG_Z_ENCODER2"},
    {ID_DEBUG_Z_ENCODER3, "ID_DEBUG_Z_ENCODER3"},
    {ID_DEBUG_Z_ENCODER4, "ID_DEBUG_Z_ENCODER4"},
    {ID_DEBUG_Z_ADV_DIAG, "ID_DEBUG_Z_ADV_DIAG"},
    {ID_DEBUG_Y_ENCODER, "ID_DEBUG_Y_ENCODER"},
    {ID_DEBUG_Y_DRIVE_RESET, "ID_DEBUG_Y_DRIVE_RESET"},
    {ID_DEBUG_Y_ENABLE, "ID_DEBUG_Y_ENABLE"},
    {ID_DEBUG_VACUUM_PLATE, "ID_DEBUG_VACUUM_PLATE"},
    {ID_DEBUG_WINDER_DRIVE_RESET, "ID_DEBUG_WINDER_DRIVE_RESET"},
    {ID_DEBUG_WINDER_ENABLE, "ID_DEBUG_WINDER_ENABLE"},
    {ID_DEBUG_WINDER_JOG_FWD, "ID_DEBUG_WINDER_JOG_FWD"},
    {ID_DEBUG_WINDER_JOG_REV, "ID_DEBUG_WINDER_JOG_REV"},
    {ID_DEBUG_UNWINDER_DRIVE_RESET, "ID_DEBUG_UNWINDER_DRIVE_RESET"},
    {ID_DEBUG_UNWINDER_ENABLE, "ID_DEBUG_UNWINDER_ENABLE"},
    {ID_DEBUG_UNWINDER_JOG_FWD, "ID_DEBUG_UNWINDER_JOG_FWD"},
    {ID_DEBUG_UNWINDER_JOG_REV, "ID_DEBUG_UNWINDER_JOG_REV"},
    {ID_DEBUG_FEEDER_DRIVE_RESET, "ID_DEBUG_FEEDER_DRIVE_RESET"},
    {ID_DEBUG_FEEDER_ENABLE, "ID_DEBUG_FEEDER_ENABLE"},
    {ID_DEBUG_FEEDER_JOG_FWD, "ID_DEBUG_FEEDER_JOG_FWD"},
    {ID_DEBUG_FEEDER_JOG_REV, "ID_DEBUG_FEEDER_JOG_REV"},
    {ID_DEBUG_FRONTWINDER_DRIVE_RESET, "ID_DEBUG_FRONTWINDER_DRIVE_RESET"},
    {ID_DEBUG_FRONTWINDER_ENABLE, "ID_DEBUG_FRONTWINDER_ENABLE"},
    {ID_DEBUG_FRONTWINDER_JOG_FWD, "ID_DEBUG_FRONTWINDER_JOG_FWD"},
    {ID_DEBUG_FRONTWINDER_JOG_REV, "ID_DEBUG_FRONTWINDER_JOG_REV"},
    {ID_DEBUG_S_ENCODER, "ID_DEBUG_S_ENCODER"},
    {ID_LED_S_HOME, "ID_LED_S_HOME"},
    {ID_DEBUG_S_HOME, "ID_DEBUG_S_HOME"},
    {ID_DEBUG_RESET_MOVING_PRESSURE_ROLL, "ID_DEBUG_RESET_MOVING_PRESSURE_ROLL"},
    {ID_LED_PRESSURE_ROLL_UP, "ID_LED_PRESSURE_ROLL_UP"},
    {ID_LED_PRESSURE_ROLL_DOWN, "ID_LED_PRESSURE_ROLL_DOWN"},
    {ID_DEBUG_CAPPING_LOCK, "ID_DEBUG_CAPPING_LOCK"},
    {ID_DEBUG_CAPPING_UP, "ID_DEBUG_CAPPING_UP"},
    {ID_DEBUG_CAPPING_DOWN, "ID_DEBUG_CAPPING_DOWN"},
    {ID_KEEPCAPPINGOPEN, "ID_KEEPCAPPINGOPEN"},
    {ID_DEBUG_CAPPING_WATER, "ID_DEBUG_CAPPING_WATER"},
    {ID_LED_CAPPING_UP, "ID_LED_CAPPING_UP"},
    {ID_LED_CAPPING_DOWN, "ID_LED_CAPPING_DOWN"},
    {ID_DEBUG_WIPER_ENCODER, "ID_DEBUG_WIPER_ENCODER"},
    {ID_LED_WIPER_START, "ID_LED_WIPER_START"},
    {ID_LED_WIPER_END, "ID_LED_WIPER_END"},
    {ID_LED_WIPER_DOWN, "ID_LED_WIPER_DOWN"},
    {ID_LED_WIPER_UP, "ID_LED_WIPER_UP"},
    {ID_LED_WATER_TANK_LOW, "ID_LED_WATER_TANK_LOW"},
    {ID_LED_WASTE_TANK_FULL, "ID_LED_WASTE_TANK_FULL"},
    {ID_DEBUG_WIPER_HOME, "ID_DEBUG_WIPER_HOME"},
    {ID_DEBUG_WIPER_MOVETO, "ID_DEBUG_WIPER_MOVETO"},
    {ID_DEBUG_WIPER_DOWN, "ID_DEBUG_WIPER_DOWN"},
    {ID_DEBUG_WIPER_JOG, "ID_DEBUG_WIPER_JOG"},
    {ID_DEBUG_WIPING, "ID_DEBUG_WIPING"},
    {ID_DEBUG_CHECK_WIPER_SPEED, "ID_DEBUG_CHECK_WIPER_SPEED"},
    {ID_DEBUG_WASHER_WATER1, "ID_DEBUG_WASHER_WATER1"},
    {ID_DEBUG_WASHER_WATER2, "ID_DEBUG_WASHER_WATER2"},
    {ID_DEBUG_WASHER_DRIVE_RESET, "ID_DEBUG_WASHER_DRIVE_RESET"},
    {ID_DEBUG_WASHER_BRUSHES, "ID_DEBUG_WASHER_BRUSHES"},
    {ID_DEBUG_WASHER_TOGGLE, "ID_DEBUG_WASHER_TOGGLE"},
    {ID_DEBUG_WASHER_BLADE_RAISE, "ID_DEBUG_WASHER_BLADE_RAISE"},
    {ID_DEBUG_WASHER_BLADE_ROTATE, "ID_DEBUG_WASHER_BLADE_ROTATE"},
    {ID_DEBUG_WASHER_BLADE_UP, "ID_DEBUG_WASHER_BLADE_UP"},
    {ID_DEBUG_WASHER_BLADE_ROT_UP, "ID_DEBUG_WASHER_BLADE_ROT_UP"},
    {ID_DEBUG_WASHER_BLADE_ROT_DOWN, "ID_DEBUG_WASHER_BLADE_ROT_DOWN"},
    {ID_WASHER_DEBUG_ANTIFOAM, "ID_WASHER_DEBUG_ANTIFOAM"},
    {ID_DEBUG_WASHER_IN, "ID_DEBUG_WASHER_IN"},
    {ID_DEBUG_WASHER_UP, "ID_DEBUG_WASHER_UP"},
    {ID_BEEP, "ID_BEEP"},
    {ID_REDFLAG, "ID_REDFLAG"},
    {ID_YELLOWFLAG, "ID_YELLOWFLAG"},
};

// Linear search, first match wins. An unknown id gives an empty string and not null, so the result
// can go straight into AddControl.
const char* controlName(int id) {
    for (const ControlName& c : kControlNames)
        if (c.id == id) return c.name;
    return "";
}

// Row positions such as 0.5 or 2.9 stay far below this bound, so both units fit in one argument:
// kPx + 14 means 14 pixels.
constexpr double kPx = 4096;  // grid values from here on are pixels
// Two lamps of one reading side by side: a lamp's width and a little more, so that they do not lie on each other.
constexpr double kLampPairStep = 0.18;
constexpr std::uint32_t kL1 = UI_LEVEL(1), kL2 = UI_LEVEL(2), kL3 = UI_LEVEL(3), kL4 = UI_LEVEL(4);
constexpr std::uint32_t kButton = UI_KIND_BUTTON;
// Encoder readings carry level 2 already, so the rows pass this style without adding a level.
constexpr std::uint32_t kValue = UI_KIND_VALUE | UI_RIGHT | UI_SMALL | kL2;
// For momentary buttons the handlers read the widget's pressed state to tell start from stop; they
// do not toggle.
constexpr std::uint32_t kJog = UI_KIND_BUTTON | UI_MOMENTARY;
constexpr std::uint32_t kLed = UI_KIND_LED | UI_SMALL | UI_RIGHT | UI_FONT_TINY;
constexpr double kCell = 0.75;
// The moving roll's move and home: long enough for a whole travel, never for ever on the command thread.
constexpr std::uint32_t kRollWaitMs = 60000;
// Wait between a completed carriage home and the reading of its position for the encoder reset.
constexpr int kHomeSettleMs = 500;
constexpr int kLegacyRollAxis = 3;  // the older motion board's axes: X, Y, Z, pressure roll

// Guards wiperClock, which SetWiperClock replaces and wiperNow copies.
std::mutex clockMutex;
// Empty means that the steady clock is used.
std::function<std::int64_t()> wiperClock;

// Milliseconds for timing the wiper. Just the difference of two readings has a meaning, and the
// steady clock keeps that difference right when the system time is changed.
std::int64_t wiperNow() {
    std::function<std::int64_t()> clock;
    {
        // The lock covers the copy alone. The clock is called after its release, so a slow clock
        // does not block SetWiperClock, and a replacement during the call leaves this copy intact.
        std::lock_guard lock(clockMutex);
        clock = wiperClock;
    }
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool rollModel() { return ModelTraits().rollControl; }

// Without a panel the answer is false, and the rows then declare just the controls that suit the
// unit's status.
bool showAll() {
    QVFpanel* panel = QVFpanel::Instance();
    return panel && panel->EditorShowsAll();
}

int accessLevel() { return panelcall::AccessLevel(); }

// Packs the ready states of nine units into one word. The page compares whole words to notice a
// change and does not look at single bits, so a unit whose readiness decides which buttons are
// shown belongs in this list or in the washer watch.
int readyWord() {
    using namespace ctrl_status;
    return CTRL_GetStatusBits(kXReady, kMediaReady, kZReady, kWinderReady, kUnwinderReady, kWiperReady, kFeederReady,
                              kFrontWinderReady, kMovingRollReady);
}

void setOutput(int channel, int value) { panelcall::SetOutput(channel, value); }

// Power on, then power and release, then both off. The two channels read back under the same status codes.
void enableToggle(int power, int release) {
    // The step is chosen from the statuses read back, not from a stored state, so a click made
    // before the status has followed repeats the same step. Read as power/release, 0/0 leads to
    // 1/0, then 1/1, then 0/0. With power off the release channel is not looked at: from 0/1 a
    // click gives 1/1 and the next one switches both off.
    if (CTRL_GetStatus(power) == 0) {
        // The reset pulse is requested before the power, here as in the Z enable.
        setOutput(ctrl_output::kDriveResetPulse, 1);
        setOutput(power, 1);
    } else if (CTRL_GetStatus(release) != 0) {
        setOutput(power, 0);
        setOutput(release, 0);
    } else {
        setOutput(release, 1);
    }
}

int parmInt(int id) { return static_cast<int>(ParmValueById(id)); }

// The product is divided by 100, so one factor acts as a percentage of the other. The result is
// cut to a whole number: 15 and 50 give 750 / 100 = 7.
int carriageSpeed() { return ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100; }
int beltSpeed() { return ParmInt("Motion.Belt.JogSpeed") * ParmInt("Motion.Belt.MaxSpeedRange") / 100; }

// The carriage target of a "Move To" choice, in encoder counts.
std::int32_t carriageTarget(int choice) {
    // Choices 0 to 2 are stored positions; from 3 on the choice selects a colour, 3 being the
    // first.
    switch (choice) {
    case 0: return ParmInt("Motion.Carriage.MaintenancePosition");
    case 1: return ParmInt("Motion.Carriage.PrintingPosition");
    case 2: return ParmInt("Motion.Carriage.CappingPosition");
    default: break;
    }
    // Offsets are in millimetres and the resolution in counts per inch, hence the division by
    // 25.4. At 1000 counts per inch an offset of 63.5 mm becomes 2500 counts.
    const double resolution = ParmValue("Motion.Carriage.EncoderResolution");
    auto offset = [&](int colour) {
        const std::string key = fmt::format("HeadsLayout.Color{}Row1.Offset", colour + 1);
        return static_cast<std::int32_t>(std::trunc(ParmValue(key.c_str()) * resolution / 25.4));
    };
    // The wiping position belongs to the first colour, so its offset is taken out before the
    // chosen one is added. With a wiping position of 10000 and offsets of 1000 and 2500 counts,
    // choice 3 gives 10000 and choice 4 gives 11500.
    return ParmInt("Motion.Carriage.WipingPosition") - offset(0) + offset(choice - 3);
}

// A unit through the caller's read, which lasts as long as the unit is used.
QVFdrv* unitAt(const MachineRead& machine, QVFdrv* PLOTTER::*slot) { return (*machine).*slot; }

// The code comes from GetStatusText, the ready flag from the axis itself. Some rows decide by one
// and some by the other, so the two must not be merged.
struct Status {
    int code = -1;
    bool ready = false;
};

// The wiper's move targets: models 3, 5 and 6 have an end position, models 4, 7 and 9 none.
const char* const kWiperTargetsWithEnd[] = {"Down", "Start", "End", nullptr};
// The index in these lists is the number sent with CMD_WIPER_MOVETO: 0 down, 1 start, 2 end. The
// Down button and the speed check send the same numbers directly, so the order must stay. The null
// entry ends the list.
const char* const kWiperTargetsNoEnd[] = {"Down", "Start", nullptr};

// Gives the "Move To" parameter the target list that suits the machine and carries the chosen
// value over where it still exists. Without such a parameter nothing happens.
void wiperChoices(bool withEnd) {
    QVFparm* parm = QVFparm::GetById(ID_DEBUG_WIPER_MOVETO);
    if (!parm) return;
    const char* const* wanted = withEnd ? kWiperTargetsWithEnd : kWiperTargetsNoEnd;
    // Compares the address of the list, not its texts, which is enough because both lists are
    // static arrays.
    if (parm->Choices() == wanted) return;
    // Read before the choice is set up again, so that it can be put back afterwards.
    const double kept = parm->Value();
    parm->ReinitChoice(parm->Name(), wanted, ID_DEBUG_WIPER_MOVETO);
    // The last valid index is 2 with an end position and 1 without. A kept 2 ("End") therefore
    // becomes 0 ("Down") on a machine without one, while a kept 1 stays.
    parm->SetValue(kept <= (withEnd ? 2 : 1) ? kept : 0, false);
}

// The rows of the page in declaration order: row k at y = 0.5 + 1.2 k, its buttons after the group box, its
// LEDs in the column at the group's right end.
class Rows {
public:
    // Lives for one declaration and owns neither the page nor the indicators. Without a panel the
    // cell height and the top margin keep their defaults of 59 and 5 pixels.
    Rows(QVFpage* target, DiagIndicators& leds) : target_(target), leds_(leds) {
        if (QVFpanel* panel = QVFpanel::Instance()) {
            cellHeight_ = panel->cellHeight;
            gridTop_ = panel->marginY;
        }
    }
    // Must come before anything else of a row, since it sets the position and width the other
    // methods use. Rows are counted here, so a row function that returns without calling it leaves
    // no gap: the next row moves up. The width is given in cells of 0.75.
    void Begin(double widthFactor) {
        ++k_;
        y_ = 0.5 + 1.2 * k_;
        n_ = widthFactor;
        first_ = true;
    }
    // For rows without a drive behind them: no status in the caption and no status colour.
    void Plain(const char* caption) { group(caption, UI_KIND_GROUP); }
    // A unit row's caption: its name and status; in simulation the unit counts as ready from here on.
    Status Unit(const char* name, QVFdrv* unit, int axis) {
        // Draws the group box and returns what the row needs to choose its buttons.
        Status s;
        const char* text = QVFdrv::GetStatusText(unit, axis, &s.code);
        const std::string caption = fmt::format("{} - {}", name, text);
        group(caption.c_str(), UI_KIND_GROUP | UI_LED_ROUND | DiagStatusColour(s.code));
        // A missing unit or a missing axis counts as not ready, which leads to the row's reset
        // button and not to its motion buttons.
        s.ready = unit && unit->axis[axis] && unit->axis[axis]->ready;
        // Comes after the group is drawn, so in simulation the caption and colour still show the
        // status read from the unit while the row's buttons are chosen as for code 1 and ready.
        if (ControllerSimulation()) s = {1, true};
        return s;
    }
    void Control(int id, const char* caption, std::uint32_t style, int code = 0, double w = kCell) {
        // The first control of a row starts at the group's left edge; later ones pass -1 in place
        // of a position of their own, so the order of the calls is the order on the screen.
        target_->AddControl(1, 0, 0, first_ ? 1.5 : -1, y_, w, kCell, nullptr, style, id, controlName(id), caption);
        first_ = false;
        // A code of 0 means no binding. Buttons can be bound as well as lamps: Home of the
        // carriage, for instance, is lit by status 25.
        if (code) leds_.Bind(id, code);
    }
    // Places a lamp by pixels below the top of the row, so that three lamps at offsets 0, 14 and
    // 28 fit beside one row of buttons. dx shifts it in grid units, negative to the left. Lamps do
    // not touch first_, so they do not disturb the placing of the buttons.
    void Led(int id, const char* caption, std::uint32_t colour, int offsetPx, int code = 0,
             double dx = 0) {
        target_->AddControl(1, 0, 0, LedColumn() + dx, kPx + pixelY(offsetPx), 0, 0, "[17,17]", kLed | colour, id,
                            controlName(id), caption);
        if (code) leds_.Bind(id, code);
    }
    // A label in the column left of the LEDs (the dual height unit's readings): in the LED column itself the first
    // reading would lie under the first LED's text.
    void Label(int id, int offsetPx) {
        // The position is fixed at 1.5 + 4 * 0.75 = 4.5 whatever the row's width; in a row six
        // cells wide the lamps are at 5.87.
        target_->AddControl(1, 0, 0, 1.5 + 4 * kCell, kPx + pixelY(offsetPx), kCell, kPx + 14, nullptr,
                            UI_KIND_LABEL | UI_RIGHT | UI_FONT_TINY, id, controlName(id), "");
    }
    // The right end of the group less a small inset: a row of 5 cells gives 1.5 + 3.75 - 0.13 =
    // 5.12.
    double LedColumn() const { return 1.5 + n_ * kCell - 0.13; }

private:
    // The box carries id 0 and no name, so commands and widget lookups by the page's ids do not
    // concern it.
    void group(const char* caption, std::uint32_t style) {
        target_->AddControlRow(1, 0, 0, 1.5, y_, n_ * kCell, kCell, nullptr, style, 0, "", caption);
    }
    // Turns the row's grid position into pixels and cuts the fraction off. In the second row, y is
    // 1.7: 1.7 * 59 = 100.3 gives 100, and with the margin 5 and an offset of 14 the result is
    // 119.
    int pixelY(int offsetPx) const { return static_cast<int>(y_ * cellHeight_) + gridTop_ + offsetPx; }

    QVFpage* target_;
    DiagIndicators& leds_;
    // Starts at -1 so that the first Begin makes it row 0.
    int k_ = -1;
    double y_ = 0, n_ = 0;
    bool first_ = true;
    int cellHeight_ = 59, gridTop_ = 5;
};

// Describes one roll row for both its declaration and its commands. The unit is a pointer to a
// member and not a unit, so it is resolved on the machine at hand each time and does not outlive a
// rebuild.
struct RollRow {
    const char* caption;
    QVFdrv* PLOTTER::*unit;
    int reset, enable, jogRev, jogFwd;
    std::uint32_t jogLevel;
};

// The index has a meaning: rollRowExists tests rows 0, 2 and 3 by number, and DeclareControls
// loops over four rows. A row that is moved or added needs both of them changed too.
constexpr RollRow kRollRows[] = {
    {"Unwinder", &PLOTTER::UnwinderUnit, ID_DEBUG_UNWINDER_DRIVE_RESET, ID_DEBUG_UNWINDER_ENABLE,
     ID_DEBUG_UNWINDER_JOG_REV, ID_DEBUG_UNWINDER_JOG_FWD, kL2},
    {"Winder", &PLOTTER::WinderUnit, ID_DEBUG_WINDER_DRIVE_RESET, ID_DEBUG_WINDER_ENABLE, ID_DEBUG_WINDER_JOG_REV,
     ID_DEBUG_WINDER_JOG_FWD, kL2},
    {"Media feeder", &PLOTTER::FeederUnit, ID_DEBUG_FEEDER_DRIVE_RESET, ID_DEBUG_FEEDER_ENABLE, ID_DEBUG_FEEDER_JOG_REV,
     ID_DEBUG_FEEDER_JOG_FWD, kL4},
    {"Front winder", &PLOTTER::FrontWinderUnit, ID_DEBUG_FRONTWINDER_DRIVE_RESET, ID_DEBUG_FRONTWINDER_ENABLE,
     ID_DEBUG_FRONTWINDER_JOG_REV, ID_DEBUG_FRONTWINDER_JOG_FWD, kL2},
};

// The unwinder depends on the machine family alone. The other three need a model with roll
// control, and the feeder and the front winder an option on top; the winder, index 1, falls
// through to true.
bool rollRowExists(int i) {
    const MachineFamily family = ModelTraits().family;
    if (i == 0) return family == MachineFamily::ServoRolls || family == MachineFamily::ServoBelt;
    if (!rollModel()) return false;
    if (i == 2) return ParmInt("Options.BuiltinWinderUnwinder") == 1;
    if (i == 3) return ParmInt("Devices.Enable.FrontWinder") != 0;
    return true;
}

// A ready unit gets enable and jog, one that is not ready gets just the reset, and with everything
// shown the row has all four. The change between them comes from Update, which notices the new
// ready word.
void declareRollRow(Rows& rows, const MachineRead& machine, const RollRow& r, bool all) {
    rows.Begin(5);
    const Status s = rows.Unit(r.caption, unitAt(machine, r.unit), 0);
    if (s.ready || all) {
        rows.Control(r.enable, "Enable", kButton | UI_GREEN | kL2);
        rows.Control(r.jogRev, "Jog rev", kJog | r.jogLevel);
        rows.Control(r.jogFwd, "Jog fwd", kJog | r.jogLevel);
    }
    if (!s.ready || all) rows.Control(r.reset, "Reset", kButton | kL2);
}

bool pressed(QVFpage& page, int id) { return page.FindWidget(id)->pressed != 0; }

// The reset, enable and jog buttons of the roll rows; false for another id. A jog key released while the machine is
// being rebuilt does not reach the roll: the build ends its jog.
bool rollRowCommand(QVFpage& page, int id) {
    // The machine is read here for the whole command, and Given() is null while it is being
    // rebuilt. A roll command is then logged and still reported as handled, so it does not go on
    // to the default handler.
    const MachineRead machine;
    PLOTTER* const m = machine.Given();
    for (const RollRow& r : kRollRows) {
        if (id != r.reset && id != r.enable && id != r.jogFwd && id != r.jogRev) continue;
        if (!m) {
            PageLog("Diagnostics: %s %s not sent: the machine is being rebuilt", r.caption,
                    id == r.reset ? "reset" : id == r.enable ? "enable" : "jog");
            return true;
        }
        QVFdrv* unit = m->*r.unit;
        // Three of the rolls have a record whose jog flags are set; the feeder has none, and its
        // jog goes to the unit directly.
        RollRecord* roll = r.unit == &PLOTTER::WinderUnit        ? &m->WinderRoll
                           : r.unit == &PLOTTER::UnwinderUnit    ? &m->UnwinderRoll
                           : r.unit == &PLOTTER::FrontWinderUnit ? &m->FrontWinderRoll
                                                                 : nullptr;
        if (id == r.reset) {
            // Without the unit the click has no effect but counts as handled; the enable below
            // does the same.
            if (unit) {
                PageRecordCall(fmt::format("ResetFault({})", unit->name));
                unit->ResetFault();
            }
            return true;
        }
        if (id == r.enable) {
            // The state comes from the button's own parameter, unlike enableToggle, which reads
            // the outputs back.
            if (unit) UnitJog(*unit, 0, parmInt(r.enable), 1, 0, qvfdrv::kKeep, qvfdrv::kKeep);
            return true;
        }
        if (id == r.jogFwd || id == r.jogRev) {
            // Press and release run through the same lines: a held button gives 1 and a released
            // one 0, which ends the jog.
            const int on = pressed(page, id) ? 1 : 0;
            if (roll) {
                (id == r.jogFwd ? roll->JogForward : roll->JogReverse) = static_cast<std::uint8_t>(on);
                PageRecordCall(fmt::format("{}.{} = {}", r.caption, id == r.jogFwd ? "JogForward" : "JogReverse", on));
            } else if (unit) {
                // Direction 1 is forward and 0 reverse; the remaining arguments are passed as
                // kKeep.
                UnitJog(*unit, 0, on, id == r.jogFwd ? 1 : 0, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
            }
            return true;
        }
    }
    return false;
}

}  // namespace

// Replaces the time source of the speed check; an empty function brings the steady clock back. It
// can be called from another thread, as the mutex is the one wiperNow takes.
void UI_PAGE_Diagnostics::SetWiperClock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(clockMutex);
    wiperClock = std::move(clock);
}

// Both limits count as green: 0.9 and 1.1 are still in range, 0.85 is red and 1.2 is blue.
std::uint32_t UI_PAGE_Diagnostics::WiperColour(double ratio) {
    if (ratio < 0.9) return UI_RED;
    if (ratio > 1.1) return UI_BLUE;
    return UI_GREEN;
}

namespace {
// The position is shown whatever the status. Machines with a belt get no vacuum button; on the
// others status 69 is bound to it.
void declareMediaRow(Rows& rows, const PLOTTER& m, const MachineTraits& t, bool all) {
    rows.Begin(6);
    const Status s = rows.Unit("Feeding (Y)", m.MediaAxisUnit, m.MediaAxisIndex);
    rows.Control(ID_DEBUG_Y_ENCODER, "Position", kValue);
    if (!s.ready || all) rows.Control(ID_DEBUG_Y_DRIVE_RESET, "Reset", kButton | kL2);
    if (s.ready || all) rows.Control(ID_DEBUG_Y_ENABLE, "Enable", kButton | UI_GREEN | kL2);
    if (!t.belt) rows.Control(ID_DEBUG_VACUUM_PLATE, "Vacuum", kButton | UI_GREEN, 69);
}

// Home, enable and move appear for a ready drive and reset for one that is not. The limit lamps
// have fixed offsets below the home lamp, so a model without switches shows the home lamp alone in
// its usual place.
void declareCarriageRow(Rows& rows, const PLOTTER& m, const MachineTraits& t, bool all) {
    rows.Begin(6);
    const Status s = rows.Unit("Carriage (X)", m.XAxisUnit, m.XAxisIndex);
    rows.Control(ID_DEBUG_X_ENCODER, "Position", kValue);
    if (s.ready || all) {
        rows.Control(ID_DEBUG_X_HOME, "Home", kButton | UI_BLUE | kL2, 25);
        rows.Control(ID_DEBUG_X_ENABLE, "Enable", kButton | UI_GREEN | kL2);
        rows.Control(ID_DEBUG_X_MOVETO, "Move To", kButton | kL2);
    }
    if (!s.ready || all) rows.Control(ID_DEBUG_X_DRIVE_RESET, "Reset", kButton | kL2);
    rows.Led(ID_LED_X_HOME, "Home", UI_YELLOW, 0, 22);
    if (t.xLimitSwitches) {
        rows.Led(ID_LED_X_MAX_LIMIT, "Left sw ok", UI_GREEN, 14, 24);
        rows.Led(ID_LED_X_MIN_LIMIT, "Right sw ok", UI_GREEN, 28, 23);
    }
}

void declareHeightRow(Rows& rows, const PLOTTER& m, const MachineTraits& t, bool all) {
    rows.Begin(6);
    const Status s = rows.Unit("Carriage Height (Z)", m.ZAxisUnit, m.ZAxisIndex);
    rows.Control(ID_DEBUG_Z_ENCODER, "Position", kValue);
    // This row goes by the status code and not by the ready flag: code 1 hides the reset unless
    // everything is shown.
    if (s.code != 1 || all) rows.Control(ID_DEBUG_Z_DRIVE_RESET, "Reset", kButton | kL2);
    if (IsMachineModel(MachineModel::MiniTessa)) {
        // Home and "More..." follow the status alone; showing everything does not add them.
        // Simulation sets code 1, so both appear there.
        if (s.code == 1) rows.Control(ID_DEBUG_Z_HOME, "Home", kButton | UI_BLUE | kL2, 15);
        if (s.code != -1) rows.Control(ID_DEBUG_Z_ADV_DIAG, "More...", kButton | kL3);
        // The three labels start empty and are filled by Update from axes 2 to 4 of the height
        // unit.
        rows.Label(ID_DEBUG_Z_ENCODER2, 0);
        rows.Label(ID_DEBUG_Z_ENCODER3, 14);
        rows.Label(ID_DEBUG_Z_ENCODER4, 28);
    } else {
        rows.Control(ID_DEBUG_Z_ENABLE, "Enable", kButton | UI_GREEN | kL2);
        rows.Control(ID_DEBUG_Z_HOME, "Home", kButton | UI_BLUE | kL2, 15);
        if (t.zAxisBrake) {
            rows.Control(ID_DEBUG_Z_UNLOCK, "Unlock", kButton | UI_RED | kL2, 18);
            // Offered for models with a brake, and there just at status 1, even when everything is
            // shown.
            if (s.code == 1) rows.Control(ID_DEBUG_Z_DURABILITY, "Durability", kButton | UI_GREEN | kL2);
        }
    }
    rows.Led(ID_LED_Z_HOME, "Home", UI_YELLOW, 0, 12);
    if (t.zLimitSwitches) {
        rows.Led(ID_LED_Z_MAX_LIMIT, "Up sw", UI_GREEN, 14, 14);
        rows.Led(ID_LED_Z_MIN_LIMIT, "Down sw", UI_GREEN, 28, 13);
    }
}

// Three builds share this row: a wiper with its own drive shows status and position, one without a
// drive gets the plain caption and buttons by model, and with the legacy capping and no drive just
// the cycle button is left of the moves.
void declareWiperRow(Rows& rows, const PLOTTER& m, const MachineTraits& t) {
    rows.Begin(6);
    if (t.wiperDrive) {
        rows.Unit("Wiper", m.WiperUnit, m.WiperAxisIndex);
        rows.Control(ID_DEBUG_WIPER_ENCODER, "Position", kValue);
        rows.Control(ID_DEBUG_WIPER_HOME, "Home", kButton | UI_BLUE | kL2, 32);
        rows.Control(ID_DEBUG_WIPER_MOVETO, "Move To", kButton | kL2);
        rows.Control(ID_DEBUG_WIPER_JOG, "Jog", kJog | kL2);
    } else {
        rows.Plain("Wiper");
        if (IsMachineModel(MachineModel::Re3)) {
            rows.Control(ID_DEBUG_WIPER_DOWN, "Down", kButton | kL2);
            rows.Control(ID_DEBUG_WIPER_JOG, "Jog", kJog | kL2);
        } else if (!t.legacyCapping) {
            // The list is settled before the control that offers it is declared.
            wiperChoices(t.motion3Plc);
            rows.Control(ID_DEBUG_WIPER_MOVETO, "Move To", kButton | kL2);
            rows.Control(ID_DEBUG_WIPER_JOG, "Jog", kJog | kL2);
        }
    }
    rows.Control(ID_DEBUG_WIPING, "Cycle", kButton | kL2);
    if (t.motion3Plc)
        rows.Control(ID_DEBUG_CHECK_WIPER_SPEED, "Check speed", kButton | UI_GREEN | kL2, 0, 1.125);
    // Up and Down are alternatives and use the same place, the top of the lamp column.
    if (t.legacyCapping) {
        rows.Led(ID_LED_WIPER_UP, "Up", UI_RED, 0, 40);
    } else {
        rows.Led(ID_LED_WIPER_DOWN, "Down", UI_GREEN, 0, 39);
    }
    // Start and "Water low" both sit at offset 14, End and "Waste full" both at 28. A new model's
    // traits should select at most one of each pair, or the lamps lie on each other.
    if (t.legacyPlc && !t.legacyCapping) rows.Led(ID_LED_WIPER_START, "Start", UI_YELLOW, 14, 37);
    if (t.motion3Plc) rows.Led(ID_LED_WIPER_END, "End", UI_YELLOW, 28, 38);
    if (t.pmuInkSupply) rows.Led(ID_LED_WATER_TANK_LOW, "Water low", UI_YELLOW, 14, 41);
    if (t.wasteTankSensor) rows.Led(ID_LED_WASTE_TANK_FULL, "Waste full", UI_RED, 28, 42);
}

void declareWasherRow(Rows& rows, const PLOTTER& m, const MachineTraits& t, bool all, FlagWatch& washerWatch) {
    // Returns before Begin, so a machine without a washer has no empty row.
    if (!t.washer) return;
    // Wide enough for the fullest case: eight buttons take 8 * 0.75 = 6.0 and reach 7.5, and the
    // left lamp of a pair stands at 7.7075 - 0.18 = 7.5275.
    rows.Begin(8.45);
    if (t.beltServo) {
        const Status s = rows.Unit("Washer", m.WasherSlot, 0);
        // The washer's readiness is not part of the ready word, so it is watched here together
        // with the drawer. The watch is given addresses inside the machine, which is why each
        // declaration resets it before this point.
        if (m.WasherSlot) washerWatch.Set({&m.WasherSlot->axes[0].ready, &m.DrawerInPosition});
        if (s.ready || all) rows.Control(ID_DEBUG_WASHER_TOGGLE, "Raise", kButton | UI_BLUE | kL4);
        if (!s.ready || all) rows.Control(ID_DEBUG_WASHER_DRIVE_RESET, "Reset", kButton | kL2);
        rows.Control(ID_DEBUG_WASHER_BRUSHES, "Brushes", kButton | UI_GREEN | kL1);
        if (IsMachineModel(MachineModel::MiniTessa)) {
            rows.Control(ID_DEBUG_WASHER_BLADE_RAISE, "BladeUP", kButton | UI_BLUE | kL4);
            rows.Control(ID_DEBUG_WASHER_BLADE_ROTATE, "BladeRT", kButton | UI_BLUE | kL4);
        }
    } else {
        rows.Plain("Washer");
    }
    rows.Control(ID_DEBUG_WASHER_WATER1, "Water1", kButton | UI_GREEN | kL2);
    rows.Control(ID_DEBUG_WASHER_WATER2, "Water2", kButton | UI_GREEN | kL2);
    rows.Control(ID_WASHER_DEBUG_ANTIFOAM, "Pump", kButton | UI_GREEN | kL2);
    if (IsMachineModel(MachineModel::MiniTessa)) {
        // The washer lamps have no status code; Update sets them straight from the machine's
        // flags.
        rows.Led(ID_DEBUG_WASHER_BLADE_UP, "Blade up", UI_GREEN, 0);
        rows.Led(ID_DEBUG_WASHER_BLADE_ROT_UP, "Rot. up/down", UI_GREEN, 14, 0, -kLampPairStep);
        rows.Led(ID_DEBUG_WASHER_BLADE_ROT_DOWN, "", UI_GREEN, 14);
    }
    if (t.beltServo) {
        rows.Led(ID_DEBUG_WASHER_IN, "Washer in/up", UI_GREEN, 28, 0, -kLampPairStep);
        rows.Led(ID_DEBUG_WASHER_UP, "", UI_GREEN, 28);
    }
}

// Statuses 35 and 36 light the open and close buttons. The disable button has no case in OnCommand
// and passes on to OnUnhandledCommand.
void declareCappingRow(Rows& rows, const MachineTraits& t) {
    rows.Begin(5);
    rows.Plain("Capping");
    if (!t.legacyCapping) rows.Control(ID_DEBUG_CAPPING_WATER, "Water", kButton | UI_GREEN | kL2);
    rows.Control(ID_DEBUG_CAPPING_DOWN, "Open", kButton | UI_GREEN | kL2, 35);
    rows.Control(ID_DEBUG_CAPPING_UP, "Close", kButton | UI_GREEN | kL2, 36);
    rows.Control(ID_KEEPCAPPINGOPEN, "Disable", kButton | UI_RED | kL2);
    if (t.legacyCapping) {
        rows.Control(ID_DEBUG_CAPPING_LOCK, "Unlock", kButton | UI_RED | kL2);
        rows.Led(ID_LED_CAPPING_UP, "up", UI_YELLOW, 0, 33);
        rows.Led(ID_LED_CAPPING_DOWN, "Down", UI_GREEN, 28, 34);
    }
}

// On a servo belt the roll is a unit of its own, with home and jog offered at status 1. On an
// older belt machine it is axis 3 of the motion unit and needs the moving roll option. Otherwise
// there is no row.
void declarePressureRollRow(Rows& rows, const PLOTTER& m, const MachineTraits& t, bool all) {
    if (t.beltServo) {
        rows.Begin(5);
        const Status s = rows.Unit("Pressure roll", m.MovingRollUnit, m.MovingRollAxisIndex);
        rows.Control(ID_DEBUG_S_ENCODER, "Position", kValue);
        if (s.code == 1) {
            rows.Control(ID_DEBUG_S_HOME, "Home", kButton | UI_BLUE | kL2, 89);
            rows.Control(ID_KEYPAD_MOVING_ROLL_JOG_REV, "Jog rev", kJog | kL2);
            rows.Control(ID_KEYPAD_MOVING_ROLL_JOG_FWD, "Jog fwd", kJog | kL2);
        }
        rows.Led(ID_LED_S_HOME, "Home", UI_YELLOW, 0, 91);
        rows.Led(ID_LED_PRESSURE_ROLL_UP, "Up sw", UI_GREEN, 14, 95);
        rows.Led(ID_LED_PRESSURE_ROLL_DOWN, "Down sw", UI_GREEN, 28, 96);
    } else if (t.belt && t.legacyPlc && ParmInt("Options.EnableMovingRoll")) {
        rows.Begin(5);
        rows.Unit("Pressure roll", m.MotionUnit, kLegacyRollAxis);
        if (t.motion3Plc) rows.Control(ID_DEBUG_S_ENCODER, "Position", kValue);
        rows.Control(ID_DEBUG_RESET_MOVING_PRESSURE_ROLL, "Home", kButton | kL2);
    }
}

void declareSignalsRow(Rows& rows, const MachineTraits& t) {
    if (t.belt && t.legacyPlc) {
        rows.Begin(3);
        rows.Plain("Signals");
        rows.Control(ID_BEEP, "Beep", kJog | kL2);
        rows.Control(ID_REDFLAG, "Red", kButton | UI_RED | kL2);
        rows.Control(ID_YELLOWFLAG, "Yellow", kButton | UI_YELLOW | kL2);
    }
}

}  // namespace

// The order matters: the old controls, bindings and washer watch are cleared before the rows add
// new ones.
void UI_PAGE_Diagnostics::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuParms", ID_DEBUG);
    // One read is held for the whole declaration, so all rows describe the same machine.
    const MachineRead machine;
    const PLOTTER& m = *machine;
    const MachineTraits& t = ModelTraits();
    const bool all = showAll();
    leds_.Begin();
    washerWatch_.Reset();
    Rows rows(target, leds_);
    declareMediaRow(rows, m, t, all);
    declareCarriageRow(rows, m, t, all);
    declareHeightRow(rows, m, t, all);
    declareWiperRow(rows, m, t);
    declareWasherRow(rows, m, t, all, washerWatch_);
    declareCappingRow(rows, t);
    declarePressureRollRow(rows, m, t, all);
    // The bound is the number of entries in kRollRows.
    for (int i = 0; i < 4; ++i)
        if (rollRowExists(i)) declareRollRow(rows, machine, kRollRows[i], all);
    declareSignalsRow(rows, t);

    target->AddControl(1, 0, 0, 5.5, 6.75, kCell, kCell, "Icon_Heads_up", kJog, ID_HEADS_UP, "ID_HEADS_UP", "");
    if (t.headGapMove || accessLevel() > 2)
        target->AddControl(1, 0, 0, 5.5, 9.0, kCell, kCell, "Icon_Heads_down", kJog, ID_HEADS_DOWN, "ID_HEADS_DOWN",
                           "");
    KvrPanel::AddJogButtons(target, 5.5, 6.75, kCell, false);
    QVFpanel* panel = QVFpanel::Instance();
    // Must follow the last row, because it closes the binding table with the end row. Without a
    // panel a width of 800 pixels is assumed.
    leds_.DeclareInputs(target, panel ? panel->logicalWidth : 800);
    target->AddControl(1, 0, 0, 7.25, 9.25, kCell, kCell, nullptr, kButton | kL2 | UI_HOLD_ON, kExitId,
                       "ID_EXIT_TO_SHELL", "Exit");
    // The reference for Update: as long as the ready word equals this one, the declared buttons
    // fit the units.
    readyWord_ = readyWord();
    // An empty entry ends the control list, so the table needs room for one entry more than
    // rowCount.
    if (table) table[rowCount] = PageControl{};
}

// Runs in two stages: first it checks whether the declared controls still fit the machine, then it
// refreshes them.
void UI_PAGE_Diagnostics::Update(bool) {
    QVFpanel* panel = QVFpanel::Instance();
    const int word = readyWord();
    if (word != readyWord_) {
        // Stored before the page is shown again, so the same change is not taken for a new one.
        // The return skips the refresh, as the widgets were chosen for the old readiness.
        readyWord_ = word;
        if (panel) panel->ShowPage(nullptr);
        return;
    }
    if (washerWatch_.Update()) {
        if (panel) panel->ShowPage(nullptr);
        return;
    }
    leds_.Update(*this);
    const MachineRead machine;
    const PLOTTER& m = *machine;
    // The blade lamps and buttons are declared on one model only, yet they are set here for every
    // servo belt machine; the code counts on FindWidget giving a usable widget for an id that was
    // not declared.
    if (ModelTraits().beltServo) {
        FindWidget(ID_DEBUG_WASHER_TOGGLE)->SetOn(m.WasherUp);
        FindWidget(ID_DEBUG_WASHER_UP)->SetOn(m.WasherUp);
        FindWidget(ID_DEBUG_WASHER_BLADE_UP)->SetOn(m.BladeUpIn);
        FindWidget(ID_DEBUG_WASHER_BLADE_ROT_UP)->SetOn(m.BladeRotUpIn);
        FindWidget(ID_DEBUG_WASHER_BLADE_ROT_DOWN)->SetOn(m.BladeRotDownIn);
        FindWidget(ID_DEBUG_WASHER_IN)->SetOn(m.DrawerInPosition);
        FindWidget(ID_DEBUG_WASHER_BLADE_RAISE)->SetOn(m.BladeUpOut);
        FindWidget(ID_DEBUG_WASHER_BLADE_ROTATE)->SetOn(m.BladeRotOut);
    }
    // Shows the three steps of enableToggle: unlit without power, yellow with power alone, green
    // once the release is on too.
    auto enableState = [&](int id, int power, int release) {
        FindWidget(id)->SetState(CTRL_GetStatus(power), CTRL_GetStatus(release) ? UI_GREEN : UI_YELLOW, false);
    };
    enableState(ID_DEBUG_X_ENABLE, ctrl_status::kXPower, ctrl_status::kXPowerHold);
    enableState(ID_DEBUG_Y_ENABLE, ctrl_status::kMediaPower, ctrl_status::kMediaPowerHold);
    // Z has a single power channel, hence no yellow step.
    FindWidget(ID_DEBUG_Z_ENABLE)->SetState(CTRL_GetStatus(ctrl_status::kZPower), UI_GREEN, false);
    FindWidget(ID_DEBUG_X_ENCODER)->Printf("%d", m.XImage.Position.load());
    FindWidget(ID_DEBUG_Y_ENCODER)->Printf("%d", m.MediaImage.Position.load());
    FindWidget(ID_DEBUG_Z_ENCODER)->Printf("%d", m.ZImage.Position.load());
    FindWidget(ID_DEBUG_WIPER_ENCODER)->Printf("%d", m.WiperPosition.load());
    if (IsMachineModel(MachineModel::MiniTessa) && m.ZAxisUnit) {
        QVFdrv& z = *m.ZAxisUnit;
        const int ids[] = {ID_DEBUG_Z_ENCODER2, ID_DEBUG_Z_ENCODER3, ID_DEBUG_Z_ENCODER4};
        // Label i shows axis 2 + i, so ENCODER2 belongs to axis 2. A missing axis leaves its label
        // as it is.
        for (int i = 0; i < 3; ++i)
            if (z.axis[2 + i]) FindWidget(ids[i])->Printf("%d", z.axis[2 + i]->actualPosition.load());
    }
    if (ParmInt("Options.EnableMovingRoll")) FindWidget(ID_DEBUG_S_ENCODER)->Printf("%d", m.RollImage.Position.load());
    // Raising is offered while the drawer is in position; OnCommand tests the same flag again, as
    // it may change between the update and the click.
    if (panel) panel->EnableWidgets(m.DrawerInPosition != 0, {ID_DEBUG_WASHER_TOGGLE});
    QVFwidget* durability = FindWidget(ID_DEBUG_Z_DURABILITY);
    if (ZDurabilityRequest.load()) {
        // A count of 12 with a deviation of -3 reads "0012  -3"; the plus sign is printed for
        // positive deviations.
        durability->Printf("%04d %+3d", ZDurabilityCount.load(), ZDurabilityDeviation.load());
        durability->SetState(1, ZDurabilityFault.load() ? UI_RED : UI_GREEN, false);
    } else {
        // Puts the caption back once the run is switched off, since the running display overwrote
        // it.
        durability->SetText("Durability", false);
        durability->SetOn(0);
    }
}

// Returns true for a command that was dealt with, even when a missing unit or a rebuild left
// nothing to do.
bool UI_PAGE_Diagnostics::OnCommand(int id, bool down) {
    switch (id) {
    // Work that moves the machine and waits runs on the command thread.
    case ID_DEBUG_Y_ENCODER:
    case ID_DEBUG_X_ENCODER:
    case ID_DEBUG_X_HOME:
    case ID_DEBUG_X_MOVETO:
    case ID_DEBUG_Z_ENCODER:
    case ID_DEBUG_Z_HOME:
    case ID_DEBUG_WIPER_HOME:
    case ID_DEBUG_WIPER_MOVETO:
    case ID_DEBUG_WIPER_DOWN:
    case ID_DEBUG_WIPING:
    case ID_DEBUG_CHECK_WIPER_SPEED:
    case ID_DEBUG_CAPPING_UP:
    case ID_DEBUG_CAPPING_DOWN:
    case ID_DEBUG_S_ENCODER:
    case ID_DEBUG_S_HOME:
        if (!down) {
            // The click comes in with down false and is passed on with down true, which is how the
            // second call is recognised. Without an owner the click is dropped.
            if (owner) owner->StartAsync(id, true);
        } else {
            asyncCommand(id);
        }
        return true;
    default: break;
    }
    // Beyond the moves above, a call with down set is not for this page's switch and goes to the
    // default handler.
    if (down) return OnUnhandledCommand(id, down);
    const MachineRead machine;
    // The outputs of a machine being rebuilt are its stand-in's: nothing is switched there.
    PLOTTER* const given = machine.Given();
    auto notSwitched = [](const char* what) {
        PageLog("Diagnostics: %s not switched: the machine is being rebuilt", what);
        return true;
    };
    switch (id) {
    // Both reset buttons for Y and X request the common pulse and then the fault reset of their
    // own drive; Z does likewise.
    case ID_DEBUG_Y_DRIVE_RESET:
        setOutput(ctrl_output::kDriveResetPulse, 1);
        setOutput(ctrl_output::kMediaResetFault, 1);
        return true;
    case ID_DEBUG_Y_ENABLE: enableToggle(ctrl_output::kMediaPower, ctrl_output::kMediaPowerHold); return true;
    case ID_DEBUG_VACUUM_PLATE:
        setOutput(ctrl_output::kVacuum, CTRL_GetStatus(ctrl_status::kVacuum) ? 0 : 1);
        return true;
    case ID_DEBUG_X_DRIVE_RESET:
        setOutput(ctrl_output::kDriveResetPulse, 1);
        setOutput(ctrl_output::kXResetFault, 1);
        return true;
    case ID_DEBUG_X_ENABLE: enableToggle(ctrl_output::kXPower, ctrl_output::kXPowerHold); return true;
    case ID_DEBUG_Z_DRIVE_RESET:
        setOutput(ctrl_output::kDriveResetPulse, 1);
        setOutput(ctrl_output::kZResetFault, 1);
        return true;
    case ID_DEBUG_Z_ENABLE: {
        const int on = CTRL_GetStatus(ctrl_status::kZPower);
        // The pulse is requested on the way up only, not when the power is taken away.
        if (on == 0) setOutput(ctrl_output::kDriveResetPulse, 1);
        setOutput(ctrl_output::kZPower, on ? 0 : 1);
        return true;
    }
    case ID_DEBUG_Z_UNLOCK:
        setOutput(ctrl_output::kZUnlockBrake, CTRL_GetStatus(ctrl_status::kZUnlockBrake) ? 0 : 1);
        return true;
    case ID_DEBUG_Z_DURABILITY: {
        // Each click reverses the request and clears the fault of the last run, so a new run
        // starts green. Update then takes over the button's text and colour.
        const bool run = ZDurabilityRequest.load() == 0;
        ZDurabilityRequest = run ? 1 : 0;
        ZDurabilityFault = 0;
        FindWidget(ID_DEBUG_Z_DURABILITY)->SetOn(run ? 1 : 0);
        return true;
    }
    case ID_DEBUG_Z_ADV_DIAG:
        if (IsMachineModel(MachineModel::MiniTessa))
            if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage("AdvancedZdiag");
        return true;
    case ID_DEBUG_WIPER_JOG:
        CTRL_ExecuteCommand(CMD_WIPER_JOG, pressed(*this, id) ? 1 : 0);
        return true;
    case ID_DEBUG_WASHER_TOGGLE:
        // With the drawer out of position or no washer unit the click is ignored, though counted
        // as handled. Otherwise the request is reversed.
        if (machine->DrawerInPosition && machine->WasherSlot) {
            RequestFlag& raise = machine->WasherSlot->requests[1][1];
            raise = raise ? 0 : 1;
        }
        return true;
    case ID_DEBUG_WASHER_BLADE_RAISE:
        if (!given) return notSwitched("blade raise");
        given->BladeUpOut = given->BladeUpOut ? 0 : 1;
        return true;
    case ID_DEBUG_WASHER_BLADE_ROTATE:
        if (!given) return notSwitched("blade rotation");
        // The unlock is set before the rotation output changes, in both directions, and this page
        // does not take it back.
        given->BladeUnlockOut = 1;
        given->BladeRotOut = given->BladeRotOut ? 0 : 1;
        return true;
    case ID_DEBUG_CAPPING_LOCK:
        setOutput(ctrl_output::kCappingUnlock, CTRL_GetStatus(ctrl_status::kCappingUnlock) ? 0 : 1);
        return true;
    // The output is twice the button's parameter: 0 for off and 2 for on.
    case ID_DEBUG_CAPPING_WATER: setOutput(ctrl_output::kWiperWater, 2 * parmInt(ID_DEBUG_CAPPING_WATER)); return true;
    case ID_DEBUG_RESET_MOVING_PRESSURE_ROLL:
        if (Legacy_Motion_PLC* plc = Legacy_Motion_PLC::Instance()) plc->rollHomeRequest = 1;
        return true;
    case ID_BEEP:
        // The on and off times are set before the beeper is switched, so it starts with them.
        // Releasing the button switches it off.
        setOutput(ctrl_output::kBeeperOnMs, 10000);
        setOutput(ctrl_output::kBeeperOffMs, 0);
        setOutput(ctrl_output::kBeeper, pressed(*this, id) ? 1 : 0);
        return true;
    // The lamps follow the button's parameter and do not read their status back.
    case ID_REDFLAG: setOutput(ctrl_output::kRedLamp, parmInt(ID_REDFLAG)); return true;
    case ID_YELLOWFLAG: setOutput(ctrl_output::kYellowLamp, parmInt(ID_YELLOWFLAG)); return true;
    case kExitId:
        if (QVFpanel* panel = QVFpanel::Instance()) panel->EndModalLoop(QVFpanel::kResultClose);
        return true;
    case kResetDrivesCommand: setOutput(ctrl_output::kDriveResetPulse, 1); return true;
    case kInitialiseZCommand:
        if (machine->ZAxisUnit) UnitSet(*machine->ZAxisUnit, "Initialize", "", 0);
        return true;
    default: break;
    }
    // The roll rows are found by table and not by case, so they are tried after the switch; what
    // remains goes to the default handler.
    if (rollRowCommand(*this, id)) return true;
    return OnUnhandledCommand(id, down);
}

void UI_PAGE_Diagnostics::asyncCommand(int id) {
    // On the window's command thread, which holds the machine on loan for the command: the read is given.
    const MachineRead machine;
    PLOTTER* const given = machine.Given();
    if (!given) {
        PageLog("Diagnostics: command %d not run: the machine is being rebuilt", id);
        return;
    }
    PLOTTER& m = *given;
    QVFpanel* panel = QVFpanel::Instance();
    switch (id) {
    case ID_DEBUG_Y_ENCODER:
        CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, parmInt(ID_DEBUG_Y_ENCODER), 1, beltSpeed());
        break;
    case ID_DEBUG_X_ENCODER: {
        // Spans the whole command through its scope, from before the move until the case ends. Its
        // Result takes the command's return value and hands it on, as the home case shows by
        // testing for 1.
        const panelcall::CarriageMotion motion;
        panelcall::CarriageMotion::Result(
            CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, parmInt(ID_DEBUG_X_ENCODER), 0, carriageSpeed()));
        break;
    }
    case ID_DEBUG_X_HOME: {
        const panelcall::CarriageMotion motion;
        // The heads' encoder follows the carriage's only after a home that completed, read after its whole settle:
        // the settle and the reset are one action, not begun once the thread's work was ended, whole once begun.
        if (panelcall::CarriageMotion::Result(CTRL_ExecuteCommand(CMD_X_HOME | CMD_WAIT, 1)) == 1 && !CtrlWorkEnded()) {
            CTRL_DelayWhole(kHomeSettleMs);
            // Refreshes the position after the settle, so that the reset takes the value at rest
            // and not one from the end of the move.
            CTRL_UpdateEncoders();
            PageRecordCall(fmt::format("ResetEncoder({})", m.XImage.Position));
            ResetEncoder(m.XImage.Position);
        }
        break;
    }
    case ID_DEBUG_X_MOVETO: {
        {
            // The inner block ends the carriage motion before the page is shown again.
            const panelcall::CarriageMotion motion;
            panelcall::CarriageMotion::Result(CTRL_ExecuteCommand(
                CMD_X_POSITION | CMD_WAIT, carriageTarget(parmInt(ID_DEBUG_X_MOVETO)), 0, carriageSpeed()));
        }
        if (panel) panel->ShowPage(nullptr);
        break;
    }
    case ID_DEBUG_Z_ENCODER: CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, parmInt(ID_DEBUG_Z_ENCODER)); break;
    case ID_DEBUG_Z_HOME: CTRL_ExecuteCommand(CMD_Z_HOME | CMD_WAIT, 1); break;
    case ID_DEBUG_WIPER_HOME: CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT); break;
    case ID_DEBUG_WIPER_MOVETO:
        // Values outside 0 to 2 are ignored and no move is sent.
        if (const int choice = parmInt(ID_DEBUG_WIPER_MOVETO); choice >= 0 && choice <= 2)
            CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, choice);
        break;
    case ID_DEBUG_WIPER_DOWN: CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 0); break;
    case ID_DEBUG_WIPING:
        // Wiping is told the carriage's position, so the encoders are refreshed first.
        CTRL_UpdateEncoders();
        CTRL_ExecuteCommand(CMD_WIPING | CMD_WAIT, m.XImage.Position);
        break;
    case ID_DEBUG_CHECK_WIPER_SPEED: wiperSpeedCheck(); break;
    case ID_DEBUG_CAPPING_UP:
    case ID_DEBUG_CAPPING_DOWN:
        // 2 closes the capping and 0 opens it.
        CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, id == ID_DEBUG_CAPPING_UP ? 2 : 0);
        if (panel) panel->ShowPage(nullptr);
        break;
    case ID_DEBUG_S_ENCODER:
        if (QVFdrv* roll = m.MovingRollUnit) {
            PageRecordCall(fmt::format("Move({}, 0, {})", roll->name, parmInt(ID_DEBUG_S_ENCODER)));
            // A result of 0 means that the time limit of 60 seconds ran out; it is logged and the
            // command thread is free again.
            const int r = MoveUnitAndWait(&m, kRollWaitMs, roll, 0, parmInt(ID_DEBUG_S_ENCODER), qvfdrv::kKeep,
                                          qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
            if (r == 0) PageLog("Diagnostics: pressure roll move not done within %u ms", kRollWaitMs);
        }
        break;
    case ID_DEBUG_S_HOME:
        if (QVFdrv* roll = m.MovingRollUnit) {
            UnitHome(*roll, 0, 0, 0);
            // The home is started first and waited for separately, with the same limit and the
            // same meaning of 0 as the move.
            if (CtrlWaitAxis(roll, 0, kRollWaitMs) == 0)
                PageLog("Diagnostics: pressure roll home not done within %u ms", kRollWaitMs);
        }
        break;
    default: break;
    }
}

// Times the wiper's way from start to end and shows the ratio on the button: target 1, then 2,
// then 0.
void UI_PAGE_Diagnostics::wiperSpeedCheck() {
    // A ratio is measured only from moves that were carried out; the wiper goes down whatever the check showed.
    const bool started = CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 1) == 1;
    // Read once the wiper is at the start position, so the approach is not part of the time.
    const std::int64_t start = wiperNow();
    // If the first move failed, the second is not sent at all, because && stops there.
    const bool measured = started && CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 2) == 1;
    const std::int64_t end = wiperNow();
    CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 0);
    if (!measured) {
        PageLog("Diagnostics: wiper speed not measured, a move of the wiper was not carried out");
        return;
    }
    const double ratio = WiperRatio(end - start);
    QVFwidget* button = FindWidget(ID_DEBUG_CHECK_WIPER_SPEED);
    // The colour uses the full ratio and the text three decimals: 1.1004 reads "Speed: 1.100" but
    // is blue, since it is above 1.1.
    button->Printf("Speed: %.3f", ratio);
    button->SetState(1, WiperColour(ratio), false);
}
