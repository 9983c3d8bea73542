#pragma once
// The machine's state in one place. Each part of the machine keeps what it knows between calls in its part of
// the one MachineState (declared with the part: the values beside the machine object in plotter.h, the command
// layer's bookkeeping, the housekeeping loop, the start-up, the ink status, the unit tasks, the moving roll, the
// external rolls, the media meter, the legacy washer); the names the machine and its readers use are references
// into it. Locks, threads, events, the machine object itself and the services a program or a test installs
// (timings, clocks, call logs, loop starters) are no state: they stay with their parts' code.
struct MachineState;
MachineState& MachineStateOf();

// Every part, and the unit tasks' own states, the remote mode and the swathe semaphore, back to their values at
// start, so that a second machine built in one process starts as the first did. Only while the machine is
// stopped (no loop, no service or background thread): nothing may read the state meanwhile. While one of them
// still runs (CTRL_RunningThreads) it resets nothing, logs the threads and answers false.
[[nodiscard]] bool ResetMachineState();
