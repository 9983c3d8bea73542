/*
 * Shows a live axis position or fold-sensor reading on one button and turns touches on the
 * neighbouring buttons into motion commands. The base class does the shared work: it declares the
 * value button, refreshes it on each update, copies the value into the owning keyboard on a touch,
 * and passes other ids to the derived page. Each derived page supplies its own reading, and those
 * with axis buttons also declare and handle them. Readings are taken under a MachineRead and come
 * back empty when it gives no machine, so callers must test the optional before using it.
 */
#include "pages/encoder_keypad_pages.h"

#include <fmt/format.h>

#include "automation/qvfdrv.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"
#include "pages/wiper_down_search.h"
#include "state/command_ids.h"

namespace {

constexpr const char* kCurrentPosition = "Current position";
constexpr const char* kNotBuilt = "not built";
constexpr int kLeftId = ID_LEFT, kRightId = ID_RIGHT;
constexpr int kZUpId = ID_HEADS_UP, kZDownId = ID_HEADS_DOWN, kZUpTenthId = 185, kZDownTenthId = 186;
constexpr int kWiperHomeId = 1416, kWiperStepId = 1033, kWiperJogId = 1035;
// Shared flags of the Z and wiper icon buttons; UI_MOMENTARY is added only where a button must run
// while held.
constexpr std::uint32_t kAxisButton = UI_KIND_BUTTON | UI_ICON_RIGHT;

}  // namespace

void EncoderKeypadPage::DeclareControls(QVFpage* target) {
    ClearControls();
    target->AddControl(1, 0, 0, 0, 9, 3, 1, nullptr, UI_KIND_BUTTON | UI_FONT_MEDIUM | UI_LEFT, kCurrentValueId,
                       "ID_CURRENT_VALUE", kCurrentPosition);
    DeclareAxisControls(target);
    // The blank entry marks the end of the table, so it must be written after the axis controls
    // have been added. Writing it earlier would leave it at an index that a later control takes.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void EncoderKeypadPage::Update(bool) { showValue(LiveValue()); }

bool EncoderKeypadPage::OnCommand(int id, bool down) {
    // Everything below runs only for commands with down false. A momentary button's press and
    // release both have to reach the axis handler that way, which then tells them apart through
    // Pressed().
    if (down) return OnUnhandledCommand(id, down);
    if (id == kCurrentValueId) {
        const std::optional<int> value = LiveValue();
        showValue(value);
        // A machine being rebuilt has no position: the operator's entry stays as it is.
        if (!value) {
            PageLog("%s not taken: the machine is being rebuilt", kCurrentPosition);
            return true;
        }
        // With an owner that is not a QVFkeyboard the cast gives null, and the touch only
        // refreshes the displayed value.
        if (auto* keyboard = dynamic_cast<QVFkeyboard*>(owner)) keyboard->SetValue(*value);
        return true;
    }
    // The axis handler goes first; an id it returns false for falls through to the page's default
    // handling.
    return OnAxisCommand(id) || OnUnhandledCommand(id, down);
}

// The id must belong to a declared control, since the widget is used without a null test.
bool EncoderKeypadPage::Pressed(int id) { return FindWidget(id)->pressed != 0; }

void EncoderKeypadPage::showValue(std::optional<int> value) {
    if (value) FindWidget(kCurrentValueId)->Printf("  %s: %d", kCurrentPosition, *value);
    else FindWidget(kCurrentValueId)->Printf("  %s: %s", kCurrentPosition, kNotBuilt);
}

// ---- X ----

std::optional<int> UI_PAGE_X_Encoder_Keyboard::LiveValue() {
    const MachineRead machine;
    if (!machine) return std::nullopt;
    // The encoders are updated before the load, so the position returned is not the one left by an
    // earlier update.
    CTRL_UpdateEncoders();
    return machine->XImage.Position.load();
}

void UI_PAGE_X_Encoder_Keyboard::DeclareAxisControls(QVFpage* target) {
    target->AddControl(1, 0, 0, 6, 9, 1, 1, "Arrow_left", UI_KIND_BUTTON | UI_MOMENTARY, kLeftId, "ID_LEFT", "");
    target->AddControl(1, 0, 0, 7, 9, 1, 1, "Arrow_right", UI_KIND_BUTTON | UI_MOMENTARY, kRightId, "ID_RIGHT", "");
}

bool UI_PAGE_X_Encoder_Keyboard::OnAxisCommand(int id) { return CarriageJogArrow(id, Pressed(id)); }

bool CarriageJogArrow(int id, bool pressed) {
    if (id != kLeftId && id != kRightId) return false;
    // Release is handled before the capping status is looked at, so the stop is sent whatever that
    // status is, even after a right press that started nothing.
    if (!pressed) {
        CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 0, 0);
        return true;
    }
    const bool capped = CTRL_GetStatus(ctrl_status::kCappingClosed) != 0;
    if (id == kRightId) {
        // Towards the capping end there is nowhere to go from the capping station.
        if (!capped) CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 1, 0);
        return true;
    }
    if (capped) {
        // JogSpeed acts as a percentage of MaxSpeedRange: 40 and 900 give 40 * 900 / 100 = 360.
        // Multiplying first matters in integers, as 40 / 100 alone would be 0.
        const int speed = ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100;
        // Uncapping must succeed before the carriage travels, and the travel before the jog
        // starts. A result other than 1 ends the sequence, yet true is still returned because the
        // id was this function's own.
        if (CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0) != 1) return true;
        if (CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, ParmInt("Motion.Carriage.PrintingPosition"), 0, speed) != 1)
            return true;
    }
    // The last argument selects the direction: 1 here for left, 0 above for right.
    CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 1, 1);
    return true;
}

