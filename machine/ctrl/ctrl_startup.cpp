#include "machine/ctrl/ctrl_startup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "automation/qvfdrv.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/plotter.h"
#include "machine/units/media_meter.h"
#include "state/app_state.h"
#include "state/head_requests.h"
#include "state/print_engine_state.h"

namespace {
std::mutex timingMutex;
StartupTiming timing;

// A restart's stop ends the sequences begun before it: each sequence keeps the count it began under.
std::mutex sequenceMutex;
std::atomic<std::uint64_t> sequenceCount{0};
int restartsHolding = 0;  // under sequenceMutex
// When a sequence the last restart ended gives up the motion it waits for (steady clock ticks): within the
// restart's own wait for the sequence.
std::atomic<std::chrono::steady_clock::rep> motionsEndBy{
    std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
int restartsUndecided = 0;  // under sequenceMutex
std::condition_variable restartDecided;
// A sequence's end waits no longer than a restart's longest way to its decision (the program's start, then the loans).
constexpr auto kRestartDecisionLimit = std::chrono::minutes(5);
// The count of a sequence begun while a restart holds the machine: never the current one.
constexpr std::uint64_t kTakenDown = ~std::uint64_t{0};
thread_local std::uint64_t ownSequence = 0;
// Set while the calling thread runs a start-up sequence.
thread_local bool inSequence = false;

bool endedByRestart() { return ownSequence != sequenceCount.load(); }

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define CLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)
}  // namespace

bool CtrlStartupEndedByRestart() { return inSequence && endedByRestart(); }

void CtrlEndStartupSequence(std::chrono::steady_clock::time_point endBy) {
    std::lock_guard lock(sequenceMutex);
    motionsEndBy = endBy.time_since_epoch().count();
    ++sequenceCount;
    ++restartsHolding;
}

bool CtrlStartupMotionOverdue() {
    return CtrlStartupEndedByRestart() &&
           std::chrono::steady_clock::now().time_since_epoch().count() >= motionsEndBy.load();
}

void CtrlRestartDone() {
    std::lock_guard lock(sequenceMutex);
    if (restartsHolding > 0) --restartsHolding;
}

bool StartupWrite(const std::function<void()>& write) {
    std::lock_guard lock(sequenceMutex);
    if (ownSequence != sequenceCount) return false;
    write();
    return true;
}

void CtrlRestartAsked() {
    std::lock_guard lock(sequenceMutex);
    ++restartsUndecided;
}

void CtrlRestartDecided() {
    {
        std::lock_guard lock(sequenceMutex);
        if (restartsUndecided > 0) --restartsUndecided;
    }
    restartDecided.notify_all();
}

bool StartupEndWrite(const std::function<void()>& write) {
    std::unique_lock lock(sequenceMutex);
    if (restartsUndecided > 0) CLOG("Start-up sequence: its end waits for the restart asked for");
    if (!restartDecided.wait_for(lock, kRestartDecisionLimit, [] { return restartsUndecided == 0; }))
        CLOG("Start-up sequence: a restart asked for is still undecided, the sequence's end is written");
    if (ownSequence != sequenceCount) return false;
    write();
    return true;
}

void SetStartupTiming(const StartupTiming& t) {
    std::lock_guard lock(timingMutex);
    timing = t;
}

StartupTiming GetStartupTiming() {
    std::lock_guard lock(timingMutex);
    return timing;
}

namespace {


constexpr int kWakeTries = 5;
constexpr int kFaultClearSeconds = 30;

// The sequence ends at its next step: the program's stop asked for it, or a restart stopped its machine.
bool stopped() { return StartupAbortRequest || endedByRestart(); }

void status(const char* text) {
    StartupWrite([text] { CTRL_SetStatusText(text, true, -1); });
}

// A delay of the sequence that a stop of the program cuts short; false when it was.
bool delay(int ms) {
    for (int left = ms; left > 0; left -= 100) {
        if (stopped()) return false;
        CTRL_Delay(std::min(left, 100));
    }
    return !stopped();
}

bool raiseError(int code) {
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, 0, 0, 0, nullptr);
    return false;
}

