// The main panel's commands of the status side panel (choice lists and unit switches), cleaning, adding users
// and the follow-ups of parameter edits.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "app/parameters/model_presets.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/widget_flags.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "printengine/head_calls.h"
#include "printengine/head_init.h"
#include "state/app_state.h"
#include "state/command_ids.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

namespace {

constexpr int kPopupRowHeight = 35;

// An entry with an empty name counts as undeclared, just like a missing one: both are logged and
// leave everything as it was. The call is recorded before the value is set, so anything the change
// itself records comes after it in the trace.
bool setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    if (!p || !p->Name()[0]) {
        panelcall::Log("Parameter %s is not declared: nothing set", key);
        return false;
    }
    panelcall::Record("Set(%s, %g)", key, value);
    p->SetValue(value);
    return true;
}

// The counterpart of setParm for callers that hold a command id, which doubles as the parameter's
// id. Here a null result is the one sign of an undeclared parameter.
bool setParmById(int id, double value) {
    QVFparm* p = QVFparm::GetById(id);
    if (!p) {
        panelcall::Log("Parameter id %d is not declared: nothing set", id);
        return false;
    }
    panelcall::Record("Set(%d, %g)", id, value);
    p->SetValue(value);
    return true;
}

// The servo belt machines drive their pressure roll and heaters as units of their own.
bool servoBeltMachine() { return ModelTraits().beltServo; }

// Every state other than kJobNone counts, so a job that is still aborting is active too.
bool jobActive() { return JobState.load() != printengine::kJobNone; }

// The degree sign as its two UTF-8 bytes, so the text does not depend on the encoding of the
// source.
constexpr const char kDegree[] = "\xC2\xB0";
constexpr const char* kNoColourToClean = "<No colour to clean>|<Ink loading is off, or the colour is not in use>";

}  // namespace

// Shows the rows as a popup at the control and returns the chosen row counted from 1, or 0 when
// nothing is to change. Callers test the result for 0 and compute their value from the row number,
// so the order of the rows and that formula must be changed together. An id outside the slots
// opens the list without a control to belong to.
int KvrPanel::choose(int id, const ChoiceRows& rows) {
    std::vector<const char*> items;
    for (const std::string& r : rows) items.push_back(r.c_str());
    // The null pointer ends the list. The other pointers lead into the strings of rows, which the
    // caller keeps alive until the popup has answered.
    items.push_back(nullptr);
    const int chosen = Popup(id >= 0 && id < kSlotCount ? &Slot(id) : nullptr, nullptr, items.data(), nullptr,
                             kPopupRowHeight);
    panelcall::Record("Popup(%d) = %d", id, chosen);
    // A negative answer or one past the last row becomes 0 here, because callers use the row
    // without another check: tensionChoice indexes its table with it. An answer of exactly 0
    // passes through without a log line.
    if (chosen < 0 || chosen > static_cast<int>(rows.size())) {
        panelcall::Log("List of control %d answered %d of %zu rows: nothing changed", id, chosen, rows.size());
        return 0;
    }
    return chosen;
}

// Offers eleven fixed rows, 0% to 100% in tens, and stores first + step * row. The caller's first
// and step must reproduce the labels: with -10 and 10, row 1 gives 0, row 4 gives 30 and row 11
// gives 100.
void KvrPanel::percentChoice(int id, const char* key, int first, int step) {
    ChoiceRows rows;
    for (int v = 0; v <= 100; v += 10) rows.push_back(fmt::format("{}%", v));
    if (const int r = choose(id, rows)) {
        const int v = first + step * r;
        setParm(key, v);
        Slot(id).Printf("%d%%", v);
    }
}

// Row 1 selects speed, the rows after it a tension from the table. In remote mode the key does
// nothing, not even open the list; a cancelled list still refreshes the panel.
void KvrPanel::tensionChoice(int id) {
    if (CTRL_IsRemoteMode()) return;
    static constexpr int kTension[] = {5, 7, 10, 15, 20, 30, 40, 50, 60, 80, 100};
    ChoiceRows rows = {"Speed"};
    for (int t : kTension) rows.push_back(fmt::format("Tension {}%", t));
    const int r = choose(id, rows);
    if (r == 1) {
        setParm("Motion.EL.WithGrip", 0);
    } else if (r > 1) {
        // WithGrip holds 0 for speed or the one-based position in kTension, while the setpoint
        // holds the percentage itself. Row 5, "Tension 15%", stores 4 and kTension[3], which is
        // 15. A tension inserted into the table therefore shifts the stored positions of those
        // behind it.
        setParm("Motion.EL.WithGrip", r - 1);
        setParm("Motion.EL.TensionSetpoint", kTension[r - 2]);
    }
    Refresh(false);
}

