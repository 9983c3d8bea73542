/*
 * Keeps one set of machine hooks behind a mutex and hands out copies, so callers run them
 * unlocked.
 */
#include "app/machine_hooks.h"

#include <mutex>

namespace {
std::mutex g_mutex;
MachineHooks g_hooks;
}  // namespace

void SetMachineHooks(MachineHooks hooks) {
    std::lock_guard lock(g_mutex);
    g_hooks = std::move(hooks);
}

MachineHooks GetMachineHooks() {
    std::lock_guard lock(g_mutex);
    return g_hooks;
}
