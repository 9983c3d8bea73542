/*
 * Runs the unwinder drive from the keypad in short passes that do not wait. Emergency stop, halts
 * and drive faults are handled first; then a centred selector allows manual jogging, while an
 * off-centre one gives torque holding or, with the feed input on, a loop search followed by
 * feeding. Progress between passes lives in one FoldState, made on first use. Search and feed are
 * linked by doneSelector, the side already searched, and by the FoldModeNotReady flag, which keeps
 * the feed unpowered after a failed search.
 */
#include "machine/units/fold_mode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "automation/control/qvfphase.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "machine/units/fault_reset.h"
#include "state/print_engine_state.h"

using fold_mode::Phase;
using namespace fold_mode;

namespace {

constexpr std::int32_t kKeep = qvfdrv::kKeep;

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define FLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

struct FoldState {
    // Side whose search has ended, well or badly. Centring sets 0, which matches no off-centre
    // selector, so the next feed begins with a search.
    int doneSelector = 0;
    // -1 equals neither 0 nor 1, so the first feed pass after centring counts as a fresh press.
    int previousFeed = -1;
    std::uint8_t haltBefore = 0, haltLatch = 0;
    IntervalTimer haltTimer;
    QVFphase phase;
    IntervalTimer phaseTimer;
    std::int32_t feedSpeed = 0;
    IntervalTimer feedTimer;
    bool logSpeed = true;
    std::int32_t torque = kTorqueStart;
    bool torqueLatch = false;
    std::int32_t startDiameter = 0;
    bool sampled = false;
    std::int32_t beltStart = 0, unwinderStart = 0;
    bool faultResetAsked = false;
    bool diameterRefused = false;

