#pragma once
// The maintenance menu column "MenuParms".
#include "pages/menu_page.h"

class UI_PAGE_MenuParms : public MenuPage {
public:
    UI_PAGE_MenuParms() : MenuPage("MenuParms") {}
    void DeclareControls(QVFpage* target) override;
};
