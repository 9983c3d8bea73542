#pragma once
// The control port's status signal: each call makes every auxiliary unit connected to the control port
// receive one fresh status record. The network services install it when they start with that unit enabled
// (KvrApp::SetStatusSignal) and remove it when they stop; until then machine status changes signal nothing.
#include <functional>

using StatusSignal = std::function<void()>;
// Calls the installed signal, if any.
void SignalControlPortStatus();
void InstallControlPortStatusSignal(StatusSignal signal);
