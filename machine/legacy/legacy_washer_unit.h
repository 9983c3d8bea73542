#pragma once
// The belt washer of the older machines (model codes 0 to 6): one lift output of the motion PLC ("Washer"),
// no controller and no position sensor. A move request on axis 0 sets the lift and waits a fixed time, then
// reports the washer up or down; the position is assumed, never measured.
#include <atomic>
#include <cstdint>

#include "automation/control/qvfphase.h"
#include "drivers/device_driver.h"
#include "frameworklib/core/control/interval_timer.h"

namespace machine_state {
// The legacy washer's part of the machine's state (machine/machine_state.h).
struct LegacyWasherPart {
    std::atomic<std::uint8_t> raise{0};
};
LegacyWasherPart& LegacyWasher();
}  // namespace machine_state

// 1 = the washer is to be up; the motion PLC's cycle copies it to its "Washer" output.
inline std::atomic<std::uint8_t>& WasherRaise = machine_state::LegacyWasher().raise;

namespace legacy {
constexpr int kWasherRaiseMs = 3500;
constexpr int kWasherLowerMs = 5500;
enum class WasherStep { IDLE, WAIT, DONE, ERROR };
}  // namespace legacy

class Legacy_WasherUnit : public DeviceDriver {
public:
    Legacy_WasherUnit(const char* name, int unitNumber);

    void Process() override;
    legacy::WasherStep Step() const { return static_cast<legacy::WasherStep>(static_cast<int>(phase_)); }

private:
    QVFphase phase_{"Washer raise", "IDLE", "WAIT", "DONE", "ERROR", nullptr};
    IntervalTimer timer_;
    int waitMs_ = 0;
};