void setParm(const char* key, double value) {
    if (QVFparm* p = QVFparm::Find(key); p && p != &ParmFallback) p->SetValue(value);
}

void refreshPanel() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->Refresh(false);
}

void setIdleSince() {
    IdleSince = ParmInt("Settings.EventLog.RequestPowerOffReason") ? LastPowerOffTime.load() : TimeNow(nullptr);
}

int jogSpeedX() { return ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100; }

// A park or capping whose wait the end of the thread's work cut short: the capping closes only over a carriage
// that stands at its capping position. Always false: the sequence did not park as asked.
bool capAtRestIfEnded() {
    if (CtrlWorkEnded()) CTRL_CapAtRest();
    return false;
}

bool parkAndCap() {
    bool parked = CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, ParmInt("Motion.Carriage.CappingPosition"), 0,
                                      jogSpeedX()) == 1;
    if (CtrlWorkEnded()) return capAtRestIfEnded();
    bool capped = CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1) == 1;
    return parked && capped;
}

bool alreadyReady() {
    const MachineTraits& traits = ModelTraits();
    if (!CTRL_GetStatus(ctrl_status::kZReferenced) || traits.legacyCapping ||
        !CTRL_GetStatus(ctrl_status::kCappingClosed) || !CTRL_GetStatus(ctrl_status::kXReferenced))
        return false;
    // The belt machines' moving roll has its own axis, which must be referenced too.
    if (traits.family == MachineFamily::ServoBelt && !CTRL_GetStatus(ctrl_status::kMovingRollReferenced)) return false;
    return CTRL_GetStatus(ctrl_status::kZReady) != 0;
}

bool homeZ(PLOTTER& m) {
    if (!m.ZAxisUnit || (CTRL_GetStatus(ctrl_status::kZReferenced) && CTRL_GetStatus(ctrl_status::kZReady)))
        return true;
    status("<Homing Z axis>");
    if (ModelTraits().zAxisBrake) {
        CTRL_SetOutput(ctrl_output::kZUnlockBrake, 1);
        CTRL_Delay(GetStartupTiming().brakeReleaseMs);
        CTRL_SetOutput(ctrl_output::kZUnlockBrake, 0);
    }
    if (CTRL_ExecuteCommand(CMD_Z_HOME | CMD_WAIT, 0) != 1) return false;
    if (!CTRL_GetStatus(ctrl_status::kZReady)) {
        status("<Z not ready! Init fail>");
        CLOG("Z not ready! Init fail");
        return raiseError(76);
    }
    return true;
}

bool clearWiper(PLOTTER& m) {
    const MachineTraits& traits = ModelTraits();
    if (traits.legacyCapping || !m.ZAxisUnit || !m.XAxisUnit) return true;
    int z = std::max(0, ParmInt("Motion.Carriage.WipingPositionZ") + ZMm(4));
    if (CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, z, 0) != 1) return false;
    if (traits.wiperTravelCheck) {
        status("<Checking wiper>");
        // The check ends with the wiper down again: left at its end it is not clear, and the X homing and the
        // capping that follow refuse to run past it.
        bool ok = CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 1) == 1 &&
                  CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 2) == 1 &&
                  CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 0) == 1;
        if (!ok) return false;
        m.WiperPositionLost = 0;
    } else if (traits.wiperDrive) {
        status("<Homing wiper>");
        CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT);
    } else if (!CTRL_GetStatus(ctrl_status::kWiperDown)) {
        status("<Moving down wiper>");
        if (CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 0) != 1) return false;
    }
    return true;
}

