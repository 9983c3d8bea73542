#pragma once
// The error hook of the machine of models 12 and 13.
struct ErrorRecord;

// Offered every driver and field-bus error on models 12 and 13 before the application sees it; true passes
// it on.
bool ZOD_OnError(const ErrorRecord& error);
