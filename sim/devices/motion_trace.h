#pragma once
// QV_SIM_TRACE_MOVES set: a simulated drive tells on standard error when its motor begins to move and when it stands
// again, stamped with the wall clock (seconds since 1970, to the millisecond), so that a test of the whole machine
// orders its drives' motion against the controller's own log.
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qv::sim {

class MotionTrace {
public:
    static bool On() {
        static const bool on = std::getenv("QV_SIM_TRACE_MOVES") != nullptr;
        return on;
    }
    // Called every step with whether the motor moves now.
    void Step(const char* kind, int node, bool moving, double position) {
        if (!On() || moving == moving_) return;
        moving_ = moving;
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::fprintf(stderr, "%s node %d: %s at %.0f, time %.3f\n", kind, node, moving ? "moving" : "standing",
                     position, now);
    }

private:
    bool moving_ = false;
};

}  // namespace qv::sim
