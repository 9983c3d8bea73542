/*
 * Shows washer settings as choice lists and writes the picked choice back as a real value. Each
 * list has its own parameter holding an index, while the machine setting lives under a
 * "Settings.Washer" key. DeclareControls converts setting to index before laying out the page, and
 * OnCommand converts index to setting on release, so both directions must use the same step and
 * offset. Which rows appear depends on the machine family and the installed options.
 */
#include "pages/washer_options_page.h"

#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "state/machine_model.h"

namespace {

enum : int {
    ID_WASHER_WATER_FLOW_LIST = 70,
    ID_WASHER_BRUSH_SPEED_LIST = 73,
    ID_WASHER_BLADE_CLEANING_LIST = 76,
    ID_WASHER_BLADE_CLEAN_NOW = 77,
    ID_BELT_AIR_BLADE = 79,
};
constexpr std::uint32_t kList = UI_KIND_VALUE | UI_CENTER | UI_ALTERNATE_SKIN;
constexpr std::uint32_t kButton = UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM | UI_ALTERNATE_SKIN;
// Shared by both conversions; changing a step also changes what each existing list entry stands
// for.
constexpr int kPercentStep = 10, kBladeStepMetres = 50;

void setParm(const char* key, int value) {
    if (QVFparm* p = QVFparm::Find(key)) p->SetValue(value, true);
}

int chosen(int id) { return static_cast<int>(ParmValueById(id)); }

// A list shows the choice of the value in use, however that value was set (the boot, the web, a restored backup).
void showChoice(int listId, const char* key, int step, int offset) {
    QVFparm* list = QVFparm::GetById(listId);
    QVFparm* value = QVFparm::Find(key);
    // Stops when either parameter is missing or is the shared fallback object, which must not be
    // written as if it were the list.
    if (!list || !value || list == &ParmFallback || value == &ParmFallback) return;
    // Water flow 30 gives 30 / 10 - 1 = 2, and choosing entry 2 stores (2 + 1) * 10 = 30 again.
    // Blade cleaning has offset 0, so 150 gives entry 3. Integer division rounds a value between
    // steps down: 35 also shows entry 2.
    const int choice = static_cast<int>(value->Value()) / step - offset;
    if (choice != chosen(listId)) list->SetValue(choice, false);
}

}  // namespace

void UI_PAGE_WasherOptions::DeclareControls(QVFpage* target) {
    ClearControls();
    showChoice(ID_WASHER_WATER_FLOW_LIST, "Settings.Washer.WaterFlow", kPercentStep, 1);
    showChoice(ID_WASHER_BRUSH_SPEED_LIST, "Settings.Washer.BrushSpeed", kPercentStep, 1);
    showChoice(ID_WASHER_BLADE_CLEANING_LIST, "Settings.Washer.BladeCleaningFrequency", kBladeStepMetres, 0);
    // Top of the next optional row; each block moves it on, so absent options leave no gap. With
    // brushes and moving blade present, the rows start at 1.2, 2.4 and 3.3, and the air blade at
    // 4.2; without brushes the later ones sit 1 higher.
    double cursor = 1.2;
    target->AddControl(1, 0, 0, 0.1, 0.2, 1.8, 0.75, nullptr, kList, ID_WASHER_WATER_FLOW_LIST,
                       "ID_WASHER_WATER_FLOW_LIST", "<Water flow>");
    if (ModelTraits().family == MachineFamily::ServoBelt) {
        target->AddControl(1, 0, 0, 0.1, cursor, 1.8, 0.75, nullptr, kList, ID_WASHER_BRUSH_SPEED_LIST,
                           "ID_WASHER_BRUSH_SPEED_LIST", "<Brushes speed>");
        cursor += 1;
    }
    if (ParmInt("Options.WasherMovingBlade")) {
        target->AddControl(1, 0, 0, 0.1, cursor + 0.2, 1.8, 0.75, nullptr, kList, ID_WASHER_BLADE_CLEANING_LIST,
                           "ID_WASHER_BLADE_CLEANING_LIST", "<Blade cleaning>");
        target->AddControl(1, 0, 0, 0.1, cursor + 1.1, 1.8, 0.5, nullptr, kButton, ID_WASHER_BLADE_CLEAN_NOW,
                           "ID_WASHER_BLADE_CLEAN_NOW", "<Clean now>");
        cursor += 2;
    }
    if (ParmInt("Options.BeltAirBlade"))
        target->AddControl(1, 0, 0, 0.1, cursor, 1.8, 0.5, nullptr, kButton | UI_GREEN, ID_BELT_AIR_BLADE,
                           "ID_BELT_AIR_BLADE", "<Air blade>");
    // Ends the table after however many optional rows were added, so it stays last.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

bool UI_PAGE_WasherOptions::OnCommand(int id, bool down) {
    if (down) return OnUnhandledCommand(id, down);
    switch (id) {
        case ID_WASHER_WATER_FLOW_LIST:
            setParm("Settings.Washer.WaterFlow", (chosen(id) + 1) * kPercentStep);
            return true;
        case ID_WASHER_BRUSH_SPEED_LIST:
            setParm("Settings.Washer.BrushSpeed", (chosen(id) + 1) * kPercentStep);
            return true;
        case ID_WASHER_BLADE_CLEANING_LIST:
            setParm("Settings.Washer.BladeCleaningFrequency", chosen(id) * kBladeStepMetres);
            return true;
        // Only raises a request flag; no cleaning is run or waited for here.
        case ID_WASHER_BLADE_CLEAN_NOW: BladeCleaningRequest = 1; return true;
        case ID_BELT_AIR_BLADE: return true;
        default: return OnUnhandledCommand(id, down);
    }
}
