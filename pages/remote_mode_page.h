#pragma once
// The page of a print under the RIP's remote control: status, media, job and meters lines beside the
// local/remote switch and the abort button, with the status and media side panels. It leaves for the home
// page when remote mode ends and itself ends remote mode on a warning that stops printing.
#include "frameworklib/ui/qvfpage.h"
#include "pages/value_watch.h"

class UI_PAGE_RemoteModePage : public QVFpage {
public:
    UI_PAGE_RemoteModePage() : QVFpage("RemoteModePage") { jobWatch_.Reset(); }

    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;

private:
    void mediaLine();
    // True when a stopping warning ended remote mode (the page is left).
    bool stopOnWarning();

    ValueWatch jobWatch_;
};
