#pragma once
// The print engine's state in one place. Each part of the engine keeps what it knows between calls in its part of
// the one PrintEngineState (declared with the part: the heads' start-up in head_init.h, the controllers' link and
// channels, the head job, the print modes, the job and its intake, errors and passes, the pipeline's figures, the
// in-memory records); the names the engine and its readers use are references into it. Locks, threads, sockets
// and the services a program installs are no state: they stay with their parts' code.
namespace printengine {

struct PrintEngineState;
PrintEngineState& State();

// Every part, and the shared state the machine reads (state/print_engine_state.h), back to its value at start,
// so that a test or a run after a failed one starts from a known state. Only while no job runs and the heads'
// connections are closed: nothing may read the state meanwhile.
void ResetState();

}  // namespace printengine