// ---- Z ----

int ZTenthMillimetrePulses(double resolution) { return static_cast<int>(0.1 * resolution / 25.4); }

std::optional<int> UI_PAGE_Z_Encoder_Keyboard::LiveValue() {
    const MachineRead machine;
    if (!machine) return std::nullopt;
    CTRL_UpdateEncoders();
    return machine->ZImage.Position.load();
}

void UI_PAGE_Z_Encoder_Keyboard::DeclareAxisControls(QVFpage* target) {
    target->AddControl(1, 0, 0, 7, 6, 1, 1, "Icon_Heads_up", kAxisButton, kZUpTenthId, "ID_HEADS_UP_01", "+0.1");
    target->AddControl(1, 0, 0, 7, 7, 1, 1, "Icon_Heads_up", kAxisButton | UI_MOMENTARY, kZUpId, "ID_HEADS_UP", "Jog");
    target->AddControl(1, 0, 0, 7, 8, 1, 1, "Icon_Heads_down", kAxisButton | UI_MOMENTARY, kZDownId, "ID_HEADS_DOWN",
                       "Jog");
    target->AddControl(1, 0, 0, 7, 9, 1, 1, "Icon_Heads_down", kAxisButton, kZDownTenthId, "ID_HEADS_DOWN_01", "-0.1");
}

bool UI_PAGE_Z_Encoder_Keyboard::OnAxisCommand(int id) {
    switch (id) {
        case kZUpId: {
            const int run = Pressed(id) ? 1 : 0;
            CTRL_ExecuteCommand(CMD_Z_JOG | CMD_WAIT, run, 0);
            return true;
        }
        case kZDownId: {
            const int run = Pressed(id) ? 1 : 0;
            // Pressed sends 1, 1 and released sends 0, 0, so letting go of either Z jog button
            // gives the same stop command.
            CTRL_ExecuteCommand(CMD_Z_JOG | CMD_WAIT, run, run);
            return true;
        }
        case kZUpTenthId:
        case kZDownTenthId: {
            // The height the step starts from comes from a read of its own, which ends before the move is given:
            // a read never lasts a wait. The move then takes its own read as every command does, refused (and
            // nothing moved) while a build releases the units.
            std::optional<int> height;
            {
                const MachineRead machine;
                if (machine) {
                    CTRL_UpdateEncoders();
                    height = machine->ZImage.Position.load();
                }
            }
            if (!height) {
                PageLog("Z %s0.1 mm not moved: the machine is being rebuilt", id == kZUpTenthId ? "+" : "-");
                return true;
            }
            // The fraction is dropped: a resolution of 1000 gives 3.937, so 3 pulses. Below 254
            // the result is 0 and the target equals the current height.
            const int d = ZTenthMillimetrePulses(ParmValue("Motion.CarriageHeight.EncoderResolution"));
            // The target is absolute: from height 1200 with d = 3, the buttons ask for 1203 or
            // 1197.
            CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, id == kZUpTenthId ? *height + d : *height - d, 0, 1);
            return true;
        }
        default: return false;
    }
}

