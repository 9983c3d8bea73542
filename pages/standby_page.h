#pragma once
// The standby picture over the whole screen; a touch anywhere returns to the home page.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_Standby : public QVFpage {
public:
    UI_PAGE_Standby() : QVFpage("Standby") {}

    void DeclareControls(QVFpage* target) override;
    bool OnCommand(int id, bool down) override;
};
