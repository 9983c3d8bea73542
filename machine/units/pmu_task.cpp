/*
 * Keeps a vacuum tank and a pressure tank between their limits with one pump, and regulates the
 * ink meniscus with a PID controller. Each call of PMU_Task builds a short-lived PmuUnit_ over the
 * lasting PmuUnitState and runs four steps: the printer-state and trap checks, the tank state
 * machine, the meniscus state machine and the status text. Nothing blocks: a state that has to
 * wait returns and is tried again at the next call, measured by the interval timers. The steps
 * meet in the status value, the fault latch and CalibrationHold, which suspends both the
 * regulation and the text.
 */
#include "machine/units/pmu_task.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "automation/control/qvfpid.h"
#include "automation/qvfdrv.h"
#include "drivers/vzb184.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "machine/units/unit_tasks.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"
#include "state/usage_counters.h"

namespace {

using pmu::Status;

// One error number serves the whole unit; the first value passed with it tells the cause: 1 no
// loading progress, 4 vacuum cycle too long, 5 pressure cycle too long, 6 regulation at its limit,
// 7 zero reading out of range, 9 degasser trap, 10 external air too low.
constexpr std::int32_t kPmuError = 61;

std::unique_ptr<PmuUnitState> g_unit;

// The static is initialised on the first call, so the source is registered once and later calls
// reuse its number.
std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define PLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

int printerState() { return PrinterState(); }

// BindAnalogInput is handed the input's raw word as a 16-bit variable. The cast is unchecked, so
// it holds only as long as RawPtr points at such a word.
ImageVar<std::int16_t>* raw16(AnalogInput& input) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(input.RawPtr());
}

double target() { return ParmValue("InkSupply.Color1.TargetMeniscus"); }

// The count indexes the per-colour arrays, so a parameter outside their size is clamped: -1 gives
// 0, and anything above kInkColours gives kInkColours.
int colours() {
    int n = ParmInt("HeadsLayout.NumberOfColors");
    return n < 0 ? 0 : (n > kInkColours ? kInkColours : n);
}

// Covers all kInkColours entries, not just the configured colours, so no valve stays open when the
// number of colours is lowered.
void closeInkValves(InkRecord& ink) {
    for (int c = 0; c < kInkColours; ++c) {
        ink.InkOutletValve[c] = 0;
        ink.InkInletValve[c] = 0;
    }
}

// The board's "AI Threshold" setting (channel, value); only the ink-supply board knows it.
void threshold(QVFdrv* board, int channel, int value) {
    // The cast yields null for another kind of board and for no board at all, and the setting is
    // then skipped.
    if (auto* b = dynamic_cast<VZB184*>(board)) b->SetValues("AI Threshold", nullptr, channel, value);
}

const char* sourceName(int source) {
    switch (source) {
    case pmu::kSourceParameters: return "PARAMETERS";
    case pmu::kSourceEeprom: return "EEPROM";
    default: return "NONE";
    }
}

class PmuUnit_ {
public:
    // Holds references only. Whatever must outlast one cycle belongs in PmuUnitState, because the
    // object is gone when run() returns.
    PmuUnit_(PLOTTER& m, PmuUnitState& u) : m_(m), u_(u), pmu_(m.Pmu), ink_(m.Ink) {}

    // The order matters: before() can force CONFIG ahead of the state machine, meniscus() sees the
    // tank state just reached, and text() describes the result of the same cycle.
    void run() {
        before();
        status();
        meniscus();
        text();
    }

private:
    Status state() const { return static_cast<Status>(static_cast<int>(u_.PmuStatus)); }
    void to(Status s) { u_.PmuStatus.Set(static_cast<int>(s)); }
    pmu::Meniscus phase() const { return static_cast<pmu::Meniscus>(static_cast<int>(u_.MeniscusPhase)); }
    void to(pmu::Meniscus s) { u_.MeniscusPhase.Set(static_cast<int>(s)); }

