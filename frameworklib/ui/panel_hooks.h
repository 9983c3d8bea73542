#pragma once
// The parts of the touch UI that the panel and its widgets call but that live in their own components:
// the error dialog, the login dialog, the on-screen keyboard and list popup (InstallPanelDialogs), the debug
// monitors and the layout editor (InstallDebugMonitors, frameworklib/monitors/). Each component installs its
// hook at start-up on the UI thread; without one the component is absent and the caller falls back as noted.
#include <cstdint>
#include <functional>

#include "frameworklib/core/hooks/hook.h"

class QVFpanel;
class QVFparm;
class QVFwidget;
struct ErrorRecord;

// The layout editor as the panel's keys and the widgets' drags use it.
class PanelEditor {
public:
    virtual ~PanelEditor() = default;
    // Editing: presses select and drag widgets instead of activating them.
    virtual bool Editing() const = 0;
    virtual QVFwidget* Selection() const = 0;
    virtual void Select(QVFwidget* widget) = 0;
    // The selection now has (or no longer has) an override of its own.
    virtual void MarkOverridden(bool overridden) = 0;
    virtual void Repaint() = 0;
    // F4: opens or closes the editor.
    virtual void Toggle() = 0;
    // An arrow key while a widget is selected: moves it by a pixel, or resizes it with Shift held.
    virtual void ArrowKey(unsigned virtualKey) = 0;
    // Cursor shown over the selection for an edge mask (0 outside).
    virtual void SetCursorFor(int edges) {}
    // The renderer frames every widget; widgets hidden by their page are shown (and pages declare all rows).
    virtual bool ShowsBorders() const { return Editing(); }
    virtual bool ShowsAll() const { return Editing(); }
};

namespace panel_hooks {

// The error dialog of a raised error; its result goes back to the raiser. Without it the error is only logged
// and the result is 0.
extern qvf::Hook<int(QVFpanel& panel, const ErrorRecord& error)> ErrorDialog;
// The login dialog (a widget above the user's access level was touched).
extern qvf::Hook<void()> Login;
// The list popup for a parameter with options, opened at the widget: 0 cancelled, n the n-th option.
extern qvf::Hook<int(QVFwidget& anchor, const char* title, QVFparm& parm)> PopupList;
// The on-screen keyboard editing a parameter modally; true when the value changed.
extern qvf::Hook<bool(const char* title, QVFparm& parm)> EditParameter;
// F1, F2, F3: the automation, phase and gateway monitors open or close.
extern qvf::Hook<void()> ToggleAutoMonitor;
extern qvf::Hook<void()> TogglePhaseMonitor;
extern qvf::Hook<void()> ToggleGatewayMonitor;
// The layout editor; null while there is none.
extern qvf::Hook<PanelEditor*()> Editor;
// Around each command a window's command thread carries out (the program lends it the machine): runs command and
// answers true, or answers false without running it (the command is dropped). Without it the command just runs.
extern qvf::Hook<bool(int id, const std::function<void()>& command)> CommandScope;

}  // namespace panel_hooks