void KvrPanel::pressureRollSwitch(int value) {
    const MachineRead machine;
    // A machine being rebuilt shows no roll move asked for: the switch would toggle the parameter instead.
    PLOTTER* const m = machine.Given();
    if (!m) {
        panelcall::Log("Pressure roll not switched: the machine is being rebuilt");
        return;
    }
    QVFparm* roll = QVFparm::GetById(ID_PRESSURE_ROLL);
    // On a servo belt machine with the roll on and a move already asked for, the key requests a
    // roll mode and leaves the parameter on. This path does not look at value, unlike the toggle
    // below.
    if (servoBeltMachine() && m->MediaFeed.PressureRollMoveRequest.load() && roll && static_cast<int>(*roll)) {
        m->MediaFeed.RollModeRequest = 1;
        return;
    }
    // A value of 0 changes nothing; any other value inverts the parameter, whatever the number is.
    // The text is refreshed for this one control instead of the whole panel.
    if (value != 0 && roll) {
        setParmById(ID_PRESSURE_ROLL, static_cast<int>(*roll) ? 0 : 1);
        RefreshParmText(ID_PRESSURE_ROLL);
    }
}

// On servo belt machines the list sets just the pendulum speed, and opens only while mode 1 is
// active. On the others one list sets both: mode 0 is stopped, 1 forward and reverse at a speed, 2
// automatic.
void KvrPanel::pressureRollMode(int id) {
    if (servoBeltMachine()) {
        if (RollActiveMode.load() != 1) return;
        ChoiceRows rows;
        for (int v = 10; v <= 100; v += 10) rows.push_back(fmt::format("{}%", v));
        if (const int r = choose(id, rows)) setParm("Motion.PressureRoll.PendulumSpeed", 10 * r);
    } else {
        ChoiceRows rows = {"<Stopped>", "<Forward/Reverse> 25%", "<Forward/Reverse> 50%",
                           "<Forward/Reverse> 75%", "<Forward/Reverse> 100%", "<Automatic>"};
        const int r = choose(id, rows);
        if (r == 0) return;
        if (r == 1) {
            RollActiveMode = 0;
        } else if (r == 6) {
            RollActiveMode = 2;
        } else {
            RollActiveMode = 1;
            // Rows 2 to 5 carry the speeds: row 3 gives 25 * 2 = 50. Rows 1 and 6 leave the stored
            // speed alone, so it is kept for a later choice.
            setParm("Motion.PressureRoll.PendulumSpeed", 25 * (r - 1));
        }
        panelcall::Record("RollMode(%d)", RollActiveMode.load());
        panelcall::Record("CTRL_UpdateMotionParameters(1)");
        // Comes after the mode and the speed are both stored, so the update does not run between
        // the two with a mixed pair.
        CTRL_UpdateMotionParameters(true);
    }
    Refresh(false);
}

// The same parameter has two meanings: a temperature on servo belt machines, with 0 for off, and a
// plain 0 or 1 switch on the others.
void KvrPanel::pressureRollHeater(int id) {
    if (servoBeltMachine()) {
        ChoiceRows rows = {"OFF"};
        for (int t = 40; t <= 60; t += 5) rows.push_back(fmt::format("{}{}", t, kDegree));
        const int r = choose(id, rows);
        if (r == 0) return;
        // Row 1 is "OFF"; the temperatures start at row 2, so row 2 gives 40, row 3 gives 45 and
        // row 6 gives 60.
        const int setPoint = r == 1 ? 0 : 5 * r + 30;
        setParm("Status.PressureRollTemperatureSetpoint", setPoint);
        // Taken after the list has closed, so the operator can take any time over the choice
        // without the machine being held.
        const MachineRead machine;
        if (QVFdrv* heater = machine->InkHeaterUnits[1]) {
            // The unit takes ten times the shown temperature: 45 is sent as 450. The set point
            // goes before Run, so the heater does not start on the previous one. Without a unit
            // the parameter is still stored.
            heater->Set("SetPoint", nullptr, 10 * setPoint);
            heater->Set("Run", nullptr, setPoint != 0 ? 1 : 0);
        }
    } else {
        setParm("Status.PressureRollTemperatureSetpoint", ParmInt("Status.PressureRollTemperatureSetpoint") ? 0 : 1);
    }
    Refresh(false);
}

