/*
 * Builds the bar of unit controls with its information pane and marks, then keeps their captions,
 * colours and enabling in step with the parameters and machine data. DeclareControls asks Units()
 * which units the machine has, gives each a slot from BarSlotOf and lets declareUnit fill it.
 * OnShow sets what holds for one showing, such as ink icons and hold flags. Update does the
 * recurring work and hands the heaters to temperatures() and the left pane to environment().
 * Layout is decided at declaration only, so a changed option reaches the bar when the controls are
 * declared again.
 */
#include "pages/status_and_controls_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/machine_type.h"
#include "app/parameters/settings_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/media_meter.h"
#include "machine/units/moving_roll.h"
#include "pages/local_mode_page.h"
#include "pages/page_helpers.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

// Starts as present, so a stored choice of the environment pane survives until something clears
// this flag.
std::atomic<std::uint8_t> EnvironmentSensorPresent{1};

namespace {

// The design's names of two style bits: a control drawn over the one before it, and an image that keeps its
// colours while on.
constexpr std::uint32_t UI_ATTACHED = UI_OVERLAY;
constexpr std::uint32_t UI_KEEP_ICON_COLOR = UI_NO_ON_TINT;

constexpr std::uint32_t kMainStyle = UI_KIND_BUTTON | UI_GREEN | UI_FONT_MEDIUM | UI_ALTERNATE_SKIN;
constexpr std::uint32_t kSettingStyle = UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM | UI_ALTERNATE_SKIN | UI_ATTACHED;
constexpr std::uint32_t kSmallImageStyle = UI_KIND_BUTTON | UI_ALTERNATE_SKIN | UI_ATTACHED;
// A value such as kPx + 750 therefore means pixel 750, while a plain 8.7 stays in grid units. Both
// kinds may be mixed in one AddControl call.
constexpr double kPx = 4096;  // grid values from here on are pixels
// The bar ends at 8.7 + 1.3 = 10.0 in grid units, and a small button takes the upper half of that
// height.
constexpr double kBarY = 8.7, kBarH = 1.3, kSmallH = 0.65;
constexpr int kSettingW = 65, kSmallW = 44;

// ID_INK1 and ID_DRYER_TEMPERATURE_1 are bases: the code adds the colour or zone number to them.
// Zones use 1712 to 1715 and inks run from 111 upwards, so the ids that follow each base must stay
// free.
enum : int {
    ID_STATIC_BARS = 42,
    ID_STATIC_BARS_DISCHARGE = 45,
    ID_STATIC_BAR_EL_SELVEDGES = 48,
    ID_WASHER_OPTIONS = 67,
    ID_EXTERNAL_FEEDER = 81,
    ID_FABRIC_END = 96,
    ID_FABRIC_DROP = 97,
    ID_SPEED_LIMIT_MSG = 98,
    ID_ENV_T_ICON = 99,
    ID_ENV_T_TEXT = 100,
    ID_ENV_H_ICON = 101,
    ID_ENV_H_TEXT = 102,
    ID_INK1 = 111,
    ID_LEFT_INFO_PANE = 217,
    ID_CALORA_SHOW_PANEL = 236,
    ID_DRYER_TEMPERATURE_1 = 1712,
};

// Type 0 and kDryerHidden keep the dryer out of the bar, kDryerProgram gets the zone layout,
// kDryerWithTemperature a temperature button, and the remaining types a power button.
constexpr int kDryerWithTemperature = 2, kDryerProgram = 6, kDryerHidden = 7;
constexpr int kGlueModeHolder = 215;
// Values of SettingsParms.LeftInfoPane; with 0 no pane control is declared and environment()
// returns at once.
constexpr int kPaneTime = 1, kPaneEnvironment = 2, kPaneBuffer = 3;
// The sign takes two bytes in UTF-8, so it is printed with %s and not with %c.
constexpr const char* kDegree = "\xC2\xB0";

// An embedded page has no window of its own: its controls are the panel's.
QVFwidget* panelWidget(int id) {
    // The dummy widget stands in when there is no panel, so callers can chain calls on the result
    // without a null test.
    QVFpanel* panel = QVFpanel::Instance();
    return panel ? panel->FindWidget(static_cast<std::uint32_t>(id)) : QVFwnd::DummyWidget();
}

// The roll machines hold the media on a vacuum plate.
bool vacuumModel() { return !ModelTraits().belt; }
// Tests another trait than vacuumModel(): a machine with belt set but not beltServo is neither,
// and gets no vacuum unit and none of the belt-only buttons.
bool beltModel() { return ModelTraits().beltServo; }
bool glueMode() { return ParmValueById(kGlueModeHolder) != 0; }
int dryerType() { return GetMachineType(); }
// The clamp bounds every loop over colours here, and with it the indexes into the ink arrays and
// the ids added to ID_INK1.
int colourCount() { return std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, kPageMaxColours); }