    double neg() const { return static_cast<double>(pmu_.NegativePressure); }
    double pos() const { return static_cast<double>(pmu_.PositivePressure); }
    // The scaled sensor value is in hundredths of a millibar, so 4250 reads as 42.5 mbar. The
    // regulator output uses the same factor of 100.
    double meniscusMbar() const { return static_cast<double>(pmu_.Meniscus) / 100; }

    void raise(int v1, int v2 = 0) { RaiseError(kPmuError, v1, v2, nullptr); }

    // The four lifetime statistics are also kept in the machine counters, which the application saves.
    void pumpMotor(bool on) {
        if ((pmu_.PumpMotor != 0) != on) {
            ++u_.PumpSwitchings;
            ChangeCounters([](UsageCounters& c) { ++c.PressureUnitCount1; });
        }
        pmu_.PumpMotor = on ? 1 : 0;
    }
    void negativeTankValve(bool open) {
        if ((pmu_.NegativeTankValve != 0) != open) {
            ++u_.NegativeValveSwitchings;
            ChangeCounters([](UsageCounters& c) { ++c.PressureUnitCount2; });
        }
        pmu_.NegativeTankValve = open ? 1 : 0;
    }
    void positiveTankValve(bool open) {
        if ((pmu_.PositiveTankValve != 0) != open) {
            ++u_.PositiveValveSwitchings;
            ChangeCounters([](UsageCounters& c) { ++c.PressureUnitCount3; });
        }
        pmu_.PositiveTankValve = open ? 1 : 0;
    }
    void addRunningTime(std::int32_t seconds) {
        u_.PumpRunningTime += seconds;
        ChangeCounters([seconds](UsageCounters& c) { c.PressureUnitTotal += seconds; });
    }
    // Sets the base from which progress() measures the gain of a loading; decimals are cut off.
    void noteLevels() {
        u_.LastNeg = static_cast<std::int32_t>(neg());
        u_.LastPos = static_cast<std::int32_t>(pos());
    }
    std::int32_t sinceLoadStart() const { return static_cast<std::int32_t>(TimeNow(nullptr) - u_.LoadStartTime); }

    void before() {
        const int printer = printerState();
        // A fall from a running state to kStopped forces a new configuration whatever the tank
        // state was. It depends on the value remembered from the previous cycle, which is why
        // LastPrinterState is updated only after this test.
        if (printer == printer_state::kStopped && u_.LastPrinterState > printer_state::kBuilt) {
            to(Status::CONFIG);
            u_.TankTimer.Start(false);
        }
        u_.LastPrinterState = printer;
        // The trap is reported when its input changes to a non-zero value. While it stays there
        // nothing more is raised, and its return to 0 arms the report again.
        if (pmu_.DegasserTrap != u_.DegasserTrapLast) {
            u_.DegasserTrapLast = pmu_.DegasserTrap;
            if (pmu_.DegasserTrap) raise(9);
        }
    }

