#pragma once
// The information menu column "MenuInfo".
#include "pages/menu_page.h"

class UI_PAGE_MenuInfo : public MenuPage {
public:
    UI_PAGE_MenuInfo() : MenuPage("MenuInfo") {}
    void DeclareControls(QVFpage* target) override;
};
