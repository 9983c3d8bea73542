#pragma once
// The application's routes: its pages, documents, downloads and commands, in their order of registration.
#include <span>

#include "network/http/web_route.h"

// The 26 routes, in order.
std::span<const WebRoute> MachineWebRoutes();

// Constructs the handlers in route order; a second call while they exist does nothing.
void RegisterMachineWebDocuments();
// Destroys them, which takes their routes out (the end of the program, a test's end).
void RemoveMachineWebDocuments();
