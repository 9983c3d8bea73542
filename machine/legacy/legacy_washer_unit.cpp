/*
 * Carries out a washer move request one step per Process call: IDLE takes the target, WAIT holds
 * for the travel time, DONE publishes the position and clears the request. Without a request,
 * Process returns at once and the step stands still. The constructor starts with the washer taken
 * as down.
 */
#include "machine/legacy/legacy_washer_unit.h"

#include "machine/plotter.h"

using legacy::WasherStep;


Legacy_WasherUnit::Legacy_WasherUnit(const char* name, int unitNumber) : DeviceDriver(name, unitNumber) {
    axes[0].done.Set();
    WasherRaise = 0;
    Plotter().WasherUp = 0;
}

void Legacy_WasherUnit::Process() {
    RequestFlag& request = requests[0][static_cast<int>(drivers::Request::Move)];
    if (!request) return;
    PLOTTER& m = Plotter();
    switch (static_cast<WasherStep>(static_cast<int>(phase_))) {
    case WasherStep::IDLE:
        // The target is taken here only: a second request during the wait changes nothing.
        WasherRaise = axes[0].target != 0;
        waitMs_ = WasherRaise ? legacy::kWasherRaiseMs : legacy::kWasherLowerMs;
        timer_.Start(false);  // counted from the first waiting cycle
        phase_.Set(static_cast<int>(WasherStep::WAIT));
        break;
    case WasherStep::WAIT:
        // A request for the position already assumed ends here at once, without the travel time.
        if (m.WasherUp == WasherRaise || timer_.Expired(waitMs_)) phase_.Set(static_cast<int>(WasherStep::DONE));
        break;
    case WasherStep::DONE:
        if (m.WasherUp != WasherRaise)
            Log(0, "Washer %s: position assumed after %d ms (no sensor)", WasherRaise ? "up" : "down", waitMs_);
        // Stored before done is set, so a woken caller reads the new position.
        m.WasherUp = WasherRaise;
        axes[0].done.Set();
        phase_.Set(static_cast<int>(WasherStep::IDLE));
        request = 0;
        break;
    case WasherStep::ERROR: phase_.Set(static_cast<int>(WasherStep::IDLE)); break;
    }
}
