#pragma once
// The washer's float page, opened from the status side panel: water flow, brush speed, blade cleaning
// interval, blade cleaning now and the belt air blade.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_WasherOptions : public QVFpage {
public:
    // The float size when made; the side panel sets the height each time it opens the page.
    static constexpr double kFloatWidth = 2.05, kFloatHeight = 4.6;

    UI_PAGE_WasherOptions() : QVFpage("WasherOptions") {
        floatWidth = kFloatWidth;
        floatHeight = kFloatHeight;
    }

    void DeclareControls(QVFpage* target) override;
    bool OnCommand(int id, bool down) override;
};
