// The operator's fill-up of a colour's carriage circuit: load the carriage tank, purge it through the heads
// under high pressure, vent it, and hand the colour back to the meniscus regulation. With one ink channel for
// all colours the requested colours purge and vent together.
#include <cstdio>
#include <memory>

#include "automation/control/qvfphase.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/units/unit_tasks.h"

namespace {

// The order carries meaning: begin() and overdue() compare steps by position, and the name list in
// nameAll must follow it.
enum class Fill {
    IDLE, BEGIN, LOAD, READY_TO_PURGE, RAISE_PRESSURE, PURGE, READY_TO_DISCHARGE, AIR_DISCHARGE, INK_LOADING,
    WAIT_DISCHARGE, END
};

constexpr std::int32_t kRaisePressureMs = 5000;
constexpr std::int32_t kAirDischargeMs = 8000;
constexpr std::int32_t kInkLoadingMs = 500;
constexpr std::int32_t kEndMs = 3000;
constexpr int kDischargedMbar = -20;
constexpr double kFillRegulator = 12000;  // 120 mbar

// The output channels of a colour.
using ctrl_output::kAirValve, ctrl_output::kCappingPump, ctrl_output::kColourFault, ctrl_output::kHighPressureValve,
    ctrl_output::kInkInletValve, ctrl_output::kInkOutletValve, ctrl_output::kNegativePressureValve;

// Progress of each colour between passes. The step timer restarts from step to step, so the total
// needs a timer of its own.
struct FillState {
    QVFphase phase[kInkColours];
    IntervalTimer timer[kInkColours];
    IntervalTimer overall[kInkColours];
    bool named = false;
};

std::unique_ptr<FillState> g_fill;

FillState& fill() {
    if (!g_fill) g_fill = std::make_unique<FillState>();
    return *g_fill;
}

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}

void nameAll(FillState& s) {
    for (int i = 0; i < kInkColours; ++i) {
        char owner[32];
        std::snprintf(owner, sizeof owner, "Ink %d FillUp", i + 1);
        s.phase[i].SetNames(owner, "IDLE,BEGIN,LOAD,READY_TO_PURGE,RAISE_PRESSURE,PURGE,READY_TO_DISCHARGE,"
                                   "AIR_DISCHARGE,INK_LOADING,WAIT_DISCHARGE,END");
    }
    s.named = true;
}

// Takes a zero-based colour while the keys count from 1: colourKey(0, "TargetMeniscus") gives
// "InkSupply.Color1.TargetMeniscus".
std::string colourKey(int i, const char* field) {
    char key[64];
    std::snprintf(key, sizeof key, "InkSupply.Color%d.%s", i + 1, field);
    return key;
}

// Built anew on each pass, so the parameters are read afresh; anything that must last belongs in
// FillState or the slots.
class FillRun {
public:
    FillRun(FillState& s, PLOTTER& m) : s_(s), m_(m) {
        colours_ = ParmInt("HeadsLayout.NumberOfColors");
        // The per-colour arrays hold kInkColours entries, so a larger setting must not reach the
        // loops.
        if (colours_ > kInkColours) colours_ = kInkColours;
        single_ = SingleInkChannel != 0;
        testMode_ = PmuTestMode != 0;
        const MachineTraits& traits = ModelTraits();
        purgeMs_ = testMode_ ? 500 : traits.pmuInkSupply ? 2000 : 5000;
        secondBank_ = traits.inkPumpBanks == 2;
    }

