#pragma once
// The settings menu column "MenuSettings": image buttons.
#include "pages/menu_page.h"

class UI_PAGE_MenuSettings : public MenuPage {
public:
    UI_PAGE_MenuSettings() : MenuPage("MenuSettings") {}
    void DeclareControls(QVFpage* target) override;
};
