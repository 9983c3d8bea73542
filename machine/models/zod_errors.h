#pragma once
// The error hook of the machine of models 12 and 13.
struct ErrorRecord;

// Offered every driver and field-bus error on models 12 and 13 before the application sees it: a drive halted
// by the safety controller gets its fault reset (on the fault-reset thread, never on the caller's) and is shown
// as "Motion stopped from SafePLC" only for a moving carriage or the Z axis. True passes the error on, possibly
// rewritten; false drops it.
bool ZOD_OnError(ErrorRecord& error);