    void run(int i) {
        FillUpSlot& slot = FillUpSlots[i];
        // Comes before the step so that a colour past its limit does no more of its work; it has
        // been moved to END and closes down on the next pass.
        if (overdue(i)) return;
        switch (state(i)) {
        case Fill::IDLE:
            if (slot.Request) to(i, Fill::BEGIN);
            return;
        case Fill::BEGIN: return begin(i);
        case Fill::LOAD:
            // Clearing Request makes a cancel final: the fill-up does not resume when the cause
            // goes away. From LOAD it goes straight to END, since this step keeps the high
            // pressure shut off and there is nothing to vent.
            if (m_.Ink.InkTankLow[i] || cancelled(i)) slot.Request = 0;
            if (!slot.Request) {
                restart(i);
                return to(i, Fill::END);
            }
            // Loading is finished once the level is no longer below the minimum sensor.
            if (!below(i)) {
                to(i, Fill::READY_TO_PURGE);
                return restart(i);
            }
            out(kInkInletValve, i, 0), out(kInkOutletValve, i, 0), out(kCappingPump, i, 0);
            out(kHighPressureValve, i, 0), out(kNegativePressureValve, i, 1), out(kAirValve, i, 0);
            return;
        case Fill::READY_TO_PURGE:
            // A request withdrawn from here on still passes through the venting steps instead of
            // jumping to END.
            if (cancelled(i)) slot.Request = 0;
            if (!slot.Request) {
                restart(i);
                return to(i, Fill::READY_TO_DISCHARGE);
            }
            return together(i, Fill::READY_TO_PURGE, [this](int k) {
                // Taken when the colours leave the step together, so with one channel it includes
                // the wait for the slowest colour.
                FillUpSlots[k].LoadSeconds = static_cast<std::int16_t>(TimeNow(nullptr) - FillUpSlots[k].StartTime);
                to(k, Fill::RAISE_PRESSURE);
                restart(k);
            });
        case Fill::RAISE_PRESSURE:
            // Outside test mode this step lasts a single pass and the high pressure comes on in
            // PURGE.
            if (testMode_) {
                out(kHighPressureValve, i, 1);
                if (!s_.timer[i].Expired(kRaisePressureMs)) return;
            }
            to(i, Fill::PURGE);
            return restart(i);
        case Fill::PURGE:
            if (cancelled(i)) slot.Request = 0;
            if (!slot.Request) {
                restart(i);
                return to(i, Fill::READY_TO_DISCHARGE);
            }
            // Written on each pass of the purge: both ink valves open and high pressure on, with
            // vacuum and air shut off.
            out(kColourFault, i, 1), out(kInkInletValve, i, 1), out(kInkOutletValve, i, 1);
            out(kCappingPump, i, 1);
            out(kHighPressureValve, i, 1), out(kNegativePressureValve, i, 0), out(kAirValve, i, 0);
            // The purge lasts until the level has stayed below the minimum sensor for the purge time.
            if (!below(i)) return restart(i);
            // A level that recovers restarts the count. With purgeMs_ at 2000, 1500 ms below the
            // sensor followed by a rise counts for nothing.
            if (s_.timer[i].Expired(purgeMs_)) {
                // Only the ink valves close here. High pressure stays on through
                // READY_TO_DISCHARGE, which writes no outputs, until AIR_DISCHARGE shuts it.
                out(kInkInletValve, i, 0), out(kInkOutletValve, i, 0);
                to(i, Fill::READY_TO_DISCHARGE);
            }
            return;
        case Fill::READY_TO_DISCHARGE:
            if (cancelled(i)) slot.Request = 0;
            // Without a request the colour vents at once, not waiting for the others.
            if (!slot.Request) {
                restart(i);
                return to(i, Fill::AIR_DISCHARGE);
            }
            return together(i, Fill::READY_TO_DISCHARGE, [this](int k) {
                to(k, Fill::AIR_DISCHARGE);
                restart(k);
            });
        case Fill::AIR_DISCHARGE:
            out(kInkInletValve, i, 0), out(kInkOutletValve, i, 0), out(kColourFault, i, 1);
            out(kCappingPump, i, 1);
            out(kHighPressureValve, i, 0), out(kNegativePressureValve, i, 0), out(kAirValve, i, 1);
            // Type 9 ends the venting by the measured vacuum; the other types vent for a fixed
            // 8000 ms. The valves set above stay as they are during WAIT_DISCHARGE.
            if (m_.Ink.InkSupplyType == 9) {
                restart(i);
                return to(i, Fill::WAIT_DISCHARGE);
            }
            if (s_.timer[i].Expired(kAirDischargeMs)) {
                out(kColourFault, i, 0);
                restart(i);
                to(i, Fill::INK_LOADING);
            }
            return;
        case Fill::WAIT_DISCHARGE: {
            // The vacuum has fallen below 20 mbar: -19.99 mbar passes, -20.00 does not.
            const bool discharged = static_cast<int>(static_cast<double>(m_.Pmu.Meniscus)) / 100 > kDischargedMbar;
            // The reading is in hundredths and the integer division drops the fraction: -1999
            // gives -19 and passes, -2050 gives -20 and waits. The time limit ends a wait that the
            // reading would prolong.
            if (!discharged && !s_.timer[i].Expired(fillup::kDischargeLimitMs)) return;
            if (!discharged) EventLogger::Instance().Printf(controlLog(), "Ink %d FillUp: no discharge", i + 1);
            out(kColourFault, i, 0);
            slot.StartTime = TimeNow(nullptr);
            restart(i);
            // A standing request starts another load, so the cycle repeats until it is withdrawn.
            // A vent that timed out goes to END instead.
            return to(i, slot.Request && discharged ? Fill::LOAD : Fill::END);
        }
        case Fill::INK_LOADING:
            if (!s_.timer[i].Expired(kInkLoadingMs)) return;
            // The next load is timed from here, not from the start of the first one.
            slot.StartTime = TimeNow(nullptr);
            restart(i);
            return to(i, slot.Request ? Fill::LOAD : Fill::END);
        case Fill::END: return end(i);
        }
    }

private:
    Fill state(int i) const { return static_cast<Fill>(static_cast<int>(s_.phase[i])); }
    void to(int i, Fill f) { s_.phase[i].Set(static_cast<int>(f)); }
    void restart(int i) { s_.timer[i].Start(false); }
    static void out(int first, int i, int value) { CTRL_SetOutput(first + i, value); }

