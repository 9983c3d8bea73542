/*
 * Lays out the two halves of the leak warning as centred labels and turns them red when the page
 * is shown.
 */
#include "pages/pmu_calibration_page.h"

#include <cstdint>

#include "frameworklib/ui/qvfwidget.h"
#include "pages/page_helpers.h"

namespace {

// The two lines of the warning.
constexpr int kWarningLine1 = 1623, kWarningLine2 = 1624;  // ID_TEXT1, ID_TEXT2

}  // namespace

void UI_PAGE_PMU_calibration_page::DeclareControls(QVFpage* target) {
    ClearControls();
    constexpr std::uint32_t style = UI_KIND_LABEL | UI_FONT_MEDIUM | UI_CENTER;
    // The first half sits at 8.5 with a height of 0.5, so it ends at 9.0, where the second half
    // starts.
    target->AddControl(1, 0, 0, 0, 8.5, 8, 0.5, nullptr, style, kWarningLine1, "ID_TEXT1",
                       "Warning! If the value on the calibration instrument is less than 60");
    target->AddControl(1, 0, 0, 0, 9.0, 8, 0.5, nullptr, style, kWarningLine2, "ID_TEXT2",
                       "or more than 80 it mean that there is an air leakage in the piping system.");
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_PMU_calibration_page::OnShow() {
    // The label style carries no colour, so the red is set on the widgets themselves.
    for (int id : {kWarningLine1, kWarningLine2}) FindWidget(id)->SetTextColor(255, 0, 0);
}