bool checkBelt(PLOTTER& m) {
    const MachineTraits& traits = ModelTraits();
    if (!m.MediaAxisUnit || !traits.legacyPlc || !traits.belt) return true;
    status("<Check belt motion>");
    int speed = ParmInt("Motion.Belt.JogSpeed") * ParmInt("Motion.Belt.MaxSpeedRange") / 100;
    CTRL_SetOutput(ctrl_output::kMediaPowerHold, 1);
    bool ok = CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, 1000, 1, speed) == 1;
    if (ok) {
        CTRL_Delay(GetStartupTiming().beltPauseMs);
        ok = CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, -1000, 1, speed) == 1;
    }
    // The belt's power goes off again also after a failed move: the machine stays where it stopped.
    CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);
    if (!ok) return false;
    CTRL_Delay(GetStartupTiming().beltSettleMs);
    return true;
}

// Power pulses with reset pulses until the X drive reports no fault; false after the tries.
bool wakeAndShake() {
    const StartupTiming t = GetStartupTiming();
    status("<Calibrating X motor>");
    CLOG("Wake and Shake...");
    bool fault = true;
    for (int i = 0; i < kWakeTries; ++i) {
        CTRL_SetOutput(ctrl_output::kXPower, 1);
        bool waited = delay(t.xPowerPulseMs);
        CTRL_SetOutput(ctrl_output::kXPower, 0);
        if (!waited || !delay(t.xPowerPauseMs)) return false;
        if (!CTRL_GetStatus(ctrl_status::kXFault)) {
            fault = false;
            break;
        }
        CTRL_SetOutput(ctrl_output::kDriveResetPulse, 1);
        // Checked every step for 30 steps' time on the machine's clock.
        const std::int64_t clearEnd = CtrlNowMs() + std::int64_t{kFaultClearSeconds} * t.faultClearStepMs;
        while (CTRL_GetStatus(ctrl_status::kXFault) && CtrlNowMs() < clearEnd)
            if (!delay(t.faultClearStepMs)) return false;
        if (CTRL_GetStatus(ctrl_status::kXFault)) break;
        CLOG("Wake and Shake failed (%d)", i + 1);
    }
    if (fault) return raiseError(53);
    if (ModelTraits().xSettlePulse) {
        CTRL_SetOutput(ctrl_output::kXPower, 1);
        CTRL_Delay(t.xLastPulseMs);
        CTRL_SetOutput(ctrl_output::kXPower, 0);
        CTRL_Delay(t.xPowerPauseMs);
    }
    return true;
}

bool homeX() {
    CTRL_SetOutput(ctrl_output::kXPower, 1);
    CTRL_Delay(GetStartupTiming().xPowerOnMs);
    status("<Homing X axis>");
    if (!CTRL_GetStatus(ctrl_status::kCappingOpen) && CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0) != 1)
        return false;
    return CTRL_ExecuteCommand(CMD_X_HOME | CMD_WAIT) == 1;
}

bool movingRollToHome(PLOTTER& m) {
    return m.MovingRollUnit && !m.MovingRollUnit->axes[m.MovingRollAxisIndex].refDone;
}

void finish(PLOTTER& m) {
    CTRL_UpdateInkLevels();
    CTRL_UpdateInkStatusBits();
    MachineMediaMeter.Start(&MediaCounter, m.MediaImage.Position);
    setIdleSince();
    StartupWrite([] { CTRL_SetStatusText("", false, 0); });
}

