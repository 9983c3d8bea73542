#pragma once
// How the monitors read the automation layer: the loop's running state, the PID and phase tables by
// position, and counter ticks as milliseconds. Tables are read under their own locks, so an object leaving
// its table is never read half destroyed.
#include <cstdint>
#include <string>
#include <vector>

#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"

namespace hudview {

// Values are shown only while the automation loop runs.
bool LoopRunning();
double TicksToMilliseconds(std::int64_t ticks);

template <class F>
bool WithPid(int index, F&& visit) {
    bool found = false;
    int i = 0;
    QVFpid::ForEach([&](QVFpid& pid) {
        if (i++ == index) {
            visit(pid);
            found = true;
        }
    });
    return found;
}

template <class F>
bool WithPid(const QVFpid* which, F&& visit) {
    bool found = false;
    QVFpid::ForEach([&](QVFpid& pid) {
        if (&pid == which && !found) {
            visit(pid);
            found = true;
        }
    });
    return found;
}

template <class F>
bool WithPhase(int index, F&& visit) {
    bool found = false;
    int i = 0;
    QVFphase::ForEach([&](QVFphase& phase) {
        if (i++ == index) {
            visit(phase);
            found = true;
        }
    });
    return found;
}

std::vector<std::string> PidNames();

}  // namespace hudview
