#pragma once
// "UnWinderTestPage": the winder test controls the mechanical parameters tree embeds in its right column
// while the built-in winder group is open: media feed buttons (run by the main window's dispatcher), the
// winder and unwinder automatic mode, and the roll diameter measurement.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_UnWinderTestPage : public QVFpage {
public:
    UI_PAGE_UnWinderTestPage() : QVFpage("UnWinderTestPage") {}
    void DeclareControls(QVFpage* target) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
};