// An id without a parameter is passed over silently, so callers need not check that the machine
// has it.
void setParm(int id, double value) {
    if (QVFparm* p = QVFparm::GetById(id)) p->SetValue(value, true);
}

// Blue below low, red above high, else black.
void tempColour(QVFwidget* w, double value, double low, double high) {
    // A value equal to either limit stays black. A caller that wants no red passes a limit out of
    // reach, as Update does with 1e9.
    if (value < low)
        w->SetTextColor(0, 0, 255);
    else if (value > high)
        w->SetTextColor(255, 0, 0);
    else
        w->SetTextColor(0, 0, 0);
}

// The job data received in percent.
int JOB_Progress() {
    // Loaded once, so the zero test and the division see the same number. With 300 of 400 received
    // the result is 75; more data than expected stays at 100.
    const std::int64_t expected = JobDataExpected.load();
    if (expected <= 0) return 0;
    return static_cast<int>(std::clamp<std::int64_t>(JobDataReceived.load() * 100 / expected, 0, 100));
}

}  // namespace

// The pitch is rounded down and the rest split between both sides. The + 2 accounts for the gap
// that declareUnit leaves after each control, which the last one does not need. On 800 pixels with
// 3 units p is 794 / 3 = 264 and the slots start at 5, 269 and 533; the last control is 262 wide
// and ends at 795, so 5 pixels stay free on either side. No units gives an empty slot instead of a
// division by zero.
BarSlot BarSlotOf(int screenWidth, int n, int i) {
    if (n <= 0) return {};
    const int p = (screenWidth - 6) / n;
    return {(screenWidth + 2 - n * p) / 2 + i * p, p};
}

// The order of these tests is the order of the bar from left to right, and the size of the result
// sets the width of every slot. One more unit therefore moves and narrows all the others.
std::vector<BarUnit> UI_PAGE_StatusAndControls::Units() {
    std::vector<BarUnit> units;
    if (vacuumModel()) units.push_back(BarUnit::Vacuum);
    if (ParmInt("Options.EnableWidener") != 0) units.push_back(BarUnit::Widener);
    if (ParmInt("Options.EnableStaticBars") != 0) units.push_back(BarUnit::StaticBars);
    if (ParmInt("Options.PressureRoll") != 0) units.push_back(BarUnit::PressureRoll);
    if (ParmInt("Options.EnableExtraction") != 0) units.push_back(BarUnit::Extraction);
    if (IsWasherModel()) units.push_back(BarUnit::Washer);
    // The dryer is chosen by type, not by an option; both excluded types would otherwise reach
    // declareUnit and get the plain power layout.
    if (dryerType() != 0 && dryerType() != kDryerHidden) units.push_back(BarUnit::Dryer);
    if (ParmInt("Options.EnableIRlamps") != 0) units.push_back(BarUnit::IrLamps);
    if (ParmInt("Options.EnableBeltHeater") != 0) units.push_back(BarUnit::BeltHeater);
    if (ParmInt("Options.ExternalFeeder") != 0) units.push_back(BarUnit::Feeder);
    return units;
}

