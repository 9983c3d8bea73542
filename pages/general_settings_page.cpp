/*
 * Builds a settings page from a table of rows. DeclareControls walks kRows in order, asks present
 * whether the model, the options or the simulator call for a row, and adds a label, a value field
 * and perhaps a unit for each one kept. Rows left out take no space, since y and the label ids
 * advance only for rows that are shown. compactLayout sets the starting height and spacing
 * beforehand, and glueModel helps decide on the button at the bottom.
 */
#include "pages/general_settings_page.h"

#include "app/kvr_app.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "pages/page_helpers.h"
#include "state/machine_model.h"

namespace {

constexpr int kMenuEntry = 210;
constexpr int kFirstLabelId = 1623;
constexpr int kGlueId = 215;
constexpr double kLabelX = 1.25, kLabelW = 3.95, kValueX = 5.25, kValueW = 0.75, kUnitX = 6.0, kUnitW = 1.0;
constexpr double kRowH = 0.55, kWideValueW = 2.0;
constexpr std::uint32_t kLabelStyle = UI_KIND_LABEL | UI_FONT_MEDIUM | UI_RIGHT;
constexpr std::uint32_t kUnitStyle = UI_KIND_LABEL | UI_FONT_MEDIUM | UI_LEFT;
constexpr std::uint32_t kValueStyle = UI_KIND_VALUE | UI_FONT_NONE | UI_CENTER;
constexpr std::uint32_t kWideStyle = UI_KIND_VALUE | UI_FONT_NONE;
constexpr std::uint32_t kGlueStyle = UI_KIND_BUTTON | UI_GREEN | UI_FONT_MEDIUM | UI_CENTER;

// Each condition is answered by present, which needs a case for a new name; without one it returns
// false and the row stays hidden.
enum class When { Always, TwoHeadsPerColour, WasherModel, Dryer, StaticBars, PressureRoll, XOverrunModel, InkDust,
                  UnwinderModel, Simulator };

// One row: label, value field (or two for the X overruns) and unit.
struct Row {
    When when;
    const char* label;
    int id;
    const char* idName;
    // Null adds no unit label and uses up no label id.
    const char* unit;
    std::uint32_t valueStyle = kValueStyle;
    // A wide field of 2.0 runs from 5.25 to 7.25, across the unit column at 6.0, so the rows that
    // use it have no unit.
    double valueW = kValueW;
    // Empty caption instead of the label text.
    bool noCaption = false;
};

constexpr const char* kSeconds = "<seconds>";
// Order here is order on the page and also decides the label ids. If the active heads row is
// absent, the speed limit takes 1623 and its % sign 1624, shaded scan lines takes 1625, and the
// head heater label gets 1626.
constexpr Row kRows[] = {
    {When::TwoHeadsPerColour, "<Active heads>", 211, "ID_ACTIVEHEADSROWS", nullptr},
    {When::Always, "<Limit carriage speed to>", 212, "ID_CARRIAGE_SPEED_LIMIT", "%"},
    {When::Always, "<Shaded scan lines>", 961, "ID_SHADED_PASS_SIZE", nullptr},
    {When::Always, "<Head heater enabled for>", 213, "ID_HEAD_HEATER_TIMEOUT", "<minutes>"},
    {When::Always, "<End of print feeding>", 979, "ID_END_OF_PRINT_FEEDING", "mm"},
    {When::Always, "<VuzurUviz feeding lines>", 960, "ID_SMART_BIDIR_SIZE", nullptr},
    {When::WasherModel, "<Washer timeout>", 976, "ID_WASHER_TIMEOUT", kSeconds},
    {When::Dryer, "<Heater/Dryer timeout>", 975, "ID_HEATERS_TIMEOUT", kSeconds},
    {When::StaticBars, "<Electrostatic bars timeout>", 214, "ID_STATIC_BARS_TIMEOUT", kSeconds},
    {When::PressureRoll, "<Pressure roll timeout>", 978, "ID_PRESSURE_ROLL_TIMEOUT", kSeconds},
    {When::XOverrunModel, "<X overrun (start/end)>", 953, "ID_X_OVERRUN_MM_START", "mm"},
    {When::InkDust, "<Ink dust exauster>", 916, "ID_ENABLE_INK_DUST_EXAUSTER", nullptr,
     UI_KIND_VALUE | UI_FONT_NONE | UI_LEFT, kWideValueW},
    {When::UnwinderModel, "<Roll diameter of media near end warning>", 222, "ID_MEDIA_NEAR_END_DIAMETER", "mm"},
    {When::Always, "<Left info pane>", 217, "ID_LEFT_INFO_PANE", nullptr, kWideStyle, kWideValueW, true},
    {When::Always, "<Right info pane>", 218, "ID_RIGHT_INFO_PANE", nullptr, kWideStyle, kWideValueW, true},
    {When::Simulator, "Ink consumption computation", 216, "ID_ENABLE_INK_COMPUTATION", nullptr, kWideStyle,
     kWideValueW, true},
};

bool present(When when, int model) {
    switch (when) {
        case When::Always: return true;
        case When::TwoHeadsPerColour: return ParmInt("HeadsLayout.HeadsPerColor") >= 2;
        case When::WasherModel: return IsWasherModel();
        case When::Dryer: return ParmInt("Options.EnableDryer") != 0;
        case When::StaticBars: return ParmInt("Options.EnableStaticBars") != 0;
        case When::PressureRoll: return ParmInt("Options.PressureRoll") != 0;
        case When::XOverrunModel: return ModelTraits(model).family == MachineFamily::ServoBelt;
        case When::InkDust: return ParmInt("Options.InkDustExauster") != 0;
        case When::UnwinderModel: return ModelTraits(model).rollControl;
        case When::Simulator: {
            const KvrApp* app = KvrApp::Instance();
            return app && app->IsSimulator();
        }
    }
    return false;
}

bool compactLayout(int model) {
    const MachineFamily family = ModelTraits(model).family;
    return (family == MachineFamily::ServoRolls || family == MachineFamily::ServoBelt) &&
           (ParmInt("Options.EnableStaticBars") != 0 || ParmInt("Options.PressureRoll") != 0);
}

bool glueModel(int model) { return ModelTraits(model).glueApplication; }

}  // namespace

