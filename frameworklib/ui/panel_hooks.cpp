#include "frameworklib/ui/panel_hooks.h"

PanelHooks& GetPanelHooks() {
    static auto* hooks = new PanelHooks;
    return *hooks;
}
