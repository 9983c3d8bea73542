/*
 * Holds the one hook through which control port status is signalled.
 */
#include "state/control_port_status.h"

qvf::Hook<void()> SignalControlPortStatus;
