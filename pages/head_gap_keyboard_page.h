#pragma once
// The keypad beside the keyboard while the head gap is typed: carriage jog arrows and a move of the heads to
// the typed height (machines above model 2; the page is empty on the others).
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_HeadGap_Keyboard : public QVFpage {
public:
    UI_PAGE_HeadGap_Keyboard() : QVFpage("HeadGap_Keyboard") {}

    void DeclareControls(QVFpage* target) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
};
