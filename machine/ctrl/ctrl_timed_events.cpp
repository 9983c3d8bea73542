/*
 * Runs the machine's periodic duties in two thread loops, both driven by runPasses until their
 * stop event is set. CheckTimedEventsThread calls TimedEventsStart once for fresh baselines and
 * then TimedEventsPass at each period, which handles logout, covers, folds, idle head care and
 * pump countdowns. CheckPendingCommands repeats PendingCommandsPass, which watches for a requested
 * capping move to arrive. The timed duties remember their last run in the shared state record.
 * Countdowns and the recirculation duty count passes, so changing a period changes their real
 * length.
 */
#include "machine/ctrl/ctrl_timed_events.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "automation/manual_event.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/units/media_meter.h"
#include "state/app_state.h"
#include "state/head_requests.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"
#include "state/production_events.h"

namespace {

// The source is registered at the first log line and once only, even when both threads log at the
// same time.
std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define CLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// Guards timing, which is copied in and out whole, so a loop may read it while another thread sets
// it.
std::mutex timingMutex;
ServiceThreadTiming timing;

using TimedState = machine_state::TimedEventsPart::Loop;
TimedState& state = machine_state::TimedEvents().loop;
// Passes left for the capping move being waited for; 0 means no wait has begun.
int& cappingCountdown = machine_state::TimedEvents().cappingCountdown;

int printerState() { return PrinterState(); }

void redrawPage() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
}

void setFlag(std::uint32_t bit, bool on) {
    if (on) MachineStatusFlags |= bit;
    else MachineStatusFlags &= ~bit;
}

// Either flag holds back the start of idle recirculation, cleaning and spitting.
bool tankFlags() { return (MachineStatusFlags & (status_flag::InkTankEmpty | status_flag::InkTankLow)) != 0; }

// Looks at the X position alone, as last read and without a refresh, and accepts less than 0.5 mm
// to either side.
bool carriageCapped() {
    if (ControllerSimulation()) return true;
    int limit = XMm(0.5);
    return std::abs(Plotter().XImage.Position - ParmInt("Motion.Carriage.CappingPosition")) < limit;
}

void enableUserInput(bool enable) {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->EnableUserInput(enable);
}
// Without a panel the input counts as enabled, so callers see nothing to give back.
bool userInputEnabled() {
    QVFpanel* panel = QVFpanel::Instance();
    return !panel || panel->IsUserInputEnabled();
}

// The time runs from the first pass that sees level 3 or above, not from the last key press, and
// logoutStart 0 means it is not running. A timeout of 5 logs out once more than 300 seconds have
// passed. Dropping below level 3 starts it over.
void automaticLogout(std::int64_t now) {
    QVFpanel* panel = QVFpanel::Instance();
    if (ParmInt("Options.AutomaticLogout") && panel && panel->AccessLevel() >= 3) {
        if (state.logoutStart == 0) state.logoutStart = now;
        if (now - state.logoutStart > static_cast<std::int64_t>(ParmInt("Options.AutomaticLogoutTimeout")) * 60) {
            CLOG("Automatic admin logout!");
            panel->Login(false);
            state.logoutStart = 0;
        }
    } else {
        state.logoutStart = 0;
    }
}

// The parameters times 10 are passes. With 2 on and 3 off the pump runs for counts 0 to 19 and
// rests for 20 to 50; at 51 the counter returns to 0.
void recirculationDuty() {
    if (IdleRecirculation) {
        int on = ParmInt("InkSupply.Recirculation.OnIdleDurationON") * 10;
        int off = ParmInt("InkSupply.Recirculation.OnIdleDurationOFF") * 10;
        if (state.dutyCounter > on + off) state.dutyCounter = 0;
        RecirculationPump = state.dutyCounter < on ? 1 : 0;
        ++state.dutyCounter;
    } else {
        RecirculationPump = 0;
        // The next recirculation then begins with its pumping phase.
        state.dutyCounter = 0;
    }
}

