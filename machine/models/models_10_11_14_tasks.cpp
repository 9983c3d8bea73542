// The tasks of model codes 10, 11 and 14 beside the roll control: the dryer and IR lamps, the media-move keys,
// the vacuum zones, the power-phase check and the vacuum of an external feeder.
#include <algorithm>
#include <memory>

#include "automation/control/qvfphase.h"
#include "automation/qvfdrv.h"
#include "drivers/lxm32.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/models/models_10_11_14.h"
#include "machine/plotter.h"
#include "state/app_state.h"
#include "state/command_ids.h"
#include "state/printer_state.h"

using namespace models_10_11_14;

namespace {

// The function-local static registers the source at the first call; later calls only return the
// stored number.
std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define MLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// The state is handed to QVFphase as a plain integer, so this order must match the name list given
// to SetNames in TaskState. A new state needs its name at the same position there.
enum class Move { IDLE, PRESSED, WAIT_RELEASE, MOVING, STOP };

// Every task's working storage, made at the first call and kept for the life of the process.
struct TaskState {
    // Dryer.
    IntervalTimer pulse, standby, fanRunOn;
    std::uint8_t fanSwitch = 0, heaterSwitch = 0;
    bool heatAllowed = false, externalAllowed = false;
    // IR lamps.
    IntervalTimer irNotReady, irRunOn;
    bool irReported = false;
    // Media move.
    QVFphase move;
    IntervalTimer press;
    // Trim last sent to the belt drive, kept so that a command goes out only when the keys change
    // it.
    int lastAdjust = 0;
    std::uint8_t lastPause = 0;
    // Vacuum zones.
    int lastIndex = 0;
    // Phases.
    bool phasesReported = false;
    // Feeder vacuum.
    IntervalTimer learning;
    // True while this task itself holds the winder's reverse jog. Only then may it clear
    // JogReverse, so a jog set elsewhere is left alone.
    bool learningJog = false;

    TaskState() { move.SetNames("Media move", "IDLE,PRESSED,WAIT RELEASE,MOVING,STOP"); }
};

std::unique_ptr<TaskState> g_state;

// Creation is not locked, so the tasks must not make their first call from two threads at once.
TaskState& state() {
    if (!g_state) g_state = std::make_unique<TaskState>();
    return *g_state;
}

int printerState() { return PrinterState(); }
void setPrinterState(int s) {
    SetPrinterState(s);
}
// With no application instance the error is dropped silently.
void raise(std::int32_t code, std::int32_t subcode) {
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, subcode, 0, 0, nullptr);
}
// Writes only a real change, and nothing at all when the lookup ends at the shared ParmFallback,
// which must not take on a value meant for one key.
void setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    if (p != &ParmFallback && p->Value() != value) p->SetValue(value);
}
// The flag word is shared with other tasks; the atomic OR and AND change one bit without losing a
// bit that another thread sets meanwhile.
void setFlag(std::uint32_t bit, bool on) {
    if (on) MachineStatusFlags.fetch_or(bit);
    else MachineStatusFlags.fetch_and(~bit);
}
// The drive reports the end of its operation (status bit 14).
bool operationEnded(QVFdrv* unit, int axis) { return unit && unit->axes[axis].statusFlags[0]; }

void dryerStep(PLOTTER& m, TaskState& s) {
    // Comparing with the last reading raises the error once per trip, on the change to non-zero,
    // and not in every cycle the contact stays tripped.
    if (m.DryerFanThermal != s.fanSwitch) {
        s.fanSwitch = m.DryerFanThermal;
        if (s.fanSwitch) raise(63, 2);
    }
    if (m.DryerHeaterThermal != s.heaterSwitch) {
        s.heaterSwitch = m.DryerHeaterThermal;
        if (s.heaterSwitch) raise(63, 3);
    }
    if (s.fanSwitch || s.heaterSwitch) {
        s.heatAllowed = false;
        m.DryerHeater = 0;
    }
    if (m.Dryer) {
        // Time-proportional heating over a 30 s period; a power of 0 % keeps the heater off.
        const int power = std::clamp(static_cast<int>(m.DryerState.Power), 0, 100);
        if (power == 0) {
            m.DryerHeater = 0;
        } else if (m.DryerHeater) {
            // The pulse timer measures the on and off parts in turn. At a power of 40 the heater
            // stays on for 40 * 30000 / 100 = 12000 ms, then off for 30000 - 12000 = 18000 ms.
            if (s.pulse.Expired(power * kDryerPeriodMs / 100)) m.DryerHeater = 0;
        } else if (s.pulse.Expired(kDryerPeriodMs - power * kDryerPeriodMs / 100)) {
            if (s.heatAllowed) {
                m.DryerFan = 1;
                m.DryerHeater = 1;
            } else {
                m.DryerHeater = 0;
            }
        }
        // The external dryer is not pulsed: it follows the Dryer switch and its own permission,
        // whatever the power setting.
        m.ExternalDryer = s.externalAllowed ? 1 : 0;
    } else {
        s.heatAllowed = true;
        m.DryerHeater = 0;
        s.externalAllowed = true;
        m.ExternalDryer = 0;
    }
    // Standby: the heaters go off after the belt has stood still for the heaters' time-out (0: never).
    const std::int32_t timeout = m.DryerState.HeatersTimeout;
    // The time-out is in seconds, so 60 becomes 60000 ms. A missing belt drive never counts as
    // standing still, so standby does not start without one.
    if (timeout != 0 && m.MediaAxisUnit && operationEnded(m.MediaAxisUnit, m.MediaAxisIndex)) {
        if (s.standby.Expired(timeout * 1000)) {
            s.heatAllowed = false;
            m.DryerHeater = 0;
            s.externalAllowed = false;
            m.ExternalDryer = 0;
        }
    } else {
        s.standby.Start(false);
        s.heatAllowed = true;
        s.externalAllowed = true;
    }
    // The fan outlasts the heater by 30 s. The longest off part of a pulse, at 1 %, is 29700 ms,
    // so the fan keeps turning between pulses and stops only once heating has really ended.
    if (m.DryerHeater) {
        m.DryerFan = 1;
        s.fanRunOn.Start(false);
    } else if (s.fanRunOn.Expired(kFanRunOnMs)) {
        m.DryerFan = 0;
    }
}