    void configure() {
        PLOG("PMU configuration");
        closeInkValves(ink_);
        QVFdrv* board = m_.PmuIssBoard;
        // The answer selects the sensor generation, and with it the analog input, the thresholds
        // and the scale. Without a board the flag is false and the older sensor's branch runs.
        u_.HighPrecision = board && board->Get("HighPrecisionSensor", nullptr, 0) == 1;
        // A board keeps its bindings: a second configuration of the same board must not bind the sensor twice.
        const bool bind = board && board != u_.BoundBoard;
        if (bind) u_.BoundBoard = board;
        if (u_.HighPrecision) {
            if (bind) board->BindAnalogInput(0, 6, raw16(pmu_.Meniscus));
            threshold(board, 2, 100);
            // Both scales are given as two pairs of raw reading and hundredths of a millibar: here
            // raw 14745 stands for -100 mbar and raw 2110 for 95.2 mbar, so a rising raw value
            // means a falling pressure.
            pmu_.Meniscus.SetScale(14745, -10000, 2110, 9520);
            pmu_.MeniscusSmc.SetScale(903, 0, 1268, 304);
            PLOG("PMU version 2 (HPS)");
            // No span calibration applies to this sensor. With kSourceNone, INIT goes straight to
            // IDLE and the scale set above stays in force.
            u_.CalibrationSource = pmu::kSourceNone;
            return;
        }
        if (bind) board->BindAnalogInput(0, 2, raw16(pmu_.Meniscus));
        threshold(board, 2, 0);
        threshold(board, 6, 100);
        // A default scale, raw 992 for 0 and raw 1400 for 100 mbar. It stays in use when no
        // calibration is found; otherwise CALIBRATING replaces it.
        pmu_.Meniscus.SetScale(992, 0, 1400, 10000);
        PLOG("PMU version 1 (CKD)");
        u_.CalibrationSource = pmu::kSourceEeprom;
        std::int32_t pair[2] = {};
        // The board's own pair of raw value and millibar is preferred, and the parameters are the
        // fallback. A parameter pair with 0 mbar counts as no calibration, since it would give the
        // scale no span.
        if (board && board->Get("CalibrationData", pair, 0) != 0) {
            u_.CalibrationRaw = pair[0];
            u_.CalibrationMbar = pair[1];
        } else {
            u_.CalibrationRaw = ParmInt("InkSupply.PMU.Calib_ReadRawValue");
            u_.CalibrationMbar = ParmInt("InkSupply.PMU.Calib_InputMbarValue");
            u_.CalibrationSource = u_.CalibrationMbar != 0 ? pmu::kSourceParameters : pmu::kSourceNone;
        }
        PLOG("PMU calibration: DataSource=%s InputMbarValue=%d, ReadRawValue=%d", sourceName(u_.CalibrationSource),
             u_.CalibrationMbar, u_.CalibrationRaw);
    }

    // The pump starts first and START gives it kStartSettleMs before a tank valve opens.
    // LoadStartTime is set here alone, so the running time covers the whole load even when it
    // changes from one tank to the other.
    void startLoading() {
        pumpMotor(true);
        to(Status::START);
        u_.TankTimer.Start(false);
        u_.CycleTimer.Start(false);
        u_.ProgressTimer.Start(false);
        u_.LoadStartTime = TimeNow(nullptr);
        noteLevels();
    }

    // Supervision of an external air supply is armed only after the emergency stop has been
    // released for 2000 ms. From then on a pressure below 4500 mbar lasting 500 ms raises error
    // 10; any reading of 4500 or more restarts that time.
    void externalAirCheck() {
        if (m_.EmergencyStop) {
            u_.ArmingTimer.Start(false);
            u_.Armed = false;
            return;
        }
        if (!u_.Armed && u_.ArmingTimer.Expired(pmu::kHaltArmingMs)) u_.Armed = true;
        if (!u_.Armed || !pmu_.ExternalAirSource) return;
        if (pos() >= pmu::kExternalAirMinMbar) u_.ExternalAirTimer.Start(false);
        else if (u_.ExternalAirTimer.Expired(pmu::kExternalAirMs)) raise(10);
    }

    // Opens the carriage inlets once the vacuum holds the meniscus after a start.
    void refill() {
        bool anyEnabled = false;
        for (int c = 0; c < colours(); ++c) anyEnabled = anyEnabled || !ink_.ColourFault[c];
        if (anyEnabled) {
            ink_.NegativePressureValve[0] = 1;
            // Waits, cycle after cycle, until the vacuum exceeds the tank height by 2 mbar. With a
            // height of 40 the inlets stay shut at 41.9 and open from 42 on.
            if (ParmValue("Motion.Carriage.InkTanksHeight") + 2 > meniscusMbar()) {
                // A vacuum that never comes (a leak, a stuck regulator) must not hold the vacuum valve for ever.
                if (u_.RefillTimer.Expired(pmu::kRefillLimitMs)) {
                    PLOG("PMU meniscus not reached: ink inlets stay closed");
                    ink_.NegativePressureValve[0] = 0;
                    u_.RefillAfterStart = 0;
                    u_.RefillTimer.Start(false);
                }
                return;
            }
        }
        u_.RefillTimer.Start(false);
        for (int c = 0; c < kInkColours; ++c) {
            // An inlet opens only for a configured colour without a fault and outside test mode.
            // The others are closed here explicitly, and the request is then done even if no inlet
            // opened.
            const bool open = c < colours() && !ink_.ColourFault[c] && !PmuTestMode;
            ink_.InkInletValve[c] = open ? 1 : 0;
        }
        u_.RefillAfterStart = 0;
    }

