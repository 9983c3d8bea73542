#pragma once
// How the monitors read the automation layer: the device table and its drivers, the gateways and their blocks,
// the PIDs and phases, the loop's running state, and counter ticks as milliseconds.
//
// The machine layer builds and frees these objects, so a monitor reaches them only inside a read that layer grants
// (Read), one tick or one press at a time. Every accessor below takes the Look that only Read makes, and a monitor
// keeps nothing reached through it past it: what it shows again is found again, by index and name. The PID and
// phase tables are read under their own locks as well, so an object leaving its table is never read half destroyed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"
#include "frameworklib/core/hooks/hook.h"

class QVFauto;
class QVFdrv;
class VZB204;

namespace monitor_hooks {

// The machine layer's read around a monitor's look at the automation objects: runs look and answers true, or
// answers false without running it while the machine's units are being released. Without it (no machine layer
// under the monitors) the look just runs.
extern qvf::Hook<bool(const std::function<void()>& look)> MachineRead;

}  // namespace monitor_hooks

namespace hudview {

// What a monitor shows in place of its values while the machine is being rebuilt.
constexpr const char* kNotBuilt = "not built";

class Look {
public:
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;

private:
    Look() = default;
    friend bool Read(const std::function<void(const Look&)>& look);
};

// Runs look inside the machine layer's read; false, without running it, while the machine is being rebuilt.
bool Read(const std::function<void(const Look&)>& look);

QVFauto* Automation(const Look&);
// Values are shown only while the automation loop runs.
bool LoopRunning(const Look&);
int DeviceCount(const Look&);
// The driver at that place of the device table, or null.
QVFdrv* Device(const Look&, int index);
// The same while it still bears that name (a build puts other drivers in the table), or null.
QVFdrv* Device(const Look&, int index, const std::string& name);
// The place of the driver in the device table, or -1.
int DeviceIndex(const Look&, const QVFdrv* driver);
// The gateway of that number (1 to fieldbus::kMaxGateways), or null.
VZB204* Gateway(const Look&, int number);
double TicksToMilliseconds(std::int64_t ticks);

template <class F>
void ForEachPid(const Look&, F&& visit) {
    QVFpid::ForEach([&](QVFpid& pid) { visit(pid); });
}

template <class F>
bool WithPid(const Look& look, int index, F&& visit) {
    bool found = false;
    int i = 0;
    ForEachPid(look, [&](QVFpid& pid) {
        if (i++ == index) {
            visit(pid);
            found = true;
        }
    });
    return found;
}

// The PID at that place of the table while it still bears that name.
template <class F>
bool WithPid(const Look& look, int index, const std::string& name, F&& visit) {
    bool found = false;
    WithPid(look, index, [&](QVFpid& pid) {
        if (pid.Name() != name) return;
        visit(pid);
        found = true;
    });
    return found;
}

// The place of the PID in its table, or -1.
int PidIndex(const Look&, const QVFpid* pid);
std::vector<std::string> PidNames(const Look&);

template <class F>
void ForEachPhase(const Look&, F&& visit) {
    QVFphase::ForEach([&](QVFphase& phase) { visit(phase); });
}

template <class F>
bool WithPhase(const Look& look, int index, F&& visit) {
    bool found = false;
    int i = 0;
    ForEachPhase(look, [&](QVFphase& phase) {
        if (i++ == index) {
            visit(phase);
            found = true;
        }
    });
    return found;
}

int PhaseCount(const Look&);

}  // namespace hudview
