#pragma once
// Remote mode (a print job drives the machine) and local mode (the panel does).

class ManualEvent;

// Prepares the machine for printing and signals the remote-mode event; answers 0.
int CTRL_EnterRemoteMode();
// Takes the machine back from printing; with wait, a printing job's carriage and belt moves are waited for.
int CTRL_EnterLocalMode(bool wait);
// 1 in remote mode.
int CTRL_IsRemoteMode();
// Signalled while the machine is in remote mode; the print engine waits on it.
ManualEvent& RemoteModeEvent();
// The print engine's name for the same event: printing may proceed while it is set.
inline ManualEvent& PrintingAllowedEvent() { return RemoteModeEvent(); }
// Local mode with the event reset, as a freshly built machine has it.
void CTRL_ResetRemoteMode();
