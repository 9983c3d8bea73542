/*
 * Holds the MachineRead until the monitor's look returns; a refused read gives false and the look
 * never runs.
 */
#include "machine/monitor_reads.h"

#include "frameworklib/monitors/automation_view.h"
#include "machine/machine_use.h"

void InstallMonitorReads() {
    monitor_hooks::MachineRead.Install([](const std::function<void()>& look) {
        const MachineRead machine;
        if (!machine) return false;
        look();
        return true;
    });
}