bool sequence(PLOTTER& m) {
    const MachineTraits& traits = ModelTraits();
    bool homeRoll = movingRollToHome(m);
    if (homeRoll) HomeUnit(m.MovingRollUnit, qvfdrv::kKeep, qvfdrv::kKeep);
    m.UpdateFoldThresholds();
    if (!homeZ(m)) return false;
    if (stopped()) return false;
    if (!clearWiper(m)) return false;
    if (CTRL_GetStatus(ctrl_status::kFoldDetected) && CTRL_GetStatus(ctrl_status::kFoldDetected)) return raiseError(54);
    if (stopped()) return false;
    if (!checkBelt(m)) return false;
    if (stopped()) return false;
    if (m.MediaAxisUnit) m.MediaAxisUnit->Set("HomePosition", nullptr, 0);
    m.MediaFeed.PressureRollMoveRequest = ParmInt("Options.EnableMovingRoll") ? 1 : 0;
    if (traits.legacyCapping && m.XAxisUnit && m.ZAxisUnit) {
        status("<Opening capping>");
        if (CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0) != 1) return false;
        if (ParmInt("InkSupply.Cleaning.CappingType") == 2) CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 1);
    }
    const bool xReferenced = !m.XAxisUnit || CTRL_GetStatus(ctrl_status::kXReferenced);
    if (xReferenced) {
        if (m.XAxisUnit) m.XAxisUnit->axes[m.XAxisIndex].maxCurrent = 0;
    } else {
        if (traits.xWakeAndShake && !wakeAndShake()) return false;
        if (!homeX()) return false;
    }
    if (stopped()) return false;
    if (m.XAxisUnit) {
        CTRL_SetOutput(ctrl_output::kXPowerHold, 1);
        // Homing leaves the drive powered; a carriage still referenced from before (a restart) skipped it, and
        // a drive asked to move before its power stage is on refuses the move as halted.
        if (xReferenced) CTRL_Delay(GetStartupTiming().xPowerOnMs);
        status("<Move to capping position>");
        int speed = (ParmInt("Motion.Carriage.JogSpeed") / 2) * ParmInt("Motion.Carriage.MaxSpeedRange") / 100;
        if (CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, ParmInt("Motion.Carriage.CappingPosition"), 0, speed, 0, 0) != 1)
            return capAtRestIfEnded();
        status("<Closing capping>");
        if (CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1) != 1) return capAtRestIfEnded();
        CTRL_SetOutput(ctrl_output::kXPowerHold, 0);
    }
    if (traits.legacyCapping && m.XAxisUnit && m.ZAxisUnit) {
        status("<Setting head height>");
        int z = ZMm(ParmValueById(kHeadHeightId)) + ParmInt("Motion.CarriageHeight.Offset");
        if (CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, z, 0) != 1) return false;
    }
    if (homeRoll && m.MovingRollUnit &&
        CtrlWaitAxis(m.MovingRollUnit, m.MovingRollAxisIndex, kMovingRollHomeLimitMs, stopped) == 0)
        CLOG(stopped() ? "Moving roll homing no longer awaited: the sequence was stopped"
                       : "Moving roll not referenced in time");
    return true;
}

// One step of the halving search: the value moves by half the step against the error's sign.
void adjust(int& value, int& step, int error) {
    int half = step / 2;
    int before = value;
    if (error > 0) value -= half;
    else if (error < 0) value += half;
    step = std::abs(value - before);
}

}  // namespace

bool CTRL_StartupSequence() {
    {
        std::lock_guard lock(sequenceMutex);
        ownSequence = restartsHolding > 0 ? kTakenDown : sequenceCount.load();
    }
    // The restart's end of the sequence ends its waits too (CtrlWaitsCut), not the error event others wait on.
    inSequence = true;
    struct SequenceEnd {
        ~SequenceEnd() { inSequence = false; }
    } sequenceEnd;
    PLOTTER& m = Plotter();
    if (endedByRestart()) {
        CLOG("Start-up sequence not run: a restart takes the machine down");
        return false;
    }
    if (AutomationSwitch("-debug_auto")) return true;
    setParm("Status.StartupRetryCount", 0);
    if (ControllerSimulation()) {
        setIdleSince();
        return true;
    }
    if (!alreadyReady() && !sequence(m)) return false;
    finish(m);
    return true;
}

