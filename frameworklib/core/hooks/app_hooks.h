#pragma once
// What the application object asks of the layers above the framework core at its start.
#include "frameworklib/core/hooks/hook.h"

namespace qvf::hooks {
// Registers the drivers' axis error texts (501 to 515), which live with the driver base above this library;
// QVFapp::InitInstance calls it after the framework's own errors. The program installs QVFdrv's registration.
extern qvf::Hook<void()> RegisterAxisErrors;
}  // namespace qvf::hooks
