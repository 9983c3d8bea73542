#pragma once
// "Cleaning": the colours to clean and the three cleaning strengths, the test draw, the print start, the
// washer and anti-foam switches, the capping pumps, the move to the maintenance position, the jog bar and the
// automatic cleaning during printing. The cleaning buttons, the test draw, the washer, the capping pumps and
// the maintenance move are carried out by the main window's dispatcher.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_Cleaning : public QVFpage {
public:
    UI_PAGE_Cleaning() : QVFpage("Cleaning") {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // Whether colour i may be selected for a cleaning now.
    static bool CanClean(int colour);
};
