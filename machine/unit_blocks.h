#pragma once
// The controller's unit blocks that exist before start-up: controller and phase blocks with their timers and
// flag bytes. The program's construction function makes them in this order.
#include <cstdint>

#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"
#include "frameworklib/core/control/interval_timer.h"

struct PidBlockA {
    QVFpid pid[2];
    QVFphase phase;
    IntervalTimer timers[3];
};

struct Flag8 {
    std::uint8_t bytes[8] = {};
};

struct PidBlockB {
    QVFpid pid;
    QVFphase phase;
    IntervalTimer timers[3];
};

struct UnitBlocks {
    PidBlockA blocksA[2];
    Flag8 flags[3];
    PidBlockB blocksB[3];
};