// ---- S ----

std::optional<int> UI_PAGE_S_Encoder_Keyboard::LiveValue() {
    // This page overrides only the reading, so the base defaults leave it with the value button
    // and no axis buttons.
    const MachineRead machine;
    if (!machine) return std::nullopt;
    CTRL_UpdateEncoders();
    return machine->RollImage.Position.load();
}

// ---- wiper ----

std::optional<int> UI_PAGE_Wiper_Encoder_Keyboard::LiveValue() {
    const MachineRead machine;
    if (!machine) return std::nullopt;
    // Unlike the X, Z and S readings, this one is loaded without a CTRL_UpdateEncoders call first.
    return machine->WiperPosition.load();
}

void UI_PAGE_Wiper_Encoder_Keyboard::DeclareAxisControls(QVFpage* target) {
    target->AddControl(1, 0, 0, 7, 6, 1, 1, nullptr, UI_KIND_BUTTON, kWiperHomeId, "ID_DEBUG_WIPER_HOME", "Home");
    target->AddControl(1, 0, 0, 7, 8, 1, 1, "Icon_Heads_up", kAxisButton, kWiperStepId, "ID_WIPER_STEP_FWD", "+1");
    target->AddControl(1, 0, 0, 7, 9, 1, 1, "Icon_Heads_up", kAxisButton | UI_MOMENTARY, kWiperJogId, "ID_WIPER_JOG",
                       "Jog");
}

bool UI_PAGE_Wiper_Encoder_Keyboard::OnAxisCommand(int id) {
    const MachineRead machine;
    switch (id) {
        case kWiperHomeId: CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT); return true;
        case kWiperStepId: {
            PLOTTER* const m = machine.Given();
            if (!m) {
                PageLog("Wiper step not moved: the machine is being rebuilt");
                return true;
            }
            // On a model without a wiper drive, or with no unit present, the touch is consumed and
            // nothing moves.
            QVFdrv* drive = IsWiperDriveModel() ? m->WiperUnit : nullptr;
            if (!drive) return true;
            // The step is taken from the drive's actual position, not from its last target: at
            // 5000 with a step of 200 the target is 4800.
            const int target = drive->axes[0].actualPosition - WiperStepPulses();
            PageRecordCall(fmt::format("Move({}, 0, {}, keep)", drive->name, target));
            MoveUnitAndWait(m, ctrl_limits::kWiperHomeMs, drive, 0, target, qvfdrv::kKeep, qvfdrv::kKeep,
                            qvfdrv::kKeep, qvfdrv::kKeep);
            return true;
        }
        case kWiperJogId: CTRL_ExecuteCommand(CMD_WIPER_JOG, Pressed(id) ? 1 : 0); return true;
        default: return false;
    }
}

// ---- fold sensors ----

std::optional<int> UI_PAGE_FoldSensor_Abort_Keyboard::LiveValue() {
    // Here the read serves only as a gate for the empty result; the value itself comes from
    // CTRL_GetStatus.
    const MachineRead machine;
    if (!machine) return std::nullopt;
    return CTRL_GetStatus(ctrl_status::kPauseFoldLevel);
}

std::optional<int> UI_PAGE_FoldSensor_Pause_Keyboard::LiveValue() {
    const MachineRead machine;
    if (!machine) return std::nullopt;
    return CTRL_GetStatus(ctrl_status::kAbortFoldLevel);
}
