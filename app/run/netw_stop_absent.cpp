// Built only while the program has no network services: there are no RIP ports to close.
#include "app/run/network_calls.h"

void NETW_Stop() {}
