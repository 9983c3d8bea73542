/*
 * Builds a column of input lights that fits the machine model and refreshes their states and
 * texts. Begin empties the tables, Bind pairs a widget id with a status code, and DeclareInputs
 * adds and binds the rows whose condition holds. Update then walks the bound pairs to switch the
 * lights and rewrites the texts of rows that show a measured value, finding those widgets through
 * the remembered ids. Begin belongs before the first Bind of a page, because DeclareInputs adds to
 * the table without emptying it.
 */
#include "pages/diag_indicators.h"

#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "state/machine_model.h"

namespace {

constexpr double kPx = 4096;  // grid values from here on are pixels
constexpr int kRowPitchPx = 17, kColumnTopPx = 30, kColumnRightPx = 35;
constexpr double kThinDiameterMm = 50;
// The rows that show a roll's value. Their codes follow the machine's status codes (the roll flags 171 and 172,
// the buttons from 184) but name no status: CTRL_GetStatus answers 0 for them, so the light stays off, and the
// code only keys the row whose text Update rewrites with the sensor or diameter each refresh.
enum ValueRow : std::int16_t {
    kWinderSensorRow = 173,
    kUnwinderSensorRow = 174,
    kWinderDiameterRow = 175,
    kUnwinderDiameterRow = 176,
    kFeederSensorRow = 177,
    kExtUnwinderSensorRow = 178,
    kExtUnwinderDiameterRow = 179,
    kExtWinderSensorRow = 180,
    kExtWinderDiameterRow = 181,
    kUnwinder500DiameterRow = 182,
    kUnwinder1000DiameterRow = 183,
};
// Holds the block 173 to 183 between the roll flag below and the button code above. A value row
// added at either end has to be named here as well.
static_assert(kWinderSensorRow > ctrl_status::kUnwinderRollFlag &&
              kUnwinder1000DiameterRow < ctrl_status::kPressureRollButton);
// The rows whose widget Update writes a text into, by code.
constexpr int kRememberedCodes[] = {ctrl_status::kPauseFoldSensor, ctrl_status::kAbortFoldSensor,
                                    kWinderSensorRow,      kUnwinderSensorRow,      kWinderDiameterRow,
                                    kUnwinderDiameterRow,  kFeederSensorRow,        kExtUnwinderSensorRow,
                                    kExtUnwinderDiameterRow, kExtWinderSensorRow,   kExtWinderDiameterRow,
                                    kUnwinder500DiameterRow, kUnwinder1000DiameterRow};

// The conditions under which a row is shown; holds turns each into a test of the model's traits or
// of an option.
enum class When { RollUpLimits, Rolls, BigRoll, DualUnwinder, ExtUnwinder, ExtWinder, Intro, OldFold, NewFold,
                  LegacyBelt, LegacyPanel, Covers };

struct DiagInputRow {
    const char* text;
    std::int16_t code;
    std::uint32_t colour;
    When when;
};

// The order here is the order on the screen. The fold sensor codes appear twice, but one machine
// has either the switch or the analogue kind, so at most one row of each pair is shown. Should
// kInputCount exceed the rows listed, the extra ones would be zero-filled, with a null text and
// the condition RollUpLimits.
constexpr DiagInputRow kInputs[DiagIndicators::kInputCount] = {
    {"Unwinder up limit", ctrl_status::kUnwinderRollFlag, UI_RED, When::RollUpLimits},
    {"Winder up limit", ctrl_status::kWinderRollFlagClear, UI_RED, When::RollUpLimits},
    {"Unwinder sensor  [000.0]", kUnwinderSensorRow, UI_RED, When::Rolls},
    {"Unwinder diameter  [000.0]", kUnwinderDiameterRow, UI_YELLOW, When::BigRoll},
    {"Winder sensor  [000.0]", kWinderSensorRow, UI_RED, When::Rolls},
    {"Winder diameter  [000.0]", kWinderDiameterRow, UI_YELLOW, When::BigRoll},
    {"Feeder sensor  [000.0]", kFeederSensorRow, UI_RED, When::BigRoll},
    {"Unwinder 500 diam. [000.0]", kUnwinder500DiameterRow, UI_YELLOW, When::DualUnwinder},
    {"Unwinder 1000 diam. [000.0]", kUnwinder1000DiameterRow, UI_YELLOW, When::DualUnwinder},
    {"Unwinder sensor  [000.0]", kExtUnwinderSensorRow, UI_RED, When::ExtUnwinder},
    {"Unwinder diameter  [000.0]", kExtUnwinderDiameterRow, UI_YELLOW, When::ExtUnwinder},
    {"Winder sensor  [000.0]", kExtWinderSensorRow, UI_RED, When::ExtWinder},
    {"Winder diameter  [000.0]", kExtWinderDiameterRow, UI_YELLOW, When::ExtWinder},
    {"Intr. media present", ctrl_status::kMediaPresent, UI_GREEN, When::Intro},
    {"Pause fold sensor", ctrl_status::kPauseFoldSensor, UI_YELLOW, When::OldFold},
    {"Abort fold sensor", ctrl_status::kAbortFoldSensor, UI_RED, When::OldFold},
    {"Pause fold sensor [00000]", ctrl_status::kPauseFoldSensor, UI_YELLOW, When::NewFold},
    {"Abort fold sensor [00000]", ctrl_status::kAbortFoldSensor, UI_RED, When::NewFold},
    {"Extraction sensor", ctrl_status::kExtractionSensor, UI_GREEN, When::LegacyBelt},
    {"Extraction stop", ctrl_status::kExtractionStop, UI_RED, When::LegacyBelt},
    {"Covers", ctrl_status::kCoversOpen, UI_YELLOW, When::Covers},
    {"Rear roll cover", ctrl_status::kProtectionStatus, UI_YELLOW, When::LegacyBelt},
    {"External stop", ctrl_status::kExternalStop, UI_RED, When::LegacyPanel},
    {"Thermal switch", ctrl_status::kThermalSwitch, UI_RED, When::Covers},
    {"Dryer Fan", ctrl_status::kDryerFanThermal, UI_RED, When::Rolls},
    {"Dryer Heater", ctrl_status::kDryerHeaterThermal, UI_RED, When::Rolls},
    {"IR Lamps ready", ctrl_status::kIrLampsOk, UI_GREEN, When::Rolls},
    {"Pressure roll", ctrl_status::kPressureRollButton, UI_BLUE, When::LegacyBelt},
    {"Belt run", ctrl_status::kMediaForwardButton, UI_BLUE, When::LegacyPanel},
    {"Belt speed less", ctrl_status::kSpeedDownButton, UI_BLUE, When::LegacyBelt},
    {"Belt speed more", ctrl_status::kSpeedUpButton, UI_BLUE, When::LegacyBelt},
    {"Pause button", ctrl_status::kRearPauseButton, UI_BLUE, When::LegacyPanel},
};

// Evaluated when the inputs are declared. Update does not ask again, so a changed option shows
// only after the next DeclareInputs.
bool holds(When when) {
    const MachineTraits& m = ModelTraits();
    // One option covers two cases: 1 is the big roll and 2 the dual unwinder, so their rows never
    // appear together.
    const int builtin = ParmInt("Options.BuiltinWinderUnwinder");
    switch (when) {
    case When::RollUpLimits: return IsMachineModel(MachineModel::Re3);
    case When::Rolls: return m.rollControl;
    case When::BigRoll: return builtin == 1;
    case When::DualUnwinder: return builtin == 2;
    case When::ExtUnwinder: return ParmInt("Options.ExternalUnwinderType") == 2;
    case When::ExtWinder: return ParmInt("Options.ExternalWinderType") == 2;
    case When::Intro: return m.mediaIntroInput;
    case When::OldFold: return m.foldSensor == FoldSensor::Switch;
    case When::NewFold: return m.foldSensor == FoldSensor::Analogue;
    case When::LegacyBelt: return m.belt && m.legacyPlc;
    case When::LegacyPanel: return m.legacyPanelInputs;
    case When::Covers: return m.coverInputs;
    }
    return false;
}

// The cast cuts off the fraction, so adding 0.5 first rounds values from zero upwards: 12.4 gives
// 12 and 12.5 gives 13.
int rounded(double value) { return static_cast<int>(value + 0.5); }

// A diameter LED: red while the roll is nearly empty.
void diameter(QVFwidget* led, const char* format, double mm) {
    // The format must hold exactly one floating-point conversion, because mm is the only argument
    // passed with it.
    led->Printf(format, mm);
    // The limit itself counts as enough: 49.9 gives state 1 and 50.0 gives state 0. A diameter of
    // 0 is also below the limit and shows red.
    led->SetState(mm < kThinDiameterMm ? 1 : 0, UI_RED, false);
}

}  // namespace