    // Only reports the condition; the steps that call it clear the request themselves.
    bool cancelled(int i) const {
        return CTRL_GetStatus(ctrl_status::kWasteTankFull) != 0 ||
               ParmValue(colourKey(i, "DisableInkLoading").c_str()) != 0;
    }
    // Below the carriage tank's minimum sensor (either bank on a machine with two).
    bool below(int i) const {
        return m_.Ink.SecondaryTankMin[i] || (secondBank_ && m_.Ink.SecondaryTankMin[i + kInkColours]);
    }
    // Stage 3 marks a colour still waiting in BEGIN. It is left out of the group, which would
    // otherwise wait for a colour that is itself waiting for the group.
    bool taking(int k) const { return FillUpSlots[k].Request && FillUpSlots[k].Stage != 3; }

    // A fill-up that hangs in a step ends the colour rather than hold its valves for ever.
    bool overdue(int i) {
        const Fill f = state(i);
        // Returning to LOAD does not leave this range, so the limit covers all repeated cycles
        // together. Time spent queued in BEGIN is not counted.
        const bool running = f >= Fill::LOAD && f <= Fill::WAIT_DISCHARGE;
        if (!running) {
            s_.overall[i].Start(false);
            return false;
        }
        if (!s_.overall[i].Expired(fillup::kOverallLimitMs)) return false;
        EventLogger::Instance().Printf(controlLog(), "Ink %d FillUp: time limit", i + 1);
        FillUpSlots[i].Request = 0;
        restart(i);
        to(i, Fill::END);
        return true;
    }