// Servo belt machines choose a temperature from 40 to 80, the others a percentage, and both land
// in the same parameter. Its value can be read correctly only together with the model.
void KvrPanel::beltHeaterPower(int id) {
    if (!servoBeltMachine()) {
        percentChoice(id, "Settings.Belt.HeaterPower", -10, 10);
        return;
    }
    ChoiceRows rows;
    for (int t = 40; t <= 80; t += 10) rows.push_back(fmt::format("{}{}", t, kDegree));
    if (const int r = choose(id, rows)) {
        // Row 1 gives 40 and row 5 gives 80, which the board receives as 800. Just the set point
        // is sent here; Run belongs to the ID_BELT_HEATER command.
        const int power = 10 * r + 30;
        setParm("Settings.Belt.HeaterPower", power);
        const MachineRead machine;
        if (QVFdrv* board = machine->BeltHeaterBoard) board->Set("SetPoint", nullptr, 10 * power);
    }
}

void KvrPanel::extractionCompensation(int id) {
    ChoiceRows rows;
    // Seventeen rows from -8% to +8%. Zero has its own text because the signed format would print
    // it as "+0%".
    for (int v = -8; v <= 8; ++v) rows.push_back(v == 0 ? std::string(" 0%") : fmt::format("{:+d}%", v));
    if (const int r = choose(id, rows)) {
        // Row 9 is the zero in the middle, hence the offset: row 1 stores -8 and row 17 stores +8.
        setParm("Settings.Belt.ExtractionCompensation", r - 9);
        Slot(id).Printf("%+d%%", r - 9);
    }
}

// Builds its own rows instead of using percentChoice because the list starts at 10%: row 1 stores
// 10, and a flow of 0 cannot be chosen here.
void KvrPanel::waterFlowChoice(int id) {
    ChoiceRows rows;
    for (int v = 10; v <= 100; v += 10) rows.push_back(fmt::format("{}%", v));
    if (const int r = choose(id, rows)) {
        setParm("Settings.Washer.WaterFlow", 10 * r);
        Slot(id).Printf("%d%%", 10 * r);
    }
}

// The list has one row for each vacuum zone. The zone count is read in a lambda so that the
// machine is released before the popup opens; 0 stands for a machine being rebuilt, and a machine
// that reports no zones still gets one row.
void KvrPanel::vacuumPowerChoice(int id) {
    // The zones of a machine being rebuilt are not known: no list of powers it may not have.
    const int steps = [] {
        const MachineRead machine;
        return machine ? std::max(1, static_cast<int>(machine->VacuumZoneCount)) : 0;
    }();
    if (steps == 0) {
        panelcall::Log("Vacuum power not chosen: the machine is being rebuilt");
        return;
    }
    ChoiceRows rows;
    // Whole-number division rounds down: three zones give 33%, 66% and 100%. Multiplying before
    // dividing keeps the last row at exactly 100%.
    for (int i = 0; i < steps; ++i) rows.push_back(fmt::format("{}%", (i + 1) * 100 / steps));
    if (const int r = choose(id, rows)) {
        // What is stored is the zero-based step, not the percentage: with three zones, 66% is
        // stored as 1.
        setParm("Settings.VacuumPlate.Power", r - 1);
        ShowPage(nullptr);
    }
}

void KvrPanel::dryerLinkLed(int id) {
    // The new state shows at once; the side panel's next update shows the link's own again.
    QVFwidget& w = Slot(id);
    const MachineRead machine;
    // The link's byte is only read here. Zero draws the key as on and any other value draws it as
    // off, the opposite of what the link reports at this moment.
    if (static_cast<int>(machine->DryerState.SharedByte) == 0) {
        w.SetFlags(1 | UI_HOLD_OFF, UI_LED_MASK | UI_HOLD_ON | UI_HOLD_OFF);
        w.SetOn(1);
    } else {
        w.SetFlags(1, UI_LED_MASK | UI_HOLD_ON | UI_HOLD_OFF);
        w.SetOn(0);
    }
}