// The result is meant to be combined into a control's style with a bitwise or, so 0 adds no
// colour. That is the answer for -1, the value callers start from, and for every code not listed.
std::uint32_t DiagStatusColour(int statusCode) {
    switch (statusCode) {
    case -3: return UI_RED;
    case -2: return UI_YELLOW;
    case 1: return UI_GREEN;
    default: return 0;
    }
}

// Here n counts the rows of kInputs, not the lights on the screen. The two differ as soon as an
// earlier row is left out.
bool DiagIndicators::InputExists(int n) { return n >= 0 && n < kInputCount && holds(kInputs[n].when); }

// Empties all three members together, since ids remembered from an earlier layout would point
// Update at widgets of that layout.
void DiagIndicators::Begin() {
    table_ = {};
    count_ = 0;
    remembered_ = {};
}

// The last place of the table is kept free for the empty entry that ends it, so at most kTableRows
// - 1 lights fit. A refused light is logged and leaves the table unchanged. Id and code are stored
// in 16 bits and must fit there.
bool DiagIndicators::Bind(int id, int code) {
    if (count_ >= kTableRows - 1) {
        PageLog("Diagnostics: LED %d (status %d) not bound, the table holds %d", id, code, kTableRows - 1);
        return false;
    }
    table_[count_++] = {static_cast<std::int16_t>(id), static_cast<std::int16_t>(code)};
    // The index is valid because count_ was below kTableRows - 1 before it was raised.
    table_[count_] = {};
    return true;
}