void coversAndStops(PLOTTER& m) {
    // The safety controller of the belt machines handles covers and stops itself.
    if (ModelTraits().family == MachineFamily::ServoBelt) return;
    std::uint8_t covers = m.CoversOpen, protection = m.MediaFeed.ProtectionStatus;
    setFlag(status_flag::CoversOpen, covers);
    setFlag(status_flag::RearProtectionOpen, protection);
    // The flags above follow the inputs at each pass, but the redraw and the leaving of remote
    // mode belong to a change only, opening and closing alike.
    if (covers != state.lastCovers) {
        state.lastCovers = covers;
        if (printerState() <= printer_state::kBuilt) redrawPage();
        if (CTRL_IsRemoteMode()) {
            CLOG("EnterLocalMode due to Cover Open status changed");
            CTRL_EnterLocalMode(false);
        }
    }
    bool externalStop = CTRL_GetStatus(ctrl_status::kExternalStop) != 0;
    setFlag(status_flag::ExternalStop, externalStop);
    // This tests a level, not a change; the remote mode test keeps it from repeating once the
    // machine is in local mode.
    if (JobState.load() == printengine::kJobPrinting && externalStop && CTRL_IsRemoteMode()) {
        CLOG("EnterLocalMode due to External Stop");
        CTRL_EnterLocalMode(false);
    }
    // Above kBuilt a change in either direction stops the media feed, and with a job the media
    // power hold is released too.
    if (protection != state.lastProtection) {
        state.lastProtection = protection;
        if (printerState() <= printer_state::kBuilt) {
            redrawPage();
        } else {
            CLOG("Media Feed STOP due to rear_cover_open change");
            CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
            if (JobState.load() != printengine::kJobNone) CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);
        }
    }
}

void foldAndRemoteTimeout(std::int64_t now) {
    bool fold = CTRL_GetStatus(ctrl_status::kFoldDetected) != 0;
    setFlag(status_flag::FoldDetected, fold);
    if (JobState.load() != printengine::kJobNone) {
        // The latch makes a fold that is signalled over many passes count once. Nothing in this
        // function clears it.
        if (fold && !FoldLatch) {
            int count = ++FoldCounter;
            CLOG("Fold detected (%d)", count);
            FoldLatch = 1;
            CTRL_EnterLocalMode(false);
        }
        return;
    }
    // An end time of 0 means no job to count from, and a timeout of 0 switches the check off. A
    // timeout of 10 leaves remote mode 600 seconds after the job's end.
    std::int64_t ended = LastJobEndTime.load();
    int timeout = ParmInt("Settings.EventLog.RemoteModeTimeout");
    if (CTRL_IsRemoteMode() && ParmInt("Settings.EventLog.EnableLog") && timeout != 0 && ended != 0 &&
        now - ended >= static_cast<std::int64_t>(timeout) * 60) {
        CTRL_EnterLocalMode(false);
        machine_hooks::RecordProductionEvent(production_event::kRemoteModeTimeout, 0);
    }
}

// Restarts the interval, so no spitting is due right after. The input is enabled only if a
// spitting was active, which leaves a lock set for another reason alone; the flag therefore has to
// be cleared last.
void endSpitting(std::int64_t now) {
    state.lastSpitting = now;
    if (IdleSpittingActive && !userInputEnabled()) enableUserInput(true);
    IdleSpittingActive = 0;
}

// Works across passes: one pass starts the spitting and returns, later ones find it active and end
// it. Heads that are not ready, or the option being off, end it at once.
void idleSpitting(std::int64_t now) {
    if (HeadState.load() != printengine::kHeadsReady || !ParmInt("InkSupply.Spitting.OnIdleEnable"))
        return endSpitting(now);
    // The spitting's delay ends with the machine's stop.
    const CtrlIdleDuty duty;
    if (IdleSpittingActive) {
        // lastSpitting holds the start time here, so a spitting still active when the clock has
        // moved on by one second is aborted.
        if (now >= state.lastSpitting + 1) {
            bool ok = machine_hooks::QVHC_HeadSpit(printengine::kSpitAbort, 0);
            CLOG(ok ? "Abort spittingOnIdle" : "Abort spittingOnIdle error");
            IdleSpittingActive = 0;
        } else if (HeadsSimulation()) {
            CtrlSleep(500);
            IdleSpittingActive = 0;
        } else if (machine_hooks::QVHC_GetHeadSpit()) {
            IdleSpittingActive = 0;
        }
        // All three ways of ending meet here, since the start took the operator's input away.
        if (!IdleSpittingActive && !userInputEnabled()) enableUserInput(true);
        return;
    }
    // A spitting held back by one of these conditions does not move lastSpitting, so it starts as
    // soon as they allow it.
    if (ParmInt("InkSupply.Spitting.OnIdleCount") != 0 && !IdleBlocked && !tankFlags() && !IdleRecirculation &&
        !CtrlStopRaised() && !IdleCleaningActive && carriageCapped() &&
        now >= state.lastSpitting + ParmInt("InkSupply.Spitting.OnIdleFreq")) {
        enableUserInput(false);
        // Set before the call and kept even if the call fails; a later pass then clears it and
        // gives the input back.
        IdleSpittingActive = 1;
        bool ok = machine_hooks::QVHC_HeadSpit(printengine::kSpitOnIdle, 0);
        CLOG(ok ? "Execute spittingOnIdle" : "Execute spittingOnIdle error");
        state.lastSpitting = now;
    }
}