// Returns true for each id it knows, even where a condition kept the command from doing anything;
// false means solely that the id is not one of its own. Most unit switches pass the current value
// of their status parameter on to the output, so that parameter must be changed before the command
// arrives.
bool KvrPanel::sidePanelCommand(int id, int value) {
    // Reads of the machine last a case at the most: never across a choice the operator makes.
    switch (id) {
        case ID_STATIC_BARS_POWER_BUTTON: percentChoice(id, "Status.ElectrostaticBars.Power", -10, 10); return true;
        case ID_WIDENER:
            // Unlike the switches that follow a parameter, this one inverts the status the machine
            // reports.
            panelcall::SetOutput(ctrl_output::kWidener, CTRL_GetStatus(ctrl_status::kWidener) ? 0 : 1);
            Refresh(false);
            return true;
        case ID_STATIC_BAR_WIDENER_GRIP: tensionChoice(id); return true;
        case ID_PRESSURE_ROLL: pressureRollSwitch(value); return true;
        case ID_PRESSURE_ROLL_MODE: pressureRollMode(id); return true;
        case ID_PRESSURE_ROLL_HEATER: pressureRollHeater(id); return true;
        case kPanelPressureRollModeKeys:
            // With key states of 0 or 1 the sum gives the same codes that pressureRollMode stores:
            // no key is 0, the pendulum key 1, the automatic key 2.
            RollActiveMode = static_cast<std::uint8_t>(RollButtons.Pendulum + 2 * RollButtons.Auto);
            panelcall::Record("RollMode(%d)", RollActiveMode.load());
            return true;
        case ID_EXTRACTION:
            panelcall::SetOutput(ctrl_output::kExtraction, ParmInt("Status.Extraction") != 0 ? 1 : 0);
            Refresh(false);
            return true;
        case kPanelRefresh: Refresh(false); return true;
        case ID_EXTRACTION_COMPENSATION_BUTTON: extractionCompensation(id); return true;
        case ID_DRYER:
            panelcall::SetOutput(ctrl_output::kDryer, ParmInt("Status.Dryer"));
            Refresh(false);
            return true;
        case ID_DRYER_POWER_BUTTON: percentChoice(id, "Settings.Belt.DryerPower", -10, 10); return true;
        case ID_DRYER_TEMPERATURE_BUTTON:
            if (QVFparm* p = QVFparm::Find("Settings.Belt.DryerTemperature")) EditText("<Heater temperature>", p, 0);
            Refresh(false);
            return true;
        case ID_BELT_HEATER:
            panelcall::SetOutput(ctrl_output::kBeltHeater, ParmInt("Status.BeltHeater"));
            Refresh(false);
            // The machine is held just for this statement, after the output has been switched. Run
            // takes the value of the command, not the parameter.
            if (const MachineRead machine; servoBeltMachine() && machine->BeltHeaterBoard)
                machine->BeltHeaterBoard->Set("Run", nullptr, value);
            return true;
        case ID_BELT_HEATER_POWER_BUTTON: beltHeaterPower(id); return true;
        case ID_WASHER:
            // Switching off goes through at any time. Switching on needs an active job or a media
            // feeding status of exactly 1; otherwise no command is sent.
            if (ParmInt("Status.Washer") == 0) {
                CTRL_ExecuteCommand(CMD_WASHER, 0);
            } else if (jobActive() || CTRL_GetStatus(ctrl_status::kMediaFeeding) == 1) {
                CTRL_ExecuteCommand(CMD_WASHER, 1);
            }
            return true;
        case ID_ANTIFOAM:
            if (const MachineRead machine; PLOTTER* m = machine.Given()) {
                panelcall::Record("Antifoam(5000)");
                m->AntifoamDose = 5000;
            } else {
                panelcall::Log("Antifoam not dosed: the machine is being rebuilt");
            }
            return true;
        case ID_WASHER_WATER_FLOW_BUTTON: waterFlowChoice(id); return true;
        case ID_VACUUM:
            // Any feeding other than 0 is enough here, where the washer asks for exactly 1. The
            // condition covers switching off as well as on.
            if (jobActive() || CTRL_GetStatus(ctrl_status::kMediaFeeding) != 0) {
                panelcall::SetOutput(ctrl_output::kVacuum, ParmInt("Status.Vacuum"));
                Refresh(false);
            }
            return true;
        case ID_VACUUM_PLATE_POWER_BUTTON: vacuumPowerChoice(id); return true;
        case ID_IR_MODULE:
            panelcall::SetOutput(ctrl_output::kIrLamps, ParmInt("Status.IR"));
            Refresh(false);
            return true;
        case ID_IR_POWER_BUTTON: percentChoice(id, "Settings.Belt.IRpower", -10, 10); return true;
        case ID_SPEED:
            // One key has two uses: where hiding is allowed it shows or hides the speed, otherwise
            // it changes between metres and square metres per hour. UpdateStatusPane reads both
            // settings, so its next run shows the change.
            if (ParmInt("Options.AllowHideSpeed"))
                speedHidden = !speedHidden;
            else
                setParm("Settings.ShowSpeedInSquareMeters", ParmInt("Settings.ShowSpeedInSquareMeters") ? 0 : 1);
            return true;
        case ID_DRYER_POWER_CONTROL: dryerLinkLed(id); return true;
        default: return false;
    }
}

