#pragma once
// What the program's end asks of the network services.

// Closes the RIP ports.
void NETW_Stop();
