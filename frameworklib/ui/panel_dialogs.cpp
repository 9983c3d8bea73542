#include "frameworklib/ui/panel_dialogs.h"

#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/login_dialog.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvfmsgbox.h"
#include "frameworklib/ui/qvfpanel.h"

namespace {

constexpr int kPopupRowHeight = 35;

}  // namespace

void InstallPanelDialogs() {
    PrepareLoginDialog();
    // A plain function, so that a main window can tell the framework's own dialog from one a test installed.
    panel_hooks::ErrorDialog.Install(&ShowErrorDialog);
    panel_hooks::Login.Install([] {
        if (QVFpanel* panel = QVFpanel::Instance()) LoginDialog(*panel);
    });
    panel_hooks::PopupList.Install([](QVFwidget& anchor, const char* title, QVFparm& parm) {
        QVFpanel* panel = QVFpanel::Instance();
        return panel ? panel->Popup(&anchor, title, parm.Choices(), nullptr, kPopupRowHeight) : 0;
    });
    panel_hooks::EditParameter.Install([](const char* title, QVFparm& parm) {
        QVFpanel* panel = QVFpanel::Instance();
        return panel && panel->EditText(title, &parm, 0);
    });
}
