#pragma once
// What the program's start and end ask of the network services.

// Declares the network settings where nothing declared them.
void NETW_DeclareSettings();
// Opens the RIP ports, the discovery responder and the web server.
void NETW_Start();
// Closes the RIP ports.
void NETW_Stop();