void UI_PAGE_StatusAndControls::DeclareControls(QVFpage* target) {
    ClearControls();
    // The flag is set by the ID_CALORA_SHOW_PANEL command in OnCommand; the label is placed at
    // pixel 750, 80.
    if (StatusPanelOpen.load())
        target->AddControl(1, 0, 0, kPx + 750, kPx + 80, 0, 0, "Tab_Close", UI_KIND_LABEL, ID_CLOSE_REMOTE_PANEL,
                           "ID_CLOSE_REMOTE_PANEL", "");
    if (SettingsParms.LeftInfoPane == kPaneEnvironment && !EnvironmentSensorPresent.load())
        SettingsParms.LeftInfoPane = 0;  // for this run only: the stored setting stays
    // Read after the reset above, so a machine without the sensor declares no environment
    // controls. environment() reads the same setting later and then has nothing to do.
    const int pane = SettingsParms.LeftInfoPane;
    // Time and buffer state share one label; environment() decides which text goes into it.
    if (pane == kPaneTime || pane == kPaneBuffer)
        target->AddControl(1, 0, 0, 2, 0, 3, 1, nullptr, UI_KIND_LABEL | UI_LEFT | UI_FONT_BIG, ID_LEFT_INFO_PANE,
                           "ID_LEFT_INFO_PANE", "");
    if (pane == kPaneEnvironment) {
        target->AddControl(1, 0, 0, 2, 0.2, 0, 0, "Icon_Temperature[36,36]#00000000", UI_KIND_LABEL, ID_ENV_T_ICON,
                           "ID_ENV_T_ICON", "");
        target->AddControl(1, 0, 0, 2.4, 0, 1, 1, nullptr, UI_KIND_LABEL | UI_LEFT | UI_FONT_HUGE, ID_ENV_T_TEXT,
                           "ID_ENV_T_TEXT", "");
        target->AddControl(1, 0, 0, 3.5, 0.2, 0, 0, "Icon_Humidity[36,36]#00000000", UI_KIND_LABEL, ID_ENV_H_ICON,
                           "ID_ENV_H_ICON", "");
        target->AddControl(1, 0, 0, 3.9, 0, 1, 1, nullptr, UI_KIND_LABEL | UI_LEFT | UI_FONT_HUGE, ID_ENV_H_TEXT,
                           "ID_ENV_H_TEXT", "");
    }
    if (SettingsParms.ShowMediaCounter == 1)
        target->AddControl(1, 0, 0, 5, 0, 2, 1, nullptr, UI_KIND_LABEL | UI_RIGHT | UI_FONT_HUGE, ID_MEDIA_COUNTER,
                           "ID_MEDIA_COUNTER", "0.0 m");
    // 100 percent means no limit and needs no mark. The number itself is written in OnShow.
    if (SettingsParms.CarriageSpeedLimit != 100)
        target->AddControl(1, 0, 0, 0.1, 7, 0, 0, "Icon_Speed", UI_KIND_LABEL | UI_BOTTOMCENTER | UI_FONT_MEDIUM,
                           ID_SPEED_LIMIT_MSG, "ID_SPEED_LIMIT_MSG", "");
    // One call declares the whole row, 0.75 apart, with one drop per colour; the drops are later
    // reached as ID_INK1 + c.
    if (const int colours = colourCount(); colours > 0)
        target->AddControl(colours, 0.75, 0, 1, 7, 0, 0, "Icon_InkDrop", UI_KIND_LABEL | UI_TOPLEFT, ID_INK1,
                           "ID_INK1", "");
    // Both marks lie on the same spot. That works because Update shows the end mark only without a
    // detected fold and the drop mark only with one.
    if (!vacuumModel()) {
        target->AddControl(1, 0, 0, 7.1, 7, 0, 0, "Icon_FabricEnd", UI_KIND_LABEL, ID_FABRIC_END, "ID_FABRIC_END", "");
        target->AddControl(1, 0, 0, 7.1, 7, 0, 0, "Icon_FabricDrop", UI_KIND_LABEL, ID_FABRIC_DROP, "ID_FABRIC_DROP",
                           "");
    }
    const std::vector<BarUnit> units = Units();
    // Without a panel the layout is worked out for 800 pixels, so the controls can still be
    // declared.
    const int width = QVFpanel::Instance() ? QVFpanel::Instance()->LogicalWidth() : 800;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const BarSlot slot = BarSlotOf(width, static_cast<int>(units.size()), static_cast<int>(i));
        declareUnit(target, units[i], slot.x, slot.pitch);
    }
    // Blanks the entry behind the last control. It has to stay after every AddControl call,
    // because rowCount is the number of rows declared so far.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

