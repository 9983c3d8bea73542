/*
 * Closes a menu's control table with an empty row, which rowCount does not include.
 */
#include "pages/menu_page.h"

#include "pages/page_helpers.h"

const std::uint32_t MenuPage::kMenuButtonStyle = UI_KIND_BUTTON;

void MenuPage::endTable(QVFpage* target) {
    if (target->table) target->table[target->rowCount] = PageControl{};
}