void UI_PAGE_GeneralSettings::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuSettings", kMenuEntry);
    const int model = ModelCode();
    const bool compact = compactLayout(model);
    const double pitch = compact ? 0.6 : 0.7;
    double y = compact ? 0.1 : 0.7;
    int labelId = kFirstLabelId;
    for (const Row& row : kRows) {
        if (!present(row.when, model)) continue;
        target->AddControl(1, 0, 0, kLabelX, y, kLabelW, kRowH, nullptr, kLabelStyle, labelId++, "label++", row.label);
        double unitX = kUnitX;
        // Id 953 stands for two fields: the start from 5.25 to 6.0 and the end, id 954, from 6.05
        // to 6.8. The unit moves to 6.85 to clear them, and the row's own valueStyle and valueW
        // are not used.
        if (row.id == 953) {
            target->AddControl(1, 0, 0, kValueX, y, kValueW, kRowH, nullptr, kValueStyle, 953, "ID_X_OVERRUN_MM_START",
                               "<X start overrun>");
            target->AddControl(1, 0, 0, 6.05, y, kValueW, kRowH, nullptr, kValueStyle, 954, "ID_X_OVERRUN_MM_END",
                               "<X end overrun>");
            unitX = 6.85;
        } else {
            // noCaption only blanks the text handed to the value field; the label beside it is
            // still drawn.
            target->AddControl(1, 0, 0, kValueX, y, row.valueW, kRowH, nullptr, row.valueStyle, row.id, row.idName,
                               row.noCaption ? "" : row.label);
        }
        if (row.unit)
            target->AddControl(1, 0, 0, unitX, y, kUnitW, kRowH, nullptr, kUnitStyle, labelId++, "label++", row.unit);
        y += pitch;
    }
    // The button keeps its place at 9.25 however many rows came before.
    if (glueModel(model) && ParmInt("Options.EnableMovingRoll") == 0)
        target->AddControl(1, 0, 0, 5.0, 9.25, 3.0, 0.75, nullptr, kGlueStyle, kGlueId, "ID_GLUE_APPLICATION_MODE",
                           "<Glue application mode>");
    if (table) table[rowCount] = PageControl{};
}
