/*
 * Adds a height check button and two carriage jog arrows beside a keyboard, on models without the
 * one-move head gap. The button is enabled while the owning keyboard holds a valid entry; its
 * command converts that entry to encoder counts and sends a waiting height move. The arrows go to
 * CarriageJogArrow.
 */
#include "pages/head_gap_keyboard_page.h"

#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_env.h"
#include "pages/encoder_keypad_pages.h"
#include "pages/page_helpers.h"
#include "state/machine_model.h"

namespace {

enum : int { ID_HEAD_HEIGHT_CHECK = 206, ID_LEFT = 1480, ID_RIGHT = 1481 };

}  // namespace

void UI_PAGE_HeadGap_Keyboard::DeclareControls(QVFpage* target) {
    ClearControls();
    // A carriage height that goes to the head gap with one move needs no keypad.
    if (!ModelTraits().headGapMove) {
        target->AddControl(1, 0, 0, 0, 9, 3, 1, nullptr, UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM,
                           ID_HEAD_HEIGHT_CHECK, "ID_HEAD_HEIGHT_CHECK", "<Check height>");
        target->AddControl(1, 0, 0, 6, 9, 1, 1, "Arrow_left", UI_KIND_BUTTON | UI_MOMENTARY, ID_LEFT, "ID_LEFT", "");
        target->AddControl(1, 0, 0, 7, 9, 1, 1, "Arrow_right", UI_KIND_BUTTON | UI_MOMENTARY, ID_RIGHT, "ID_RIGHT",
                           "");
    }
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_HeadGap_Keyboard::Update(bool) {
    // An owner that is not a keyboard gives null here, which disables the button.
    auto* keyboard = dynamic_cast<QVFkeyboard*>(owner);
    FindWidget(ID_HEAD_HEIGHT_CHECK)->SetEnabled(keyboard && keyboard->IsEntryValid());
}

bool UI_PAGE_HeadGap_Keyboard::OnCommand(int id, bool down) {
    if (down) return OnUnhandledCommand(id, down);
    if (id == ID_HEAD_HEIGHT_CHECK) {
        auto* keyboard = dynamic_cast<QVFkeyboard*>(owner);
        // Checks the entry again at the moment of the command; if it can't be used, the command
        // counts as handled and no move is sent.
        if (!keyboard || !keyboard->IsEntryValid() || !keyboard->parm) return true;
        // The parameter being edited holds the typed value until the edit ends.
        const auto target = MmToEncoderCounts(keyboard->parm->Value(),
                                              ParmValue("Motion.CarriageHeight.EncoderResolution"),
                                              ParmValue("Motion.CarriageHeight.Offset"), "Head height check");
        // A conversion without a result sends no move, yet the command is still handled.
        if (target) CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, *target, 0, 0);
        return true;
    }
    // down is false by now, so whether the arrow is held comes from its widget.
    if (id == ID_LEFT || id == ID_RIGHT) return CarriageJogArrow(id, FindWidget(id)->pressed != 0);
    return OnUnhandledCommand(id, down);
}