// Declares the main control first and its small buttons after it: UI_ATTACHED draws a control over
// the one before it, so the order must hold. Horizontal values are pixels, vertical ones grid
// units. For x = 5 and pitch = 264, d is 262 and the right edge 267; a setting button of 65 pixels
// then runs from 202 to 267. The small buttons start without a caption, and Update writes theirs.
void UI_PAGE_StatusAndControls::declareUnit(QVFpage* target, BarUnit unit, int x, int pitch) {
    const int d = pitch - 2;
    const int right = x + d;
    auto main = [&](int id, const char* name, const char* caption, std::uint32_t extra = 0) {
        target->AddControl(1, 0, 0, kPx + x, kBarY, kPx + d, kBarH, nullptr, kMainStyle | extra, id, name, caption);
    };
    // A small button whose right edge is `end` pixels left of the main control's right edge.
    auto small = [&](int id, const char* name, int w, int end, const char* image, std::uint32_t style) {
        target->AddControl(1, 0, 0, kPx + right - end - w, kBarY, kPx + w, kSmallH, image, style, id, name, "");
    };
    auto setting = [&](int id, const char* name) { small(id, name, kSettingW, 0, nullptr, kSettingStyle); };
    switch (unit) {
        case BarUnit::Vacuum:
            main(ID_VACUUM, "ID_VACUUM", "<Vacuum>");
            // The setting must be other than 0 at declaration for the button to exist; Update then
            // writes its percentage.
            if (ModelTraits().family == MachineFamily::ServoRolls && SettingsParms.VacuumPlatePower != 0)
                setting(ID_VACUUM_PLATE_POWER_BUTTON, "ID_VACUUM_PLATE_POWER_BUTTON");
            break;
        case BarUnit::Widener:
            main(ID_WIDENER, "ID_WIDENER", "<Widener>");
            if (ParmInt("Options.EnableWidener") == 2) setting(ID_STATIC_BAR_WIDENER_GRIP, "ID_STATIC_BAR_WIDENER_GRIP");
            break;
        case BarUnit::StaticBars:
            main(ID_STATIC_BARS, "ID_STATIC_BARS", "<Static bars>");
            setting(ID_STATIC_BARS_POWER_BUTTON, "ID_STATIC_BARS_POWER_BUTTON");
            // The power button takes the rightmost 65 pixels, so this one ends where that begins:
            // with a right edge of 267 it runs from 158 to 202.
            if (ParmInt("Options.StaticDischargeBar") != 0)
                small(ID_STATIC_BARS_DISCHARGE, "ID_STATIC_BARS_DISCHARGE", kSmallW, kSettingW, "Icon_Discharge",
                      kSmallImageStyle);
            break;
        case BarUnit::PressureRoll:
            main(ID_PRESSURE_ROLL, "ID_PRESSURE_ROLL", "<Pressure roll>");
            if (beltModel()) {
                small(ID_PRESSURE_ROLL_HEATER, "ID_PRESSURE_ROLL_HEATER", kSmallW, 0, nullptr, kSettingStyle);
                // The font is a field of several bits, so the medium size is masked out before the
                // tiny one is set; joining both with | would mix the two values.
                small(ID_PRESSURE_ROLL_MODE, "ID_PRESSURE_ROLL_MODE", kSmallW, kSmallW, "Icon_Roll_Loop",
                      (kSettingStyle & ~UI_FONT_MASK) | UI_FONT_TINY);
                // Heater and mode buttons fill the right 88 pixels, so an end of 109 leaves a gap
                // of 21 pixels before this button.
                if (ParmInt("Status.WidenerSelvedgesPresent") != 0)
                    small(ID_STATIC_BAR_EL_SELVEDGES, "ID_STATIC_BAR_EL_SELVEDGES", kSettingW, 109, "icon_selvedge5",
                          kSettingStyle | UI_GREEN);
            } else {
                // The heater button keeps the right edge when there is one, and the mode button
                // moves left by its width; without a heater the mode button takes the edge itself.
                const bool heater = ParmInt("Options.MovingRollHeater") != 0;
                if (heater)
                    small(ID_PRESSURE_ROLL_HEATER, "ID_PRESSURE_ROLL_HEATER", kSmallW, 0, "Icon_Warm",
                          kSmallImageStyle | UI_KEEP_ICON_COLOR);
                // A moving roll that follows the passes has no mode of its own.
                if (ParmInt("Options.EnableMovingRoll") != 0 && !ModelTraits().movingRollFollowsPasses)
                    small(ID_PRESSURE_ROLL_MODE, "ID_PRESSURE_ROLL_MODE", kSmallW, heater ? kSmallW : 0,
                          "Icon_Roll_Loop", kSettingStyle);
            }
            break;
        case BarUnit::Extraction:
            main(ID_EXTRACTION, "ID_EXTRACTION", "<Extraction>", UI_TRISTATE);
            setting(ID_EXTRACTION_COMPENSATION_BUTTON, "ID_EXTRACTION_COMPENSATION_BUTTON");
            break;
        case BarUnit::Washer:
            main(ID_WASHER, "ID_WASHER", "<Washer>");
            if (beltModel())
                small(ID_WASHER_OPTIONS, "ID_WASHER_OPTIONS", kSmallW, 0, "Icon_Options", kSettingStyle);
            else
                setting(ID_WASHER_WATER_FLOW_BUTTON, "ID_WASHER_WATER_FLOW_BUTTON");
            break;
        case BarUnit::Dryer:
            if (dryerType() == kDryerProgram) {
                // Covers the whole slot and opens the dryer panel. The power and zone buttons
                // declared next lie on top of it, so it must come first.
                target->AddControl(1, 0, 0, kPx + x, kBarY, kPx + d, kBarH, nullptr,
                                   UI_KIND_BUTTON | UI_FONT_MEDIUM | UI_ALTERNATE_SKIN | UI_ICON_RIGHT,
                                   ID_CALORA_SHOW_PANEL, "ID_CALORA_SHOW_PANEL", "<Dryer>");
                target->AddControl(1, 0, 0, kPx + x, kBarY, kPx + d * 46 / 100, 0.67, "Icon_Dryer[30, 30]",
                                   UI_KIND_BUTTON | UI_GREEN | UI_FONT_TINY | UI_ALTERNATE_SKIN | UI_ATTACHED,
                                   ID_DRYER_POWER_CONTROL, "ID_DRYER_POWER_CONTROL", "");
                static constexpr const char* kZoneNames[] = {"ID_DRYER_TEMPERATURE_1", "ID_DRYER_TEMPERATURE_2",
                                                             "ID_DRYER_TEMPERATURE_3", "ID_DRYER_TEMPERATURE_4"};
                constexpr std::uint32_t kZoneStyle = UI_KIND_BUTTON | UI_FONT_SMALL | UI_ALTERNATE_SKIN | UI_ATTACHED;
                // Zones fill two rows of two to the right of the power button. With x = 5 and d =
                // 262 the left column runs from 124 to 196 and the right one from 196 to 267, the
                // slot's edge. The odd - 1, + 2 and + 1 make up for the rounding of the
                // percentages, so no strip of the button below shows between them.
                for (int zone = 0; zone < 4; ++zone) {
                    const bool left = zone % 2 == 0;
                    const int zx = left ? x + d * 46 / 100 - 1 : x + d * 73 / 100;
                    const int zw = left ? d * 27 / 100 + 2 : d * 27 / 100 + 1;
                    const double zy = zone < 2 ? kBarY : 9.35, zh = zone < 2 ? 0.67 : 0.65;
                    target->AddControl(1, 0, 0, kPx + zx, zy, kPx + zw, zh, nullptr, kZoneStyle,
                                       ID_DRYER_TEMPERATURE_1 + zone, kZoneNames[zone], "");
                }
            } else {
                main(ID_DRYER, "ID_DRYER", "<Dryer>");
                if (dryerType() == kDryerWithTemperature)
                    setting(ID_DRYER_TEMPERATURE_BUTTON, "ID_DRYER_TEMPERATURE_BUTTON");
                else
                    setting(ID_DRYER_POWER_BUTTON, "ID_DRYER_POWER_BUTTON");
            }
            break;
        case BarUnit::IrLamps:
            main(ID_IR_MODULE, "ID_IR_MODULE", "<IR Lamps>");
            setting(ID_IR_POWER_BUTTON, "ID_IR_POWER_BUTTON");
            break;
        case BarUnit::BeltHeater:
            main(ID_BELT_HEATER, "ID_BELT_HEATER", "<Heater>");
            if (beltModel()) setting(ID_BELT_HEATER_POWER_BUTTON, "ID_BELT_HEATER_POWER_BUTTON");
            break;
        case BarUnit::Feeder: main(ID_EXTERNAL_FEEDER, "ID_EXTERNAL_FEEDER", "<Feeder>"); break;
    }
}

