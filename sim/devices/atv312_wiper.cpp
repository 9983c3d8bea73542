/*
 * Turns the wiper by the time its relay is closed, counted modulo one revolution, and feeds the
 * resulting home switch back as a logic input of the inverter after each step.
 */
#include "sim/devices/atv312_wiper.h"

#include <mutex>

namespace qv::sim {

Atv312WiperModel::Atv312WiperModel(std::uint8_t nodeId) : Atv312Model(nodeId) { setInput(kHomeInput, true); }

// The rest position is angle 0, so the window spans the wrap: 0 to 199999 and 2800000 to 2999999
// us.
bool Atv312WiperModel::inWindow() const { return angleUs_ < kHomeWindowUs || angleUs_ >= kRevolutionUs - kHomeWindowUs; }

bool Atv312WiperModel::home() const {
    std::lock_guard lock(mutex());
    return !broken_ && inWindow();
}

int Atv312WiperModel::wipes() const {
    std::lock_guard lock(mutex());
    return wipes_;
}

void Atv312WiperModel::stickMotor(bool stuck) {
    std::lock_guard lock(mutex());
    stuck_ = stuck;
}

void Atv312WiperModel::breakHomeSwitch(bool broken) {
    std::lock_guard lock(mutex());
    broken_ = broken;
    setInput(kHomeInput, !broken_ && inWindow());
}

void Atv312WiperModel::onStep(std::int64_t nowUs, std::int64_t elapsedUs) {
    Atv312Model::onStep(nowUs, elapsedUs);
    if (relay(kMotorRelay) && !stuck_ && elapsedUs > 0) {
        const bool wasHome = inWindow();
        angleUs_ = (angleUs_ + elapsedUs) % kRevolutionUs;
        if (!wasHome && inWindow()) ++wipes_;
    }
    setInput(kHomeInput, !broken_ && inWindow());
}

}  // namespace qv::sim