    // Progress of a loading: a gain of step within the progress time, else (61, 1, which).
    bool progress(double value, std::int32_t& last, double step, int which) {
        if (value - last < step) {
            if (u_.ProgressTimer.Expired(pmu::kProgressLimitMs)) {
                raise(1, which);
                to(Status::FAULT);
                return false;
            }
        } else {
            last = static_cast<std::int32_t>(value);
            u_.ProgressTimer.Start(false);
        }
        if (value < last) last = static_cast<std::int32_t>(value);
        return true;
    }

    // One state is handled per call, and a change of state takes effect at the next cycle. Loading
    // has hysteresis: it starts below a tank's minimum and stops at its maximum.
    void status() {
        switch (state()) {
        case Status::CONFIG:
            if (printerState() < printer_state::kBuilt) return;
            configure();
            to(Status::INIT);
            return;
        // Leaving a fault leads through here too, so the latch and an old refill request are
        // cleared and the ink valves shut before anything else. TankTimer is started on the way
        // out because CALIBRATING measures its settling time with it.
        case Status::INIT:
            pmu_.FaultLatch = 0;
            u_.RefillAfterStart = 0;
            closeInkValves(ink_);
            if (printerState() < printer_state::kBuilt) return;
            if (!u_.HighPrecision && u_.CalibrationSource != pmu::kSourceNone) {
                to(Status::CALIBRATING);
            } else {
                to(Status::IDLE);
                u_.RefillAfterStart = 1;
            }
            u_.TankTimer.Start(false);
            return;
        case Status::CALIBRATING:
            // The vacuum and high-pressure valves are shut and the air valve is opened so that the
            // reading after kZeroSettleMs can be taken as zero.
            ink_.NegativePressureValve[0] = 0;
            ink_.HighPressureValve[0] = 0;
            ink_.AirValve[0] = 1;
            if (!u_.TankTimer.Expired(pmu::kZeroSettleMs)) return;
            PLOG("PMU zero calibration");
            u_.ZeroRaw = pmu_.Meniscus.Raw();
            // Both bounds are accepted: 900 and 1100 pass, 899 and 1101 end in FAULT. The air
            // valve is then still open and is closed by the FAULT state.
            if (u_.ZeroRaw < pmu::kZeroRawMin || u_.ZeroRaw > pmu::kZeroRawMax) {
                raise(7);
                to(Status::FAULT);
                return;
            }
            ink_.AirValve[0] = 0;
            // The measured zero and the stored span point make the new scale. A zero of 1000 with
            // a calibration of raw 1400 at 100 mbar gives the pairs (1000, 0) and (1400, 10000).
            pmu_.Meniscus.SetScale(u_.ZeroRaw, 0, u_.CalibrationRaw, u_.CalibrationMbar * 100);
            u_.RefillAfterStart = 1;
            to(Status::IDLE);
            return;
        case Status::IDLE:
            if (pmu_.FaultLatch) return;
            PmuReady = 1;
            externalAirCheck();
            // A low vacuum always asks for a load; a low pressure does so only without an external
            // air source, which supplies that side itself.
            if (neg() < m_.Pmu.NegativePressureMin ||
                (pos() < m_.Pmu.PositivePressureMin && !pmu_.ExternalAirSource)) {
                startLoading();
                return;
            }
            if (u_.RefillAfterStart) refill();
            return;
        case Status::START:
            if (!u_.TankTimer.Expired(pmu::kStartSettleMs)) return;
            // The levels are judged again after the settling time, vacuum first. If both are low,
            // the pressure tank follows when the vacuum tank is full.
            if (neg() < m_.Pmu.NegativePressureMin) {
                negativeTankValve(true);
                to(Status::RUN_NEGATIVE);
            } else if (pos() < m_.Pmu.PositivePressureMin && !pmu_.ExternalAirSource) {
                positiveTankValve(true);
                to(Status::RUN_POSITIVE);
            } else {
                // Both tanks recovered meanwhile: nothing to load, so the compressor must not run on.
                pumpMotor(false);
                to(Status::IDLE);
            }
            noteLevels();
            return;
        case Status::RUN_NEGATIVE:
            if (neg() >= m_.Pmu.NegativePressureMax) {
                negativeTankValve(false);
                u_.LastNegativeCycleTime = sinceLoadStart();
                // ResumePositive marks a pressure cycle that was interrupted for the vacuum. It is
                // continued to its maximum even if the pressure is still above the minimum, where
                // a new load would not start.
                if ((pos() < m_.Pmu.PositivePressureMin && !pmu_.ExternalAirSource) || u_.ResumePositive) {
                    positiveTankValve(true);
                    // Each change of tank restarts both timers, so every tank cycle gets the full
                    // time limit and its own progress watch.
                    u_.CycleTimer.Start(false);
                    u_.ProgressTimer.Start(false);
                    u_.LastPos = static_cast<std::int32_t>(pos());
                    u_.ResumePositive = 0;
                    to(Status::RUN_POSITIVE);
                } else {
                    addRunningTime(u_.LastNegativeCycleTime);
                    pumpMotor(false);
                    to(Status::IDLE);
                }
                return;
            }
            if (u_.CycleTimer.Expired(pmu::kCycleLimitMs)) {
                raise(4);
                to(Status::FAULT);
                return;
            }
            progress(neg(), u_.LastNeg, 5, 2);
            return;
        case Status::RUN_POSITIVE:
            if (pmu_.ExternalAirSource) {
                positiveTankValve(false);
                pumpMotor(false);
                to(Status::IDLE);
                return;
            }
            // The vacuum has priority: falling below its minimum interrupts the pressure cycle.
            // The pump runs on, only the valves change over.
            if (neg() < m_.Pmu.NegativePressureMin) {
                negativeTankValve(true);
                positiveTankValve(false);
                u_.CycleTimer.Start(false);
                u_.ProgressTimer.Start(false);
                u_.LastNeg = static_cast<std::int32_t>(neg());
                u_.ResumePositive = 1;
                to(Status::RUN_NEGATIVE);
                return;
            }
            if (pos() >= m_.Pmu.PositivePressureMax) {
                positiveTankValve(false);
                u_.LastPositiveCycleTime = sinceLoadStart();
                addRunningTime(u_.LastPositiveCycleTime);
                pumpMotor(false);
                to(Status::IDLE);
                return;
            }
            if (u_.CycleTimer.Expired(pmu::kCycleLimitMs)) {
                raise(5);
                to(Status::FAULT);
                return;
            }
            progress(pos(), u_.LastPos, 50, 1);
            return;
        case Status::FAULT:
            // Runs for one cycle: it latches the fault, sets the regulator to 0, closes the valves
            // and stops the pump, then waits in WAIT_RESET. The latch has to be cleared from
            // outside this class before the unit starts again at INIT.
            pmu_.FaultLatch = 1;
            pmu_.RegulatorOut = 0;
            closeInkValves(ink_);
            ink_.AirValve[0] = 0;
            ink_.NegativePressureValve[0] = 0;
            ink_.HighPressureValve[0] = 0;
            pumpMotor(false);
            negativeTankValve(false);
            positiveTankValve(false);
            to(Status::WAIT_RESET);
            return;
        case Status::WAIT_RESET:
            if (pmu_.FaultLatch) return;
            u_.TankTimer.Start(false);
            pmu_.Pid->Reset();
            to(Status::INIT);
            return;
        }
    }

