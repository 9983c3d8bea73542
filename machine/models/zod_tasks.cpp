/*
 * Watches the carriage traps, the safety inputs and the belt heater of a machine in three cyclic
 * tasks. Each reads the inputs in PLOTTER or BeltMachineState, times or latches them in the shared
 * g_state, and answers with errors, status flags or outputs. The latches keep a lasting fault from
 * being raised in every cycle.
 */
#include "machine/models/zod_tasks.h"

#include <cstdint>

#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/models/belt_machine.h"
#include "machine/machine_env.h"

namespace {

struct TaskState {
    // Carriage traps: every trap has read OK once since the start.
    bool trapsSeen = false;
    // Safety inputs.
    IntervalTimer phases, headsPower;
    bool phasesRaised = false, headsRaised = false;
    bool foldSeen = false;
    // Belt heater.
    bool beltMoved = true;
    IntervalTimer beltIdle;
    IntervalTimer thermal[3];
};

TaskState g_state;

void setFlags(std::uint32_t bits, bool on) {
    if (on) MachineStatusFlags.fetch_or(bits);
    else MachineStatusFlags.fetch_and(~bits);
}

}  // namespace

void ResetZodTasks() {
    g_state = TaskState{};
}

void CarriageTraps_Task(void* carriages) {
    PLOTTER& m = Plotter();
    TaskState& s = g_state;
    // The task argument carries the number of carriages in the pointer itself and is never
    // dereferenced; null counts as one carriage.
    const auto n = reinterpret_cast<std::intptr_t>(carriages) >= 2 ? 2 : 1;
    bool allOk = true;
    for (int i = 0; i < n; ++i) allOk = allOk && m.VacuumTrap[i] && m.DegasserTrap[i];
    // Nothing is reported until all traps have read OK together once, so sensors still settling
    // after the start raise no alarm.
    if (!s.trapsSeen) {
        s.trapsSeen = allOk;
        return;
    }
    constexpr std::uint32_t alarms = status_flag::VacuumTrap | status_flag::DegasserTrap;
    // While either alarm flag is set no further trap error is raised; both flags clear together
    // once every trap is OK.
    if (MachineStatusFlags.load() & alarms) {
        if (allOk) setFlags(alarms, false);
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (!m.DegasserTrap[i]) {
            FieldbusError(64, 32);
            setFlags(status_flag::DegasserTrap, true);
        }
        if (!m.VacuumTrap[i]) {
            FieldbusError(64, 33);
            setFlags(status_flag::VacuumTrap, true);
        }
    }
}

void SafetyInputs_Task(void*) {
    PLOTTER& m = Plotter();
    BeltMachineState& b = BeltMachine();
    TaskState& s = g_state;

    // phasesRaised is cleared only by ResetZodTasks, so this error comes once per run.
    if (b.PhasesOk || s.phasesRaised) {
        s.phases.Start(false);
    } else if (s.phases.Expired(zod_tasks::kPhasesMs)) {
        RaiseError(65, nullptr);
        s.phasesRaised = true;
    }

    // Switching the heads' power off rearms the error for the next time it is on.
    if (!m.HeadsPower) {
        s.headsRaised = false;
        s.headsPower.Start(false);
    } else if (s.headsPower.Expired(!b.HeadsEdm && !s.headsRaised, zod_tasks::kHeadsPowerMs)) {
        RaiseError(70, nullptr);
        s.headsRaised = true;
    }

    if (QVFdrv* x = m.XAxisUnit) {
        const bool fold = x->IsBusy(m.XAxisIndex) && b.FoldSwitch;
        // Acts on the edge only. After the abort the axis is no longer busy, which clears
        // foldSeen, so a new move with the switch still on is aborted again.
        if (fold && !s.foldSeen) {
            x->Abort(m.XAxisIndex);
            FieldbusError(71, 1);
        }
        s.foldSeen = fold;
    }
}

void BeltHeater_Task(void*) {
    PLOTTER& m = Plotter();
    BeltMachineState& b = BeltMachine();
    TaskState& s = g_state;
    if (QVFdrv* y = m.MediaAxisUnit) {
        if (y->IsJogging(m.MediaAxisIndex) || y->IsMoving(m.MediaAxisIndex)) {
            s.beltIdle.Start(false);
            s.beltMoved = true;
        } else if (s.beltIdle.Expired(zod_tasks::kBeltIdleMs)) {
            s.beltMoved = false;
        }
    }
    // An idle belt stops the heating but leaves the parameter set, so heating resumes when the
    // belt moves.
    const bool run = ParmInt("Status.BeltHeater") != 0 && s.beltMoved;
    if (m.BeltHeaterBoard) m.BeltHeaterBoard->Set("Run", nullptr, run ? 1 : 0);
    b.BeltHeaterFans = run ? 1 : 0;
    if (!run) {
        // Time counted before the heater went off must not shorten the next check.
        for (IntervalTimer& t : s.thermal) t.Start(false);
        return;
    }
    const std::uint8_t switches[3] = {b.ThermalHeater, b.ThermalPad, b.ThermalFans};
    for (int i = 0; i < 3; ++i) {
        // A contact must read 0 for the whole time; the subcode is 1 for heater, 2 for pad and 3
        // for fans.
        if (!s.thermal[i].Expired(switches[i] == 0, zod_tasks::kThermalMs)) continue;
        RaiseError(73, i + 1, nullptr);
        // The heater goes off in the next cycle.
        if (QVFparm* p = QVFparm::Find("Status.BeltHeater"); p && p != &ParmFallback) p->SetValue(0);
    }
}
