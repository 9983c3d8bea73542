// The carriage-tank pumps: each pump refills its colour's carriage tank from the main tank while the tank's
// minimum sensor says it is low, with a short boost every few seconds, a limit on one loading and a stop at the
// maximum sensor.
#include <cstdio>
#include <memory>

#include "automation/control/qvfphase.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/raise_error.h"
#include "machine/machine_env.h"
#include "machine/units/unit_tasks.h"

namespace {

// Set by number, so the name list in nameAll must keep this order.
enum class Pump { IDLE, START, STOP, MAX_LEVEL, QUICKSTOP };

constexpr int kPumps = 2 * kInkColours;
constexpr std::int32_t kLoadLimitMs = 100000;
constexpr std::int32_t kBoostPeriodMs = 5000;
constexpr std::int32_t kRunOnMs = 1000;
constexpr int kBoost = 2;
constexpr std::int32_t kPumpError = 62, kLoadTimeout = 51;
constexpr std::int32_t kLevelError = 64, kMaxLevel = 31;

// Belongs to one pump, so with two banks a colour has two of these.
struct PumpState {
    QVFphase phase;
    IntervalTimer load, boost;
    bool maxReported = false;  // the maximum-level error of this filling was raised
};

// The main-tank timer and first-pass mark are kept per colour and shared by the pumps of both
// banks.
struct Pumps {
    PumpState pump[kPumps];
    IntervalTimer mainTank[kInkColours];
    bool firstPass[kInkColours] = {true, true, true, true, true, true, true, true};
    bool named = false;
};

std::unique_ptr<Pumps> g_pumps;

Pumps& pumps() {
    if (!g_pumps) g_pumps = std::make_unique<Pumps>();
    return *g_pumps;
}

void nameAll(Pumps& s, int banks) {
    for (int p = 0; p < kPumps; ++p) {
        char owner[32];
        const int colour = p % kInkColours + 1;
        if (banks > 1) std::snprintf(owner, sizeof owner, "Ink %d%c Pump", colour, p < kInkColours ? 'F' : 'R');
        else std::snprintf(owner, sizeof owner, "Ink %d Pump", colour);
        s.pump[p].phase.SetNames(owner, "IDLE,START,STOP,MAX_LEVEL,QUICKSTOP");
    }
    s.named = true;
}

// Sensors, PumpOn and PumpPwm go by pump, p_; faults, forced loading and the main tank go by
// colour, m_. Pumps 2 and 2 + kInkColours both serve colour index 2.
class PumpRun {
public:
    PumpRun(Pumps& s, InkRecord& ink, int p, int factor) : s_(s), ink_(ink), p_(p), m_(p % kInkColours), factor_(factor) {}

    void run() {
        PumpState& pump = s_.pump[p_];
        switch (static_cast<Pump>(static_cast<int>(pump.phase))) {
        case Pump::IDLE: idle(); return;
        case Pump::START:
            // The maximum sensor is checked first, so it stops the pump whatever the minimum
            // sensor says.
            if (ink_.SecondaryTankMax[p_]) return maxLevel();
            if (!ink_.SecondaryTankMin[p_]) {
                // The load timer is reused for the run-on: the pump keeps going for 1000 ms after
                // the minimum sensor clears, so the level does not rest right at the sensor.
                pump.load.Start(false);
                return to(Pump::STOP);
            }
            if (ink_.ColourFault[m_]) {
                off();
                return to(Pump::IDLE);
            }
            if (pump.load.Expired(kLoadLimitMs)) {
                // off() must come before active(), which reads PumpOn. The colour fault then keeps
                // idle() from starting a normal filling again.
                off();
                active();
                ink_.ColourFault[m_] = 1;
                to(Pump::IDLE);
                RaiseError(kPumpError, kLoadTimeout, p_ + 1, nullptr);
                return;
            }
            // With a factor of 10, a pass on which the boost timer has expired drives the pump at
            // 12, the others at 10.
            ink_.PumpPwm[p_] = static_cast<std::int16_t>(pump.boost.Expired(kBoostPeriodMs) ? factor_ + kBoost : factor_);
            return;
        case Pump::STOP:
            if (ink_.SecondaryTankMax[p_]) return maxLevel();
            if (pump.load.Expired(kRunOnMs)) {
                off();
                to(Pump::IDLE);
            }
            return;
        case Pump::MAX_LEVEL: return maxLevel();
        case Pump::QUICKSTOP: return quickStop();
        }
    }

private:
    void to(Pump s) { s_.pump[p_].phase.Set(static_cast<int>(s)); }
    void off() {
        ink_.PumpOn[p_] = 0;
        ink_.PumpPwm[p_] = 0;
    }
    // A colour counts as active while the pump of either bank is on.
    void active() { ink_.PumpActive[m_] = (ink_.PumpOn[m_] || ink_.PumpOn[m_ + kInkColours]) ? 1 : 0; }

