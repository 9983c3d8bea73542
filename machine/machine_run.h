#pragma once
// The program's machine: built for the model its command line names, started after the parameters are
// loaded, and stopped cleanly at exit.
#include <string>

// The machine object, made once before start-up; the machine's own tests make it on first use.
void MachineCreate();
// Stops the machine when it runs and destroys the machine object (the program's end).
void MachineDestroy();
// Before the parameter files load (the application declared them): the machine and its error texts, for the
// model already chosen. After an earlier machine, its state is made anew once its threads have ended (waited
// for up to the stop's limit); while one still runs, the next MachineStart refuses.
void MachinePrepare();
// The same after choosing the model from the command line's options.
void MachinePrepare(const std::string& commandLine);
// After the parameters were loaded and pushed to the units: build and start, then the start-up sequence on its
// thread.
// False when the machine did not start.
bool MachineStart();
// Waits for the start-up and restart threads (bounded), stops the machine (CTRL_Init with the kind: 5 also
// switches the heads' supply off, 3 stops without shutting down) and releases its units, or keeps them while a
// thread of the machine, or one tracked as driving its units (the printer control thread), still runs (freed by a
// later MachinePrepare once it ended).
void MachineStop(unsigned kind = 0);
// Asks a start in progress (field bus, start-up sequence) to give up, from any thread; MachineStop follows.
void MachineRequestStop();
// How long a stop waits, from its request, for the machine's threads before it lets them go (and keeps the units
// they may use): they bring the machine to rest first (machine/ctrl/ctrl_rest.h, the stop's one limit).
int MachineStopLimitMs();
