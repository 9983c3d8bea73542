/*
 * Owns the monitor windows and connects them to the panel's hooks. Each accessor allocates its
 * window, or its whole array of windows, on the first call and hands out the same objects
 * afterwards; nothing here deletes them, so references and pointers to them stay valid. The hooks
 * reach the windows through these accessors, and closing goes through them too.
 */
#include "frameworklib/monitors/debug_monitors.h"

#include "frameworklib/monitors/qvfautomonitor.h"
#include "frameworklib/monitors/qvfdrvmonitor.h"
#include "frameworklib/monitors/qvffbmonitor.h"
#include "frameworklib/monitors/qvfgatewaymonitor.h"
#include "frameworklib/monitors/qvfphasemonitor.h"
#include "frameworklib/monitors/qvfpidmonitor.h"
#include "frameworklib/ui/monitors/uieditor.h"
#include "frameworklib/ui/panel_hooks.h"

// The windows live as long as the process: the panel's keys and the automation monitor's rows reach them
// at any time.
QVFautoMonitor& AutoMonitor() {
    static auto* monitor = new QVFautoMonitor;
    return *monitor;
}

QVFgatewayMonitor& GatewayMonitor() {
    static auto* monitor = new QVFgatewayMonitor;
    return *monitor;
}

QVFphaseMonitor& PhaseMonitor() {
    static auto* monitor = new QVFphaseMonitor;
    return *monitor;
}

UIeditor& LayoutEditor() {
    static auto* editor = new UIeditor;
    return *editor;
}

// The whole array is made on the first call, even when the index is out of range and the answer is
// null.
QVFpidMonitor* PidMonitor(int index) {
    static auto* monitors = new QVFpidMonitor[debugmonitors::kPidWindows];
    return index >= 0 && index < debugmonitors::kPidWindows ? &monitors[index] : nullptr;
}

QVFdrvMonitor* DrvMonitor(int index) {
    static auto* monitors = new QVFdrvMonitor[debugmonitors::kDeviceWindows];
    return index >= 0 && index < debugmonitors::kDeviceWindows ? &monitors[index] : nullptr;
}

QVFfbMonitor* FbMonitor(int index) {
    static auto* monitors = new QVFfbMonitor[debugmonitors::kBlockWindows];
    return index >= 0 && index < debugmonitors::kBlockWindows ? &monitors[index] : nullptr;
}

void InstallDebugMonitors() {
    panel_hooks::ToggleAutoMonitor.Install([] { AutoMonitor().Toggle(); });
    panel_hooks::TogglePhaseMonitor.Install([] { PhaseMonitor().Toggle(); });
    panel_hooks::ToggleGatewayMonitor.Install([] { GatewayMonitor().Toggle(); });
    // The capture calls LayoutEditor now, so the editor is made at installation, while the three
    // monitors above wait for their first toggle.
    panel_hooks::Editor.Install([editor = &LayoutEditor()]() -> PanelEditor* { return editor; });
}

// The accessors make what doesn't exist yet, so Close must also work on a window that was never
// opened.
void CloseDebugMonitors() {
    AutoMonitor().Close();
    GatewayMonitor().Close();
    PhaseMonitor().Close();
    if (LayoutEditor().IsOpen()) LayoutEditor().Close();
    // The loops share their limits with the accessors, so the pointers can't be null here.
    for (int i = 0; i < debugmonitors::kPidWindows; ++i) PidMonitor(i)->Close();
    for (int i = 0; i < debugmonitors::kDeviceWindows; ++i) DrvMonitor(i)->Close();
    for (int i = 0; i < debugmonitors::kBlockWindows; ++i) FbMonitor(i)->Close();
}
