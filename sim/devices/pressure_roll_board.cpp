/*
 * Plays the roll's travel by comparing the lowering output with its last seen state on each step
 * and switching the two end sensors from that.
 */
#include "sim/devices/pressure_roll_board.h"

namespace qv::sim {

PressureRollBoard::PressureRollBoard(std::uint8_t nodeId) : Vzb231Model(nodeId) {
    for (int input : {kUpSensor, kSsrReady, kSsrThermal, kWidenerThermal, kSelvedgeThermal}) setInput(input, true);
}

void PressureRollBoard::setTravelUs(std::int64_t us) {
    std::lock_guard lock(mutex());
    travelUs_ = us;
}

void PressureRollBoard::setJammed(bool jammed) {
    std::lock_guard lock(mutex());
    jammed_ = jammed;
}

bool PressureRollBoard::lowered() const { return (value(kOutputs, 1).value_or(0) & 1) != 0; }

void PressureRollBoard::onStep(std::int64_t nowUs, std::int64_t elapsedUs) {
    const bool down = (dictionary().get(kOutputs, 1).value_or(0) & 1) != 0;
    // While jammed, wasLowered_ is not updated either, so a changed command starts its travel once
    // the jam is cleared.
    if (!jammed_) {
        if (down != wasLowered_) {
            // The roll leaves the sensor of the end it comes from at once.
            setInput(down ? kUpSensor : kDownSensor, false);
            // A command reversed on the way starts a full travel time again, however far the roll
            // had come.
            arriveAt_ = nowUs + travelUs_;
        }
        if (arriveAt_ >= 0 && nowUs >= arriveAt_) {
            setInput(down ? kDownSensor : kUpSensor, true);
            arriveAt_ = -1;
        }
        wasLowered_ = down;
    }
    Vzb231Model::onStep(nowUs, elapsedUs);
}

}  // namespace qv::sim
