#include "machine/machine_state.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/legacy/legacy_washer_unit.h"
#include "machine/models/belt_machine.h"
#include "machine/models/models_10_11_14.h"
#include "machine/models/zod_tasks.h"
#include "machine/plotter.h"
#include "machine/swathe_semaphore.h"
#include "machine/units/ext_roll.h"
#include "machine/units/fold_mode.h"
#include "machine/units/media_meter.h"
#include "machine/units/moving_roll.h"
#include "machine/units/roll_units.h"
#include "machine/units/unit_tasks.h"

struct MachineState {
    machine_state::ImagePart image;
    machine_state::CommandPart command;
    machine_state::TimedEventsPart timedEvents;
    machine_state::StartupPart startup;
    machine_state::InkStatusPart inkStatus;
    machine_state::UnitTasksPart unitTasks;
    machine_state::MovingRollPart roll;
    machine_state::ExtRollPart extRolls;
    machine_state::MediaMeterPart media;
    machine_state::LegacyWasherPart legacyWasher;
};

MachineState& MachineStateOf() {
    // Made on first use, so the names that refer into it are bound whatever the order the files start in; never
    // destroyed, so a thread or a static object that outlives main still finds it.
    alignas(MachineState) static unsigned char storage[sizeof(MachineState)];
    static MachineState* state = new (storage) MachineState;
    return *state;
}

namespace machine_state {
ImagePart& Image() { return MachineStateOf().image; }
CommandPart& Command() { return MachineStateOf().command; }
TimedEventsPart& TimedEvents() { return MachineStateOf().timedEvents; }
StartupPart& Startup() { return MachineStateOf().startup; }
InkStatusPart& InkStatusOf() { return MachineStateOf().inkStatus; }
UnitTasksPart& UnitTasks() { return MachineStateOf().unitTasks; }
MovingRollPart& Roll() { return MachineStateOf().roll; }
ExtRollPart& ExtRolls() { return MachineStateOf().extRolls; }
MediaMeterPart& Media() { return MachineStateOf().media; }
LegacyWasherPart& LegacyWasher() { return MachineStateOf().legacyWasher; }
}  // namespace machine_state

bool ResetMachineState() {
    // A thread of the machine still running would read or write the state while it is made anew.
    if (const std::vector<std::string> running = CTRL_RunningThreads(); !running.empty()) {
        std::string names;
        for (const std::string& n : running) names += (names.empty() ? "" : ", ") + n;
        EventLogger::Instance().Printf(EventLogger::Instance().RegisterSource("Control"),
                                       "Machine state not reset: the machine's threads still run (%s)", names.c_str());
        return false;
    }
    // Made anew in place: every member back to its first value, and every reference into it still valid.
    MachineState& state = MachineStateOf();
    std::destroy_at(&state);
    std::construct_at(&state);
    // The states the tasks keep in their own files, and what is reset under a lock of its own.
    ResetUnitTasks();
    ResetRollUnits();
    ResetFoldMode();
    ResetExtRolls();
    ResetBeltMachine();
    ResetZodTasks();
    ResetModels10_11_14Tasks();
    CTRL_ResetRemoteMode();
    MachineSwatheSemaphore().Reset();
    return true;
}
