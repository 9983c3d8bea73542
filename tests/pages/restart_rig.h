#pragma once
// What the pages' restart tests share: short restarts without the start page's own, and a look from another thread
// at whether the machine is being released.
#include <thread>

#include "app/panel/panel_machine.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_use.h"

namespace pagetest {

// Short restarts, and none of the start page's own, while it lives.
struct ShortRestarts {
    ShortRestarts() {
        SetCtrlInitTiming({.restartDelayMs = 10, .cappingStartMs = 1, .cappingStopMs = 1, .threadJoinLimitMs = 10000});
        // The start page restarts the controller itself when the safety controller's version changed.
        panelcall::SetInitController([](unsigned) { return 1; });
    }
    ~ShortRestarts() {
        CTRL_JoinBackgroundThreads(10000);
        SetCtrlInitTiming({});
        panelcall::SetInitController({});
    }
    ShortRestarts(const ShortRestarts&) = delete;
    ShortRestarts& operator=(const ShortRestarts&) = delete;
};

// Whether a read of the machine by another thread is refused now: a release of the units has begun.
inline bool ReadRefusedElsewhere() {
    bool refused = false;
    std::thread([&] {
        const MachineRead machine;
        refused = !machine;
    }).join();
    return refused;
}

}  // namespace pagetest