    // The regulation rests during a job, while ink is being filled, with the vacuum valve shut and
    // during a latched fault.
    bool pauseWanted() const {
        return JobState.load() != printengine::kJobNone || !ink_.NegativePressureValve[0] || FillUpMask.load() != 0 || pmu_.FaultLatch;
    }

    void meniscus() {
        QVFpid& pid = *pmu_.Pid;
        const double t = target();
        // With the controller off the target is written straight to the regulator, 50 mbar as
        // 5000, unless a calibration holds the output. The reset keeps an old integral from acting
        // when it is switched on.
        if (!pid.enabled) {
            if (!u_.CalibrationHold) pmu_.RegulatorOut = t * 100;
            pid.Reset();
            return;
        }
        switch (phase()) {
        case pmu::Meniscus::WAITING:
            if (static_cast<int>(state()) >= static_cast<int>(Status::IDLE) && neg() >= 100) {
                pmu_.RegulatorOut = t * 100;
                to(pmu::Meniscus::INIT);
                u_.PidTimer.Start(false);
            }
            return;
        case pmu::Meniscus::INIT:
            // The controller works by integral and feed-forward alone: the target passes through
            // with a gain of 1 and the integral corrects it within its limits of plus and minus
            // 20.
            pid.Kp = 0;
            pid.Ki = 0.1;
            pid.Kff = 1.0;
            pid.integralMinimum = -pmu::kIntegralLimit;
            pid.integralMaximum = pmu::kIntegralLimit;
            pid.SetOutputLimits(0, 150);
            pid.Reset();
            pid.Enable(true);
            pid.Reset();
            if (u_.PidTimer.Expired(pmu::kPidPeriodMs)) {
                u_.PidTimer.Start(false);
                to(pmu::Meniscus::RUNNING);
            }
            return;
        case pmu::Meniscus::RUNNING:
            if (pauseWanted() || u_.CalibrationHold) {
                to(pmu::Meniscus::PAUSED);
                return;
            }
            // A target that moves by more than 9 at once discards the integral learnt at the old
            // target: 50 to 60 resets it, 50 to 59 does not.
            if (std::fabs(t - u_.LastTarget) > 9) pid.Reset();
            pid.SetSetpoint(t);
            u_.LastTarget = t;
            if (u_.PidTimer.Expired(pmu::kPidPeriodMs)) update(pid, t);
            return;
        case pmu::Meniscus::PAUSED:
            if (pauseWanted()) return;
            if (!u_.CalibrationHold) {
                // After a pause DISABLED lets the meniscus settle for kPidSettleMs. If the vacuum
                // valve shuts in that time, the phase goes back to PAUSED.
                u_.PidTimer.Start(false);
                to(pmu::Meniscus::DISABLED);
            }
            return;
        case pmu::Meniscus::DISABLED:
            if (!ink_.NegativePressureValve[0]) {
                to(pmu::Meniscus::PAUSED);
                return;
            }
            if (u_.PidTimer.Expired(pmu::kPidSettleMs)) to(pmu::Meniscus::RUNNING);
            return;
        }
    }