// Fills IdleCleaningColours for the cleaning and tells whether there is anything to clean. A
// colour qualifies when it is within the configured number, in use, not barred from ink loading
// and its tank is not empty.
bool selectCleaningColours() {
    PLOTTER& m = Plotter();
    int colours = ParmInt("HeadsLayout.NumberOfColors");
    auto eligible = [&](int c) {
        char key[64];
        // The parameter names count from 1, so colour 0 reads Color1.
        std::snprintf(key, sizeof key, "InkSupply.Color%d.DisableInkLoading", c + 1);
        return c < colours && m.Ink.ColourInUse[c] && !ParmInt(key) && !m.Ink.InkTankEmpty[c];
    };
    bool any = false;
    // Only colours 0 to 3 are tested here, and each also sets its mirror: colours 0 and 2 give
    // entries 0, 2, 5 and 7.
    if (ModelTraits().mirroredInkTanks && ParmInt("InkSupply.NumberOftanks")) {
        for (int i = 0; i < 4; ++i) {
            std::uint8_t on = eligible(i) ? 1 : 0;
            IdleCleaningColours[i] = on;
            IdleCleaningColours[7 - i] = on;
            any = any || on;
        }
    } else {
        for (int c = 0; c < kInkColours; ++c) {
            std::uint8_t on = eligible(c) ? 1 : 0;
            IdleCleaningColours[c] = on;
            any = any || on;
        }
    }
    return any;
}

// Recirculation is decided first, because while it is on neither a cleaning nor a spitting may
// start.
void idleLocal(std::int64_t now) {
    if (int c = HeadHeaterCountdown.load(); c > 0) {
        HeadHeaterCountdown = c - 1;
        // Only the step from 1 to 0 acts, so the heater is switched off once.
        if (c - 1 == 0) {
            machine_hooks::HEAD_ApplyBoardValues(0);
            CLOG("Head heater 24V off!");
        }
    }
    if (ParmInt("InkSupply.Recirculation.Enable") && !IdleBlocked && !tankFlags()) {
        const std::int64_t every = static_cast<std::int64_t>(ParmInt("InkSupply.Recirculation.OnIdleFreq")) * 60;
        // lastRecirculation is the start of the current run. With a frequency of 30 and a duration
        // of 120 a run starts every 1800 seconds and ends after 120. A duration as long as the
        // interval would never reach the ending branch.
        if (now >= state.lastRecirculation + every) {
            IdleRecirculation = 1;
            state.lastRecirculation = now;
        } else if (IdleRecirculation &&
                   state.lastRecirculation + ParmInt("InkSupply.Recirculation.OnIdleDuration") < now) {
            IdleRecirculation = 0;
        }
    } else {
        IdleRecirculation = 0;
    }
    // No cleaning starts while the machine stops: its delays would end at once and it would only fail.
    const auto cleaningDue = [&] {
        return now >= state.lastCleaning + static_cast<std::int64_t>(ParmInt("InkSupply.OnIdleCleaning.Freq")) * 60;
    };
    if (ParmInt("InkSupply.OnIdleCleaning.Enable") && !IdleBlocked && !tankFlags() && !IdleRecirculation &&
        !CtrlStopRaised() && carriageCapped() && cleaningDue()) {
        if (selectCleaningColours()) {
            CLOG("Execute cleaningOnIdle");
            enableUserInput(false);
            {
                // The cleaning's purge and wiping delays end with the machine's stop.
                const CtrlIdleDuty duty;
                machine_hooks::StartHeadsCleaning(0);
            }
            enableUserInput(true);
            for (auto& c : IdleCleaningColours) c = 0;
        }
        // Moved on even when no colour qualified, so the next attempt waits a full interval.
        // Spitting restarts its interval as well, as it is tried just below.
        state.lastSpitting = state.lastCleaning = now;
    } else {
        IdleCleaningActive = 0;
    }
    idleSpitting(now);
}

// A job pins the three clocks to now, so each idle duty waits a full interval after the job.
// Remote mode still allows spitting but holds back cleaning and recirculation.
void idleDuties(std::int64_t now) {
    if (JobState.load() != printengine::kJobNone) {
        state.lastSpitting = state.lastCleaning = state.lastRecirculation = now;
        IdleRecirculation = 0;
        IdleCleaningActive = 0;
        endSpitting(now);
    } else if (CTRL_IsRemoteMode()) {
        state.lastCleaning = state.lastRecirculation = now;
        IdleRecirculation = 0;
        IdleCleaningActive = 0;
        idleSpitting(now);
    } else {
        idleLocal(now);
    }
}

