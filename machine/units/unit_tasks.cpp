// The unit tasks beside the ink supply: dryer status, covers, washer support, media detect, fold inputs,
// static bars, Z durability and media speed.
#include "machine/units/unit_tasks.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "automation/control/qvfphase.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/qvfshare.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/units/pmu_task.h"
#include "machine/units/unit_builders.h"
#include "state/app_state.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"

// Cyclic tasks that read the machine record and parameters, then write outputs, status flags and
// shared values for one unit. What must survive from one cycle to the next sits in a single
// TaskState, created by whichever task runs first and dropped by ResetUnitTasks. Dryer and cover
// trouble takes a common path: switch to local mode, then post a media feed stop. Media end
// switches to local mode without posting that stop, while cooler overload and a fold abort the
// axis directly. MediaSpeed_Task supplies the feeding speed that DryerStatus_Task passes on to a
// linked dryer.
void ResetInkPumps();
void ResetInkFillUp();
void ResetModel8Tasks();


namespace {

constexpr std::int32_t kServiceDropMs = 500;
constexpr std::int32_t kMediaEndMs = 2000;
// The first limits a Z move; the second is the pause after a move before the position is compared.
constexpr std::int32_t kZMoveLimitMs = 30000, kZPauseMs = 300;
// Both are in position counts: the first is added to the capping position to give the upper
// target, the second is the smallest deviation that counts as a fault.
constexpr std::int32_t kZAbove = 2000, kZDeviation = 50;
constexpr std::int32_t kZCountWrap = 9999;
constexpr std::int32_t kMediaSpeedMs = 5;
// Bits of an external unit's status byte: 0x20 alone means ready without fault, and 0x60 reads as
// a fault although the ready bit is set.
constexpr std::uint8_t kUnitReady = 1u << 5, kUnitFault = 1u << 6;
constexpr int kExternalUnitsWatched = 6;

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define TLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// The values are stored as plain integers in a QVFphase, so their order must match the name lists
// given in the TaskState constructor.
enum class Media { INIT, DISABLED, CHECK, CHECK_COUNT };
enum class ZTest { Z_IDLE, Z_POS1, Z_PAUSE, Z_POS2, Z_END };

// Every task's working storage, made at the first call and kept for the life of the process.
struct TaskState {
    // Dryer: the stop that was last asked for (posted once until its cause goes).
    bool dryerStopAsked = false;
    // Covers.
    std::uint8_t lastPauseRequest = 0;
    IntervalTimer serviceDrop;
    // Washer support.
    bool coolerRaised = false;
    IntervalTimer washerIdle, antifoam;
    // Media detect.
    QVFphase media;
    IntervalTimer mediaGone;
    // Latched once the media has been gone long enough, so the wait for remote mode does not
    // depend on the timer's later answers.
    bool mediaGoneLong = false;
    // Fold inputs.
    bool foldLatch = false;
    // Static bars.
    IntervalTimer barsIdle;
    // Z durability.
    QVFphase zTest;
    // t1 limits the running move, t2 times the pause after it.
    IntervalTimer t1, t2;
    // Media speed.
    IntervalTimer speed;

    TaskState() {
        media.SetNames("Media detect", "INIT,DISABLED,CHECK,CHECK COUNT");
        zTest.SetNames("ZDurability", "Z_IDLE,Z_POS1,Z_PAUSE,Z_POS2,Z_END");
    }
};

std::unique_ptr<TaskState> g_tasks;

// Creation has no lock, which relies on the tasks sharing the loop thread. A reference obtained
// here dangles after ResetUnitTasks.
TaskState& tasks() {
    if (!g_tasks) g_tasks = std::make_unique<TaskState>();
    return *g_tasks;
}

// Changes the given bit in one atomic operation, so a simultaneous change to another bit is not
// lost, as it could be with a separate load and store.
void setFlag(std::uint32_t bit, bool on) {
    if (on) MachineStatusFlags.fetch_or(bit);
    else MachineStatusFlags.fetch_and(~bit);
}
bool flag(std::uint32_t bit) { return (MachineStatusFlags.load() & bit) != 0; }

void enterLocalMode() { CTRL_EnterLocalMode(false); }
bool remoteMode() { return CTRL_IsRemoteMode() != 0; }

bool idle() { return JobState.load() == printengine::kJobNone && static_cast<int>(MediaFeeding) == 0; }

// A missing drive reads as speed 0, which callers treat as standing still.
std::int32_t speedOf(QVFdrv* unit) { return unit ? unit->axes[0].actualSpeed.load() : 0; }

}  // namespace