    // The names must keep the order of fold_mode::Phase, since the phase is set by number.
    FoldState() { phase.SetNames("Unwinder Dir", "IDLE,OPEN,CLOSE,DONE,ERROR"); }
};

std::unique_ptr<FoldState> g_fold;

FoldState& state() {
    if (!g_fold) g_fold = std::make_unique<FoldState>();
    return *g_fold;
}

void setNotReady(bool on) {
    if (on) MachineStatusFlags.fetch_or(status_flag::FoldModeNotReady);
    else MachineStatusFlags.fetch_and(~status_flag::FoldModeNotReady);
}

void jogOff(QVFdrv& u) { u.Jog(0, 0, u.axes[0].jogMode, kKeep, kKeep, kKeep); }

// A drive in neither mode gets no stop command, only its power taken away.
void stopUnwinder(QVFdrv& u) {
    if (u.IsJogging(0)) u.Jog(0, 0, kKeep, kKeep, kKeep, kKeep);
    if (u.IsVelocityMode(0)) u.MoveVelocity(0, 0, kKeep, kKeep, kKeep);
    u.axes[0].power = 0;
}

// Where the loop lies: OPEN moves it off the sensor, CLOSE onto it.
void runPhase(FoldState& s, QVFdrv& u, int selector, bool sensor) {
    QVFaxis& a = u.axes[0];
    auto to = [&](Phase p) { s.phase.Set(static_cast<int>(p)); };
    switch (static_cast<Phase>(static_cast<int>(s.phase))) {
    // CLOSE runs in the direction the feed will use: 1 for selector 1, 0 for selector -1. If the
    // sensor is already covered, OPEN first runs the opposite way, so selector 1 starts with 0 and
    // is reversed once the sensor clears.
    case Phase::IDLE: {
        int direction = 0;
        if (sensor) {
            to(Phase::OPEN);
            direction = selector == -1 ? 1 : 0;
        } else {
            to(Phase::CLOSE);
            direction = selector == 1 ? 1 : 0;
        }
        u.Jog(0, 1, direction, kSearchSpeed, kJogAcceleration, kJogDeceleration);
        s.phaseTimer.Start(true);
        return;
    }
    case Phase::OPEN:
        // The timer restarts between OPEN and CLOSE, so each has 3000 ms and a search that starts
        // covered may take nearly 6 s.
        if (s.phaseTimer.ElapsedMs() >= kSearchLimitMs) return to(Phase::ERROR);
        if (sensor) return;
        to(Phase::CLOSE);
        s.phaseTimer.Start(true);
        // The same jog now runs the other way.
        a.jog[0] = -a.jog[0];
        return;
    case Phase::CLOSE:
        if (s.phaseTimer.ElapsedMs() >= kSearchLimitMs) return to(Phase::ERROR);
        if (!sensor) return;
        jogOff(u);
        return to(Phase::DONE);
    case Phase::DONE:
        jogOff(u);
        setNotReady(false);
        s.doneSelector = selector;
        return to(Phase::IDLE);
    case Phase::ERROR:
        // Bit 8 stays set: the feed keeps the unwinder unpowered until the selector is centred.
        jogOff(u);
        // Recorded on failure too; otherwise the next pass would start the search again.
        s.doneSelector = selector;
        return to(Phase::IDLE);
    }
}

void feed(FoldState& s, PLOTTER& m, QVFdrv& u, int selector, bool sensor) {
    QVFaxis& a = u.axes[0];
    QVFdrv* belt = m.MediaAxisUnit;
    if (!belt || (MachineStatusFlags.load() & status_flag::FoldModeNotReady) || !a.ready) {
        a.power = 0;
        return;
    }
    if (sensor) {
        const double resolution = ParmValue("Motion.Belt.EncoderResolution");
        const double advanceMm = resolution > 0 ? JobFirstPassAdvance.load() * 25.4 / resolution : 0.0;
        const int heads = std::max(1, ParmInt("HeadsLayout.HeadsPerColor"));
        // Proportional to the advance per head, with a floor. 54 mm and one head give 1100 * 54 /
        // 108 = 550; two heads give 275, raised to 300.
        s.feedSpeed = std::max(kFeedFloor, static_cast<std::int32_t>(1100 * advanceMm / (heads * 108)));
        if (s.logSpeed) {
            s.logSpeed = false;
            FLOG("Initial unwinder speed=%d, y_advance_mm=%.2f", s.feedSpeed, advanceMm);
        }
    } else {
        const int st = DriverAxisState(belt);
        const bool beltMoving = (st == 3 && belt->IsJogging(0)) || (st == 4 && belt->IsMoving(0));
        // The ceiling is tested before the step and against the axis's jog value, so the last step
        // may end above it.
        if (s.feedTimer.Expired(beltMoving, kFeedStepMs) && a.jog[0] < kFeedCeiling) s.feedSpeed += kFeedStep;
        s.logSpeed = true;
    }
    // During a halt the speed is still kept up to date, but the drive is not powered again.
    if (s.haltLatch) return;
    a.power = 1;
    u.Jog(0, 1, selector > 0 ? 1 : 0, sensor ? 0 : s.feedSpeed, kJogAcceleration, kJogDeceleration);
}

// The torque follows the roll diameter while printing: the diameter comes from how far the belt and the
// unwinder moved between two stops of the belt.
void compensateDiameter(FoldState& s, PLOTTER& m, QVFdrv& u) {
    QVFdrv* belt = m.MediaAxisUnit;
    QVFaxis& a = u.axes[0];
    if (JobState.load() == printengine::kJobNone || !belt || !belt->axes[0].statusFlags[0] || std::abs(a.actualSpeed) >= 2) return;
    const std::int32_t beltNow = belt->axes[0].actualPosition, unwinderNow = a.actualPosition;
    if (!s.sampled) {
        s.sampled = true;
        s.beltStart = beltNow;
        s.unwinderStart = unwinderNow;
        return;
    }
    const std::int32_t beltAdvance = std::abs(beltNow - s.beltStart);
    const std::int32_t unwinderAdvance = std::abs(unwinderNow - s.unwinderStart);
    // The start positions stay put here, so small moves add up: 60 counts and then 60 more make
    // 120 and pass.
    if (beltAdvance <= kMinAdvance || unwinderAdvance <= kMinAdvance) return;
    s.beltStart = beltNow;
    s.unwinderStart = unwinderNow;
    const double resolution = ParmValue("Motion.Belt.EncoderResolution");
    if (resolution <= 0) return;
    const double delta = beltAdvance * 25.4 / resolution;
    FLOG("delta_mm=%.2lf, delta_b=%d", delta, beltAdvance);
    const double counts = m.UnwinderRoll.CountsPerRevolution > 0 ? m.UnwinderRoll.CountsPerRevolution
                                                                 : belt::kUnwinderCounts;
    // Belt travel divided by unwinder turns is the circumference. 628.4 mm over 2 turns gives
    // 314.2 mm, and a diameter of 100 after truncation.
    const auto diameter = static_cast<std::int32_t>(delta / (unwinderAdvance / counts) / M_PI);
    if (diameter <= 0) {
        // A diameter of 0 would make the torque infinite: the last torque stays.
        if (!s.diameterRefused) FLOG("Unwinder diameter %d refused: no torque compensation", diameter);
        s.diameterRefused = true;
        return;
    }
    s.diameterRefused = false;
    if (s.startDiameter <= 0) {
        s.startDiameter = diameter;
        FLOG("Unwinder StartDiameter=%d", diameter);
    } else {
        FLOG("Unwinder diameter=%d", diameter);
    }
    // Scaled from the base torque, which is left unchanged, so corrections do not pile up.
    // Multiplying first keeps the integer division useful: 20 * 150 / 200 = 15.
    a.cont[0] = s.torque * diameter / s.startDiameter;
}

void tension(FoldState& s, PLOTTER& m, QVFdrv& u, int selector, bool jogFwd, bool jogRev) {
    QVFaxis& a = u.axes[0];
    // Jog keys and diameter correction wait until the drive reports velocity mode; a halt delays
    // entering it.
    if (!u.IsVelocityMode(0)) {
        if (!s.haltLatch) u.MoveVelocity(0, 1, selector > 0 ? 1 : 0, s.torque, kTorqueRamp);
        return;
    }
    if (!s.torqueLatch && (jogFwd || jogRev)) {
        // One step for a key press, because the latch clears only when both keys are up. Forward
        // wins if both are down.
        s.torque = jogFwd ? std::min(s.torque + 1, kTorqueMax) : std::max(s.torque - 1, kTorqueMin);
        a.cont[0] = s.torque;
        s.torqueLatch = true;
    }
    if (!jogFwd && !jogRev) s.torqueLatch = false;
    compensateDiameter(s, m, u);
}

}  // namespace

