#include "machine/zod_errors.h"

// Models 12 and 13 rewrite some errors here; until their machine is built every error passes unchanged.
bool ZOD_OnError(const ErrorRecord&) { return true; }
