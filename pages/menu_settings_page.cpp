#include "pages/menu_settings_page.h"

namespace {

constexpr MenuEntry kEntries[] = {
    {210, "ID_SETTINGS", "", "Icon_Settings", false},
    {238, "ID_INKSET", "", "Icon_Inkset", false},
    {272, "ID_PASSWORDS", "", "Icon_Key", false},
    {226, "ID_SYSTEM_SETTINGS", "", "Icon_Parameters", false},
    {110, "ID_LOCALMODEPAGE", "", "Icon_Back", true},
};

}  // namespace

void UI_PAGE_MenuSettings::DeclareControls(QVFpage* target) {
    declareColumn(target, kEntries, [](const MenuEntry&) { return true; });
}
