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
    PanelHooks& hooks = GetPanelHooks();
    // A plain function, so that a main window can tell the framework's own dialog from one a test installed.
    hooks.errorDialog = &ShowErrorDialog;
    hooks.login = [] {
        if (QVFpanel* panel = QVFpanel::Instance()) LoginDialog(*panel);
    };
    hooks.popupList = [](QVFwidget& anchor, const char* title, QVFparm& parm) {
        QVFpanel* panel = QVFpanel::Instance();
        return panel ? panel->Popup(&anchor, title, parm.Choices(), nullptr, kPopupRowHeight) : 0;
    };
    hooks.editParameter = [](const char* title, QVFparm& parm) {
        QVFpanel* panel = QVFpanel::Instance();
        return panel && panel->EditText(title, &parm, 0);
    };
}