// Sets what needs no refresh while the page stays up. The reference m points into machine, so
// machine has to live as long as m is used.
void UI_PAGE_StatusAndControls::OnShow() {
    KvrPanel* kvr = KvrPanel::Instance();
    const MachineRead machine;
    const PLOTTER& m = *machine;
    for (int c = 0; c < colourCount(); ++c) {
        // Parameters count colours from 1 while arrays and widget ids count from 0: c = 0 reads
        // InkSet.Color1.ColorIndex and writes the widget ID_INK1.
        const int index = ParmInt(fmt::format("InkSet.Color{}.ColorIndex", c + 1).c_str());
        // A colour not in use, or a missing KvrPanel, leaves the text empty, which removes the
        // icon instead of keeping one from an earlier showing.
        const std::string spec = kvr && m.Ink.ColourInUse[c] ? kvr->InkDropSpec(index, 2) : std::string();
        panelWidget(ID_INK1 + c)->SetIcon(spec.empty() ? nullptr : spec.c_str(), false);
    }
    // Update disables the controls of both units in glue mode, so the operator could no longer
    // switch them off there; they are put to 0 here. The washer also gets its command, the
    // pressure roll only its parameter.
    if (glueMode()) {
        setParm(ID_PRESSURE_ROLL, 0);
        setParm(ID_WASHER, 0);
        CTRL_ExecuteCommand(CMD_WASHER, 0);
    }
    panelWidget(ID_SPEED_LIMIT_MSG)->Printf("%d%%", static_cast<int>(SettingsParms.CarriageSpeedLimit));
    panelWidget(ID_PRESSURE_ROLL_HEATER)->SetMargins(0, 0);
    // During a job switching these units off needs a hold, so a stray touch does not spoil the print.
    const std::uint32_t hold = JobState.load() != printengine::kJobNone ? UI_HOLD_OFF : 0;
    // Outside a job hold is 0, which takes the bit off again. The cast gives the braced list a
    // single element type, which the loop needs.
    for (int id : {ID_WASHER, ID_PRESSURE_ROLL, static_cast<std::int32_t>(ID_STATIC_BARS)}) panelWidget(id)->SetFlags(hold, UI_HOLD_OFF);
    if (ParmInt("Options.EnableWidener") == 2) panelWidget(ID_WIDENER)->SetFlags(hold, UI_HOLD_OFF);
    if (ParmInt("Status.WidenerSelvedgesPresent") != 0)
        panelWidget(ID_STATIC_BAR_EL_SELVEDGES)->SetFlags(hold, UI_HOLD_OFF);
}

