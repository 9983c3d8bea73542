#pragma once
// The moving roll's control board (a VZB231 temperature board) with the pressure roll it lifts: output 1
// ("Roll down") lowers the roll, which leaves its up sensor (input 1) at once and reaches its down sensor
// (input 2) after the travel time; switched off, it goes back up the same way. The heater relay is healthy:
// "SSR Ready" (input 3) and the relay's thermal switch (input 4) are on, as are the widener's and the selvedge
// opener's thermal switches (inputs 5 and 6). A jammed roll stays where it is; any input can still be set by
// hand (setInput) to play a failing sensor.
#include <cstdint>

#include "sim/devices/vzb231.h"

namespace qv::sim {

class PressureRollBoard : public Vzb231Model {
public:
    static constexpr std::int64_t kDefaultTravelUs = 1'000'000;
    static constexpr int kUpSensor = 1, kDownSensor = 2, kSsrReady = 3, kSsrThermal = 4, kWidenerThermal = 5,
                         kSelvedgeThermal = 6;

    explicit PressureRollBoard(std::uint8_t nodeId);

    void setTravelUs(std::int64_t us);
    void setJammed(bool jammed);
    bool lowered() const;  // the "Roll down" output is on

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    std::int64_t travelUs_ = kDefaultTravelUs;
    bool jammed_ = false;
    bool wasLowered_ = false;
    std::int64_t arriveAt_ = -1;  // when the roll reaches its end position; -1 while it rests there
};

}  // namespace qv::sim