void DryerStatus_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = tasks();
    const std::uint8_t kind = BuiltDryerKind();
    if (kind == units::kDryerProgramKind) {
        const DryerRecord& d = m.DryerState;
        const bool ready = d.SharedBools[0], fault = d.SharedBools[1], fabric = d.SharedBools[2],
                   maxDiameter = d.SharedBools[3];
        // Not ready counts just while the dryer reports fabric and the share link is up; if the
        // link drops, the flag is cleared.
        setFlag(status_flag::DryerNotReady, !ready && fabric && DryerShareLink().Ready());
        setFlag(status_flag::DryerMaxDiameter, maxDiameter);
        // The fault part is an edge: it compares with the flag of the previous cycle, so
        // DryerFault must be written after this line. The not-ready part is a level and needs the
        // flag set just above.
        const bool stop = (fault && !flag(status_flag::DryerFault)) ||
                          (static_cast<int>(MediaFeeding) != 0 && flag(status_flag::DryerNotReady));
        // The stop is asked once per cause: a feed that is still winding down must not be stopped every cycle.
        if (stop && !s.dryerStopAsked) {
            enterLocalMode();
            PostPanelCommand(kPanelMediaFeedStop, 0);
        }
        // Follows the cause, so a stop can be asked again after one cycle without it.
        s.dryerStopAsked = stop;
        setFlag(status_flag::DryerFault, fault);
    } else if (kind == units::kDryerModbusKind) {
        const float feeding = MediaFeedingSpeed, production = AverageProductionSpeed;
        // The factor is 60 * 1000 / 50 = 1200, so a feeding speed of 0.5 is sent as 600.
        m.Link.Outputs[0] = static_cast<double>(feeding * 60.0f * 1000.0f / 50.0f);
        m.Link.Outputs[1] = static_cast<double>(production * 60.0f * 1000.0f / 50.0f);
        const std::int32_t speed = speedOf(m.MediaAxisUnit);
        // Speeds from -10 to 10 count as standstill: 11 sets the first flag, -11 the second, and
        // 10 neither.
        m.Link.Flags[0] = speed > 10 ? 1 : 0;
        m.Link.Flags[1] = speed < -10 ? 1 : 0;
        m.Link.Flags[2] = JobState.load() == printengine::kJobPrinting ? 1 : 0;
        // The safety controller reports the dryer's own state in the third external-unit byte.
        if (m.SafetyPlc) {
            const std::uint8_t unit = m.ExternalUnits[2].Value;
            // The ready bit is inverted here, so a byte of 0 gives not ready without a fault.
            setFlag(status_flag::DryerNotReady, (unit & kUnitReady) == 0);
            setFlag(status_flag::DryerFault, (unit & kUnitFault) != 0);
        }
    }
}