    void maxLevel() {
        to(Pump::QUICKSTOP);
        // Once per filling that reaches the sensor, not again while a wet sensor flickers.
        if (!s_.pump[p_].maxReported) {
            s_.pump[p_].maxReported = true;
            RaiseError(kLevelError, kMaxLevel, p_ + 1, nullptr);
        }
        // Called in the same pass, so the pump is cut at once and not on the next run.
        quickStop();
    }

    void quickStop() {
        off();
        // The pump stays in QUICKSTOP, switched off, until the maximum sensor clears.
        if (!ink_.SecondaryTankMax[p_]) to(Pump::IDLE);
    }

    void mainTank() {
        if (ink_.InkTankLow[m_]) {
            // On the first pass there is no earlier reading to time from, so a low tank counts as
            // empty at once. Later it must stay low for InkLoadingTimeout; a tank that is not low
            // clears the mark immediately.
            if (s_.firstPass[m_]) {
                ink_.InkTankEmpty[m_] = 1;
                s_.mainTank[m_].Start(false);
            } else if (s_.mainTank[m_].Expired(InkLoadingTimeout.load())) {
                ink_.InkTankEmpty[m_] = 1;
            }
        } else {
            ink_.InkTankEmpty[m_] = 0;
            s_.mainTank[m_].Start(false);
        }
        s_.firstPass[m_] = false;
    }

    void idle() {
        // Cleared first and decided again below, so a forced pump stops as soon as ForceLoading
        // goes.
        ink_.PumpOn[p_] = 0;
        active();
        if (ink_.SecondaryTankMax[p_]) return maxLevel();
        mainTank();
        if (ink_.InkTankEmpty[m_]) return;
        // Tested before the fault, so forced loading runs in spite of one. A full carriage tank or
        // an empty main tank has already returned. The phase stays IDLE, so the loading limit does
        // not apply.
        if (ink_.ForceLoading[m_]) {
            ink_.PumpOn[p_] = 1;
            ink_.PumpActive[m_] = 1;
        } else if (ink_.ColourFault[m_]) {
            ink_.PumpPwm[p_] = 0;
            return;
        } else if (ink_.SecondaryTankMin[p_]) {
            ink_.PumpOn[p_] = 1;
            active();
            s_.pump[p_].load.Start(false);
            s_.pump[p_].boost.Start(false);
            // A new filling may report the maximum level again.
            s_.pump[p_].maxReported = false;
            to(Pump::START);
        }
        ink_.PumpPwm[p_] = static_cast<std::int16_t>(ink_.PumpOn[p_] * factor_);
    }

    Pumps& s_;
    InkRecord& ink_;
    int p_, m_, factor_;
};

}  // namespace

void InkPumps_Task(void* argument) {
    PLOTTER& m = Plotter();
    InkRecord& ink = m.Ink;
    Pumps& s = pumps();
    // Any other bank count is brought to 1 or 2, which keeps the pump index inside the arrays.
    const int banks = ink.InkPumpBanks >= 2 ? 2 : 1;
    if (argument) {
        nameAll(s, banks);
        return;
    }
    if (!s.named) nameAll(s, banks);
    if (ParmInt("InkSupply.NumberOftanks")) {
        // Paired tanks: a low tank of colours 8 to 5 also starts the pump of colours 1 to 4.
        for (int i = 0; i < 4; ++i)
            ink.SecondaryTankMin[i] = (ink.SecondaryTankMin[i] || ink.SecondaryTankMin[7 - i]) ? 1 : 0;
    }
    int colours = ParmInt("HeadsLayout.NumberOfColors");
    if (colours > kInkColours) colours = kInkColours;
    const int factor = ParmInt("InkSupply.PMU.pwm_factor");
    for (int b = 0; b < banks; ++b)
        for (int c = 0; c < colours; ++c) PumpRun(s, ink, c + kInkColours * b, factor).run();
}

// The next pass builds new state, names the phases again and treats a low main tank as on a first
// pass.
void ResetInkPumps() { g_pumps.reset(); }
