#pragma once
// What the application asks of the machine controller: filled in by the machine side at start, so that the
// application does not depend on it. An empty hook does nothing.
#include <cstdint>
#include <functional>

struct MachineHooks {
    // The main panel's commands that the machine posts (ids 9, 32, 103, 104, 105); true when handled.
    std::function<bool(std::int32_t id, std::int64_t value)> panelCommand;
};

void SetMachineHooks(MachineHooks hooks);
MachineHooks GetMachineHooks();
