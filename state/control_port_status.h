#pragma once
// The control port's status signal: each call makes every auxiliary unit connected to the control port
// receive one fresh status record. The network services install it when they start with that unit enabled and
// remove it when they stop; until then machine status changes signal nothing. A call holds the hook's lock, so
// a signal removed by the ports' stop is never called afterwards.
#include "frameworklib/core/hooks/hook.h"

extern qvf::Hook<void()> SignalControlPortStatus;
