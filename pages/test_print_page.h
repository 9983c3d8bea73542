#pragma once
// The page of a running built-in test print: pause and continue, abort, the status line and the job lines,
// with the status and media side panels. It ends the test print's display (back to the page shown before)
// once the print no longer runs.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_TestPrintPage : public QVFpage {
public:
    UI_PAGE_TestPrintPage() : QVFpage("TestPrintPage") {}

    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
};
