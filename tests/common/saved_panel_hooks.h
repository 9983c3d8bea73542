#pragma once
// Every panel hook, put back as it was: for a test whose panel installs the dialogs, the monitors or an editor.
#include "frameworklib/ui/panel_hooks.h"
#include "scoped_hook.h"

namespace qvtest {

struct SavedPanelHooks : SavedHooks {
    SavedPanelHooks()
        : SavedHooks(panel_hooks::ErrorDialog, panel_hooks::Login, panel_hooks::PopupList, panel_hooks::EditParameter,
                     panel_hooks::ToggleAutoMonitor, panel_hooks::TogglePhaseMonitor,
                     panel_hooks::ToggleGatewayMonitor, panel_hooks::Editor) {}
};

}  // namespace qvtest
