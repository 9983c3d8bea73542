/*
 * Gives the monitors guarded access to the automation objects. Read makes a Look and runs the
 * caller's function through the MachineRead hook, and the accessors take that Look to show they
 * run inside it. The lookups check their index or number first and report a miss as null, 0 or -1,
 * so callers must test every result.
 */
#include "frameworklib/monitors/automation_view.h"

#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/performance_counter.h"

namespace monitor_hooks {

qvf::Hook<bool(const std::function<void()>& look)> MachineRead;

}  // namespace monitor_hooks

namespace hudview {

bool Read(const std::function<void(const Look&)>& look) {
    const Look seen;
    const auto unread = [](const std::function<void()>& run) {
        run();
        return true;
    };
    return monitor_hooks::MachineRead.CallOr(unread, [&] { look(seen); });
}

QVFauto* Automation(const Look&) { return QVFauto::Instance(); }

bool LoopRunning(const Look& look) {
    QVFauto* automation = Automation(look);
    return automation && automation->IsRunning();
}

int DeviceCount(const Look& look) {
    QVFauto* automation = Automation(look);
    return automation ? automation->DeviceCount() : 0;
}

QVFdrv* Device(const Look& look, int index) {
    QVFauto* automation = Automation(look);
    return automation && index >= 0 && index < automation->DeviceCount() ? automation->GetDevice(index) : nullptr;
}

QVFdrv* Device(const Look& look, int index, const std::string& name) {
    QVFdrv* driver = Device(look, index);
    return driver && name == driver->name ? driver : nullptr;
}

// A null driver stops the loop at once and gives -1, so it can't match a place whose lookup is
// also null.
int DeviceIndex(const Look& look, const QVFdrv* driver) {
    for (int i = 0; driver && i < DeviceCount(look); ++i)
        if (Device(look, i) == driver) return i;
    return -1;
}

VZB204* Gateway(const Look&, int number) {
    return number >= 1 && number <= fieldbus::kMaxGateways ? VZB204::Find(number) : nullptr;
}

// Working in double keeps the fraction: at 10,000,000 ticks a second, 25,000 ticks give 2.5 ms.
double TicksToMilliseconds(std::int64_t ticks) {
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(qvf::control::PerformanceFrequency());
}

// The walk can't stop early, so found keeps the first match while i goes on counting. The pointer
// is only compared, never read.
int PidIndex(const Look& look, const QVFpid* pid) {
    int found = -1, i = 0;
    ForEachPid(look, [&](QVFpid& p) {
        if (&p == pid && found < 0) found = i;
        ++i;
    });
    return found;
}

std::vector<std::string> PidNames(const Look& look) {
    std::vector<std::string> names;
    ForEachPid(look, [&](QVFpid& pid) { names.push_back(pid.Name()); });
    return names;
}

int PhaseCount(const Look&) { return QVFphase::TableCount(); }

}  // namespace hudview