// A cleaning passes through here twice. The first call, with async false, settles the colours in
// the selection parameters and hands the same id to StartAsync; the call with async true reads
// those parameters, cleans and clears them.
bool KvrPanel::cleaningCommand(int id, bool async) {
    if (id >= ID_CLEAN_COLOR1 && id <= ID_CLEAN_COLOR8) {
        Refresh(false);
        return true;
    }
    if (id < ID_HEAD_STRONG_PURGE || id > ID_HEAD_CLEANING_SOFT) return false;
    if (!async) {
        int selected = 0;
        for (int c = 0; c < kInkColours; ++c) selected += ParmValueById(ID_CLEAN_COLOR1 + c) != 0;
        if (selected == 0) {
            // A machine being rebuilt shows no colour in use, before the question or after the answer: a cleaning
            // of none would start all the same.
            if (!MachineRead()) {
                panelcall::Log("Cleaning not started: the machine is being rebuilt");
                return true;
            }
            if (!AskYesNo("<Clean all colors?>")) return true;
            const bool dual = ModelTraits().mirroredInkTanks && ParmInt("InkSet.EnableDualCMYKmode") == 1;
            // The clamp keeps a wrong layout value from leading past the colour table. A count of
            // 0 makes no colour eligible and ends in the message below.
            const int colours = std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, kInkColours);
            const MachineRead machine;
            if (!machine) {
                panelcall::Log("Cleaning not started: the machine is being rebuilt");
                return true;
            }
            const PLOTTER& m = *machine;
            // The test against colours comes first, so a colour beyond the layout is rejected
            // before its table entry or parameters are read.
            auto eligible = [&](int c) {
                return c < colours && m.Ink.ColourInUse[c] &&
                       !ParmInt(fmt::format("InkSupply.Color{}.DisableInkLoading", c + 1).c_str()) &&
                       !ParmInt(fmt::format("InkSupply.Color{}.ExcludeFromCleaning", c + 1).c_str());
            };
            // In dual mode just the first four colours are examined, and each brings its partner
            // from the other end: colour 1 selects 8, colour 2 selects 7, colour 4 selects 5. The
            // partner's own settings are not consulted.
            for (int c = 0; c < (dual ? 4 : kInkColours); ++c) {
                if (!eligible(c)) continue;
                setParmById(ID_CLEAN_COLOR1 + c, 1);
                ++selected;
                // In dual CMYK the second set mirrors the first.
                if (dual) setParmById(ID_CLEAN_COLOR8 - c, 1);
            }
            if (selected == 0) {
                // A cleaning of no colour would run its whole cycle for nothing: the operator is told why.
                panelcall::Log("Cleaning not started: no colour to clean (none is in use with its ink loading on and "
                               "not excluded from cleaning)");
                static const char* const kOk[] = {"Ok", nullptr};
                MessageBox(kNoColourToClean, kOk);
                return true;
            }
        }
        StartAsync(id, true);
        return true;
    }
    static constexpr int kKinds[] = {2, 1, 0};  // strong, normal, soft
    // The operator's selection, not the idle cleaning's: the colours of the value holders 131 to 138.
    std::uint8_t colours[kInkColours];
    // Copied before the cleaning starts, so it works on a fixed set even if a selection changes
    // meanwhile.
    for (int c = 0; c < kInkColours; ++c) colours[c] = ParmValueById(ID_CLEAN_COLOR1 + c) != 0 ? 1 : 0;
    // The index relies on the three cleaning ids being consecutive in the order strong, normal,
    // soft: the first gives kind 2, the last kind 0.
    StartHeadsCleaning(kKinds[id - ID_HEAD_STRONG_PURGE], colours);
    // Clears colours picked by the operator and those filled in by the first pass alike. If they
    // stayed set, the next cleaning would skip the question and repeat them.
    for (int c = 0; c < kInkColours; ++c) setParmById(ID_CLEAN_COLOR1 + c, 0);
    ShowPage(nullptr);
    return true;
}