void Covers_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = tasks();
    // Posts one pause on the change from 0; a request that stays set is not posted again.
    if (m.SafetyPauseRequest && !s.lastPauseRequest) PostPanelCommand(kPanelPause, 1);
    s.lastPauseRequest = m.SafetyPauseRequest;

    // Every door's delay runs, not only those before the first open one: doors closed together count as
    // closed together.
    bool front = false, rear = false;
    const PLOTTER::DoorEntry* open = nullptr;
    // The table ends at the entry whose Input is 0. A delayed output of 0 means open, and the
    // first such entry in table order decides the group and the message.
    for (PLOTTER::DoorEntry* e = m.DoorTable; e->Input != 0; ++e) {
        e->Timer.SetInput(e->State);
        if (e->Timer.GetOutput() == 0 && !open) open = e;
    }
    if (open && open->Group == 1) {
        front = true;
        m.FrontDoorMessage = open->Message;
    } else if (open && open->Group == 2) {
        rear = true;
        m.RearDoorMessage = open->Message;
    }
    bool fault = false;
    // Covers indexes 0 to 5, so the dryer's byte at index 2 also counts here.
    for (int i = 0; i < kExternalUnitsWatched; ++i) fault = fault || (m.ExternalUnits[i].Value & kUnitFault) != 0;
    m.ExternalUnitFault = fault ? 1 : 0;

    const bool debug = FieldBus::DebugAuto();
    // Automatic debug mode suppresses both open states, though the door message above is still
    // set.
    m.CoversOpen = front && !debug ? 1 : 0;
    m.MediaFeed.ProtectionStatus = rear && !debug ? 1 : 0;

    // A drop request holds the service output at 0 for 500 ms and then clears itself; the output
    // is worked out from the login again on the next cycle.
    if (m.ServiceModeDrop) {
        m.ServiceModeOut = 0;
        if (s.serviceDrop.Expired(kServiceDropMs)) m.ServiceModeDrop = 0;
    } else {
        // Restarted while no drop is requested, so the 500 ms count from the last cycle before the
        // request.
        s.serviceDrop.Start(false);
        QVFapp* app = QVFapp::Instance();
        // Needs login level 4 or higher; without an application object the output is 0.
        m.ServiceModeOut = app && app->GetCurrentLogin().level > 3 ? 1 : 0;
    }

    // The published flags serve as the memory of the last state, so this runs once per change.
    // Closing a cover counts as a change too and also stops the feed.
    if (flag(status_flag::CoversOpen) != (m.CoversOpen != 0) ||
        flag(status_flag::RearProtectionOpen) != (m.MediaFeed.ProtectionStatus != 0)) {
        setFlag(status_flag::CoversOpen, m.CoversOpen);
        setFlag(status_flag::RearProtectionOpen, m.MediaFeed.ProtectionStatus);
        enterLocalMode();
        PostPanelCommand(kPanelMediaFeedStop, 0);
        m.MediaFeed.RollModeRequest = 0;
        if (JobState.load() != printengine::kJobNone) TLOG("EnterLocalMode due to covers status changed");
        else TLOG("MediaFeedStop due to covers status changed");
    }
}

void WasherSupport_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = tasks();
    const bool overload = m.MediaAxisUnit && m.MediaAxisUnit->IsBusy(0) && m.YCoolerOverload;
    if (overload) {
        // One error per overload; the belt is held for as long as it lasts.
        if (!s.coolerRaised) FieldbusError(74);
        m.MediaAxisUnit->Abort(0);
    }
    s.coolerRaised = overload;
    if (!m.WasherUp) return;
    // The parameter is multiplied by 1000 for the timer, so 30 waits 30000 ms; 0 turns the timeout
    // off.
    if (const int timeout = ParmInt("Settings.Belt.WasherTimeout"); timeout != 0) {
        // A running job or media feed restarts the wait, so the time counts from the last
        // activity.
        if (!idle()) s.washerIdle.Start(false);
        else if (s.washerIdle.Expired(timeout * 1000))
            QVFauto::MoveAxis(0, m.WasherSlot, 0, 0, 0, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    }
    // The dose is a run time in milliseconds. It is cleared at the end, so another dose needs a
    // new value.
    if (const std::int32_t dose = m.AntifoamDose; dose != 0) {
        // Must come before AntifoamOn is set, since the off state is what marks the start of a
        // dose.
        if (!m.AntifoamOn) s.antifoam.Start(false);
        m.AntifoamOn = 1;
        if (s.antifoam.Expired(dose)) {
            m.AntifoamOn = 0;
            m.AntifoamDose = 0;
        }
    }
}