// The ready check comes first and therefore looks at the IrEnable left by the previous cycle,
// giving the lamps at least one cycle before they are judged.
void irLampsStep(PLOTTER& m, TaskState& s) {
    // Lamps that are not ready are reported once per occurrence, after a second.
    if (m.IrEnable && !m.IrLampsOk) {
        if (!s.irReported && s.irNotReady.Expired(kIrNotReadyMs)) {
            raise(68, 1);
            s.irReported = true;
        }
    } else {
        s.irNotReady.Start(false);
        s.irReported = false;
    }
    // Power drops to 0 as soon as printing or the lamp request ends, but IrEnable stays on for
    // another 15 s. Each printing cycle restarts that run-on, and lamps that fail during it are
    // still reported.
    if (PrintingON && m.IrLamps) {
        m.IrPower = ParmValue("Settings.Belt.IRpower");
        m.IrEnable = 1;
        s.irRunOn.Start(false);
    } else {
        m.IrPower = 0;
        if (s.irRunOn.Expired(kIrRunOnMs)) m.IrEnable = 0;
    }
}

bool any(std::initializer_list<std::uint8_t> keys) {
    return std::any_of(keys.begin(), keys.end(), [](std::uint8_t k) { return k != 0; });
}

}  // namespace

void DryerIr_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = state();
    // With its option off a step is not run at all, so its outputs keep their last values.
    if (ParmInt("Options.EnableDryer")) dryerStep(m, s);
    if (ParmInt("Options.EnableIRlamps")) irLampsStep(m, s);
}

void MediaMove_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = state();
    const auto& b = m.ButtonInputs;
    if (static_cast<int>(MediaFeeding) != 0 && m.MediaAxisUnit) {
        // The roll keys trim the speed of a running feed.
        const int adjust = (any({b[0][UnwinderFwd], b[1][UnwinderFwd], b[0][WinderFwd], b[1][WinderFwd]}) ? 1 : 0) -
                           (any({b[0][UnwinderRev], b[1][UnwinderRev], b[0][WinderRev], b[1][WinderRev]}) ? 1 : 0);
        // Forward gives 1, reverse -1, and both together cancel to 0. Releasing the key is a
        // change too, so the drive is sent 0 and ends the trim.
        if (adjust != s.lastAdjust) {
            if (auto* drive = dynamic_cast<LXM32*>(m.MediaAxisUnit))
                drive->SetValues("AdjustJogSpeed", nullptr, m.MediaAxisIndex, adjust);
            s.lastAdjust = adjust;
        }
    } else {
        // The next feed starts from no trim, so a key already held then counts as a change and is
        // sent.
        s.lastAdjust = 0;
    }
    m.PauseRequest = b[0][Pause] | b[1][Pause];
    // In remote mode the key sequence stands still in its current state and MediaFwdRequest is not
    // overwritten from the keys. Pause and halt below work in both modes.
    if (!CTRL_IsRemoteMode()) {
        m.MediaFwdRequest = b[0][MediaFwd] | b[1][MediaFwd];
        const int printer = printerState();
        auto to = [&](Move next) { s.move.Set(static_cast<int>(next)); };
        switch (static_cast<Move>(static_cast<int>(s.move))) {
        case Move::IDLE:
            if (printer > printer_state::kStopped && m.MediaFwdRequest && printer != printer_state::kHaltStatus) {
                MLOG("START");
                // A feed is already running, so this press is meant to stop it: MOVING finds the
                // key still down in the next cycle and posts the stop.
                if (static_cast<int>(MediaFeeding) != 0) {
                    to(Move::MOVING);
                } else {
                    s.press.Start(true);
                    to(Move::PRESSED);
                }
            }
            break;
        case Move::PRESSED:
            // The length of the press picks the direction, so forward can be posted only at
            // release. Letting go after 500 ms feeds forward; holding for 2000 ms feeds in reverse
            // while the key is still down.
            if (!m.MediaFwdRequest) {
                PostPanelCommand(ID_MEDIA_FEED_FWD, 1);
                to(Move::MOVING);
            } else if (s.press.Expired(kLongPressMs)) {
                PostPanelCommand(ID_MEDIA_FEED_REV, 1);
                to(Move::WAIT_RELEASE);
            }
            break;
        case Move::WAIT_RELEASE:
            // Without this wait the key still held from the long press would be read in MOVING as
            // a stop.
            if (!m.MediaFwdRequest) to(Move::MOVING);
            break;
        case Move::MOVING:
            if (m.MediaFwdRequest || m.PauseRequest) {
                PostPanelCommand(kPanelMediaFeedStop, 0);
                // STOP holds until both keys are released; otherwise the press that stopped the
                // feed would start a new one from IDLE.
                to(Move::STOP);
            } else if (static_cast<int>(MediaFeeding) == 0) {
                to(Move::IDLE);
            }
            break;
        case Move::STOP:
            if (!m.MediaFwdRequest && !m.PauseRequest) to(Move::IDLE);
            break;
        }
    }
    // Posted on the press only; a held key sends nothing more until it has been released.
    if (m.PauseRequest && !s.lastPause) PostPanelCommand(kPanelPause, m.PauseRequest);
    s.lastPause = m.PauseRequest;

    const int printer = printerState();
    if (printer > printer_state::kBuilt && ParmInt("Options.EnableTUVAltRestore")) {
        // The halt input works inverted: reading 0 sets the halt state, while RestoreHalt acts on
        // 1. Both are read from the first panel only.
        if (b[0][HaltKey] == 0 && printer != printer_state::kHaltStatus) {
            setPrinterState(printer_state::kHaltStatus);
            MLOG("Kvr.SetStatus ST_HALT_STATUS");
        } else if (!CTRL_GetStatus(ctrl_status::kEmergencyStop) && b[0][RestoreHalt] == 1 &&
                   printer == printer_state::kHaltStatus) {
            setPrinterState(printer_state::kRunning);
            MLOG("Kvr.SetStatus ST_RUNNING");
        }
    }
}