// Searches kRememberedCodes, whose positions match those of remembered_, so the two must be kept
// equally long. The answer 0 means that no such row is shown, which Update uses to skip its text.
int DiagIndicators::Remembered(int code) const {
    for (std::size_t i = 0; i < remembered_.size(); ++i)
        if (kRememberedCodes[i] == code) return remembered_[i];
    return 0;
}

// Rows that do not apply are passed over without using up an id or a line, so the column has no
// gaps. If the first two rows are absent, the third one gets kFirstInputId and the top line.
void DiagIndicators::DeclareInputs(QVFpage* target, int screenWidth) {
    target->AddControl(1, 0, 0, 6.35, 0.5, 1.5, 4.35, nullptr, UI_KIND_GROUP, 0, "", "Inputs");
    // Cleared here too, so that a row which no longer applies is not left with its old id.
    remembered_ = {};
    int n = 0;
    for (const DiagInputRow& row : kInputs) {
        if (!holds(row.when)) continue;
        const int id = kFirstInputId + n;
        // Both coordinates are given in pixels by adding kPx. The fourth light, n = 3, stands at
        // 30 + 17 x 3 = 81 pixels; on a screen 1024 wide the column lies at 989.
        target->AddControlRow(1, 0, 0, kPx + screenWidth - kColumnRightPx, kPx + kColumnTopPx + kRowPitchPx * n, 0, 0,
                              "[17,17]", row.colour | UI_KIND_LED | UI_RIGHT | UI_FONT_TINY, id, "ID_LED1+line",
                              row.text);
        Bind(id, row.code);
        // Remembered whether or not Bind found room, so a value row still gets its text when the
        // table is full.
        for (std::size_t i = 0; i < remembered_.size(); ++i)
            if (kRememberedCodes[i] == row.code) remembered_[i] = id;
        ++n;
    }
    table_[count_] = {};
}