void FoldMode_Task(void* argument) {
    if (argument) {
        state();
        return;
    }
    PLOTTER& m = Plotter();
    QVFdrv* unwinder = m.UnwinderUnit;
    if (!unwinder) return;
    QVFdrv& u = *unwinder;
    QVFaxis& a = u.axes[0];
    FoldState& s = state();
    const BeltMachineState& b = BeltMachine();

    if (m.EmergencyStop) {
        a.power = 0;
        return;
    }

    const std::uint8_t haltNow = m.CoversOpen || m.MediaFeed.ProtectionStatus ? 1 : 0;
    // The hold is timed from the start of the halt, not its end. A cover open for 400 ms still
    // stops the drive for 1500 ms; one open for 2 s releases it on the first pass after closing.
    if (haltNow && !s.haltBefore) {
        s.haltTimer.Start(true);
        s.haltLatch = 1;
    }
    if (s.haltLatch) {
        if (!haltNow && s.haltTimer.ElapsedMs() >= kHaltHoldMs) s.haltLatch = 0;
        stopUnwinder(u);
    }
    s.haltBefore = haltNow;

    const int selector = b.UnwinderSelectorFwd - b.UnwinderSelectorRev;
    // One reset per fault, on the fault-reset thread: the drive's reset waits for its answers.
    if (a.errorWord != 0) {
        // Request also answers false for a unit already queued, hence the second test. If the
        // queue is full both are false and the next pass asks again.
        if (!s.faultResetAsked) s.faultResetAsked = UnitFaultResets().Request(&u) || UnitFaultResets().Pending(&u);
    } else {
        s.faultResetAsked = false;
    }

    const bool jogFwd = b.UnwinderJogFwd != 0, jogRev = b.UnwinderJogRev != 0;
    if (selector == 0) {
        if (jogFwd && !u.IsBusy(0)) u.Jog(0, 1, 1, kJogSpeed, kJogAcceleration, kJogDeceleration);
        else if (jogRev && !u.IsBusy(0)) u.Jog(0, 1, 0, kJogSpeed, kJogAcceleration, kJogDeceleration);
        else if (!jogFwd && !jogRev) stopUnwinder(u);
        // Centring forgets the search, the stepped torque and the reference diameter, so the next
        // run starts from torque 5 and measures its own starting roll.
        s.doneSelector = 0;
        s.previousFeed = -1;
        setNotReady(false);
        s.torque = kTorqueStart;
        s.startDiameter = 0;
        return;
    }

    const int feedPressed = b.UnwinderFeed ? 1 : 0;
    const bool sensor = b.UnwinderLowerSensor != 0;
    if (feedPressed) {
        // Velocity mode is switched off once per press, before the search or feed jogs the same
        // axis.
        if (feedPressed != s.previousFeed) {
            FLOG("Unwinder disable torque mode to enter in fold mode");
            u.MoveVelocity(0, 0, kKeep, kKeep, kKeep);
        }
        // Also true when the selector goes straight from one side to the other. Releasing the feed
        // key does not clear doneSelector, so pressing it again on the same side skips the search.
        if (selector != s.doneSelector) {
            setNotReady(true);
            runPhase(s, u, selector, sensor);
        } else {
            feed(s, m, u, selector, sensor);
        }
    } else {
        tension(s, m, u, selector, jogFwd, jogRev);
    }
    s.previousFeed = feedPressed;
}

void ResetFoldMode() { g_fold.reset(); }

namespace fold_mode {
Phase CurrentPhase() { return static_cast<Phase>(static_cast<int>(state().phase)); }
std::int32_t FeedSpeed() { return state().feedSpeed; }
std::int32_t Torque() { return state().torque; }
std::int32_t StartDiameter() { return state().startDiameter; }
}  // namespace fold_mode