// Runs three dialogs in a row: name, password, confirmation. Leaving any of them ends the command
// with no user added. The id selects the list and, less kUserLevelBase, gives the access level.
void KvrPanel::addUser(int id) {
    bool expected = false;
    // A touch while the dialog of an earlier one runs does nothing.
    if (!addingUser_.compare_exchange_strong(expected, true)) return;
    // Frees the flag on every way out, including the early returns. It is declared after the
    // exchange succeeded, so a refused second touch cannot clear the flag of the dialog still
    // running.
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{addingUser_};
    QVFapp* app = QVFapp::Instance();
    if (!app) return;
    QVFparm name("", "", 0, "%s", nullptr);
    if (!EditText("Enter user name", &name, 0)) return;
    const std::string user = name.TextCopy(false);
    // Checked before the password dialogs, so a name already taken is reported at once.
    if (app->UserExists(user)) {
        app->RaiseError(-1, 0, 0, 0, nullptr);
        return;
    }
    QVFparm password("", "", 0, "%s", nullptr);
    if (!EditText("Enter password", &password, 1)) return;
    QVFparm confirmation("", "", 0, "%s", nullptr);
    if (!EditText("Confirm password", &confirmation, 1)) return;
    // The two entries are not compared here: both go to AddUser, and any result other than 0 is
    // raised as the error code. The trace line holds the name, level and result, not the password.
    const std::int32_t result = app->AddUser(id == ID_ADDQVADMIN ? AdminsList : UsersList, user, password.TextCopy(false),
                                             confirmation.TextCopy(false), id - kUserLevelBase);
    panelcall::Record("AddUser(%s, %d) = %d", user.c_str(), id - kUserLevelBase, result);
    if (result != 0) app->RaiseError(result, 0, 0, 0, nullptr);
}

bool KvrPanel::followUpCommand(int id) {
    switch (id) {
        case ID_PRINTSTART: {
            const int start = ParmInt("Status.PrintStart");
            // Moving the start keeps the end of the print where it was and adapts the width. With
            // an end of 1000, a start of 300 gives a width of 700; a start of 995 would leave 5
            // and is raised to the minimum of 10.
            const int width = std::max(10, PrintEnd.load() - start);
            const int printing = ParmInt("Motion.Carriage.PrintingWidth");
            if (QVFparm* p = QVFparm::Find("Status.PrintWidth")) {
                // The range is moved before the value is set, so the new width meets the limits
                // that belong to the new start.
                p->SetRange(10, printing - start);
                setParm("Status.PrintWidth", width);
            }
            RefreshParmText(ID_PRINTWIDTH);
            return true;
        }
        case ID_PRINTWIDTH:
            // The reverse of the case above: a new width moves the end, so start 300 and width 500
            // give 800. PrintEnd is what the next change of the start works from.
            PrintEnd = ParmInt("Status.PrintStart") + ParmInt("Status.PrintWidth");
            panelcall::Record("PrintEnd = %d", PrintEnd.load());
            return true;
        case ID_ACTIVEHEADSROWS:
            panelcall::Record("HEAD_UpdateBanks()");
            HEAD_UpdateBanks();
            return true;
        case ID_LANGUAGE: {
            QVFparm* language = QVFparm::Find("Settings.LanguageString");
            if (QVFapp* app = QVFapp::Instance(); app && language) app->SetLanguageIndex(static_cast<int>(*language));
            ShowPage(nullptr);
            return true;
        }
        case kPrintingWidthValue: {
            ShowPage(nullptr);
            if (ModelTraits().rollControl) ApplyModelPresets(true);
            // Read after the presets were applied, so a printing width they change is the one that
            // limits the two ranges.
            const int printing = ParmInt("Motion.Carriage.PrintingWidth");
            if (QVFparm* p = QVFparm::Find("Status.PrintStart")) p->SetRange(0, printing);
            if (QVFparm* p = QVFparm::Find("Status.PrintWidth")) p->SetRange(10, printing);
            return true;
        }
        default: return false;
    }
}
