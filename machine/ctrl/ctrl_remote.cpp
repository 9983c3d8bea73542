#include "machine/ctrl/ctrl_remote.h"

#include <mutex>

#include "automation/manual_event.h"
#include "automation/qvfdrv.h"
#include "drivers/lxm32.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "state/app_state.h"
#include "state/print_engine_state.h"

namespace {

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define CLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// The flag and the event change together under this lock, so that whichever threads enter and leave remote
// mode, a reader never sees the flag set with the event reset or the reverse.
std::mutex modeMutex;
int remoteFlag = 0;
ManualEvent remoteEvent;

void setRemote(bool on) {
    std::lock_guard lock(modeMutex);
    if (on) remoteEvent.Set();
    else remoteEvent.Reset();
    remoteFlag = on ? 1 : 0;
}

int zCounts(double mm) { return ZMm(mm) + ParmInt("Motion.CarriageHeight.Offset"); }

// False (and a log line) once a restart asked for the machine back: a wait it ended is no step done, so the
// carriage goes nowhere after it.
bool resumeCarriesOn() {
    if (!CtrlWorkEnded()) return true;
    CLOG("Job resume not carried on: %s ended it", CtrlWorkEndedBy());
    return false;
}

// False (and a log line) once the work was ended: the machine does not enter remote mode after an ended wait.
bool remoteCarriesOn() {
    if (!CtrlWorkEnded()) return true;
    CLOG("Remote mode not entered: %s ended it", CtrlWorkEndedBy());
    return false;
}

// False when the resume was ended before the carriage was back: the job is not resumed (its request stays).
bool resumeJob() {
    double height = ParmValueById(kHeadHeightId);
    if (ModelTraits().legacyCapping) {
        CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0);
    } else {
        if (IsMachineModel(MachineModel::DERodu)) CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, zCounts(height + 0.5), 0, 0);
        CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, zCounts(height), 0, 0);
    }
    if (!resumeCarriesOn()) return false;
    int jog = ParmInt("Motion.Carriage.JogSpeed"), range = ParmInt("Motion.Carriage.MaxSpeedRange");
    // The move home during the pause switched a servo carriage's power off: the way back needs it.
    if (Plotter().XAxisUnit && !Plotter().MotionUnit) CTRL_SetOutput(ctrl_output::kXPowerHold, 1);
    CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, PassStartXPosition.load(), 0, (jog / 2) * range / 100);
    CTRL_Delay(1000);
    if (!resumeCarriesOn()) return false;
    CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, ResumeXPosition.load(), 0, jog * range / 100);
    if (!resumeCarriesOn()) return false;
    machine_hooks::HEAD_GetPrintState(0);
    ResumeRequest = 0;
    return true;
}

}  // namespace

int CTRL_EnterRemoteMode() {
    const MachineRead read;
    if (!read) return 0;
    PLOTTER& m = Plotter();
    CLOG("CTRL_EnterRemoteMode");
    // An ended resume takes no further step: the machine is not put into remote mode for a job left where it was.
    if (JobState.load() == printengine::kJobPrinting && ResumeRequest.load() && !resumeJob()) return 0;
    if (JobState.load() != printengine::kJobNone) {
        CTRL_SetOutput(ctrl_output::kMediaPowerHold, 1);
        m.InkDustExhauster = ParmInt("Settings.Enable.InkDustExauster") != 0;
        // The belt back to where the job last asked it to be, if it stands within the window; the servo drive
        // takes (window, speed) as its two numbers, and blocks until that move ends.
        if (auto* belt = dynamic_cast<LXM32*>(m.MediaAxisUnit)) {
            int window = static_cast<int>(ParmValue("HeadsLayout.HeadsPerColor") * 110 *
                                          ParmValue("Motion.Belt.EncoderResolution") / 25.4);
            int speed = static_cast<int>(ParmValue("Motion.Belt.MaxSpeed") * ParmValue("Motion.Belt.MaxSpeedRange") / 100);
            belt->SetValues("MoveToLastRequestedPosition", nullptr, window, speed);
        }
    }
    MachineStatusFlags &= ~status_flag::MediaEnd;
    FoldLatch = 0;
    if (JobState.load() != printengine::kJobNone) {
        const MachineTraits& traits = ModelTraits();
        if (traits.motion3Plc) CTRL_UpdateMotionParameters(true);
        CTRL_SetOutput(ctrl_output::kPrintingOn, 1);
        // Given unless the work was ended before it.
        const bool automatic = !CtrlWorkEnded();
        CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 1);
        if (!remoteCarriesOn()) {
            // Ended in the wait for AUTO: the rolls leave AUTO over the resting media.
            if (automatic) CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 0);
            return 0;
        }
        if (traits.rollControl &&
            (static_cast<double>(m.WinderRoll.Diameter) < 70 || static_cast<double>(m.UnwinderRoll.Diameter) < 70))
            CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | CMD_WAIT, 1);
        if (!remoteCarriesOn()) return 0;
    }
    setRemote(true);
    return 0;
}

int CTRL_EnterLocalMode(bool wait) {
    PLOTTER& m = Plotter();
    CLOG("CTRL_EnterLocalMode");
    AverageProductionSpeed = 0.0f;
    setRemote(false);
    if (wait && JobState.load() == printengine::kJobPrinting) {
        CLOG("CTRL_EnterLocalMode - Waiting.......");
        CTRL_WaitPending(CMD_X_POSITION, 30);
        CTRL_WaitPending(CMD_Y_POSITION, 30);
        CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 0);
    }
    if (UvOption()) {
        UvLamp1 = 0;
        UvLamp2 = 0;
    }
    m.InkDustExhauster = 0;
    JobStopNotice = 1;
    m.WasherLiftedOnStop = 1;
    if (JobState.load() != printengine::kJobNone) {
        CTRL_SetOutput(ctrl_output::kPrintingOn, 0);
        if (ModelTraits().legacyPlc) CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);
    }
    IdleSince = TimeNow(nullptr);
    LastJobEndTime = 0;
    return 0;
}

int CTRL_IsRemoteMode() {
    std::lock_guard lock(modeMutex);
    return remoteFlag;
}

ManualEvent& RemoteModeEvent() { return remoteEvent; }

void CTRL_ResetRemoteMode() { setRemote(false); }
