/*
 * Keeps the status code in one file-local atomic; a set stores before it signals, so a woken
 * reader finds the new code.
 */
#include "state/printer_state.h"

#include <atomic>

#include "state/control_port_status.h"

namespace {
std::atomic<std::int32_t> printerState{printer_state::kStopped};
}  // namespace

std::int32_t PrinterState() { return printerState.load(); }

void SetPrinterState(std::int32_t state) {
    printerState.store(state);
    SignalControlPortStatus();
}

void ResetPrinterState() { printerState.store(printer_state::kStopped); }