    void begin(int i) {
        FillUpSlot& slot = FillUpSlots[i];
        // Marked as waiting first; if the return below is taken, the mark stays and the next pass
        // tries again.
        slot.Stage = 3;
        if (single_) {
            // With one channel a colour may join while the others are still loading, but not once
            // one of them has moved past LOAD.
            for (int k = 0; k < colours_; ++k)
                if (FillUpSlots[k].Request && state(k) > Fill::LOAD) return;
        }
        slot.Stage = 1;
        slot.StartTime = TimeNow(nullptr);
        to(i, Fill::LOAD);
        if (single_) {
            for (int k = 0; k < colours_; ++k) {
                // Colours outside the fill-up get both ink valves closed, as they share the
                // channel. This colour already has stage 1 and is skipped while its request
                // stands.
                if (FillUpSlots[k].Request && FillUpSlots[k].Stage != 3) continue;
                out(kColourFault, k, 1), out(kInkInletValve, k, 0), out(kInkOutletValve, k, 0);
            }
        }
        // One bit per colour: i = 2 sets 0x0004. end() uses the mask to find out whether another
        // colour is still filling.
        FillUpMask |= static_cast<std::uint16_t>(1u << i);
        m_.Pmu.RegulatorOut = kFillRegulator;
    }

    // Moves on when every taking colour (one channel) or this colour alone has reached the step.
    template <class F>
    void together(int i, Fill step, F advance) {
        // With separate channels there is nobody to wait for.
        if (!single_) return advance(i);
        for (int k = 0; k < colours_; ++k)
            if (taking(k) && state(k) != step) return;
        // Moves the whole group in one pass. If colours 0 and 2 are filling, colour 0 returns
        // above until 2 arrives, then advances both, and 2 runs its new step later in the same
        // pass.
        for (int k = 0; k < colours_; ++k)
            if (taking(k)) advance(k);
        // The colour that asked may itself no longer be taking (its request went while it waited).
        if (!taking(i) && state(i) == step) advance(i);
    }

    void end(int i) {
        FillUpSlot& slot = FillUpSlots[i];
        out(kColourFault, i, 0), out(kInkInletValve, i, testMode_ ? 0 : 1), out(kInkOutletValve, i, 0);
        out(kHighPressureValve, i, 0), out(kNegativePressureValve, i, 1), out(kAirValve, i, 0), out(kCappingPump, i, 0);
        // With separate channels the colour is finished in this one pass; the hold time and the
        // regulator change below concern the shared channel.
        if (!single_) {
            to(i, Fill::IDLE);
            FillUpMask &= static_cast<std::uint16_t>(~(1u << i));
            slot.Stage = 0;
            return;
        }
        m_.Pmu.RegulatorOut = ParmValue("InkSupply.Color1.TargetMeniscus") * 100;
        // The outputs above are written again on each pass until the 3000 ms are over.
        if (!s_.timer[i].Expired(kEndMs)) return;
        to(i, Fill::IDLE);
        FillUpMask &= static_cast<std::uint16_t>(~(1u << i));
        // Must follow the clearing of this colour's bit: the last colour to finish hands the
        // channel back for all of them.
        if (FillUpMask == 0) {
            CTRL_OpenInkValves();
            for (int k = 0; k < colours_; ++k)
                if (m_.Ink.ColourInUse[k] && ParmValue(colourKey(k, "DisableInkLoading").c_str()) == 0)
                    out(kColourFault, k, 0);
        } else {
            // Others are still filling, so this colour's inlet, opened above, has to close again.
            out(kColourFault, i, 0), out(kInkInletValve, i, 0), out(kInkOutletValve, i, 0);
        }
        slot.Stage = 0;
    }

    FillState& s_;
    PLOTTER& m_;
    int colours_ = 0;
    bool single_ = false, testMode_ = false, secondBank_ = false;
    std::int32_t purgeMs_ = 5000;
};

}  // namespace

void InkFillUp_Task(void* argument) {
    FillState& s = fill();
    if (argument) {
        nameAll(s);
        return;
    }
    if (!s.named) nameAll(s);
    FillRun run(s, Plotter());
    // Colours run in index order, one step each, which together() relies on to gather them.
    for (int i = 0; i < kInkColours; ++i) run.run(i);
}

void ResetInkFillUp() {
    g_fill.reset();
    // The slots and the mask live outside FillState, so dropping the state alone would leave old
    // requests standing.
    for (auto& slot : FillUpSlots) {
        slot.Request = 0;
        slot.Stage = 0;
        slot.LoadSeconds = 0;
        slot.StartTime = 0;
    }
    FillUpMask = 0;
}