    void update(QVFpid& pid, double t) {
        const double input = meniscusMbar();
        // The integral the controller would reach without its limits tells whether it had to be clamped.
        const double unclamped = pid.I() + (pid.Setpoint() - input) * pid.Ki;
        const double output = pid.Update(input, t);
        pmu_.RegulatorOut = static_cast<int>(output * 100);
        if (std::fabs(unclamped) > pmu::kIntegralLimit) ++u_.IntegralSaturations;
        else u_.IntegralSaturations = 0;
        // Only an unbroken run counts, as one step inside the limits sets the counter back to 0.
        // Ten saturated steps are tolerated and the eleventh raises the error.
        if (u_.IntegralSaturations > pmu::kSaturationLimit) {
            raise(6);
            u_.IntegralSaturations = 0;
            to(Status::FAULT);
            pid.Reset();
        }
        if (u_.IntegralSaturations != 0)
            PLOG("Fb: %.2f, Diff: %.2f, Int: %.2f, out: %.2f", input, pid.Error(), pid.I(),
                 pmu_.RegulatorOut.Raw() / 100.0);
    }

    void text() {
        if (u_.CalibrationHold) return;
        const int index = static_cast<int>(u_.PmuStatus);
        if (state() == Status::CONFIG && u_.IntegralSaturations == 0 && u_.PmuTextPending == index) return;
        u_.PmuTextPending = index;
        const char* t = nullptr;
        // The overflow message takes precedence over the state's text. States without a text of
        // their own leave the last one standing, so "Fault!" stays visible through WAIT_RESET.
        if (u_.IntegralSaturations != 0) {
            t = "Negative pressure adjustment overflow";
        } else {
            switch (state()) {
            case Status::CALIBRATING: t = "Zero calibration"; break;
            case Status::IDLE: t = "Idle"; break;
            case Status::RUN_NEGATIVE: t = "Negative pressure tank cycle"; break;
            case Status::RUN_POSITIVE: t = "Positive pressure tank cycle"; break;
            case Status::FAULT: t = "Fault!"; break;
            default: break;
            }
        }
        if (t) std::snprintf(u_.PmuStatusText, sizeof u_.PmuStatusText, "%s", t);
    }