void VacuumZones_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = state();
    const bool wide = m.VacuumZoneCount == 5;
    const int rows = wide ? 6 : 4;
    // A plate power beyond the machine's zones opens them all rather than reading past the table.
    const int index = std::clamp(m.Vacuum * (ParmInt("Settings.VacuumPlate.Power") + 1), 0, rows - 1);
    // The outputs are written only on a change. For example, vacuum on with power 1 gives index 2,
    // which opens two of three narrow zones or zones 1 and 3 of a wide machine. The stored index
    // starts at 0, so the zones are expected to be off at the start.
    if (index == s.lastIndex) return;
    if (wide) std::copy(std::begin(kWideZones[index]), std::end(kWideZones[index]), m.VacuumZones);
    else std::copy(std::begin(kNarrowZones[index]), std::end(kNarrowZones[index]), m.VacuumZones);
    s.lastIndex = index;
}

void PhasesCheck_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = state();
    // Once per loss: the phases coming back arm the error for the next one.
    if (m.PhasesOk) {
        s.phasesReported = false;
    } else if (!s.phasesReported) {
        raise(65, 0);
        s.phasesReported = true;
    }
}

void FeederVacuum_Task(void*) {
    if (!ParmInt("Options.ExternalFeeder")) return;
    PLOTTER& m = Plotter();
    TaskState& s = state();
    const bool vacuum = ParmInt("Status.FeederVacuum") != 0;
    const bool winderNotReady = (MachineStatusFlags.load() & status_flag::WinderNotReady) != 0;
    // DryerFan is written further down, so here it still shows the state before this cycle.
    // Learning thus starts when the vacuum comes on, not in each cycle it stays on, as long as
    // nothing else clears the fan.
    if (vacuum && m.DryerFan == 0 && winderNotReady) {
        // The vacuum holds the media: a reverse jog lets the winder learn its direction.
        m.WinderRoll.JogReverse = 1;
        s.learningJog = true;
        s.learning.Start(true);
    }
    // The feeder's vacuum uses the same two outputs that dryerStep switches.
    m.DryerHeater = m.DryerFan = vacuum ? 1 : 0;
    if (s.learningJog) {
        // The jog ends as soon as the winder reports ready. After 15 s without that, the vacuum
        // request is withdrawn and the feed stopped; the outputs above follow in the next cycle.
        if (!winderNotReady) {
            s.learningJog = false;
            m.WinderRoll.JogReverse = 0;
        } else if (s.learning.Expired(kFeederLearningMs)) {
            s.learningJog = false;
            m.WinderRoll.JogReverse = 0;
            setParm("Status.FeederVacuum", 0);
            PostPanelCommand(kPanelMediaFeedStop, 0);
        }
    }
    setFlag(status_flag::FeederNotReady, m.WinderRoll.FeederNotReady != 0);
}

// Each task fetches the state anew at every call, so the next one simply builds a fresh TaskState.
void ResetModels10_11_14Tasks() { g_state.reset(); }