void UI_PAGE_StatusAndControls::Update(bool tick) {
    // Only timed updates count, so an extra refresh in between does not disturb the rhythm of the
    // fabric marks.
    updates_ += tick ? 1 : 0;
    const bool glue = glueMode();
    // Publishes the glue parameter as a status bit for other code. The atomic or/and touch this
    // bit alone, so changes made elsewhere to the other bits are not lost.
    if (glue)
        MachineStatusFlags.fetch_or(status_flag::GlueMode);
    else
        MachineStatusFlags.fetch_and(~status_flag::GlueMode);
    panelWidget(ID_IR_POWER_BUTTON)->Printf("%d%%", ParmInt("Settings.Belt.IRpower"));
    panelWidget(ID_DRYER_POWER_BUTTON)->Printf("%d%%", ParmInt("Settings.Belt.DryerPower"));
    panelWidget(ID_DRYER_TEMPERATURE_BUTTON)->Printf("%d%s", ParmInt("Settings.Belt.DryerTemperature"), kDegree);
    if (IsWasherModel()) {
        // Holds only while the washer is on: one that is off can still be switched on during a
        // job, but then not off again unless the option allows it.
        const bool lockedByJob = !ParmInt("Options.AllowDisableWasherWhilePrinting") && JobState.load() != printengine::kJobNone &&
                                 ParmInt("Status.Washer") != 0;
        panelWidget(ID_WASHER)->SetEnabled(!glue && !lockedByJob);
        panelWidget(ID_WASHER_WATER_FLOW_BUTTON)->Printf("%d%%", ParmInt("Settings.Washer.WaterFlow"));
    }
    // The plate's power steps are its vacuum zones (the power selects how many are open); a machine without
    // zones has 0, which would divide by zero: it shows no percentage.
    const MachineRead machine;
    // The setting counts from 0, hence the + 1: with 4 zones, setting 1 gives 2 * 100 / 4 = 50%
    // and setting 3 gives 100%.
    if (const int steps = machine->VacuumZoneCount; steps > 0)
        panelWidget(ID_VACUUM_PLATE_POWER_BUTTON)
            ->Printf("%d%%", (SettingsParms.VacuumPlatePower + 1) * 100 / steps);
    if (ParmInt("Options.EnableStaticBars"))
        panelWidget(ID_STATIC_BARS_POWER_BUTTON)->Printf("%d%%", ParmInt("Status.ElectrostaticBars.Power"));
    if (ParmInt("Options.EnableExtraction"))
        panelWidget(ID_EXTRACTION_COMPENSATION_BUTTON)
            ->Printf("%+d%%", ParmInt("Settings.Belt.ExtractionCompensation"));
    if (ParmInt("Options.EnableBeltHeater") && beltModel())
        panelWidget(ID_BELT_HEATER_POWER_BUTTON)->Printf("%d%s", ParmInt("Settings.Belt.HeaterPower"), kDegree);
    temperatures();
    // Three conditions must all hold: the rear protection closed, the unit fitted and no glue
    // mode.
    panelWidget(ID_PRESSURE_ROLL)
        ->SetEnabled(!(MachineStatusFlags.load() & status_flag::RearProtectionOpen) &&
                     ParmInt("Options.PressureRoll") != 0 && !glue);
    if (UvMachine())
        for (int c = 0; c < colourCount(); ++c)
            panelWidget(ID_INK1 + c)->Printf("%.1lf%s", static_cast<double>(machine->Ink.HeaterTemperature[c]), kDegree);
    if (ParmInt("Options.EnableDryer") == 2) {
        const double temperature = static_cast<double>(machine->DryerState.Input);
        panelWidget(ID_DRYER)->Printf("%s: %.1lf%s", "<Dryer>", temperature, kDegree);
        // With a setpoint of 60 the text is blue below 59.2 and black from there on; no upper
        // limit applies.
        tempColour(panelWidget(ID_DRYER_TEMPERATURE_BUTTON), temperature,
                   ParmInt("Settings.Belt.DryerTemperature") - 0.8, 1e9);
    }
    environment(tick);
    if (SettingsParms.ShowMediaCounter == 1) panelWidget(ID_MEDIA_COUNTER)->Printf("%.1f m", MediaCounter);
    if (!vacuumModel()) {
        const bool odd = updates_ % 2 != 0;
        // Both marks are decided from this one copy, so a fold bit that changes in between cannot
        // light them together. The end mark needs a running job, the drop mark does not. Showing
        // them on odd counts only makes them blink.
        const std::uint32_t word = MachineStatusFlags.load();
        panelWidget(ID_FABRIC_END)
            ->SetVisible(odd && JobState.load() != printengine::kJobNone && !(word & status_flag::FoldDetected) &&
                         !CTRL_GetStatus(ctrl_status::kMediaPresent));
        panelWidget(ID_FABRIC_DROP)->SetVisible(odd && (word & status_flag::FoldDetected));
    }
    if (KvrPanel* kvr = KvrPanel::Instance()) kvr->UpdateInkIcons(tick);
}

