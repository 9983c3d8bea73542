/*
 * Fills the settings menu column from a fixed table; the filter accepts every entry, so the four
 * image buttons take y = 0 to 3.
 */
#include "pages/menu_settings_page.h"
#include "state/command_ids.h"

namespace {

constexpr MenuEntry kEntries[] = {
    {ID_SETTINGS, "ID_SETTINGS", "", "Icon_Settings", false},
    {ID_INKSET, "ID_INKSET", "", "Icon_Inkset", false},
    {ID_PASSWORDS, "ID_PASSWORDS", "", "Icon_Key", false},
    {ID_SYSTEM_SETTINGS, "ID_SYSTEM_SETTINGS", "", "Icon_Parameters", false},
    {ID_LOCALMODEPAGE, "ID_LOCALMODEPAGE", "", "Icon_Back", true},
};

}  // namespace

void UI_PAGE_MenuSettings::DeclareControls(QVFpage* target) {
    declareColumn(target, kEntries, [](const MenuEntry&) { return true; });
}