bool CTRL_CalibrateCarriageSpeed() {
    if (CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0) != 1) return false;
    static constexpr const char* forwardKeys[3] = {"Motion.Carriage.CalibratedSpeed1Forward",
                                                   "Motion.Carriage.CalibratedSpeed2Forward",
                                                   "Motion.Carriage.CalibratedSpeed3Forward"};
    static constexpr const char* reverseKeys[3] = {"Motion.Carriage.CalibratedSpeed1Reverse",
                                                   "Motion.Carriage.CalibratedSpeed2Reverse",
                                                   "Motion.Carriage.CalibratedSpeed3Reverse"};
    double resolution = ParmValue("Motion.Carriage.EncoderResolution");
    int dpi = PrintResolution.load() > 0 ? PrintResolution.load() : 600;
    int maintenance = ParmInt("Motion.Carriage.MaintenancePosition");
    int capping = ParmInt("Motion.Carriage.CappingPosition");
    for (int i = 0; i < 3; ++i) {
        int target = static_cast<int>((20000 + 10000 * i) * resolution / dpi);
        int tolerance = static_cast<int>(target * 0.005);
        CalibrationProgress[2 * i] = 1;
        CalibrationProgress[2 * i + 1] = 1;
        refreshPanel();
        int f = 256, fStep = 256, r = 256, rStep = 256;
        bool fDone = false, rDone = false, aborted = false;
        while (!(fDone && rDone)) {
            if (CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, maintenance, 0, f, CarriageAccel.load(),
                                    CarriageDecel.load()) != 1) {
                aborted = true;
                break;
            }
            if (!fDone) {
                int error = CTRL_GetStatus(ctrl_status::kMotionStatusWord) - target;
                if (std::abs(error) < tolerance) fDone = true;
                else adjust(f, fStep, error);
                if (fStep == 0) fDone = true;
                if (fDone) {
                    setParm(forwardKeys[i], f);
                    CalibrationProgress[2 * i] = 3;
                    refreshPanel();
                }
            }
            if (CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, capping, 0, r, CarriageAccel.load(),
                                    CarriageDecel.load()) != 1) {
                aborted = true;
                break;
            }
            if (!rDone) {
                int speed = CTRL_GetStatus(ctrl_status::kMotionStatusWord);
                int error = speed - target;
                if (std::abs(error) < tolerance) rDone = true;
                else adjust(r, rStep, error);
                if (rStep == 0) rDone = true;
                if (rDone) {
                    CLOG("REV_OK[%d]: %d=%.3f (%d delta=%d)", i, r, speed * 25.4 / resolution / 1000, speed, error);
                    setParm(reverseKeys[i], r);
                    CalibrationProgress[2 * i + 1] = 3;
                    refreshPanel();
                }
            }
        }
        if (aborted) {
            CLOG("CTRL_CalibrateCarriageSpeed aborted (%d)", i + 1);
            break;
        }
    }
    return parkAndCap();
}

bool CTRL_CheckDualXEncoders() {
    PLOTTER& m = Plotter();
    DualXCheckRunning = 1;
    if (CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0) != 1) return false;
    std::FILE* file = std::fopen(kDualXCheckFile, "w");
    if (!file) {
        // Without the file the scan would record nothing: the carriage goes back to its capping.
        CLOG("%s cannot be created", kDualXCheckFile);
        parkAndCap();
        return false;
    }
    CTRL_SetOutput(ctrl_output::kXPower, 1);
    machine_hooks::QVHC_Command41(printengine::kEncoderReportDualXCheck);
    double resolution = ParmValue("Motion.Carriage.EncoderResolution");
    double width = ParmValue("Motion.Carriage.PrintingWidth");
    int speed = ParmInt("Motion.Carriage.MaxSpeedRange") * 2 / 100;
    for (double x = 400; x < width; x += 0.5) {
        int position = static_cast<int>(x * resolution / 25.4);
        if (CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, position, 0, speed, 1000, 1000) != 1 || !DualXCheckRunning)
            break;
        // A settle cut short reads a carriage that may still move: nothing is recorded, and no next move given.
        if (!CtrlSleep(1000)) break;
        std::fprintf(file, "%d,%d,%d\n", m.XImage.Position.load(), HeadEncoders[0].load(), HeadEncoders[5].load());
        std::fflush(file);
    }
    machine_hooks::QVHC_Command41(printengine::kEncoderReportOff);
    bool ok = parkAndCap();
    std::fclose(file);
    // The X power goes off also when the park failed: the carriage stays where it stopped.
    CTRL_SetOutput(ctrl_output::kXPower, 0);
    return ok;
}
