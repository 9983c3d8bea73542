#pragma once
// What the three menu columns share: a column of one-cell buttons at x = 0, stacked from y = 0 without
// gaps (a hidden entry moves the next ones up), the back button at y = 9. The menus only declare controls:
// their buttons reach the main window's command dispatcher, and the host page's own entry is drawn lit
// (the id the host passes to EmbedPage).
#include "frameworklib/ui/qvfpage.h"

struct MenuEntry {
    int id;
    const char* idName;
    const char* caption;
    const char* image;  // null: none
    bool back;          // stands at y = 9
};

class MenuPage : public QVFpage {
public:
    static constexpr double kBackY = 9;
    using QVFpage::QVFpage;

protected:
    // Declares the entries for which shown is true into target.
    template <class Shown>
    void declareColumn(QVFpage* target, std::span<const MenuEntry> entries, Shown shown) {
        ClearControls();
        double y = 0;
        for (const MenuEntry& e : entries) {
            if (!shown(e)) continue;
            target->AddControl(1, 0, 0, 0, e.back ? kBackY : y++, 1, 1, e.image, kMenuButtonStyle, e.id, e.idName,
                               e.caption);
        }
        endTable(target);
    }
    static void endTable(QVFpage* target);

private:
    static const std::uint32_t kMenuButtonStyle;
};