// The dryer program's zones, the pressure roll, the moving roll, the E+L widener and the belt heater.
void UI_PAGE_StatusAndControls::temperatures() {
    const MachineRead machine;
    const DryerRecord& dryer = machine->DryerState;
    const bool program = dryerType() == kDryerProgram;
    // While this is set the readings are not used: the zones are hidden and the main dryer button
    // carries a warning icon.
    const bool fault = dryer.SharedBools[1].Value();
    if (program && !fault) {
        for (int zone = 0; zone < 4; ++zone) {
            QVFwidget* w = panelWidget(ID_DRYER_TEMPERATURE_1 + zone);
            // Shorts 0 to 3 are measured values in tenths of a degree, 4 to 7 the limits in whole
            // degrees. A reading of 1234 is shown as 123 and turns blue when the limit is 124; 0
            // counts as no reading and leaves the field empty.
            const int tenths = dryer.SharedShorts[zone].Value();
            w->SetEnabled(false);
            if (tenths == 0)
                w->Printf("%s", "");
            else
                w->Printf("%3d%s", tenths / 10, kDegree);
            if (tenths / 10 < dryer.SharedShorts[4 + zone].Value())
                w->SetTextColor(0, 0, 255);
            else
                w->SetTextColor(0, 0, 0);
            // A pair of zones is shown while its first zone reports a temperature.
            w->SetVisible(dryer.SharedShorts[zone < 2 ? 0 : 2].Value() != 0);
        }
        QVFwidget* power = panelWidget(ID_DRYER_POWER_CONTROL);
        const bool on = dryer.SharedByte.Value() != 0;
        // A running dryer needs a hold to be switched off, job or no job; one that is off reacts
        // to a plain touch.
        power->SetFlags(on ? UI_GREEN | UI_HOLD_OFF : UI_GREEN, UI_HOLD_OFF);
        power->SetOn(on ? 1 : 0);
    } else {
        for (int zone = 0; zone < 4; ++zone) panelWidget(ID_DRYER_TEMPERATURE_1 + zone)->SetVisible(false);
    }
    // Passing null when there is no fault clears a warning left by an earlier update.
    if (program) panelWidget(ID_CALORA_SHOW_PANEL)->SetIcon(fault ? "Icon_Warning" : nullptr, false);

    const int setpoint = ParmInt("Status.PressureRollTemperatureSetpoint");
    const double roll = PressureRollTemperature / 10.0;
    QVFwidget* heater = panelWidget(ID_PRESSURE_ROLL_HEATER);
    if (beltModel()) {
        // A setpoint of 0 means the heater is off. Caption and icon replace each other, so each
        // branch clears the one it does not use. With a setpoint of 60 the text is blue below 58
        // and red above 70.
        if (setpoint != 0) {
            heater->SetIcon(nullptr, false);
            heater->Printf(" %d%s", setpoint, kDegree);
            tempColour(heater, roll, setpoint - 2, setpoint + 10);
        } else {
            heater->Printf("%s", "");
            heater->SetIcon("Icon_Cold", false);
        }
        panelWidget(ID_PRESSURE_ROLL)->Printf("%s %.1lf%s", "<Pressure roll>", roll, kDegree);
    } else if (ParmInt("Options.MovingRollHeater")) {
        heater->SetIcon(setpoint != 0 ? "Icon_Warm" : "Icon_Cold", false);
    }
    if (ParmInt("Options.EnableMovingRoll")) {
        QVFwidget* mode = panelWidget(ID_PRESSURE_ROLL_MODE);
        // The speed matters only in mode 1; in other modes the caption is emptied so that an old
        // number does not stay on the button.
        if (RollActiveMode.load() == 1)
            mode->Printf("%d %%", ParmInt("Motion.PressureRoll.PendulumSpeed"));
        else
            mode->Printf("%s", "");
    }
    if (ParmInt("Options.EnableWidener") == 2) {
        QVFwidget* grip = panelWidget(ID_STATIC_BAR_WIDENER_GRIP);
        if (ParmInt("Motion.EL.WithGrip") == 0) {
            grip->SetIcon("Icon_No_Grip", false);
            grip->Printf("%s", "");
        } else {
            grip->SetIcon(nullptr, false);
            grip->Printf("%d%%", ParmInt("Motion.EL.TensionSetpoint"));
        }
    }
    if (beltModel()) {
        const double belt = BeltMachine().BeltTemperature / 10.0;
        panelWidget(ID_BELT_HEATER)->Printf("%s %.1lf%s", "<Heater>", belt, kDegree);
        // Despite its name the value is a temperature in degrees here: it is printed with the
        // degree sign and compared with the measured belt. At 50 the text is blue below 48 and red
        // above 60.
        const int power = ParmInt("Settings.Belt.HeaterPower");
        tempColour(panelWidget(ID_BELT_HEATER_POWER_BUTTON), belt, power - 2, power + 10);
    }
}

