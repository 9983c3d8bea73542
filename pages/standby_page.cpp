/*
 * Shows one picture button over the whole screen and goes to the home page when it is released.
 */
#include "pages/standby_page.h"

#include "frameworklib/ui/qvfpanel.h"
#include "pages/page_helpers.h"

namespace {
constexpr int ID_STANDBY = 23;
// Absolute pixels: the picture covers the 800 x 600 logical screen whatever the grid.
constexpr double kPixel = 4096;
}  // namespace

void UI_PAGE_Standby::DeclareControls(QVFpage* target) {
    ClearControls();
    // Width and height carry the same offset as the position: 4896 and 4696 stand for 800 and 600
    // pixels.
    target->AddControl(1, 0, 0, kPixel, kPixel, kPixel + 800, kPixel + 600, "BackGround-Standby", UI_KIND_BUTTON,
                       ID_STANDBY, "ID_STANDBY", "");
    if (target->table) target->table[target->rowCount] = PageControl{};
}

bool UI_PAGE_Standby::OnCommand(int id, bool down) {
    if (id != ID_STANDBY) return OnUnhandledCommand(id, down);
    // The press is taken without effect; only the release changes the page.
    if (!down)
        if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage("LocalModePage");
    return true;
}
