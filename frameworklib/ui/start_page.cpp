/*
 * Builds a page with a title, a state label and an exit button, and turns a press of that button
 * into the end of the panel's modal loop. The title is settled once in the constructor, with a
 * fixed text when there is no application or its module name is empty.
 */
#include "frameworklib/ui/start_page.h"

#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/widget_flags.h"

namespace {

class QVFstartPage : public QVFpage {
public:
    QVFstartPage() : QVFpage(kStartPageName) {
        QVFapp* app = QVFapp::Instance();
        title_ = app && !app->ModuleName().empty() ? app->ModuleName() : "ORUfw64";
    }

    void DeclareControls(QVFpage* target) override {
        ClearControls();
        target->AddControlRow(1, 0, 0, 0, 2, 8, 1, nullptr, UI_LABEL | UI_FONT_HUGE | UI_CENTER, kStartTitleId,
                              "ID_START_TITLE", title_.c_str());
        target->AddControl(1, 0, 0, 0, 4, 8, 1, nullptr, UI_LABEL | UI_FONT_MEDIUM | UI_CENTER, kStartStateId,
                           "ID_START_STATE", "Starting");
        target->AddControl(1, 0, 0, 3, 7, 2, 1, nullptr, UI_BUTTON | UI_FONT_BIG | UI_CENTER, kStartExitId,
                           "ID_START_EXIT", "Exit");
    }

    bool OnCommand(int id, bool down) override {
        // Other ids report false; the exit id reports true even when there is no panel to close.
        if (id != kStartExitId) return false;
        if (QVFpanel* panel = QVFpanel::Instance()) panel->EndModalLoop(QVFpanel::kResultClose);
        return true;
    }

private:
    std::string title_;
};

}  // namespace

QVFpage& StartPage() {
    // Never deleted, so the reference stays valid until the process ends.
    static auto* page = new QVFstartPage;
    return *page;
}
