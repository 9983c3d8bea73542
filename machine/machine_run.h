#pragma once
// The program's machine: built for the model its command line names, started after the parameters are
// loaded, and stopped cleanly at exit.
#include <string>

// Before the parameter files load: the model from the command line, the machine's parameters and error texts.
void MachinePrepare(const std::string& commandLine);
// After they loaded: parameters into the units, build and start, then the start-up sequence on its thread.
// False when the machine did not start.
bool MachineStart();
// Waits for the start-up and restart threads (bounded), shuts the machine down and releases its units.
void MachineStop();
// Asks a start in progress (field bus, start-up sequence) to give up, from any thread; MachineStop follows.
void MachineRequestStop();