void MediaDetect_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = tasks();
    auto to = [&](Media state) { s.media.Set(static_cast<int>(state)); };
    // Ending the job returns to INIT from any phase, which arms the detection for the next job.
    if (JobState.load() == printengine::kJobNone) return to(Media::INIT);
    switch (static_cast<Media>(static_cast<int>(s.media))) {
    // A job that starts without media stays in DISABLED until it ends, so it cannot report a media
    // end.
    case Media::INIT: return to(m.MediaFeed.MediaPresent ? Media::CHECK : Media::DISABLED);
    case Media::DISABLED: return;
    case Media::CHECK:
        if (!m.MediaFeed.MediaPresent) {
            s.mediaGone.Start(false);
            s.mediaGoneLong = false;
            to(Media::CHECK_COUNT);
        }
        return;
    case Media::CHECK_COUNT:
        // Media that returns before the end is reported cancels it: a gap of 1500 ms has no
        // effect, and the next gap counts from zero.
        if (m.MediaFeed.MediaPresent) return to(Media::CHECK);
        if (s.mediaGone.Expired(kMediaEndMs)) s.mediaGoneLong = true;
        // Outside remote mode the phase waits here, and the media end is reported once remote mode
        // is back.
        if (!s.mediaGoneLong || !remoteMode()) return;
        TLOG("EnterLocalMode due to media end");
        EndOfMedia = 1;
        enterLocalMode();
        // DISABLED keeps the same job from reporting a second media end.
        return to(Media::DISABLED);
    }
}

void FoldInputs_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = tasks();
    MediaFeedRecord& f = m.MediaFeed;
    // With a raw input of 0 the task leaves early, and FoldDetected and the latch keep their last
    // values.
    if (f.AbortFoldInput.Raw() == 0) return;
    // Either sensor reports a fold, but the pause sensor does no more than that here; the abort
    // sensor also stops the X axis below.
    f.FoldDetected = f.AbortFoldSensor || f.PauseFoldSensor ? 1 : 0;
    if (!f.AbortFoldSensor) {
        s.foldLatch = false;
        return;
    }
    if (!m.XAxisUnit) return;
    // The error needs a moving axis and comes once per fold; the latch is released when the abort
    // sensor clears, not when the axis stops.
    if (m.XAxisUnit->IsBusy(0) && !s.foldLatch) {
        FieldbusError(71, 2);
        s.foldLatch = true;
    }
    // Repeated each cycle while the sensor is active, so a newly started X move is aborted as
    // well.
    m.XAxisUnit->Abort(0);
}

void StaticBars_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = tasks();
    MediaFeedRecord& f = m.MediaFeed;
    const int enable = ParmInt("Status.ElectrostaticBars.Enable");
    const int timeout = ParmInt("Settings.Belt.StaticBarsTimeout");
    // Without a timeout the bars simply follow the enable parameter.
    if (timeout == 0) {
        f.EsbEnable = enable ? 1 : 0;
    } else if (!idle()) {
        s.barsIdle.Start(false);
        f.EsbEnable = enable ? 1 : 0;
    } else if (s.barsIdle.Expired(timeout * 1000) || enable == 0) {
        f.EsbEnable = 0;
        s.barsIdle.Start(false);
    }
    f.EsbPower = ParmValue("Status.ElectrostaticBars.Power");
    // Uses the EsbEnable just worked out, so discharge goes off together with the bars.
    f.EsbDischargeEnable = ParmInt("Status.ElectrostaticBars.Discharge") != 0 && f.EsbEnable ? 1 : 0;
}