void UI_PAGE_StatusAndControls::environment(bool tick) {
    const int pane = SettingsParms.LeftInfoPane;
    QVFwidget* info = panelWidget(ID_LEFT_INFO_PANE);
    if (pane == kPaneTime) {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        localtime_r(&now, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%d/%m %H:%M.%S", &parts);
        info->Printf("%s", text);
        return;
    }
    if (pane != kPaneEnvironment && pane != kPaneBuffer) return;
    if (pane == kPaneEnvironment) {
        const int t = MachineAmbient.Temperature.load(), h = MachineAmbient.Humidity.load();
        // On a tick the widgets are rewritten only when a reading changed. An update without tick
        // writes them regardless, and the initial -1000 makes the first tick write too.
        if (!tick || t != shownTemperature_ || h != shownHumidity_) {
            panelWidget(ID_ENV_T_TEXT)->Printf("%d%sC", t, kDegree);
            panelWidget(ID_ENV_H_TEXT)->Printf("%d%%", h);
            // 23 to 27 degrees inclusive keeps the neutral tint, as does a humidity of 50% or more
            // below.
            panelWidget(ID_ENV_T_ICON)
                ->SetIcon(t < 23   ? "Icon_Temperature[36,36]#000000FF"
                          : t > 27 ? "Icon_Temperature[36,36]#00FF0000"
                                   : "Icon_Temperature[36,36]#00000000",
                          false);
            panelWidget(ID_ENV_H_ICON)
                ->SetIcon(h < 50 ? "Icon_Humidity[36,36]#00FF8000" : "Icon_Humidity[36,36]#00000000", false);
            shownTemperature_ = t;
            shownHumidity_ = h;
        }
    }
    info->Printf("Buffer: %d%%", JOB_Progress());
}

// Both commands act on release; the press is reported as handled so that it is not passed on.
// Other ids go to OnUnhandledCommand for press and release alike.
bool UI_PAGE_StatusAndControls::OnCommand(int id, bool down) {
    QVFpanel* panel = QVFpanel::Instance();
    switch (id) {
        case ID_WASHER_OPTIONS: {
            if (down) return true;
            // The height grows with the options fitted: a belt machine with moving blade and air
            // blade gets 2.25 + 1.75 + 1 = 5.
            double h = beltModel() ? 2.25 : 1.25;
            if (ParmInt("Options.WasherMovingBlade")) h += 1.75;
            if (ParmInt("Options.BeltAirBlade")) h += 1;
            if (panel) panel->ShowFloatPage("WasherOptions", 0, h);
            return true;
        }
        case ID_CALORA_SHOW_PANEL:
            if (down) return true;
            // Set before ShowPage, because DeclareControls reads the flag to decide on the close
            // label.
            StatusPanelOpen = true;
            if (panel) panel->ShowPage(nullptr);
            return true;
        default: return OnUnhandledCommand(id, down);
    }
}