    PLOTTER& m_;
    PmuUnitState& u_;
    PmuRecord& pmu_;
    InkRecord& ink_;
};

}  // namespace

namespace {

// A new unit carries on from the lifetime totals the application loaded.
std::unique_ptr<PmuUnitState> newUnit() {
    auto unit = std::make_unique<PmuUnitState>();
    // The unit counts on from these values while its methods add the same steps to the machine
    // counters, which keeps the two in line.
    const UsageCounters counters = CopyCounters();
    unit->PumpRunningTime = counters.PressureUnitTotal;
    unit->PumpSwitchings = static_cast<std::int32_t>(counters.PressureUnitCount1);
    unit->NegativeValveSwitchings = static_cast<std::int32_t>(counters.PressureUnitCount2);
    unit->PositiveValveSwitchings = static_cast<std::int32_t>(counters.PressureUnitCount3);
    return unit;
}

}  // namespace

PmuUnitState& PmuUnit() {
    if (!g_unit) g_unit = newUnit();
    return *g_unit;
}

// Destroys the previous state, so a reference obtained from PmuUnit() before this call must not be
// used after it.
void ResetPmuUnit() { g_unit = newUnit(); }

void PmuUnitNewBoard() {
    PmuUnitState& u = PmuUnit();
    // Its meniscus sensor is bound and its calibration read only by a configuration. The printer state's fall to 0
    // that starts one goes unseen where the machine is built again while its loop stood (a field-bus fault stopped
    // it), and the regulation would go on from the old board's last reading. The build runs while no cycle does.
    u.BoundBoard = nullptr;
    u.PmuStatus.Set(static_cast<int>(Status::CONFIG));
    u.TankTimer.Start(false);
}

void PMU_Task(void*) {
    PmuUnitState& u = PmuUnit();
    // The names are set once for each state object, again after a reset. The lists are in the
    // order of the enums, since a phase is stored as the index of its state.
    if (!u.Named) {
        u.Named = true;
        u.PmuStatus.SetNames("PMU status", "CONFIG,INIT,CALIBRATING,IDLE,START,RUN NEGATIVE,RUN_POSITIVE,FAULT,WAIT RESET");
        u.MeniscusPhase.SetNames("PID Meniscus", "WAITING,INIT,RUNNING,PAUSED,DISABLED");
    }
    PmuUnit_(Plotter(), u).run();
}
