#pragma once
// The application's routes: its pages, documents, downloads and commands, in their order of registration.

// Constructs the handlers once, in route order; the objects live as long as the process.
void RegisterMachineWebDocuments();
