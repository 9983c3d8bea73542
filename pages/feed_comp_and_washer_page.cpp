/*
 * Lays out a feeding compensation row and, on washer models, an anti-foam row on whichever page is
 * passed as target. Once shown, the anti-foam button follows the machine's WasherUp value through
 * Update, while OnCommand saves the current media under its name when a command for one of the two
 * anti-foam timing fields comes in. Other commands, the compensation buttons included, go on to
 * OnUnhandledCommand.
 */
#include "pages/feed_comp_and_washer_page.h"

#include "app/data/media.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "state/command_ids.h"

namespace {

enum : int {
    ID_FEEDING_COMP_TEXT = 196,
    ID_ANTIFOAM_TEXT1 = 200,
    ID_ANTIFOAM_TEXT2 = 201,
    ID_ANTIFOAM_TEXT3 = 202,
    ID_ANTIFOAM_FREQUENCY = 203,
    ID_ANTIFOAM_DURATION = 204,
};
constexpr std::uint32_t kText = UI_KIND_LABEL | UI_CENTER | UI_FONT_MEDIUM;

}  // namespace

void UI_PAGE_FeedCompAndWasher::DeclareControls(QVFpage* target) {
    ClearControls();
    target->AddControl(1, 0, 0, 1, 4.5, 6, 0.75, nullptr, UI_KIND_GROUP, 0, "", "<Feeding compensation>");
    target->AddControl(1, 0, 0, 1, 4.6, 0, 0.55, nullptr, kText, ID_FEEDING_COMP_TEXT, "ID_FEEDING_COMP_TEXT",
                       "<Compensation value>");
    target->AddControl(1, 0, 0, -1, 4.6, 1, 0.55, nullptr, UI_KIND_VALUE | UI_CENTER | UI_FONT_NONE, ID_FEEDING_COMP,
                       "ID_FEEDING_COMP", "<Compensation value>");
    target->AddControl(1, 0, 0, 5, 4.5, 1, 0.75, "Icon_MediaFeed_Less[51,30]", UI_KIND_BUTTON | UI_FONT_BIG,
                       ID_MEDIA_COMP_LESS, "ID_MEDIA_COMP_LESS", "");
    target->AddControl(1, 0, 0, 6, 4.5, 1, 0.75, "Icon_MediaFeed_More[51,30]", UI_KIND_BUTTON | UI_FONT_MEDIUM,
                       ID_MEDIA_COMP_MORE, "ID_MEDIA_COMP_MORE", "");
    // Without a washer none of these controls are declared, though Update still names ID_ANTIFOAM
    // on each call.
    if (IsWasherModel()) {
        target->AddControl(1, 0, 0, 1, 5.75, 6, 0.75, nullptr, UI_KIND_GROUP, 0, "", "<Anti foam>");
        target->AddControl(1, 0, 0, 1, 5.85, 0, 0.55, nullptr, kText, ID_ANTIFOAM_TEXT1, "ID_ANTIFOAM_TEXT1",
                           "<Active for>");
        target->AddControl(1, 0, 0, -1, 5.85, 0.5, 0.55, nullptr, UI_KIND_VALUE | UI_CENTER, ID_ANTIFOAM_DURATION,
                           "ID_ANTIFOAM_DURATION", "");
        target->AddControl(1, 0, 0, -1, 5.85, 0, 0.55, nullptr, kText, ID_ANTIFOAM_TEXT2, "ID_ANTIFOAM_TEXT2",
                           "<seconds every>");
        target->AddControl(1, 0, 0, -1, 5.85, 0.5, 0.55, nullptr, UI_KIND_VALUE | UI_CENTER, ID_ANTIFOAM_FREQUENCY,
                           "ID_ANTIFOAM_FREQUENCY", "");
        target->AddControl(1, 0, 0, -1, 5.85, 0, 0.55, nullptr, kText, ID_ANTIFOAM_TEXT3, "ID_ANTIFOAM_TEXT3",
                           "<meters>");
        target->AddControl(1, 0, 0, 6, 5.75, 1, 0.75, nullptr,
                           UI_KIND_BUTTON | UI_CENTER | UI_FONT_SMALL | UI_MOMENTARY, ID_ANTIFOAM, "ID_ANTIFOAM",
                           "<Anti foam>");
    }
    // Marks the end with an empty entry one past the last row. rowCount stays as it is, so the
    // entry is not counted, and the table needs room for it.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_FeedCompAndWasher::Update(bool) {
    const MachineRead machine;
    // With no panel there is nothing to enable, so the call is skipped. Any nonzero WasherUp
    // enables the button.
    if (QVFpanel* panel = QVFpanel::Instance()) panel->EnableWidgets(machine->WasherUp != 0, {ID_ANTIFOAM, 0});
}

bool UI_PAGE_FeedCompAndWasher::OnCommand(int id, bool down) {
    // Only a call with down false for id 203 or 204 is handled here; a press of the same field
    // still goes on.
    if (down || (id != ID_ANTIFOAM_FREQUENCY && id != ID_ANTIFOAM_DURATION)) return OnUnhandledCommand(id, down);
    PageLog("Antifoam changed: duration=%d, frequency=%d", static_cast<int>(CurrentMediaRecord.antifoamDuration),
            static_cast<int>(CurrentMediaRecord.antifoamInterval));
    // Both timings take the same path, so a change to either one saves the media.
    MEDIA_Save(MEDIA_CurrentName().c_str());
    return true;
}
