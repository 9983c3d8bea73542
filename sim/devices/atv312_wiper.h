#pragma once
// The winder inverter of model 8 with the wiper on its first relay: while relay 1 is closed the single-relay
// wiper motor turns the wiper round, one revolution every kRevolutionUs; the home switch on D.IN:4 ("Wiper
// down") is closed within kHomeWindowUs on either side of the rest position. The wiper starts at rest.
// Fault switches: a motor that does not turn, a home switch that never closes.
#include <cstdint>

#include "sim/devices/atv312.h"

namespace qv::sim {

class Atv312WiperModel : public Atv312Model {
public:
    static constexpr std::int64_t kRevolutionUs = 3'000'000;
    static constexpr std::int64_t kHomeWindowUs = 200'000;
    static constexpr int kMotorRelay = 1, kHomeInput = 4;

    explicit Atv312WiperModel(std::uint8_t nodeId);

    bool home() const;
    // Times the wiper came back to its home switch.
    int wipes() const;
    void stickMotor(bool stuck);
    void breakHomeSwitch(bool broken);

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    bool inWindow() const;

    std::int64_t angleUs_ = 0;  // where the wiper is in its revolution, in motor running time
    int wipes_ = 0;
    bool stuck_ = false, broken_ = false;
};

}  // namespace qv::sim
