#pragma once
// The process's monitor windows, made on first use and kept until the process ends, and their entries in
// the panel's hooks (F1 to F4 and the log viewer's buttons).
class QVFautoMonitor;
class QVFgatewayMonitor;
class QVFphaseMonitor;
class QVFpidMonitor;
class QVFdrvMonitor;
class QVFfbMonitor;
class UIeditor;

namespace debugmonitors {
constexpr int kPidWindows = 32;
constexpr int kDeviceWindows = 64;
constexpr int kBlockWindows = 64;
}  // namespace debugmonitors

QVFautoMonitor& AutoMonitor();
QVFgatewayMonitor& GatewayMonitor();
QVFphaseMonitor& PhaseMonitor();
UIeditor& LayoutEditor();
// Null beyond the windows there are.
QVFpidMonitor* PidMonitor(int index);
QVFdrvMonitor* DrvMonitor(int index);
QVFfbMonitor* FbMonitor(int index);

// Installs the monitors' toggles and the layout editor in the panel's hooks.
void InstallDebugMonitors();
// Closes every open monitor window (the editor too).
void CloseDebugMonitors();
