#pragma once
// The debug monitors' looks at the automation objects (frameworklib/monitors/automation_view.h) held to the machine's
// rule: each inside a MachineRead, refused while a build, the loop's stop or the program's stop releases the units.

// Installs the read into the monitors' hook; the machine object's creation does.
void InstallMonitorReads();
