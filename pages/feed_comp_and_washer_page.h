#pragma once
// The media side panel of the printing pages: the current media's feeding compensation and, on machines
// with a washer, its anti-foam timing and the anti-foam button.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_FeedCompAndWasher : public QVFpage {
public:
    UI_PAGE_FeedCompAndWasher() : QVFpage("FeedCompAndWasher") {}

    void DeclareControls(QVFpage* target) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
};
