#include "pages/menu_parms_page.h"

#include "state/command_ids.h"
#include "state/machine_model.h"

namespace {

constexpr int kHeadsVoltagesId = ID_HEADS_VOLTAGES;

constexpr MenuEntry kEntries[] = {
    {ID_DEBUG, "ID_DEBUG", "Motion\nDiagnostics", nullptr, false},
    {ID_HEADS_DIAGNOSTICS, "ID_HEADS_DIAGNOSTICS", "Heads\nDiagnostics", nullptr, false},
    {ID_INKSUPPLYPARMS, "ID_INKSUPPLYPARMS", "Ink supply", nullptr, false},
    {ID_HEADS_LAYOUT, "ID_HEADS_LAYOUT", "Heads\nlayout", nullptr, false},
    {ID_HEADS_ALIGNMENT_PAGE, "ID_HEADS_ALIGNMENT_PAGE", "Heads\nalignment", nullptr, false},
    {kHeadsVoltagesId, "ID_HEADS_VOLTAGES", "Heads\nvoltages", nullptr, false},
    {ID_MECHPARMS, "ID_MECHPARMS", "Mechanical\nparameters", nullptr, false},
    {ID_ADVANCEDTEST, "ID_ADVANCEDTEST", "Test", nullptr, false},
    {ID_DEBUG_VIEWLOG_FROM_PARMS, "ID_DEBUG_VIEWLOG_FROM_PARMS", "Logs", nullptr, false},
    {ID_SAVEPARMS, "ID_SAVEPARMS", "", "Icon_Back", true},
};

// Grouped heads have no adjustable voltages.
bool hasHeadVoltages(int model) { return ModelTraits(model).headRowFactor == 1; }

}  // namespace

void UI_PAGE_MenuParms::DeclareControls(QVFpage* target) {
    const bool voltages = hasHeadVoltages(MachineModelCode);
    declareColumn(target, kEntries, [&](const MenuEntry& e) { return e.id != kHeadsVoltagesId || voltages; });
}
