#pragma once
// The heads' alignment values for the forward or the reverse direction, one field per head position; the
// alignment test prints, the test colour with its soft cleaning, capping and maintenance moves, the jog bar.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_HeadsAlignment2 : public QVFpage {
public:
    UI_PAGE_HeadsAlignment2() : QVFpage("HeadsAlignment2") {}

    void DeclareControls(QVFpage* target) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
};
