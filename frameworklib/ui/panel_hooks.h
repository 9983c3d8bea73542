#pragma once
// The parts of the touch UI that the panel and its widgets call but that live in their own components:
// the error dialog, the login dialog, the on-screen keyboard and list popup, the debug monitors and the
// layout editor. Each component installs its entry here; an empty entry means the component is
// absent and the caller falls back as noted.
#include <cstdint>
#include <functional>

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

struct PanelHooks {
    // The error dialog of a raised error; its result goes back to the raiser. Without it the error is
    // only logged and the result is 0.
    std::function<int(QVFpanel& panel, const ErrorRecord& error)> errorDialog;
    // The login dialog (a widget above the user's access level was touched).
    std::function<void()> login;
    // The list popup for a parameter with options, opened at the widget: 0 cancelled, n the n-th option.
    std::function<int(QVFwidget& anchor, const char* title, QVFparm& parm)> popupList;
    // The on-screen keyboard editing a parameter modally; true when the value changed.
    std::function<bool(const char* title, QVFparm& parm)> editParameter;
    // F1, F2, F3: the automation, phase and gateway monitors open or close.
    std::function<void()> toggleAutoMonitor;
    std::function<void()> togglePhaseMonitor;
    std::function<void()> toggleGatewayMonitor;
    // Null while there is no layout editor.
    PanelEditor* editor = nullptr;
};

// The process's hooks; installed at start-up on the UI thread, read afterwards.
PanelHooks& GetPanelHooks();
