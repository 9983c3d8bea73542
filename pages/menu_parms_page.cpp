/*
 * Fills the maintenance menu column from a fixed table, dropping the head voltages entry on models
 * with grouped heads. The model is looked up once per declaration.
 */
#include "pages/menu_parms_page.h"

#include "state/machine_model.h"

namespace {

// The filter recognises the entry by this id, so table and filter must keep using the same
// constant.
constexpr int kHeadsVoltagesId = 590;

constexpr MenuEntry kEntries[] = {
    {1346, "ID_DEBUG", "Motion\nDiagnostics", nullptr, false},
    {1341, "ID_HEADS_DIAGNOSTICS", "Heads\nDiagnostics", nullptr, false},
    {1097, "ID_INKSUPPLYPARMS", "Ink supply", nullptr, false},
    {294, "ID_HEADS_LAYOUT", "Heads\nlayout", nullptr, false},
    {436, "ID_HEADS_ALIGNMENT_PAGE", "Heads\nalignment", nullptr, false},
    {kHeadsVoltagesId, "ID_HEADS_VOLTAGES", "Heads\nvoltages", nullptr, false},
    {914, "ID_MECHPARMS", "Mechanical\nparameters", nullptr, false},
    {1303, "ID_ADVANCEDTEST", "Test", nullptr, false},
    {1444, "ID_DEBUG_VIEWLOG_FROM_PARMS", "Logs", nullptr, false},
    {1476, "ID_SAVEPARMS", "", "Icon_Back", true},
};

// Grouped heads have no adjustable voltages.
bool hasHeadVoltages(int model) { return ModelTraits(model).headRowFactor == 1; }

}  // namespace

void UI_PAGE_MenuParms::DeclareControls(QVFpage* target) {
    const bool voltages = hasHeadVoltages(MachineModelCode);
    // With a headRowFactor of 2 the voltages entry is skipped and "Mechanical parameters" moves up
    // from y = 6 to y = 5.
    declareColumn(target, kEntries, [&](const MenuEntry& e) { return e.id != kHeadsVoltagesId || voltages; });
}
