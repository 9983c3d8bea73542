/*
 * Shows the progress of six calibration runs and offers the way back once they have returned. The
 * calibration and this page share CalibrationProgress, one atomic step per run: the calibration
 * writes the started and stored steps, and Update moves each on to its shown step as it prints the
 * text. OnShow only reads the steps, to put back texts that a redraw has lost.
 */
#include "pages/speed_calibration_page.h"

#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_startup.h"
#include "pages/page_helpers.h"

namespace {

// Progress of one run, as the calibration and this page write it.
enum : std::uint8_t { kStarted = 1, kStartShown = 2, kStored = 3, kStoredShown = 4 };

// The six captions take ids 1623 to 1628 and the six results 1633 to 1638, so result i is
// kResultId + i.
constexpr int kTextId = 1623, kResultId = 1633;
constexpr std::uint32_t kBig = UI_KIND_LABEL | UI_FONT_BIG | UI_SHADOW;

}  // namespace

std::atomic<bool> SpeedCalibrationReturned{false};

void UI_PAGE_SpeedCalibration::DeclareControls(QVFpage* target) {
    ClearControls();
    target->AddControl(1, 0, 0, 1, 1, 4.5, 1, nullptr, kBig | UI_RIGHT, kTextId, "ID_TEXT1",
                       "Std. Speed Fwd. Calibration: ");
    target->AddControl(1, 0, 0, 1, 2, 4.5, 1, nullptr, kBig | UI_RIGHT, kTextId + 1, "ID_TEXT2",
                       "Std. Speed Rev. Calibration: ");
    target->AddControl(1, 0, 0, 1, 3, 4.5, 1, nullptr, kBig | UI_RIGHT, kTextId + 2, "ID_TEXT3",
                       "High Speed Fwd. Calibration: ");
    target->AddControl(1, 0, 0, 1, 4, 4.5, 1, nullptr, kBig | UI_RIGHT, kTextId + 3, "ID_TEXT4",
                       "High Speed Rev. Calibration: ");
    target->AddControl(1, 0, 0, 1, 5, 4.5, 1, nullptr, kBig | UI_RIGHT, kTextId + 4, "ID_TEXT5",
                       "Max. Speed Fwd. Calibration: ");
    target->AddControl(1, 0, 0, 1, 6, 4.5, 1, nullptr, kBig | UI_RIGHT, kTextId + 5, "ID_TEXT6",
                       "Max. Speed Rev. Calibration: ");
    // One call declares all six result fields, one row apart, level with the captions in rows 1 to
    // 6.
    target->AddControl(kCalibrationRuns, 0, 1, 5.5, 1, 1.5, 1, nullptr, kBig | UI_LEFT, kResultId, "ID_TEXT11+i", "");
    target->AddControl(1, 0, 0, 0, 9, 1, 1, "Icon_Back", UI_KIND_BUTTON, kCalibrationDoneId,
                       "ID_CARRIAGE_SPEED_CALIBRATION_DONE", "");
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_SpeedCalibration::OnShow() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowWidgets(SpeedCalibrationReturned.load(), {kCalibrationDoneId});
    // A redraw builds the fields afresh: the progress already shown stays shown (the tree clears it before a run).
    for (int i = 0; i < kCalibrationRuns; ++i) {
        const std::uint8_t state = CalibrationProgress[i].load();
        if (state == kStartShown) FindWidget(kResultId + i)->SetText("...", true);
        if (state == kStoredShown) FindWidget(kResultId + i)->SetText("done!", true);
    }
}

void UI_PAGE_SpeedCalibration::Update(bool) {
    for (int i = 0; i < kCalibrationRuns; ++i) {
        std::uint8_t expected = kStarted;
        // The exchange succeeds only if the step is still kStarted, so a step written meanwhile is
        // not overwritten. If a run goes from 1 to 3 between two updates, this one fails and the
        // second exchange shows "done!" directly.
        if (CalibrationProgress[i].compare_exchange_strong(expected, kStartShown)) {
            FindWidget(kResultId + i)->SetText("...", true);
            continue;
        }
        // A failed exchange overwrites expected with the value found, so it is set again before
        // the second attempt.
        expected = kStored;
        if (CalibrationProgress[i].compare_exchange_strong(expected, kStoredShown))
            FindWidget(kResultId + i)->SetText("done!", true);
    }
}

bool UI_PAGE_SpeedCalibration::OnCommand(int id, bool down) {
    if (id != kCalibrationDoneId || down) return OnUnhandledCommand(id, down);
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage("MechanicalParametersTree");
    return true;
}
