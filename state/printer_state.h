#pragma once
// The machine status code ("printer state") that the machine, the print engine, the panel, the web and the
// status ports share. Each store signals the control port's status push once (state/control_port_status.h).
#include <cstdint>

namespace printer_state {
constexpr std::int32_t kStopped = 0, kBuilt = 1, kInitialising = 2, kRunning = 3, kHaltInput = 4,
                       kMaintenance = 5, kHaltStatus = 10;
}  // namespace printer_state

std::int32_t PrinterState();
void SetPrinterState(std::int32_t state);
// Back to 0 without a signal: a new application object starts stopped.
void ResetPrinterState();
