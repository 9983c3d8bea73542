#pragma once
// Each head's voltage offset and, on the models that have them, its four sub-voltages, sent to the head's
// board as soon as they change; the two voltage adjustment test prints. At most four rows of heads are shown,
// the others reached with the scroll bar.
#include "frameworklib/ui/qvfpage.h"

// The first head row shown (from 0), kept while the program runs.
extern unsigned HeadsVoltages_Scroll_Pos;

class UI_PAGE_HeadsVoltages : public QVFpage {
public:
    static constexpr int kShownRows = 4;

    UI_PAGE_HeadsVoltages() : QVFpage("HeadsVoltages") {}

    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
    bool OnUnhandledCommand(int id, bool down) override;

    // The top of shown row n (from 0, the lowest) in cells, with that many rows per colour.
    static double RowTop(int n, int rows);
    // Whether the model's heads have sub-voltages.
    static bool HasSubVoltages(int model);

private:
    int lastHeadsState_ = 0;
};
