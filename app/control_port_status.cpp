/*
 * Holds the shared semaphore pointer, null until other code stores one.
 */
#include "app/control_port_status.h"

std::atomic<StatusSemaphore*> ControlPortStatusSemaphore{nullptr};