void ZDurability_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = tasks();
    QVFdrv* z = m.ZAxisUnit;
    const int a = m.ZAxisIndex;
    // The axis index is checked before it is used to index the drive's axes.
    if (!z || a < 0 || a >= qvfdrv::kAxes) return;
    // With a capping position of 5000 the upper target is 7000; the lower target of the test is 0.
    const std::int32_t p = ParmInt("Motion.Carriage.CappingPositionZ") + kZAbove;
    const std::int32_t actual = z->axes[a].actualPosition;
    auto to = [&](ZTest state) { s.zTest.Set(static_cast<int>(state)); };
    auto move = [&](std::int32_t target) {
        z->Move(a, 0, target, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    };
    auto check = [&](std::int32_t deviation) {
        ZDurabilityDeviation = deviation;
        // A deviation of 49 passes and 50 is a fault. The fault stays set through later good
        // checks.
        if (std::abs(deviation) >= kZDeviation) ZDurabilityFault = 1;
    };
    switch (static_cast<ZTest>(static_cast<int>(s.zTest))) {
    case ZTest::Z_IDLE:
        // The request is not cleared here, so cycles repeat for as long as it is set.
        if (!ZDurabilityRequest) return;
        to(ZTest::Z_POS1);
        s.t1.Start(false);
        move(p);
        // The test is made before counting: 9999 still goes to 10000, and the next start gives 0.
        ZDurabilityCount = ZDurabilityCount > kZCountWrap ? 0 : ZDurabilityCount + 1;
        return;
    case ZTest::Z_POS1:
    case ZTest::Z_POS2: {
        const bool first = static_cast<ZTest>(static_cast<int>(s.zTest)) == ZTest::Z_POS1;
        // Both moves share this wait; the end of movement starts the pause, and a move still
        // running after 30000 ms raises an error and abandons the cycle.
        if (!z->IsMoving(a)) {
            to(first ? ZTest::Z_PAUSE : ZTest::Z_END);
            s.t2.Start(false);
        } else if (s.t1.Expired(kZMoveLimitMs)) {
            FieldbusError(75, 1);
            to(ZTest::Z_IDLE);
        }
        return;
    }
    case ZTest::Z_PAUSE:
        if (!s.t2.Expired(kZPauseMs)) return;
        to(ZTest::Z_POS2);
        s.t1.Start(false);
        // Compares the position read at the top of this call, before the move to 0 is given.
        check(p - actual);
        move(0);
        return;
    case ZTest::Z_END:
        if (!s.t2.Expired(kZPauseMs)) return;
        to(ZTest::Z_IDLE);
        // The target was 0, so the position itself is the deviation.
        check(actual);
        return;
    }
}

void MediaSpeed_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = tasks();
    // The timer is asked first, so its interval runs even without a media axis.
    if (s.speed.Expired(kMediaSpeedMs) && m.MediaAxisUnit) {
        const double speed = m.MediaAxisUnit->axes[0].actualSpeed;
        MediaFeedingSpeed = static_cast<float>(speed * m.BeltSpeedPerRpm);
        const double range = ParmValue("Motion.Belt.MaxSpeedRange");
        // Feed forward is a percentage of the range: speed 750 with range 1500 gives 50. A range
        // of 0 gives 0 instead of a division by zero.
        MediaFeedForward = range != 0 ? speed * 100.0 / range : 0.0;
    }
    // Updated outside the timer; without the axis or the safety controller the value is left as it
    // is.
    if (m.MediaAxisUnit && m.SafetyPlc) MediaIsMoving = m.MediaAxisUnit->IsBusy(0) ? 1 : 0;
}

void ResetUnitTasks() {
    // The next task call builds new storage, with latches cleared and both phase machines fresh.
    g_tasks.reset();
    ResetPmuUnit();
    ResetInkPumps();
    ResetInkFillUp();
    ResetModel8Tasks();
    EndOfMedia = 0;
    // Clearing the request keeps the new Z phase machine from starting a cycle at once.
    ZDurabilityRequest = 0;
    ZDurabilityCount = 0;
    ZDurabilityDeviation = 0;
    ZDurabilityFault = 0;
}
