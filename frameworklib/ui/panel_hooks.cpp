/*
 * Defines the one shared instance of each panel hook, so that installers and callers in separate
 * components reach the same object without knowing one another.
 */
#include "frameworklib/ui/panel_hooks.h"

namespace panel_hooks {

qvf::Hook<int(QVFpanel&, const ErrorRecord&)> ErrorDialog;
qvf::Hook<void()> Login;
qvf::Hook<int(QVFwidget&, const char*, QVFparm&)> PopupList;
qvf::Hook<bool(const char*, QVFparm&)> EditParameter;
qvf::Hook<void()> ToggleAutoMonitor;
qvf::Hook<void()> TogglePhaseMonitor;
qvf::Hook<void()> ToggleGatewayMonitor;
qvf::Hook<PanelEditor*()> Editor;
qvf::Hook<bool(int, const std::function<void()>&)> CommandScope;

}  // namespace panel_hooks