// Each count is the number of passes its pump still runs; the output is switched off only on the
// step from 1 to 0.
void cappingPumps() {
    for (int c = 0; c < kInkColours; ++c) {
        int n = CappingPumpCountdown[c].load();
        if (n <= 0) continue;
        CappingPumpCountdown[c] = n - 1;
        if (n - 1 == 0) {
            CTRL_SetOutput(ctrl_output::kCappingPump + c, 0);
            CLOG("Capping pump %d stopped", c);
        }
    }
}

// The wait on the stop event is also the pace, so a stop is noticed without waiting out the
// period. The first pass comes one period after the start. The period is read anew for each wait,
// so a new timing applies from the next one.
template <class Pass>
int runPasses(ManualEvent& stop, int ServiceThreadTiming::*period, const char* endText, Pass pass) {
    for (;;) {
        if (stop.WaitFor(std::chrono::milliseconds(GetServiceThreadTiming().*period))) {
            CLOG("%s", endText);
            return 0;
        }
        pass();
    }
}

}  // namespace

void SetServiceThreadTiming(const ServiceThreadTiming& t) {
    std::lock_guard lock(timingMutex);
    timing = t;
}

ServiceThreadTiming GetServiceThreadTiming() {
    std::lock_guard lock(timingMutex);
    return timing;
}

// Has to run before the first pass. Taking over the present covers and protection keeps them from
// looking like a change, and setting the clocks to now keeps idle duties from being due at once.
void TimedEventsStart() {
    PLOTTER& m = Plotter();
    state = TimedState{};
    state.lastCovers = m.CoversOpen;
    state.lastProtection = m.MediaFeed.ProtectionStatus;
    std::int64_t now = TimeNow(nullptr);
    state.lastSpitting = state.lastCleaning = state.lastRecirculation = now;
    for (auto& v : LastTankLow) v = 0xFF;
    for (auto& v : LastTankEmpty) v = 0xFF;
}

void TimedEventsPass() {
    PLOTTER& m = Plotter();
    // Ink levels are refreshed on every tenth pass only.
    if (state.tick % 10 == 0) CTRL_UpdateInkLevels();
    std::int64_t now = TimeNow(nullptr);
    automaticLogout(now);
    recirculationDuty();
    coversAndStops(m);
    foldAndRemoteTimeout(now);
    if (int c = InkSupplyPulseCountdown.load(); c > 0) InkSupplyPulseCountdown = c - 1;
    // The time is read again because the steps above may have taken a while.
    idleDuties(TimeNow(nullptr));
    cappingPumps();
    MachineMediaMeter.Update(m.MediaImage.Position);
    ++state.tick;
}

// Serves one request at a time and does nothing without one. A new wait starts at 30 and loses 1
// per pass, so the 30th pass without the awaited feedback raises error 42 and drops the request
// without setting its event.
void PendingCommandsPass() {
    PLOTTER& m = Plotter();
    ManualEvent* event = m.PendingCappingEvent.load();
    if (!event) return;
    if (cappingCountdown == 0) cappingCountdown = 30;
    bool reached = m.CappingOpenRequest ? m.CappingOpenFeedback != 0 : m.CappingClosedFeedback != 0;
    if (reached) {
        // The capping gets time to settle before the waiting thread is released and may move on.
        std::this_thread::sleep_for(std::chrono::milliseconds(GetServiceThreadTiming().cappingSettleMs));
        event->Set();
        m.PendingCappingEvent = nullptr;
        cappingCountdown = 0;
    } else if (cappingCountdown == 1) {
        if (QVFapp* app = QVFapp::Instance()) app->RaiseError(42, 0, 0, 0, nullptr);
        m.PendingCappingEvent = nullptr;
        cappingCountdown = 0;
    } else {
        --cappingCountdown;
    }
}

int CheckPendingCommands(ManualEvent& stop) {
    CLOG("CheckPendingCommands thread started");
    return runPasses(stop, &ServiceThreadTiming::cappingPassMs, "CheckPendingCommands thread ended",
                     PendingCommandsPass);
}

int CheckTimedEventsThread(ManualEvent& stop) {
    TimedEventsStart();
    const int result =
        runPasses(stop, &ServiceThreadTiming::timedPassMs, "CheckTimedEventsThread thread ended", TimedEventsPass);
    // A spitting this thread started is not left running on the heads, nor the operator's input disabled.
    if (IdleSpittingActive) {
        bool ok = machine_hooks::QVHC_HeadSpit(printengine::kSpitAbort, 0);
        CLOG(ok ? "Abort spittingOnIdle" : "Abort spittingOnIdle error");
        endSpitting(TimeNow(nullptr));
    }
    return result;
}