// Expects a page on which the bound widgets exist, as the pointers from FindWidget are used
// untested.
void DiagIndicators::Update(QVFpage& page) const {
    // Stops at the count or at id 0, so 0 cannot serve as the id of a light. The loop runs before
    // the texts because it sets the value rows off, and the diameter rows take their red state
    // afterwards.
    for (int i = 0; i < count_ && table_[i].id != 0; ++i)
        page.FindWidget(table_[i].id)->SetOn(CTRL_GetStatus(table_[i].code));
    const MachineTraits& m = ModelTraits();
    if (m.foldSensor == FoldSensor::Analogue) {
        if (int id = Remembered(ctrl_status::kPauseFoldSensor))
            page.FindWidget(id)->Printf("Pause fold sensor [%05d]", CTRL_GetStatus(ctrl_status::kAbortFoldLevel));
        if (int id = Remembered(ctrl_status::kAbortFoldSensor))
            page.FindWidget(id)->Printf("Abort fold sensor [%05d]", CTRL_GetStatus(ctrl_status::kPauseFoldLevel));
    }
    // The read must stay alive to the end of the method, since p refers to the machine it holds.
    const MachineRead machine;
    const PLOTTER& p = *machine;
    // These rolls are skipped as a group on models without roll control. Inside, each remembered
    // id decides alone, so a model with only some of the rows needs no further test.
    if (m.rollControl) {
        if (int id = Remembered(kUnwinderSensorRow)) page.FindWidget(id)->Printf("Unwinder sensor [%d]", rounded(p.UnwinderRoll.Sensor));
        if (int id = Remembered(kUnwinderDiameterRow)) diameter(page.FindWidget(id), "Unwinder diameter [%.1lf]", p.UnwinderRoll.Diameter);
        if (int id = Remembered(kFeederSensorRow)) page.FindWidget(id)->Printf("Feeder sensor [%d]", rounded(p.FeederRoll.Sensor));
        if (int id = Remembered(kWinderSensorRow)) page.FindWidget(id)->Printf("Winder sensor [%d]", rounded(p.WinderRoll.Sensor));
        if (int id = Remembered(kWinderDiameterRow)) diameter(page.FindWidget(id), "Winder diameter [%.1lf]", p.WinderRoll.Diameter);
        // The dual unwinder's first drive is the 1000 mm one.
        if (int id = Remembered(kUnwinder500DiameterRow))
            page.FindWidget(id)->Printf("Unwinder 500 diam. [%.1lf]", static_cast<double>(p.DualUnwinderDiameters[1]));
        if (int id = Remembered(kUnwinder1000DiameterRow))
            page.FindWidget(id)->Printf("Unwinder 1000 diam. [%.1lf]", static_cast<double>(p.DualUnwinderDiameters[0]));
    }
    // The external rolls stand outside the test above because their rows depend on options, not on
    // roll control. The doubled percent sign prints one: a sensor value of 42.6 reads "Unwinder
    // sensor [43%]".
    if (int id = Remembered(kExtUnwinderSensorRow)) page.FindWidget(id)->Printf("Unwinder sensor [%d%%]", rounded(p.ExtUnwinderRoll.Sensor));
    if (int id = Remembered(kExtUnwinderDiameterRow)) diameter(page.FindWidget(id), "Unwinder diameter [%.1lf]", p.ExtUnwinderRoll.Diameter);
    if (int id = Remembered(kExtWinderSensorRow)) page.FindWidget(id)->Printf("Winder sensor [%d%%]", rounded(p.ExtWinderRoll.Sensor));
    if (int id = Remembered(kExtWinderDiameterRow)) diameter(page.FindWidget(id), "Winder diameter [%.1lf]", p.ExtWinderRoll.Diameter);
}
