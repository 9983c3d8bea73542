/*
 * Sets up and runs the carriage and media motion of one print job. StartJob works out speeds, pass
 * ends and anticipations into Job; StartThread starts the one control thread, which readies the
 * machine, loops over the swathes and brings the machine to rest; WaitEnd waits for that thread
 * and joins it. Each turn of the loop takes a swathe credit, moves the carriage, feeds the media
 * and books the pass. A step that cannot go on throws JobMotionError, with an empty text for an
 * abort and any other text for a fault. JobState, the pass counters and the flags under
 * controlMutex link the threads.
 */
#include "printengine/print_job_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "app/data/event_record.h"
#include "app/data/media.h"
#include "automation/manual_event.h"
#include "automation/qvfdrv.h"
#include "drivers/lxm32.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/swathe_semaphore.h"
#include "machine/units/dual_zaxis.h"
#include "machine/units/ext_roll.h"
#include "machine/units/moving_roll.h"
#include "printengine/head_calls.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/head_job.h"
#include "printengine/job_abort.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/pass_geometry.h"
#include "state/app_state.h"
#include "state/head_requests.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"
#include "state/usage_counters.h"

using namespace printengine;

std::atomic<int>& PrintJobControl::threadStarts = printengine::Control().threadStarts;

namespace {
std::int32_t controlLog() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("PrintJobControl");
    return source;
}
#define JLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// The printer control thread of the job; its body is the pass loop unless a test installed another.
void runPrinterControl();
// Guards controlThread, controlRunning and controlExpected together: WaitEnd decides from their
// combination, so StartThread, ExpectThread and the thread's own end change them under this lock.
std::mutex controlMutex;
std::condition_variable controlChanged;
// Joined when the program ends without a job's end having waited for it.
struct JoinedThread : std::thread {
    using std::thread::operator=;
    // Destroying a std::thread that is still joinable terminates the program, hence the join; one
    // that was never started or is already joined is left alone.
    ~JoinedThread() {
        if (joinable()) join();
    }
} controlThread;
bool controlRunning = false;
// The job's heads are set up and will start the thread at their start threshold.
bool controlExpected = false;

constexpr std::int32_t kErrorXStartRange = 260, kErrorXEndRange = 261, kErrorPositionRange = 509;
constexpr const char* kExceededText = ". Exceeded positive X axis limit!";
// Media drive jerk (ms) by the job's passes on the belt machines.
constexpr int kBeltJerk[] = {32, 32, 64, 64, 64, 0, 128, 0, 128};
// Key-less parameters of the back-feed: on/off and distance (mm).
constexpr std::int32_t kIdBackFeed = 437, kIdBackFeedDistance = 438;
// The media's UV lamp power (percent).
constexpr std::int32_t kIdUvLampPower = 179;
constexpr std::int32_t kJobFeedsBack = 0x10000, kJobNoOutput9 = 0x0002, kJobSlowFeed = 0x20;
constexpr int kWaitSeconds = 30;
// Waits for the printing-allowed event are cut into steps of this length, so an abort during a
// pause is noticed within about half a second.
constexpr auto kAllowedStep = std::chrono::milliseconds(500);
constexpr int kMovingRollSettleSeconds = 10;

const MachineTraits& traits() { return ModelTraits(); }

bool aborting() { return JobState.load() == kJobAborting; }

// True once a restart asked the machine back from this thread (CtrlWorkEnded): its ended waits are neither met nor a
// fault, and the job ends as an aborted one, with no further step and no error.
bool workEnded() {
    // AbortJobInProgress runs only when the job is not aborting yet, so repeated calls from the
    // wait loops log and abort once and afterwards just answer true.
    if (!CtrlWorkEnded()) return false;
    if (!aborting()) {
        JLOG("PrintJobControl: %s ended the job", CtrlWorkEndedBy());
        AbortJobInProgress();
    }
    return true;
}

// True once the program stops: the job ends as an aborted one, with no further step and no error, and its end brings
// the machine to rest.
bool stopped() {
    if (!CtrlProgramStops()) return false;
    if (!aborting()) {
        JLOG("PrintJobControl: the program's stop ended the job");
        AbortJobInProgress();
    }
    return true;
}

// The job ends here: aborted, its work ended, or the program stops.
bool ending() { return workEnded() || stopped() || aborting(); }

// Waits for a motion of the unit's axis to end within the limit; an abort of the job or the program's stop ends the
// wait and the pass loop (throws an empty text): the job's end awaits the motion. Once the work was ended the wait
// still runs to the motion's end, and the loop ends after it.
void waitAxis(QVFdrv* unit, int axis, int milliseconds) {
    CtrlWaitAxis(unit, axis, static_cast<std::uint32_t>(milliseconds), [] { return aborting() || CtrlProgramStops(); });
    if (ending()) throw JobMotionError("");
}

// The unit that runs the blade cycle of model 12's washer (its axis 3), or null: the cycle is started and waited
// for there.
QVFdrv* bladeUnit(PLOTTER& m) {
    return IsMachineModel(MachineModel::MiniTessa) && dynamic_cast<DualZaxis*>(m.ZAxisUnit) ? m.WasherSlot : nullptr;
}
constexpr int kBladeAxis = 3;

// Passes printed is read by the DataProcess thread and the status while the loop counts it.
std::int32_t printedPasses() { return std::atomic_ref<std::int32_t>(Job.passesPrinted).load(); }
// The job's height may change the swathes' total while it prints.
std::int32_t totalSwathes() { return std::atomic_ref<std::int32_t>(Job.totalSwathes).load(); }

// Throws the text when the step failed, an empty text when the job was aborted meanwhile or its work ended (a
// step whose wait a restart ended did not fail).
void check(bool ok, const char* text) {
    // The ended cases come before ok: a step whose wait a restart cut short reports failure, yet
    // must not be logged as a fault. runPrinterControl turns the empty text into EndJob(false) and
    // any other text into EndJob(true).
    if (workEnded() || stopped()) throw JobMotionError("");
    if (!ok) {
        JLOG("%s", text);
        throw JobMotionError(text);
    }
    if (aborting()) throw JobMotionError("");
}

// Waits for the printing-allowed event in its steps; false when the job is aborted or its work ended meanwhile.
bool waitPrintingAllowed() {
    while (!PrintingAllowedEvent().WaitFor(kAllowedStep))
        if (ending()) return false;
    return !ending();
}

void setParm(const char* key, double value) {
    // A key that is not there may show as null or as the shared ParmFallback; neither is written,
    // so a missing key cannot change what other lookups get from the fallback.
    QVFparm* p = QVFparm::Find(key);
    if (p && p != &ParmFallback) p->SetValue(value, false);
}

// Counts per metre of an encoder resolution in counts per inch.
double countsPerMetre(const char* resolution) { return std::floor(1000 * ParmValue(resolution) / 25.4); }

// A missing drive or an unset resolution arrives here as 0. The 0 then runs on through the motion
// figures, where ComputeMoveTime and ComputeYAnticipation take a zero speed or acceleration as no
// move.
double divide(double a, double b) { return b != 0 ? a / b : 0; }

LXM32* servo(QVFdrv* unit) { return dynamic_cast<LXM32*>(unit); }

// A drive's "EncoderResolution" (counts per motor turn), 0 without a drive.
double driveResolution(QVFdrv* unit, int axis) {
    double r = 0;
    if (unit) unit->Get("EncoderResolution", &r, axis);
    return r;
}

// The drive holds its jerk limitation in milliseconds; the motion formulas take it in seconds, so
// 64 becomes 0.064.
double driveJerk(QVFdrv* unit, int axis) { return unit ? unit->Get("JerkLimitation", nullptr, axis) / 1000.0 : 0; }

bool bidirectional() { return Job.direction >= 1; }

bool feedsMedia() { return !(Job.jobFlags & kJobNoFeed); }

// Halved first, in whole numbers: a jog speed of 25 percent becomes 12, and with a speed range of
// 6000 the answer is 720, not 750.
int jogHalf() { return ParmInt("Motion.Carriage.JogSpeed") / 2 * ParmInt("Motion.Carriage.MaxSpeedRange") / 100; }

int headGapCounts() {
    return static_cast<int>(std::floor(ParmValueById(kHeadHeightId) * ParmValue("Motion.CarriageHeight.EncoderResolution") /
                                       25.4)) +
           ParmInt("Motion.CarriageHeight.Offset");
}

int zCounts(double mm) { return ZMm(mm) + ParmInt("Motion.CarriageHeight.Offset"); }

// The largest head X offset (mm) of the layout.
double largestHeadOffset() {
    double largest = 0;
    for (int c = 1; c <= 8; ++c)
        for (int r = 1; r <= 8; ++r) {
            char key[64];
            std::snprintf(key, sizeof key, "HeadsLayout.Color%dRow%d.Offset", c, r);
            largest = std::max(largest, ParmValue(key));
        }
    return largest;
}

// Bands of 100 mm repeat every 200 mm, on the width cut to whole mm: 1801 to 1900, 2001 to 2100
// and so on up to 3201 to 3300. A width of 2050 is in a band, since 249 % 200 = 49; 1950 is not,
// since 149 is not below 100.
bool inNarrowBand(double printingWidthMm) {
    const int w = static_cast<int>(printingWidthMm);
    return w >= 1801 && w <= 3300 && (w - 1801) % 200 < 100;
}
}  // namespace

namespace printengine {
namespace {
struct CarriageLimitsRow {
    CarriageLimits limits;
    bool slowerInNarrowBands;  // the narrow-band limits apply to the printing widths of those bands
};
// Where all three figures are set they agree with each other: 24 mm per round at 5500 rounds per
// minute is 132 m per minute, or 2.2 m/s. A change of one calls for a change of the others.
constexpr CarriageLimits kLegacyLimits{1.9, 0, 0}, kNarrowBandLimits{2.2, 24.0, 5500};
// By model code.
constexpr CarriageLimitsRow kCarriageLimits[kMachineModelCount] = {
    {{1.4, 0, 0}, false},         {kLegacyLimits, false},       {{1.8, 0, 0}, false},
    {kLegacyLimits, false},       {kLegacyLimits, false},       {kLegacyLimits, false},
    {kLegacyLimits, false},       {kLegacyLimits, false},       {{2.2, 34.0, 3850}, false},
    {kLegacyLimits, false},       {{2.4, 24.0, 6000}, false},   {{2.4, 24.0, 6000}, true},
    {{2.0, 24.0, 5000}, false},   {{2.4, 24.0, 6000}, false},   {{2.4, 24.0, 6000}, false},
};
}  // namespace

// A model code outside the table gets the legacy limits instead of reading past its end. The
// printing width matters only to a row with slowerInNarrowBands: the row at index 11 gives 2.2 m/s
// at a width of 2050 mm and 2.4 m/s at 2150 mm.
CarriageLimits CarriageLimitsOf(int model, double printingWidthMm) {
    if (model < 0 || model >= kMachineModelCount) return kLegacyLimits;
    const CarriageLimitsRow& row = kCarriageLimits[model];
    return row.slowerInNarrowBands && inNarrowBand(printingWidthMm) ? kNarrowBandLimits : row.limits;
}

bool ServoCarriageModel(int model) { return ModelTraits(model).servoCarriage; }

}  // namespace printengine

namespace printengine::hooks {
qvf::Hook<bool()> StartPrinting;
qvf::Hook<void()> PrinterControlBody;
}  // namespace printengine::hooks

// Time of a move over d metres at top speed v, with acceleration a, deceleration b and jerk time
// j: both ramps plus the rest of the way at constant speed. For d = 3, v = 2, a = b = 10 and j = 0
// each ramp takes 0.2 s and 0.2 m, the remaining 2.6 m take 1.3 s, and the trip is 1.7 s. A
// distance shorter than both ramps still counts both ramp times in full, as the constant part
// stops at 0.
double ComputeMoveTime(double d, double v, double a, double b, double j) {
    if (v <= 0 || a <= 0 || b <= 0) {
        JLOG("ComputeMoveTime: no move at speed %.3f, acc %.3f, dec %.3f", v, a, b);
        return 0;
    }
    const double tAcc = v / a + j / 2, tDec = v / b + j / 2;
    JLOG("ComputeMoveTime acc_time=%.3fs dec_time=%.3f", tAcc, tDec);
    const double k = std::max(0.0, d - b * tDec * tDec / 2 - a * tAcc * tAcc / 2);
    const double constant = k / v;
    const double trip = tAcc + constant + tDec;
    JLOG("ComputeMoveTime trip=%.3fs const_len=%.3f const_time=%.3f", trip, k, constant);
    return trip;
}

// The way needed to reach speed v, with half the jerk time added to the ramp. For v = 2, a = 10
// and j = 0.1 the ramp lasts 0.25 s and covers 10 / 2 * 0.0625 = 0.3125 m. Without an acceleration
// the answer is 0, which leaves the pass margin to PassMargin's minimum.
double RampLength(double v, double a, double j) {
    if (a <= 0) return 0;
    const double t = v / a + j / 2;
    return a / 2 * t * t;
}

// How far the media still has to go when E seconds of its move of length L remain, worked out from
// the end of the move backwards: first the braking, then the constant part, then the acceleration.
// With v = 1, a = b = 5, j = 0, L = 1 and E = 0.1, braking lasts 0.2 s; only its last 0.1 s falls
// in the window, which gives 0.1 - 0.075 = 0.025 m.
double ComputeYAnticipation(double E, double L, double v, double a, double b, double j) {
    if (v <= 0 || a <= 0 || b <= 0) return 0;
    const double tAcc = v / a + j / 2, tDec = v / b + j / 2;
    const double lAcc = a * tAcc * tAcc / 2, lDec = b * tDec * tDec / 2;
    const double tc = std::max(0.0, L - lDec - lAcc) / v;
    const double t2 = std::max(0.0, tDec - E);
    const double tc2 = std::min(tc, std::max(0.0, E - tDec));
    const double t1 = std::min(tAcc, std::max(0.0, tAcc - (E - tDec - tc)));
    double result = (v * tDec - b * tDec * tDec / 2) - (v * t2 - b * t2 * t2 / 2) + v * tc2 +
                    (a * tAcc * tAcc / 2 + v * tAcc) - (a * t1 * t1 / 2 + v * t1);
    // An anticipation longer than the feed itself is cut to 3 mm less than the feed, so that the
    // media has started before the carriage is let go.
    if (result > L) result = L - 0.003;
    return result;
}

int ComputeXSpeed(int speedClass) {
    PLOTTER& m = Plotter();
    const int mdl = ModelCode();
    if (speedClass < 0 || speedClass > 3) {
        JLOG("ComputeXSpeed: speed class %d taken as %d", speedClass, std::clamp(speedClass, 0, 3));
        speedClass = std::clamp(speedClass, 0, 3);
    }
    const CarriageLimits limits = CarriageLimitsOf(mdl, ParmValue("Motion.Carriage.PrintingWidth"));
    // Set before anything reads the range: the rpm below is a share of it, and so are the later
    // jog moves. A limits row with 0 here leaves the setting as it is.
    if (limits.maxSpeedRange) setParm("Motion.Carriage.MaxSpeedRange", limits.maxSpeedRange);
    const bool servoCarriage = traits().servoCarriage;
    LXM32* drive = servoCarriage ? servo(m.XAxisUnit) : nullptr;
    if (drive) {
        std::int64_t bits = 0;
        // The double is handed over as its raw 64 bits in an integer, so it is copied and not
        // converted; a cast would pass the number 24 where the bit pattern of 24.0 is meant.
        std::memcpy(&bits, &limits.millimetersPerRound, sizeof bits);
        drive->SetValues("MillimetersPerRound", nullptr, bits);
    }
    const double p = std::min(ParmValue("Settings.Carriage.SpeedLimit"), 100.0);
    const double s = kCarriageSpeeds[speedClass];
    const double cx = countsPerMetre("Motion.Carriage.EncoderResolution");
    double ramp = 0;  // carriage counts
    if (servoCarriage) {
        const double range = ParmValue("Motion.Carriage.MaxSpeedRange");
        // The class speed, in mm/s, as a share of the model's limit: 1200 at a limit of 2.4 m/s
        // and a range of 6000 gives 3000 rpm, and an operator's speed limit of 50 percent makes
        // 1500 of it in Job.forwardSpeed. A unidirectional job returns at its own share of the
        // range instead.
        const double rpm = std::min(range, s * range / (limits.speedLimit * 1000));
        const double back = bidirectional() ? rpm : ParmValue("Motion.Carriage.ReturnSpeed") * range / 100;
        Job.forwardSpeed = static_cast<std::int32_t>(rpm * p / 100);
        Job.backSpeed = static_cast<std::int32_t>(back * p / 100);
        const double v = std::min(limits.speedLimit, s * p / 100 / 1000);
        // The drive's acceleration is in rpm per second and is cut to whole turns per second
        // squared before it becomes metres, so a value below 60 counts as 0 and RampLength then
        // gives no ramp.
        const double a = divide(std::floor(CarriageAccel.load() / 60.0) * driveResolution(m.XAxisUnit, m.XAxisIndex), cx);
        const double j = driveJerk(m.XAxisUnit, m.XAxisIndex);
        ramp = RampLength(v, a, j) * cx;
    } else {
        static constexpr const char* kCalibrated[3][2] = {
            {"Motion.Carriage.CalibratedSpeed1Forward", "Motion.Carriage.CalibratedSpeed1Reverse"},
            {"Motion.Carriage.CalibratedSpeed2Forward", "Motion.Carriage.CalibratedSpeed2Reverse"},
            {"Motion.Carriage.CalibratedSpeed3Forward", "Motion.Carriage.CalibratedSpeed3Reverse"}};
        const double returnSpeed = ParmValue("Motion.Carriage.ReturnSpeed") * 511 / 100;
        double forward = 0, back = 0;
        // The class check must stand first: the table has rows for classes 0 to 2 only, and class
        // 3 goes to the computed speed. A pair with either direction at 0 counts as not
        // calibrated.
        const bool calibrated = speedClass < 3 && ParmValue(kCalibrated[speedClass][0]) != 0 &&
                                ParmValue(kCalibrated[speedClass][1]) != 0;
        if (calibrated) {
            forward = ParmValue(kCalibrated[speedClass][0]);
            back = bidirectional() ? ParmValue(kCalibrated[speedClass][1]) : returnSpeed;
        } else {
            // Full scale, less 3 percent, stands for the model's limit: a class speed of 1900 mm/s
            // at a limit of 1.9 m/s gives floor(0.97 * 511) = 495.
            forward = std::min(511.0, std::floor(0.97 * s * 511 / (limits.speedLimit * 1000)));
            back = bidirectional() ? forward : returnSpeed;
        }
        Job.forwardSpeed = static_cast<std::int32_t>(forward * p / 100);
        Job.backSpeed = static_cast<std::int32_t>(back * p / 100);
        if (m.MotionUnit) {
            const int threshold = ParmInt("Motion.Carriage.MinimumThreshold");
            auto query = [&](int speed, int rampParm, int approach) {
                int args[4] = {speed, rampParm, approach, threshold};
                // Keeps the longest of the ramps asked for, because the one margin made from it
                // serves both ends of the pass. Without a motion unit the ramp stays 0.
                ramp = std::max(ramp, static_cast<double>(m.MotionUnit->Get("AccDecRamp", args, 0)));
            };
            const int acc = ParmInt("Motion.Carriage.AccelerationRamp"), dec = ParmInt("Motion.Carriage.DecelerationRamp");
            const int approach = ParmInt("Motion.Carriage.Approach");
            query(Job.forwardSpeed, acc, approach);
            query(Job.forwardSpeed, dec, 0);
            if (bidirectional()) {
                query(Job.backSpeed, acc, approach);
                query(Job.backSpeed, dec, 0);
            }
        }
    }
    JLOG("X Acc/Dec Ramp: %.2f mm", divide(ramp * 25.4, ParmValue("Motion.Carriage.EncoderResolution")));
    return static_cast<int>(ramp);
}

// Adds one credit for waitSwathe, which takes one for each pass. An aborting job gets none, so
// nothing invites its loop to another pass.
void PrintJobControl::ReleaseSwathe() {
    if (JobState.load() != kJobAborting) MachineSwatheSemaphore().Release(1);
}

// Must come before WaitEnd looks: with the mark set, WaitEnd keeps waiting for a thread that does
// not exist yet; without it, WaitEnd takes the job as one that prints nothing and returns.
void PrintJobControl::ExpectThread() {
    std::lock_guard lock(controlMutex);
    controlExpected = true;
}

// Starts the control thread, one at a time. The call is refused while the earlier thread runs,
// while the job is aborting and when the machine cannot be lent. The last two also withdraw
// controlExpected, so that WaitEnd does not go on waiting for a thread that will not come. The
// threadStarts count includes refused calls.
void PrintJobControl::StartThread() {
    printengine::RecordCall("PrintJobControl::StartThread", {});
    ++threadStarts;
    std::unique_lock lock(controlMutex);
    if (controlRunning) {
        // One job at a time: the thread of the job before has not ended yet.
        JLOG("PrintJobControl::StartThread: the printer control thread still runs");
        return;
    }
    // An abort decided before this start is seen here: the abort's waits for the thread take this lock after it.
    if (aborting()) {
        JLOG("PrintJobControl::StartThread: the job is being aborted, no printer control thread");
        controlExpected = false;
        controlChanged.notify_all();
        return;
    }
    // The machine is lent to the thread from before its first step, so no stop or build frees the units under it;
    // once the program's stop was asked for, no job moves the machine any more.
    MachineUse use = MachineUse::ForNewThread(kPrinterControlThread);
    if (!use) {
        // The job cannot print: it ends as aborted, not as printed.
        JLOG("PrintJobControl::StartThread: the machine stops, no printer control thread");
        AbortJobInProgress();
        controlExpected = false;
        controlChanged.notify_all();
        return;
    }
    // The thread of an earlier job that nobody waited for has ended: only its handle is left.
    if (controlThread.joinable()) controlThread.join();
    // Set under the lock that the new thread needs to clear it, and before that thread exists.
    // WaitEnd therefore cannot meet a joinable thread with the flag still false and take it as
    // ended.
    controlRunning = true;
    controlExpected = false;
    controlThread = std::thread([use = std::move(use)]() mutable {
        // The thread holds the machine itself now: a restart that asks for it back ends the thread's waits.
        use.Adopt();
        // The pass loop is the fallback, which runs outside the hook's lock: installing a hook meanwhile never waits
        // for a whole job.
        hooks::PrinterControlBody.CallOr(runPrinterControl);
        // Given back before the end is told, so that whoever waited for the end finds the machine free.
        use.Return();
        std::lock_guard done(controlMutex);
        controlRunning = false;
        controlChanged.notify_all();
    });
    controlChanged.notify_all();
}

// Waits for the flag alone and joins nothing. True means that the thread's body is over and the
// machine was given back, or that no thread ran at all; the handle stays for WaitEnd, the next
// StartThread or the destructor. False means that the limit passed first.
bool PrintJobControl::WaitThreadEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(controlMutex);
    return controlChanged.wait_for(lock, limit, [] { return !controlRunning; });
}

// Blocks until the job's motion is over and answers false when the job was aborted. It goes
// through two phases: waiting for the heads to start the thread, limited by kThreadStartLimit
// without progress, then waiting for the thread's passes, without a limit of its own. The handle
// is joined here, so the machine has been brought to rest when a job that ran its thread returns
// from this call.
bool PrintJobControl::WaitEnd() {
    JLOG("Waiting printing complete");
    std::unique_lock lock(controlMutex);
    // The thread starts once the boards hold the start threshold of swathes, which may come after the
    // pipeline has processed every pass; boards that stop reporting swathes available never start it.
    std::int32_t available = JobSwathesAvailable.load();
    std::int64_t progressMs = DesignedNowMs();
    for (;;) {
        const bool started = controlThread.joinable();
        if (!started && controlExpected && !aborting()) {
            if (const std::int32_t now = JobSwathesAvailable.load(); now != available) {
                // Any change of the number restarts the limit, so slow boards are given up only
                // after the whole limit has passed without a new figure.
                available = now;
                progressMs = DesignedNowMs();
            } else if (DesignedNowMs() - progressMs >= kThreadStartLimit.count()) {
                JLOG("Printer control thread not started: the heads reached no start threshold within %d s (%d swathes "
                     "available)",
                     static_cast<int>(kThreadStartLimit.count() / 1000), now);
                controlExpected = false;
                // The abort waits for the thread under this same lock, so it must be free before
                // JOB_Abort is called.
                lock.unlock();
                JOB_Abort(0, 0, 0);
                return false;
            }
        }
        if (!started && !controlExpected) {
            // No heads set up for it (or aborted before the start threshold): nothing prints.
            JLOG("Printer control thread not started");
            return !aborting();
        }
        if (aborting()) {
            JLOG("Printing aborted");
            if (!started) {
                controlExpected = false;
                return false;
            }
            break;
        }
        // Also left when all passes are printed while the thread still runs: it is then on its way
        // through EndJob, and the join below waits for that.
        if (started && (!controlRunning || printedPasses() >= totalSwathes())) break;
        // The condition covers the thread's end alone. An abort, a printed pass or a new count of
        // available swathes does not satisfy it, so the step sets how late the loop sees them.
        WaitScaled(controlChanged, lock, kEndWaitStep, [] { return controlThread.joinable() && !controlRunning; });
    }
    JLOG("Waiting printer control thread end...");
    // The handle is taken out under the lock but joined without it: the thread needs the lock to
    // clear controlRunning, and a join that held it would never return.
    std::thread ending = std::move(controlThread);
    lock.unlock();
    ending.join();
    JLOG("Printer control thread ended.");
    JLOG("Printing complete");
    return !aborting();
}

namespace {
// The media's and the carriage's motion in metres and seconds, from their drives.
struct MotionFigures {
    double cm = 0, cx = 0;  // counts per metre of the media and the carriage
    double ySpeed = 0, yAcc = 0, yDec = 0, yJerk = 0;
    double xSpeed = 0, xBack = 0, xAcc = 0, xDec = 0, xJerk = 0;
    double window = 0;  // the carriage's acceleration time with its jerk
};

// The media drive's jerk by the job's passes.
void setBeltJerk(QVFdrv& media, int passes) {
    // The table is indexed by the number of passes itself, 0 to 8: 4 passes give 64 ms and 8 give
    // 128, while 5 and 7 set the drive's jerk to 0. More passes than that leave whatever the drive
    // holds from before.
    if (passes >= 0 && passes < static_cast<int>(std::size(kBeltJerk))) {
        media.Set("JerkLimitation", nullptr, kBeltJerk[passes]);
        JLOG("PrintJobControl::StartJob Passes=%d => Jerk=%d ", passes, kBeltJerk[passes]);
    } else {
        JLOG("PrintJobControl::StartJob Passes=%d has no jerk row: the drive's jerk stays", passes);
    }
}

// Reads Job.forwardSpeed and Job.backSpeed, so ComputeXSpeed must have run for this job. Without a
// servo carriage the carriage figures all stay 0, since its drive speeds are no rpm, and the move
// times made from them are 0 too.
MotionFigures motionFigures(PLOTTER& m, bool servoCarriage) {
    MotionFigures f;
    f.cm = countsPerMetre("Motion.Belt.EncoderResolution");
    f.cx = countsPerMetre("Motion.Carriage.EncoderResolution");
    QVFdrv* media = m.MediaAxisUnit;
    const int mi = m.MediaAxisIndex;
    const double mediaRes = driveResolution(media, mi);
    // Percent times rpm divided by 6000 is turns per second, cut to a whole number: 50 percent of
    // 3000 rpm gives 25. Times the counts per turn and divided by the counts per metre, that is
    // the speed in m/s.
    f.ySpeed = divide(
        std::floor(ParmValue("Motion.Belt.MaxSpeed") * ParmValue("Motion.Belt.MaxSpeedRange") / 6000) * mediaRes, f.cm);
    f.yAcc = media ? divide(std::floor(media->axes[mi].move[1] / 60.0) * mediaRes, f.cm) : 0;
    f.yDec = media ? divide(std::floor(media->axes[mi].move[2] / 60.0) * mediaRes, f.cm) : 0;
    f.yJerk = driveJerk(media, mi);
    const double carriageRes = servoCarriage ? driveResolution(m.XAxisUnit, m.XAxisIndex) : 0;
    f.xSpeed = divide(std::floor(Job.forwardSpeed / 60.0) * carriageRes, f.cx);
    f.xBack = divide(std::floor(Job.backSpeed / 60.0) * carriageRes, f.cx);
    f.xAcc = divide(std::floor(CarriageAccel.load() / 60.0) * carriageRes, f.cx);
    f.xDec = divide(std::floor(CarriageDecel.load() / 60.0) * carriageRes, f.cx);
    f.xJerk = servoCarriage ? driveJerk(m.XAxisUnit, m.XAxisIndex) : 0;
    // The time the carriage needs to get up to speed. setAnticipations gives it to
    // ComputeYAnticipation as the time in which the media may finish its feed.
    f.window = divide(f.xSpeed, f.xAcc) + f.xJerk;
    JLOG("----->x_speed=%.3f[m/s] (fwd_speed=%d); x_acc=%.3f[m/s2], x_dec=%.3f[m/s2]", f.xSpeed, Job.forwardSpeed,
         f.xAcc, f.xDec);
    JLOG("----->x_jerk_limitation=%.3f [s]", f.xJerk);
    JLOG("----->y_speed=%.3f[m/s]; y_acc=%.3f[m/s2], y_dec=%.3f[m/s2]", f.ySpeed, f.yAcc, f.yDec);
    JLOG("----->y_jerk_limitation=%.3f [s]", f.yJerk);
    return f;
}

// How far the media may move while a bidirectional pass still ends, and the carriage past the image. The
// servo machines take it from the media's move; the others from their settings, at most 90 % of the
// smallest feed.
void setAnticipations(const MotionFigures& f, double feed0, int ramp, int passes, bool fromMediaMove) {
    // Cleared first, so that a job which gets no anticipation does not inherit the values already
    // in Job.
    Job.xAnticipation = 0;
    Job.yAnticipation = 0;
    // Only a bidirectional job overlaps the two axes, and only with no job flag set or with 0x2000
    // alone; one further flag keeps both values at 0.
    if (!bidirectional() || (Job.jobFlags != 0 && Job.jobFlags != 0x2000)) return;
    if (fromMediaMove) {
        const double y = ComputeYAnticipation(f.window, feed0, f.ySpeed, f.yAcc, f.yDec, f.yJerk);
        Job.yAnticipation = static_cast<std::int32_t>(y * f.cm);
        JLOG("----->    Y anticipation lenght: %.3f[m] (step requested %.3f [m])", y, feed0);
        JLOG("----->    x_acc_time+jerk=%.3f [s]", f.window);
        Job.xAnticipation = ramp;
        return;
    }
    Job.xAnticipation = XMm(ParmValue("Motion.Carriage.Anticipation")) + ramp;
    const int rows = ParmInt("HeadsLayout.HeadsPerColor");
    // The setting is scaled by the share of head rows in use and multiplied before it is divided:
    // 2000 counts with 2 banks of 4 rows give 1000. If the smallest feed is 900 counts, the cap
    // below brings that down to 810. No rows configured gives 0 instead of a division by zero.
    long long y = rows > 0 ? static_cast<long long>(BeltMm(ParmValue("Motion.Belt.Anticipation"))) * Job.banks / rows : 0;
    int smallest = 0;
    for (int p = 0; p < std::min(passes, kAdvanceSlots); ++p)
        if (p == 0 || Job.feedCounts[p] < smallest) smallest = Job.feedCounts[p];
    y = std::min<long long>(y, static_cast<long long>(smallest * 0.9));
    Job.yAnticipation = static_cast<std::int32_t>(std::max<long long>(0, y));
}

// x_start and x_end of the passes, with the UV lamps' windows or the lamp carriage's position registers.
void setPassEnds(PLOTTER& m, int ramp, bool servoCarriage) {
    PassEndsInput in;
    in.countsPerInch = ParmValue("Motion.Carriage.EncoderResolution");
    in.imageCounts = ImageCounts(Job.width, Job.xResolution, in.countsPerInch);
    double dpi = Job.encoderDotsPerInch;
    // PassMargin divides by this figure, so a job whose heads reported none is worked out at 600
    // dots per inch, with a margin of at least 27.35 mm.
    if (dpi <= 0) {
        dpi = 600;
        JLOG("PrintJobControl::StartJob: no encoder resolution of the heads, %d dpi taken", 600);
    }
    in.margin = PassMargin(ramp, dpi, in.countsPerInch);
    in.printStart = static_cast<std::int32_t>(Job.xOffset) +
                    XMm(ParmValue("Motion.Carriage.PrintingPosition") + ParmValue("Status.PrintStart"));
    in.rowGap = HeadRowGap.load();
    if (UvOption()) {
        in.kind = CarriageKind::Uv;
    } else if (ParmValue("Motion.CarriageLamps.Installed") == 0) {
        in.kind = CarriageKind::Plain;
        in.travelMm = ParmValue("Motion.Carriage.Width");
        // An unset travel width is replaced by the farthest head's offset, so that the pass still
        // carries the last head over the whole image.
        if (in.travelMm == 0) in.travelMm = largestHeadOffset();
    } else {
        in.kind = CarriageKind::Lamps;
        in.lampsBoxMm = ParmValue("Motion.CarriageLamps.HeadsBoundingBox");
        in.lampsOffsetMm = ParmValue("Motion.CarriageLamps.Offset");
        in.lampsSizeMm = ParmValue("Motion.CarriageLamps.Size");
    }
    const PassEnds ends = ComputePassEnds(in);
    Job.xStart = ends.xStart;
    Job.xEnd = ends.xEnd;
    // Overrides what setAnticipations has stored, which is why StartJob calls that one first: a
    // lamp carriage has to finish its whole pass before the media moves.
    if (!ends.anticipates) Job.xAnticipation = Job.yAnticipation = 0;
    if (in.kind == CarriageKind::Uv) {
        UvLampPower = static_cast<std::int32_t>(ParmValueById(kIdUvLampPower));
        for (int i = 0; i < 4; ++i) UvLampWindows[i] = ends.uvWindows[i];
        JLOG("UV left: %d,%d - UV right: %d,%d", UvLampWindows[0].load(), UvLampWindows[1].load(),
             UvLampWindows[2].load(), UvLampWindows[3].load());
        CTRL_UpdateInkParameters(true, false);
    } else if (in.kind == CarriageKind::Lamps) {
        if (LXM32* x = servoCarriage ? servo(m.XAxisUnit) : nullptr) {
            x->SetValues("ForwardPositionRegister", nullptr, 1, ends.forwardRegister[0], ends.forwardRegister[1]);
            x->SetValues("ReversePositionRegister", nullptr, 1, ends.reverseRegister[0], ends.reverseRegister[1]);
        }
    }
}

// The overruns of the settings widen the pass; false (the job aborted, the error raised) when a pass end
// would pass the carriage's limit.
bool applyOverruns() {
    auto outOfRange = [&](std::int32_t code, const char* what, int value, int limit, double mm) {
        // The job is marked as aborting before the error is raised, so whoever reacts to the error
        // already finds the job ending. StartJob passes the false on.
        JobState = kJobAborting;
        JLOG("%s out of range %d / %d (%.0fmm)", what, value, limit, mm);
        if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, 0, 0, 0, nullptr);
        return false;
    };
    // An overrun of 0 skips the range check as well as the change; a pass end over the upper limit
    // is then met by the check at the start of StartJobMotion.
    if (const double t = ParmValue("Settings.Carriage.XOverRunMMstart"); t != 0) {
        const int start = Job.xStart - XMm(t);
        const int limit = ParmInt("Motion.Carriage.MinPulsesLimit");
        if (start < limit) return outOfRange(kErrorXStartRange, "x_start", start, limit, t);
        Job.xStart = start;
        JLOG("X start movement overrun x_start=%d", Job.xStart);
    }
    if (const double t = ParmValue("Settings.Carriage.XOverRunMMend"); t != 0) {
        const int end = Job.xEnd + XMm(t);
        const int limit = ParmInt("Motion.Carriage.MaxPulsesLimit");
        if (end > limit) return outOfRange(kErrorXEndRange, "x_end", end, limit, t);
        Job.xEnd = end;
        JLOG("X end movement overrun x_end=%d", Job.xEnd);
    }
    return true;
}

// The time between passes and the average production speed it gives, handed to the winder. boostSinglePass:
// a unidirectional single-pass job runs 1.2 times faster than its passes say.
void setAverageSpeed(PLOTTER& m, const MotionFigures& f, double feed0, int passes, bool boostSinglePass) {
    // The distance comes from the final pass ends, so overruns must be applied before. The media
    // advances feed0 metres in each feed time plus the time between passes: 0.1 m in 0.5 s plus
    // 3.5 s is 0.025 m/s, or 90 m/h.
    const double distance = divide(Job.xEnd - Job.xStart, f.cx);
    JLOG("-----> CarriageDistance=%.3f [m]", distance);
    const double tc0 = ComputeMoveTime(distance, f.xSpeed, f.xAcc, f.xDec, f.xJerk);
    JLOG("-----> CarriageMoveTime without anticipation=%.3f [s]", tc0);
    const double tc = ComputeMoveTime(distance - divide(Job.xAnticipation, f.cx), f.xSpeed, f.xAcc, f.xDec, f.xJerk);
    JLOG("-----> CarriageMoveTime=%.3f [s]", tc);
    JLOG("-----> MediaFeedingDistance=%.3f [m]", feed0);
    const double tf = ComputeMoveTime(feed0, f.ySpeed, f.yAcc, f.yDec, f.yJerk);
    JLOG("-----> MediaFeedingTime without anticipation=%.3f [s]", tf);
    double between = 0;
    if (!bidirectional()) {
        JLOG("----->MONODIRECTIONAL >>>>>");
        const double tb = ComputeMoveTime(distance, f.xBack, f.xAcc, f.xDec, f.xJerk);
        JLOG("-----> CarriageBackTime=%.3f - CarriageBackSpeed=%.3f [m/s]", tb, f.xBack);
        between = tc + tb;
        JLOG("-----> TimeBetweenPasses=%.3f [s] (CarriageMoveTime+CarriageBackTime)", between);
    } else {
        JLOG("----->BIDIRECTIONAL >>>>>");
        const double yTimeAnt = ComputeMoveTime(feed0 - divide(Job.yAnticipation, f.cm), f.ySpeed, f.yAcc, f.yDec, f.yJerk);
        // In a bidirectional job the end of the feed runs under the carriage's move. The time this
        // saves, the full feed time less the shortened one, is taken off the carriage time.
        between = tc - (tf - yTimeAnt);
        JLOG("-----> MediaFeedingTime=%.3f [s] (y_time_ant=%.3f [s])", tf, yTimeAnt);
        JLOG("-----> TimeBetweenPasses=%.3f [s] (CarriageMoveTime-(MediaFeedingTime-y_time_ant))", between);
    }
    if (between != 0 && tf != 0 && tf + between > 0) {
        double average = feed0 / (tf + between);
        if (boostSinglePass && !bidirectional() && passes == 1) average *= 1.2;
        PublishJobDisplay([&] { Job.averageSpeed = static_cast<float>(average); });
        if (m.MovingRollUnit) {
            char text[32];
            std::snprintf(text, sizeof text, "%.6f", average);
            m.MovingRollUnit->Set("ComputeReturnSpeed", text, 0);
        }
        JLOG("----->Kvr.printjob.average_speed=%.3fm/s (%.3fm/h)", average, average * 3600);
    } else {
        PublishJobDisplay([] { Job.averageSpeed = 0; });
        JLOG("Not possible to calculate Kvr.printjob.average_speed ");
    }
}
}  // namespace

bool PrintJobControl::StartJob() {
    // A simulated controller has no drives to read: the job is accepted with no speeds or pass
    // ends computed.
    if (ControllerSimulation()) return true;
    // The job's set-up reads the drives (a RIP session's data port, or a test print).
    const MachineUse use("Job start");
    if (!use) {
        JLOG("PrintJobControl::StartJob: the machine stops, no job");
        return false;
    }
    PLOTTER& m = Plotter();
    const MachineTraits& t = traits();
    CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
    // The order of the steps from here matters. The speeds feed motionFigures, the anticipations
    // must be there before setPassEnds may cancel them, the overruns widen finished pass ends, and
    // the average speed uses the result of them all.
    const int r = ComputeXSpeed(Job.speedClass);
    const int passes = Job.advances[kIndexPasses] > 0 ? Job.advances[kIndexPasses] : Job.passes;
    if (t.beltServo && m.MediaAxisUnit) setBeltJerk(*m.MediaAxisUnit, passes);

    const MotionFigures f = motionFigures(m, t.servoCarriage);
    const double feed0 = divide(Job.feedCounts[0], f.cm);
    setAnticipations(f, feed0, r, passes, t.profiledAnticipation);
    JLOG("Anticipation: X=%.2f Y=%.2f [mm]", divide(Job.xAnticipation * 25.4, ParmValue("Motion.Carriage.EncoderResolution")),
         divide(Job.yAnticipation * 25.4, ParmValue("Motion.Belt.EncoderResolution")));
    setPassEnds(m, r, t.servoCarriage);
    if (!applyOverruns()) return false;
    if (t.averageSpeedToWinder) setAverageSpeed(m, f, feed0, passes, IsMachineModel(MachineModel::MiniTessa));

    // The media-path flag is kept as it stands now: backFeed and FeedMedia go by this copy for the
    // whole job, even if the machine's own flag changes while it prints.
    Job.mediaState = m.MediaFeed.MediaPresent;
    JobMediaPresent = m.MediaFeed.MediaPresent;
    CTRL_UpdateMotionParameters(true);
    return true;
}

void PrintJobControl::StartJobMotion() {
    // First stage of the control thread. It checks the X limit, readies the winders, opens the
    // capping, lowers the pressure roll, raises the washer and brings the carriage to the start.
    // Slow moves are begun early and awaited later, so that they overlap. Every failure leaves by
    // an exception, and runPrinterControl then runs EndJob.
    PLOTTER& m = Plotter();
    const MachineTraits& t = traits();
    const int maxPulses = ParmInt("Motion.Carriage.MaxPulsesLimit");
    if (Job.xEnd > maxPulses) {
        JobState = kJobAborting;
        JLOG("x_end %d above the X axis limit %d", Job.xEnd, maxPulses);
        if (QVFapp* app = QVFapp::Instance()) app->RaiseError(kErrorPositionRange, 0, 0, 0, kExceededText);
        // The empty text is meant: the error has just been raised with its own code, and another
        // text would make EndJob treat this as a second fault.
        throw JobMotionError("");
    }
    JLOG("PrintJobControl::StartJob");
    // headsProgress takes one of these before each pass, as the sign that the swathe before was
    // printed. The first pass has no swathe before it, so it gets this credit; without it the loop
    // would wait until the heads' timeout.
    SwatheDoneSemaphore.Release(1);
    passesDone = passesSinceSpitting = passesSinceCleaning = passesSinceBladeCleaning = 0;
    std::atomic_ref<std::int32_t>(Job.passesPrinted).store(0);

    // Media between rolls may be fed at the jog speed.
    feedSpeedPercent =
        ParmInt(!t.belt && (Job.jobFlags & kJobSlowFeed) ? "Motion.Belt.JogSpeed" : "Motion.Belt.MaxSpeed");

    check(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 1) == 1, "UnWinder fails to enter auto mode");
    if (!waitPrintingAllowed()) throw JobMotionError("");
    if (t.rollControl && feedsMedia() &&
        (static_cast<double>(m.WinderRoll.Diameter) < 70 || static_cast<double>(m.UnwinderRoll.Diameter) < 70))
        check(CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | CMD_WAIT, 1) == 1, "UnWinder fails to find diameters");

    // Only begins the move back; mode -2 further down waits for it, after the capping, the roll
    // and the washer have used the time.
    check(backFeed(-1), "Error while moving belt back");

    int& previousPasses = Control().previousPasses;
    if (ParmValue("Options.EnableMovingRoll") != 0 && Job.passes != previousPasses && t.movingRollFollowsPasses) {
        const int a = std::min(previousPasses, Job.passes), b = std::max(previousPasses, Job.passes);
        // The smaller and the larger count are compared, so the direction of the change does not
        // matter: 1 with 4 or 8, and 2 or 3 with 8, move the roll. Going from 2 to 4 passes leaves
        // it where it is.
        if ((a == 1 && (b == 4 || b == 8)) || ((a == 2 || a == 3) && b == 8)) {
            MovingRollRequest = 1;
            movingRollRequestTime = TimeNow(nullptr);
            JLOG("Moving roll: change of position for %d passes", Job.passes);
        }
    }
    previousPasses = Job.passes;

    if (!hooks::StartPrinting.CallOr(::StartPrinting)) throw JobMotionError("");

    CTRL_SetOutput(ctrl_output::kPrintingOn, 1);
    CTRL_SetOutput(ctrl_output::kVacuumType, 1);
    if (!(Job.jobFlags & kJobNoOutput9)) CTRL_SetOutput(ctrl_output::kMediaPowerHold, 1);
    CTRL_SetOutput(ctrl_output::kVacuum, ParmInt("Status.Vacuum"));
    m.InkDustExhauster = ParmInt("Settings.Enable.InkDustExauster") != 0;

    // Begins the move to the head gap; the call with -2 awaits it. The roll and the washer move in
    // between, and the carriage goes to its start only after the wait.
    OpenCapping(1);
    if (!JobSkipStartMove.load()) lowerPressureRoll();
    raiseWasher();
    OpenCapping(-2);
    moveToStart();
    // Counted from the request, not from here: if the steps above took 7 s, about 3 s remain. The
    // short delay in each turn lets an abort end the wait.
    if (movingRollRequestTime != 0)
        while (TimeNow(nullptr) - movingRollRequestTime < kMovingRollSettleSeconds) {
            CTRL_Delay(500);
            if (ending()) throw JobMotionError("");
        }
    check(backFeed(-2), "Error while moving belt back");
    UvLamp1 = 0;
    UvLamp2 = 0;
    UvLampsEnabled = 1;
}

// Mode 1 begins the opening and mode -2 waits for its end; any other mode just logs. Models with
// legacyCapping use the capping command for both halves. The others move the carriage height to
// the head gap, with ZHeadsBusy set for as long as that move has not been awaited.
void PrintJobControl::OpenCapping(int mode) {
    PLOTTER& m = Plotter();
    const bool legacyCapping = traits().legacyCapping;
    JLOG("PrintJobControl::OpenCapping %d", mode);
    if (mode == 1) {
        if (legacyCapping) {
            CTRL_ExecuteCommand(CMD_SET_CAPPING, 0);
            return;
        }
        CTRL_UpdateEncoders();
        const int capping = ParmInt("Motion.Carriage.CappingPosition");
        // A carriage more than 1 mm away from its capping place is brought back there first, after
        // the capping command has opened Z and freed the X axis.
        if (Job.returnToCapping && std::abs(m.XImage.Position - capping) > XMm(1)) {
            check(CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0) == 1,
                  "Fail to move Z axis to open position (to disengage X axis)");
            check(CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, capping, 0, jogHalf()) == 1,
                  "Fail to move X axis to capping position (1)");
        }
        if (IsMachineModel(MachineModel::DERodu))
            check(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, zCounts(ParmValueById(kHeadHeightId) + 0.5)) == 1,
                  "Fail to move to Z axis to media height position +.5 mm (1)");
        const int z = headGapCounts();
        JLOG("Z Print Positioning: Encoder pos read: %d cmd: %d", m.ZImage.Position.load(), z);
        ZHeadsBusy = 1;
        CTRL_ExecuteCommand(CMD_Z_POSITION, z);
    } else if (mode == -2) {
        if (!legacyCapping) {
            const bool done = CTRL_WaitPending(CMD_Z_POSITION, kWaitSeconds) == 1;
            // On a machine without a Z unit the wait cannot succeed, and that is no fault.
            check(done || !m.ZAxisUnit, "Fail to move to Z axis to media height position");
            ZHeadsBusy = 0;
        } else {
            check(CTRL_WaitPending(CMD_SET_CAPPING, kWaitSeconds) == 1, "Fail to open capping");
        }
        if (IsMachineModel(MachineModel::MiniTessa)) CTRL_Delay(100);
        CTRL_UpdateEncoders();
        JLOG("OpenCapping: Z Encoder pos: %d ", m.ZImage.Position.load());
    }
}

void PrintJobControl::lowerPressureRoll() {
    PLOTTER& m = Plotter();
    MediaFeedRecord& f = m.MediaFeed;
    const double introduction = f.PressureRollIntroduction ? static_cast<double>(*f.PressureRollIntroduction) : 0;
    // A roll that is down is still lowered again after a timeout, since the timeout flag says that
    // its state needs a fresh move. A missing or zero introduction means that there is no roll
    // travel to ask for.
    if (introduction == 0 || (f.PressureRollDown && !PressureRollTimedOut)) {
        JLOG("Pressure roll: nothing to lower (introduction %.0f, down %d)", introduction, f.PressureRollDown.load());
        return;
    }
    const bool belt = traits().beltServo;
    if (belt && PressureRollTimedOut && f.RollModeRequest == 2 && m.MovingRollUnit) {
        const int range = ParmInt("Motion.PressureRoll.MaxRange");
        // The roll goes forward by the smaller of two distances: the room to its maximum less 300
        // counts, or a hundred times its return speed. With a range of 10000, a position of 9000
        // and a speed of 50 that is 700, not 5000.
        const int distance = std::min(range - m.RollImage.Position - 300, 100 * ParmInt("Motion.PressureRoll.ReturnSpeed"));
        JLOG("Pressure roll: roll forward by %d before lowering", distance);
        if (MoveUnitAndWait(&m, 0, m.MovingRollUnit, 1, distance, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep,
                            qvfdrv::kKeep) == 2)
            waitAxis(m.MovingRollUnit, 0, ctrl_limits::kPressureRollMs);
        // A forward move not given (the work was ended) is no start for the roll.
        if (workEnded()) throw JobMotionError("");
        RollMoveToStart = 1;
    }
    if (workEnded()) throw JobMotionError("");
    JLOG("Pressure roll: lowering requested");
    f.PressureRollMoveRequest = 1;
    // The request set above is answered by being cleared elsewhere. On a servo belt in roll mode 2
    // the roll's move to its start must be over as well.
    const auto cleared = [&] { return f.PressureRollMoveRequest == 0 && !(belt && f.RollModeRequest == 2 && RollMoveToStart); };
    // On the machine's clock, the wait for the roll's answer itself: it lasts its limit whatever a sleep does.
    const bool answered = CtrlWaitUntil([&] { return cleared() || aborting(); }, ctrl_limits::kPressureRollMs);
    if (!cleared() && workEnded()) {
        // Not lowered after a restart's request: the request is withdrawn.
        f.PressureRollMoveRequest = 0;
        throw JobMotionError("");
    }
    if (!cleared() && aborting()) throw JobMotionError("");
    if (!answered) JLOG("Pressure roll: no answer within %d ms", ctrl_limits::kPressureRollMs);
    // A missing answer is only logged; the down sensor decides. A roll that is down passes even
    // after the limit, and one that is not ends the job.
    if (!f.PressureRollDown) check(false, "Pressure roll: sensor down not active");
    JLOG("Pressure roll: down");
}

void PrintJobControl::raiseWasher() {
    PLOTTER& m = Plotter();
    check(CTRL_WaitPending(CMD_WASHER, kWaitSeconds) == 1, "Raise washer error");
    if (ParmInt("Status.Washer") != 0 && feedsMedia())
        check(CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 1) == 1, "Fail to raise washer");
    if (QVFdrv* blade = bladeUnit(m); blade && ParmValue("Settings.Washer.BladeCleaningFrequency") != 0) {
        JLOG("Washer: blade cleaning starts");
        // Not awaited here: the blade runs while the job's start goes on, and FeedMedia waits for
        // it before any media moves.
        blade->Move(kBladeAxis, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    }
}

void PrintJobControl::moveToStart() {
    // The carriage goes to the first pass start at half jog speed. If the carriage height is still
    // marked as moving, that move is awaited and then set again to the exact head gap, so that
    // printing does not begin at a height in between.
    if (!waitPrintingAllowed()) throw JobMotionError("");
    check(CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, Job.xStart, 0, jogHalf()) == 1,
          "Fail to move X axis to starting position");
    Job.currentX = Job.xStart;
    if (ZHeadsBusy) {
        check(CTRL_WaitPending(CMD_Z_POSITION, kWaitSeconds) == 1, "Error while moving Z axis");
        // This model goes to half a millimetre above the set gap first and takes the exact gap
        // with the move below.
        if (IsMachineModel(MachineModel::DERodu))
            check(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, zCounts(ParmValueById(kHeadHeightId) + 0.5)) == 1,
                  "Fail to move to Z axis to media height position +.5 mm (2)");
        check(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, headGapCounts()) == 1,
              "Fail to move to Z axis to media height position (2)");
        ZHeadsBusy = 0;
    }
}

bool PrintJobControl::backFeed(int mode) {
    PLOTTER& m = Plotter();
    // Only a belt can be fed back.
    if (!traits().belt || ParmValueById(kIdBackFeed) == 0 || !(Job.jobFlags & kJobFeedsBack))
        return true;
    // With a media path set the belt must not run back. The setting itself is switched off, so
    // later jobs do not try it either, and true lets this job go on.
    if (Job.mediaState) {
        if (QVFparm* p = ParmRegistry.Get(kIdBackFeed); p && p != &ParmFallback) p->SetValue(0, false);
        JLOG("Back-feed: the media path is set, back-feed switched off");
        return true;
    }
    if (IsWasherModel() && mode == -1) CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 0);
    const int speed = ParmInt("Motion.Belt.MaxSpeed") * ParmInt("Motion.Belt.MaxSpeedRange") / 100;
    switch (mode) {
    case -1:
        CTRL_UpdateEncoders();
        // Read before the move begins, since mode 1 measures from here how far the media is still
        // behind.
        backFeedStart_ = m.MediaImage.Position;
        // Without the wait flag the command answers 0 also when it was carried out: mode -2 waits for it.
        CTRL_ExecuteCommand(CMD_Y_POSITION, -BeltMm(ParmValueById(kIdBackFeedDistance)), 1, speed, 0);
        backFeedMoved_ = true;
        JLOG("Back-feed: media back by %.0f mm from %d", ParmValueById(kIdBackFeedDistance), backFeedStart_);
        return true;
    case -2:
        if (!backFeedMoved_) return true;
        // Cleared before the wait, so that the move is awaited once; a later call with -2 answers
        // true at once.
        backFeedMoved_ = false;
        return CTRL_WaitPending(CMD_Y_POSITION, kWaitSeconds) == 1;
    case 1: {
        CTRL_UpdateEncoders();
        // Only what printing has not already made up is fed: started at 5000, moved back to 4000
        // and printed on to 4300, the media goes forward by 700. At or past the old place nothing
        // moves.
        const int behind = backFeedStart_ - m.MediaImage.Position;
        if (behind <= 0) return true;
        return CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, behind, 1, speed, 0) == 1;
    }
    default: return true;
    }
}

// ---- the printer control thread and its pass loop ----

namespace {

std::chrono::milliseconds realMs(Designed d) {
    // Rounded up, so that a positive wait on a speeded-up clock does not shrink to 0 ms and turn
    // its loop into a busy one.
    return std::chrono::ceil<std::chrono::milliseconds>(RealDuration(d));
}

// Used as a divisor for the pass within the cycle, so a job with no pass count set is taken as
// having one pass.
int jobPasses() { return std::max(1, Job.advances[kIndexPasses]); }

int cappingPosition() { return ParmInt("Motion.Carriage.CappingPosition"); }

double carriageMm(double counts) { return divide(counts * 25.4, ParmValue("Motion.Carriage.EncoderResolution")); }

void raiseError(std::int32_t code, std::int32_t value) {
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, value, 0, 0, nullptr);
}

bool washerOn() { return ParmInt("Status.Washer") != 0; }

// Moves the carriage and waits; false when the move failed or timed out.
bool moveX(int target, int speed, int further = 0) {
    CTRL_ExecuteCommand(CMD_X_POSITION, target, 0, speed, 0, 0, further);
    return CTRL_WaitPending(CMD_X_POSITION, kMoveWaitSeconds) == 1;
}

// A step that failed because an error ended its wait: the job's record keeps that error, unless the job
// already has one of its own.
void keepEndingError() {
    if (!CTRL_ErrorPending() || CurrentJobRecord().Error[0] != 0) return;
    const CtrlPendingError e = CTRL_PendingError();
    if (e.code != 0) JOB_Abort(e.code, e.value1, e.value2);
}

void runPrinterControl() {
    // Body of the control thread. EndJob follows a normal end as well as both kinds of exception,
    // because the machine has to be brought to rest on every path. No exception of the loop gets
    // past this function, as one leaving a thread ends the program. A fault with a text first puts
    // its pending error into the job's record.
    PrintJobControl control;
    try {
        control.StartJobMotion();
        control.Loop();
        control.EndJob(false);
    } catch (const JobMotionError& e) {
        JLOG("PrintJobControl::Loop aborted - %s", e.what());
        if (e.what()[0] != '\0') keepEndingError();
        control.EndJob(e.what()[0] != '\0');
    } catch (const std::exception& e) {
        JLOG("PrintJobControl::Loop aborted - %s", e.what());
        control.EndJob(true);
    }
}

}  // namespace

bool PrintJobControl::waitSwathe() {
    // Takes one credit for the next pass and then makes sure that the heads hold enough data. The
    // event is tested before the semaphore, so no credit is used up while printing is held.
    const auto step = realMs(kSwatheWaitStep);
    for (;;) {
        if (PrintingAllowedEvent().WaitFor(step) && MachineSwatheSemaphore().Acquire(step)) break;
        if (ending()) return false;
    }
    // Asked for only while more than kSwathesAhead passes remain: towards the end fewer swathes
    // exist than the heads would have to hold, and the wait could not be met.
    while (totalSwathes() - printedPasses() > kSwathesAhead && JobSwathesAvailable.load() < kSwathesAhead) {
        if (ending()) return false;
        SleepDesigned(kAvailableWaitStep);
    }
    return !ending();
}

bool PrintJobControl::headsProgress() {
    // Waits for the heads' sign that the previous swathe is done. Heads that are off or simulated
    // give no such sign and pass at once. After kHeadsProgressLimit without one, the error is
    // raised with a value of 1 if the status read answered 0, and the job is set to abort.
    const int state = HeadsState.load();
    if (state == kHeadsOff || state == kHeadsSimulated || HeadsSimulation()) return true;
    // The limit is waited for in abort-checked steps.
    const std::int64_t start = DesignedNowMs();
    while (DesignedNowMs() - start < kHeadsProgressLimit.count()) {
        if (SwatheDoneSemaphore.Acquire(realMs(kSwatheWaitStep))) return true;
        if (ending()) {
            JLOG("PrintJobControl: aborted while waiting for the heads' progress");
            return false;
        }
    }
    const int value = HEAD_ReadStatusAll() == 0 ? 1 : 0;
    JLOG("PrintJobControl: no swathe printed within %d s", static_cast<int>(kHeadsProgressLimit.count() / 1000));
    raiseError(kErrorHeadsTimeout, value);
    CTRL_ClearErrorEvent();
    JobState = kJobAborting;
    return false;
}

int PrintJobControl::compensated(int counts) {
    // A compensation of 3 lengthens each feed by 1 percent, as the setting is divided by 300:
    // 10000 counts become 10100. The result is rounded down, also for a negative setting.
    return static_cast<int>(std::floor(counts * (1 + CurrentMediaRecord.feedingCompensation / 300.0)));
}

bool PrintJobControl::autocleaningDue() const {
    // Strictly more than the interval, whereas spitting is due at the interval itself. The loop
    // counts the pass before it prints, so an interval of 10 cleans at the end of the eleventh
    // pass after the last cleaning. The first two passes are left alone.
    return Job.autoCleanInterval != 0 && passesDone >= 2 && passesSinceCleaning > Job.autoCleanInterval;
}

bool PrintJobControl::spittingDue() const {
    // Cleaning goes first: when both are due the carriage cleans, and spitting stays due for a
    // later pass because its own count is not reset by that.
    return !autocleaningDue() && ParmInt("InkSupply.Spitting.OnPrintEnable") != 0 && Job.spitInterval != 0 &&
           passesDone >= 2 && passesSinceSpitting >= Job.spitInterval;
}

void PrintJobControl::antiFoam() {
    PLOTTER& m = Plotter();
    const MediaRecord& media = CurrentMediaRecord;
    // Gives one dose each time the printed length reaches the next mark. The mark moves on by the
    // interval from the old mark, not from the present length, so the spacing does not drift with
    // the size of the feeds. Internal jobs and a washer that is not enabled get no dose.
    if (media.antifoamDuration == 0 || media.antifoamInterval == 0) return;
    if (Job.printedMetres < nextAntiFoamLength || !m.WasherEnabled || (Job.jobFlags & kJobInternal)) return;
    m.AntifoamDose = media.antifoamDuration * 1000;
    nextAntiFoamLength += media.antifoamInterval;
    JLOG("Anti-foam: %d s, next at %d m", media.antifoamDuration, nextAntiFoamLength);
}

void PrintJobControl::accountPass(int pass, bool last) {
    const double beltResolution = ParmValue("Motion.Belt.EncoderResolution");
    // The length of this pass's own feed, from its place in the cycle. 1000 counts at 2540 per
    // inch are 0.01 m; with 6000 dots at 600 per inch, which is 0.254 m, the area is 0.00254
    // square metres.
    const double metres = divide(Job.feedCounts[pass % jobPasses() % kAdvanceSlots] * 25.4, beltResolution) / 1000;
    const double squareMetres = metres * divide(Job.width, Job.xResolution) * 25.4 / 1000;
    ChangeCounters([&](UsageCounters& c) {
        c.PrintedLinearMeters += metres;
        c.PrintedSquareMeters += squareMetres;
    });
    ++passesDone;
    std::atomic_ref<std::int32_t>(Job.passesPrinted).fetch_add(1);
    std::optional<float> rate;
    // The pass has been counted just above, so this holds at the last pass of a cycle; the loop
    // noted the time at its first.
    if (passesDone % jobPasses() == 0) {
        const std::int64_t elapsed = DesignedNowMs() - cycleStartMs_;
        // Passes that took no measurable time give no rate.
        if (elapsed > 0) {
            const double cycleMetres = divide(Job.cycleFeedCounts * 25.4, beltResolution) / 1000;
            // Whole cycles per hour, rounded down, times the cycle's length: a cycle of 7 s counts
            // as 514 per hour, not 514.3.
            rate = static_cast<float>(std::floor(3600000.0 / static_cast<double>(elapsed)) * cycleMetres *
                                      ParmValue("Options.Trk"));
            LastProductionRate = *rate;
        }
    }
    // The display falls to 0 with the last pass, while LastProductionRate keeps the figure worked
    // out above.
    if (last) rate = 0.0f;
    // The panel publishes the display too (a pause answered while the job prints): the shown fields change under
    // its lock.
    PublishJobDisplay([&] {
        Job.printedMetres += static_cast<float>(metres);
        if (rate) Job.productionRate = *rate;
    });
}

void PrintJobControl::holdPrinting(bool on) {
    // Holds the pass loop through the printing-allowed event. The event is reset before the
    // carriage is awaited, so no new pass starts behind the one that is ending. On release the
    // media-end flag is cleared before waiting steps are let go. JobPaused and WasherSlowRestart
    // stay set for the next FeedMedia, which restarts the media gently when the washer is on.
    PLOTTER& m = Plotter();
    if (on) {
        AverageProductionSpeed = 0.0f;
        PrintingAllowedEvent().Reset();
        if (JobState.load() == kJobPrinting) CTRL_WaitPending(CMD_X_POSITION, kMoveWaitSeconds);
        JobPaused = 1;
        WasherSlowRestart = 1;
        CTRL_SetOutput(ctrl_output::kPrintingOn, 0);
        m.InkDustExhauster = 0;
    } else {
        MediaEndFlag = 0;
        PrintingAllowedEvent().Set();
        CTRL_SetOutput(ctrl_output::kPrintingOn, 1);
        m.InkDustExhauster = ParmInt("Settings.Enable.InkDustExauster") != 0;
    }
}

bool PrintJobControl::ExecuteAutocleaning() {
    // Cleans the heads in the middle of a job: to the capping place, clean, and back to
    // Job.currentX, which the pass must have stored before it calls. True tells the pass that a
    // cleaning took place and that it should not spit as well. The count restarts only after the
    // carriage is back.
    if (!autocleaningDue()) return false;
    JLOG("PrintJobControl::ExecuteAutocleaning");
    SleepDesigned(Designed{500});
    check(moveX(cappingPosition(), ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100),
          "Error while moving X axis to capping position");
    // Printing is released on every way out, also when a move fails.
    struct Hold {
        PrintJobControl* control;
        explicit Hold(PrintJobControl* c) : control(c) { control->holdPrinting(true); }
        ~Hold() { control->holdPrinting(false); }
    } hold(this);
    for (int c = 0; c < kInkColours && c < 8; ++c) IdleCleaningColours[c] = ParmValueById(kIdAutoCleanColour + c) != 0;
    // The setting counts the cleaning modes from 1 and the call from 0, so a setting of 1 is
    // passed as 0.
    StartHeadsCleaning(static_cast<std::int32_t>(ParmValueById(kIdAutoCleanMode)) - 1);
    // A cleaning that a restart ended gave the machine back at rest: the carriage stays.
    if (workEnded()) throw JobMotionError("");
    check(moveX(Job.currentX, jogHalf()), "Error while moving X axis back to print position");
    passesSinceCleaning = 0;
    return true;
}

bool PrintJobControl::PrepareSpittingOnPrint(int x) {
    // Arms the spit at position x before the carriage sets off; only spitting model 1 works by
    // position. The passes go on whatever the answer, and ExecuteSpittingOnPrint checks for the
    // result afterwards.
    if (ParmInt("InkSupply.Spitting.OnPrintModel") != 1) return false;
    if (QVHC_HeadSpit(kSpitOnPrintPrepare, x)) {
        JLOG("PrintJobControl::PrepareSpittingOnPrint pos=%d", x);
        return true;
    }
    JLOG("PrintJobControl::PrepareSpittingOnPrint Error");
    return false;
}

bool PrintJobControl::ExecuteSpittingOnPrint() {
    SleepDesigned(Designed{500});
    const bool pauseToSpit = IsMachineModel(MachineModel::Zod2);
    if (pauseToSpit) {
        // This model pauses the heads, starts the spit itself and lifts the pause at the end, also
        // after a failed spit. The other models just wait for the spit prepared before the move.
        HEAD_SetPrintPause(1);
        SleepDesigned(Designed{500});
        if (QVHC_HeadSpit(kSpitPower, 0)) JLOG("PrintJobControl::ExecuteSpittingOnPrintM2");
        else JLOG("Execute spittingOnPrint error");
    } else {
        JLOG("PrintJobControl::ExecuteSpittingOnPrint");
    }
    bool done = false;
    // Polls kSpitPolls times at most. A spit that has not finished by then is told to abort, with
    // the heads' status read before and after.
    for (int poll = 0; poll < kSpitPolls && !done; ++poll) {
        done = QVHC_GetHeadSpit() != 0;
        if (!done) SleepDesigned(kSpitPollPause);
    }
    if (!done) {
        HEAD_ReadStatusAll();
        if (QVHC_HeadSpit(kSpitAbort, 0)) JLOG("PrintJobControl::AbortSpittingOnPrint");
        else JLOG("PrintJobControl::AbortSpittingOnPrint error");
        SleepDesigned(Designed{1000});
        HEAD_ReadStatusAll();
    }
    if (pauseToSpit) HEAD_SetPrintPause(0);
    // Reset after a failed spit too, so the next try comes a full interval later and not at each
    // pass.
    passesSinceSpitting = 0;
    return done;
}

void PrintJobControl::bladeCleaning() {
    PLOTTER& m = Plotter();
    if (!IsMachineModel(MachineModel::MiniTessa)) return;
    const double frequency = ParmValue("Settings.Washer.BladeCleaningFrequency");
    const int firstFeed = Job.feedCounts[0];
    // The setting is a length in metres, turned into passes by the first feed: 1 m at 2540 counts
    // per inch is 100000 counts, and with a feed of 5000 that is 20 passes. A first feed of 0
    // gives 0, and then the blade runs on request only.
    bladeCleaningInterval =
        firstFeed > 0 ? static_cast<int>(std::floor(frequency * 1000 * ParmValue("Motion.Belt.EncoderResolution") / 25.4)) /
                            firstFeed
                      : 0;
    const bool due = bladeCleaningInterval != 0 && passesSinceBladeCleaning >= bladeCleaningInterval;
    if (!due && !BladeCleaningRequest.load()) return;
    // Both the count and the request are used up before the wait, so a cleaning that is skipped
    // below is not tried again at the next feed.
    passesSinceBladeCleaning = 0;
    BladeCleaningRequest = 0;
    // The blade moves once the media rests: never over moving media (its limit on the machine's clock passed), nor
    // for an aborted job, whose end (or the program's) may follow at once, nor once a restart ended the work.
    const bool resting = CtrlWait(
        [&] {
            return aborting() || CtrlProgramStops() || !m.MediaAxisUnit || !m.MediaAxisUnit->IsBusy(m.MediaAxisIndex);
        },
        kMoveWaitSeconds * 1000) == CtrlWaitResult::Met;
    if (workEnded()) {
        JLOG("Washer: blade cleaning dropped, %s ended the job", CtrlWorkEndedBy());
        throw JobMotionError("");
    }
    if (stopped() || aborting()) {
        JLOG("Washer: blade cleaning dropped, the job was aborted");
        throw JobMotionError("");
    }
    if (!resting) {
        JLOG("Washer: the media still moves after %d s", kMoveWaitSeconds);
        JLOG("Washer: blade cleaning skipped");
        machine_hooks::AddEventText(kEventCodeBladeSkipped, "Blade cleaning skipped",
                                    fmt::format("the media still moved after {} s", kMoveWaitSeconds).c_str());
        return;
    }
    if (QVFdrv* blade = bladeUnit(m)) {
        JLOG("Washer: blade cleaning starts");
        blade->Move(kBladeAxis, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    }
}

bool PrintJobControl::FeedMedia(int a, int flags) {
    // Feeds a counts, or with a = 0 just waits for a feed begun earlier. False means that the job
    // ended while printing was held; a failed move throws. Servo belts and the other drives have
    // separate branches, which differ in how they restart gently after a pause. Blade cleaning is
    // looked at after each real call, also when this pass's feed was left out.
    PLOTTER& m = Plotter();
    const MachineTraits& t = traits();
    const bool wait = (flags & kFeedWait) != 0;
    // No media moves under the washer's blade while its cycle runs.
    if (QVFdrv* blade = bladeUnit(m); blade && blade->IsBusy(kBladeAxis))
        waitAxis(blade, kBladeAxis, kMoveWaitSeconds * 1000);
    if (a == 0) {
        if (wait) check(CTRL_WaitPending(CMD_Y_POSITION, kMoveWaitSeconds) == 1, "Error while feeding media (wait)");
        return true;
    }
    // Passes count from 0, so with this flag the media rests after passes 0, 2, 4 and moves after
    // 1, 3, 5.
    const bool skipEven = (Job.jobFlags & kJobFeedOddPasses) && feedPass_ % 2 == 0;
    const int range = ParmInt("Motion.Belt.MaxSpeedRange");
    if (t.beltServo) {
        int anticipation = Job.yAnticipation;
        const int limiter = ParmInt("Motion.Belt.AccelerationLimiter");
        int acceleration = BeltAccel.load() * limiter / 100, deceleration = BeltDecel.load() * limiter / 100;
        // After a pause with the washer on, the belt starts at a quarter of its ramps and without
        // anticipation: an acceleration of 4000 limited to 50 percent is 2000, and here 500.
        if (WasherSlowRestart.load() && washerOn()) {
            JobPaused = 0;
            anticipation = 0;
            acceleration /= 4;
            deceleration /= 4;
        }
        if (m.MediaAxisUnit) {
            m.MediaAxisUnit->Set("Acceleration", nullptr, acceleration);
            m.MediaAxisUnit->Set("Deceleration", nullptr, deceleration);
        }
        if (skipEven) a = 0;
        if (a != 0) {
            if (!waitPrintingAllowed()) return false;
            if (washerOn() && !m.WasherUp && feedsMedia() &&
                CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 1) != 1)
                JLOG("FeedMedia: the washer was not raised");
            if (!JobSkipStartMove.load()) lowerPressureRoll();
            int speed = feedSpeedPercent;
            const bool bladeActive = m.WasherSlot && ParmValue("Settings.Washer.BladeCleaningFrequency") != 0;
            // The first feed before printing runs at a quarter of the speed when a blade is in
            // use. It also gets no anticipation below, as no carriage pass follows it closely.
            if (preloadFeed_ && bladeActive) speed /= 4;
            AverageProductionSpeed = Job.averageSpeed;
            if (Job.mediaState) {
                ExtWinder_OnPrintPhase(m, 5);
                ExtUnwinder_OnPrintPhase(m, 5);
            }
            CTRL_ExecuteCommand(CMD_Y_POSITION, a, 1, speed * range / 100, preloadFeed_ ? 0 : anticipation);
            if (wait) check(CTRL_WaitPending(CMD_Y_POSITION, kMoveWaitSeconds) == 1, "Error while feeding media");
        }
    } else {
        if (WasherSlowRestart.load()) {
            JobPaused = 0;
            if (washerOn()) {
                if (!waitPrintingAllowed()) return false;
                WasherSlowRestart = 0;
                // At most the first 15 mm go at slow speed and are awaited; the rest follows at
                // the normal speed. A feed shorter than that is done here, and a becomes 0.
                const int first = std::min(a, BeltMm(15));
                CTRL_ExecuteCommand(CMD_Y_POSITION, first, 1, ParmInt("Motion.Belt.SlowSpeed") * range / 100, 0);
                check(CTRL_WaitPending(CMD_Y_POSITION, kMoveWaitSeconds) == 1, "Error while feeding media (slow)");
                a -= first;
            }
        }
        if (skipEven) a = 0;
        if (a != 0) {
            if (!waitPrintingAllowed()) return false;
            if (!JobSkipStartMove.load()) lowerPressureRoll();
            AverageProductionSpeed = Job.averageSpeed;
            CTRL_ExecuteCommand(CMD_Y_POSITION, a, 1, feedSpeedPercent * range / 100, Job.yAnticipation);
            if (wait) check(CTRL_WaitPending(CMD_Y_POSITION, kMoveWaitSeconds) == 1, "Error while feeding media");
        }
    }
    bladeCleaning();
    return true;
}

bool PrintJobControl::bidirectionalPass(int pass, bool last) {
    // Even passes print towards xEnd and odd passes on the way back. The media is fed after each
    // of them and awaited, where the anticipations let the two moves overlap. False stops the loop
    // without a fault; a failed carriage move throws before the slots are released.
    const bool twoLamps = CurrentMediaRecord.uvLamps != 0;
    const int capping = cappingPosition();
    int target = aborting() || (last && Job.returnToCapping) ? capping : Job.xStart;
    if (pass & 1) {
        if (twoLamps) UvLamp1 = 1;
        UvLamp2 = 1;
        const bool spit = spittingDue() && !last;
        // A due spit sends the carriage to the capping instead of the pass start, armed for 2 mm
        // before it. The last pass does not spit.
        if (spit) {
            PrepareSpittingOnPrint(capping + XMm(2));
            target = capping;
        }
        CTRL_ExecuteCommand(CMD_X_POSITION, target, 0, Job.backSpeed, 0, 0, Job.xAnticipation);
        QVHC_Command32();
        HEAD_ReadInkUsage();
        check(CTRL_WaitPending(CMD_X_POSITION, kMoveWaitSeconds) == 1, "Error while moving X axis to start position");
        Job.currentX = target;
        cleaned_ = !last && ExecuteAutocleaning();
        if (spit && !cleaned_) ExecuteSpittingOnPrint();
        // Lowers the speed class by one after each return pass, as passesDone does not yet include
        // this one: class 3 becomes 2 after pass 1, 1 after pass 3 and 0 after pass 5.
        if (Job.jobFlags & kJobTopSpeed) ComputeXSpeed(std::max(0, Job.speedClass - (passesDone + 1) / 2));
    } else {
        UvLamp1 = 1;
        if (twoLamps) UvLamp2 = 1;
        target = Job.xEnd;
        CTRL_ExecuteCommand(CMD_X_POSITION, Job.xEnd, 0, Job.forwardSpeed, 0, 0, 0);
        QVHC_Command32();
        HEAD_ReadInkUsage();
        check(CTRL_WaitPending(CMD_X_POSITION, kMoveWaitSeconds) == 1, "Error while moving X axis to end position");
        Job.currentX = Job.xEnd;
    }
    JOB_ReleaseSlots();
    const double travel = carriageMm(std::abs(static_cast<double>(target) - Job.xEnd));
    ChangeCounters([travel](UsageCounters& c) {
        c.CarriageScans += 1;
        c.CarriageTravel += travel;
    });
    if (!waitPrintingAllowed()) return false;
    if (!last && !FeedMedia(compensated(Job.feedCounts[pass % jobPasses() % kAdvanceSlots]), kFeedWait)) return false;
    return true;
}

bool PrintJobControl::unidirectionalPass(int pass, bool last) {
    // Prints on the way to xEnd and returns without printing. The feed is begun without waiting
    // and runs while the carriage goes back; both are awaited before the next pass. The lamp is
    // off for the way back.
    UvLamp1 = 1;
    CTRL_ExecuteCommand(CMD_X_POSITION, Job.xEnd, 0, Job.forwardSpeed, 0, 0, 0);
    QVHC_Command32();
    HEAD_ReadInkUsage();
    check(CTRL_WaitPending(CMD_X_POSITION, kMoveWaitSeconds) == 1, "Error while moving X axis to end position");
    UvLamp1 = 0;
    JOB_ReleaseSlots();
    Job.currentX = Job.xEnd;
    if (!last && !FeedMedia(compensated(Job.feedCounts[pass % jobPasses() % kAdvanceSlots]), 0)) return false;
    if (!waitPrintingAllowed()) return false;
    const int capping = cappingPosition();
    int target = aborting() || (last && Job.returnToCapping) ? capping : Job.xStart;
    const bool spit = spittingDue() && !last;
    if (spit) {
        PrepareSpittingOnPrint(capping + XMm(2));
        target = capping;
    }
    CTRL_ExecuteCommand(CMD_X_POSITION, target, 0, Job.backSpeed, 0, 0, 0);
    const double travel = 2 * carriageMm(std::abs(static_cast<double>(target) - Job.xEnd));
    ChangeCounters([travel](UsageCounters& c) {
        // The way out and the way back are both booked here, as one pass moves the carriage twice.
        c.CarriageScans += 2;
        c.CarriageTravel += travel;
    });
    // A feed of 0 with the wait flag moves nothing and waits for the feed begun above.
    if (!last) FeedMedia(0, kFeedWait);
    check(CTRL_WaitPending(CMD_X_POSITION, kMoveWaitSeconds) == 1, "Error while moving X axis to start position");
    Job.currentX = target;
    cleaned_ = !last && ExecuteAutocleaning();
    if (spit && !cleaned_) ExecuteSpittingOnPrint();
    return !aborting();
}

bool PrintJobControl::simulatedLoop() {
    // Goes through the job without moving anything. Credits are still taken, slots released and
    // passes booked, so the threads that supply swathes and the display run as they would in a
    // real job.
    JLOG("PrintJobControl::SIMULATION");
    while (printedPasses() < totalSwathes()) {
        const int pass = passesDone;
        ++passesSinceSpitting;
        ++passesSinceCleaning;
        if (pass % jobPasses() == 0) cycleStartMs_ = DesignedNowMs();
        if (!waitSwathe() || !waitPrintingAllowed()) return false;
        const bool last = printedPasses() + 1 >= totalSwathes();
        JOB_ReleaseSlots();
        Job.currentX = Job.xEnd;
        accountPass(pass, last);
        if (spittingDue()) ExecuteSpittingOnPrint();
        SleepDesigned(kSimulatedPass);
    }
    return true;
}

void PrintJobControl::Loop() {
    // One turn for each swathe: wait for data, feed the preload before the first pass, wait for
    // the heads, print, book. The total is read anew each time because the job's height may change
    // while it prints. Leaving by break is a quiet end after which the winders still get phase 2;
    // a fault leaves by exception.
    JLOG("PrintJobControl::Loop running");
    if (ControllerSimulation()) {
        simulatedLoop();
        return;
    }
    PLOTTER& m = Plotter();
    while (printedPasses() < totalSwathes()) {
        const int pass = passesDone;
        ++passesSinceSpitting;
        ++passesSinceCleaning;
        ++passesSinceBladeCleaning;
        if (pass % jobPasses() == 0) cycleStartMs_ = DesignedNowMs();
        if (!waitSwathe()) break;
        antiFoam();
        feedPass_ = pass;
        if (pass == 0) {
            ExtWinder_OnPrintPhase(m, 1);
            ExtUnwinder_OnPrintPhase(m, 1);
            preloadFeed_ = true;
            // Feeds the preload plus the job's first offset before the first pass; the media's
            // compensation applies to the preload alone. preloadFeed_ is set around this call
            // only.
            const bool fed = FeedMedia(compensated(Job.preloadCounts) + static_cast<int>(Job.firstFeedOffset), kFeedWait);
            preloadFeed_ = false;
            if (!fed) break;
        }
        if (!headsProgress() || !waitPrintingAllowed()) break;
        const bool last = printedPasses() + 1 >= totalSwathes();
        cleaned_ = false;
        const bool goOn = bidirectional() ? bidirectionalPass(pass, last) : unidirectionalPass(pass, last);
        // A pass whose function returned false is booked too, since its carriage move is done by
        // then; one that threw is not.
        accountPass(pass, last);
        if (!goOn) break;
    }
    ExtWinder_OnPrintPhase(m, 2);
    ExtUnwinder_OnPrintPhase(m, 2);
}

void PrintJobControl::EndJob(bool abortingJob) {
    // Brings the machine to rest after any end of the job and is the last step of the control
    // thread. Lamps, dust exhauster and heads are stopped first, then the plan awaits what the job
    // moved and returns the carriage, and the outputs go off last. Failed steps here are mostly
    // logged and not thrown, so that the ones after them still run.
    PLOTTER& m = Plotter();
    AverageProductionSpeed = 0.0f;
    JLOG("PrintJobControl::EndJob %s", abortingJob ? "aborting" : "");
    SleepDesigned(Designed{500});
    HEAD_SetPrintPause(1);
    CTRL_SetOutput(ctrl_output::kXPowerHold, 1);
    CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);
    m.InkDustExhauster = 0;
    UvLamp1 = 0;
    UvLamp2 = 0;
    UvLampsEnabled = 0;
    const int jog = ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100;
    CtrlRestPlan plan;
    // The order of the tests matters: a fault wins over the rest, and a restart or a program stop
    // is tested before the plain abort, because both also mark the job as aborting and would
    // otherwise look like one.
    plan.end = abortingJob          ? CtrlEnd::Error
               : CtrlWorkEnded()    ? CtrlEnd::Restart
               : CtrlProgramStops() ? CtrlEnd::Stop
               : aborting()         ? CtrlEnd::Abort
                                    : CtrlEnd::Own;
    // An end by fault may arrive with the job still in its printing state; this makes WaitEnd
    // answer false.
    if (abortingJob) JobState = kJobAborting;
    const bool ended = plan.end == CtrlEnd::Restart || plan.end == CtrlEnd::Stop;
    // Neither ends a step of the job: what it moved ends its motion, and the machine is brought to rest.
    if (ended) JLOG("PrintJobControl::EndJob: %s ended the job, the machine is brought to rest", CtrlEndName(plan.end));
    // The machine is given back only once what the job moved stands: the carriage, the media, the carriage height,
    // and the washer's blade cycle (whose wait runs whole also after an end).
    plan.commands = {CMD_X_POSITION, CMD_Y_POSITION, CMD_Z_POSITION};
    if (QVFdrv* blade = bladeUnit(m)) plan.axes.emplace_back(blade, kBladeAxis);
    plan.ownReturn = Job.returnToCapping != 0;
    plan.speed = 2 * jog;
    plan.raiseNear = Job.xEnd;
    plan.errorReason = "the job ended at an error";
    plan.lines = {"PrintJobControl::EndJob - Fold detected: can't move to home position",
                  "PrintJobControl::EndJob - Error while moving z axis to 0 position",
                  "PrintJobControl::EndJob - Error while moving X axis to home position",
                  "PrintJobControl::EndJob - Error while closing capping"};
    plan.say = [](const char* line) { JLOG("%s", line); };
    // Before the carriage returns, media that the job had pulled back goes forward to its old
    // place, as far as printing has not done that.
    plan.beforeReturn = [this] {
        backFeed(1);
        if (Job.returnToCapping) JLOG("PrintJobControl::EndJob return to capping");
    };
    plan.afterReturn = [this] {
        if (const double feed = ParmValue("Settings.EndOfPrintFeeding"); feed != 0 && feedsMedia()) {
            // A back-feed still under way has to end first, as the same axis then gets the closing
            // feed.
            backFeed(-2);
            CTRL_ExecuteCommand(CMD_Y_POSITION, BeltMm(feed), 1,
                                ParmInt("Motion.Belt.JogSpeed") * ParmInt("Motion.Belt.MaxSpeedRange") / 100, 0);
            if (CTRL_WaitPending(CMD_Y_POSITION, kMoveWaitSeconds) != 1) JLOG("PrintJobControl::EndJob - Error while moving Y axis");
        }
    };
    // Only a successful return tells where the carriage stands; otherwise the last known position
    // is kept.
    if (CtrlBringMachineToRest(plan)) Job.currentX = cappingPosition();
    const bool mediaJogging = m.MediaAxisUnit && m.MediaAxisUnit->IsJogging(m.MediaAxisIndex);
    // Media that is being jogged still needs the vacuum, and its winders keep their mode further
    // down, so both are left alone.
    if (!ControllerSimulation() && !mediaJogging) {
        if (m.WasherUp) WasherSlowRestart = 1;
        CTRL_SetOutput(ctrl_output::kVacuum, 0);
    }
    CTRL_SetOutput(ctrl_output::kXPowerHold, 0);
    CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);
    CTRL_SetOutput(ctrl_output::kPrintingOn, 0);
    CTRL_SetOutput(ctrl_output::kVacuumType, ParmInt("InkSupply.VacuumType"));
    // Waits that a restart or the program's stop ended are no errors.
    if (!backFeed(-2) && !ended) JLOG("PrintJobControl::EndJob - Error while moving Y axis to previous position");
    if (m.MediaAxisUnit) {
        if (!mediaJogging) {
            CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0);
            if (CTRL_WaitPending(CMD_UW_SETOPMODE, kMoveWaitSeconds) != 1 && !ended)
                JLOG("PrintJobControl::EndJob - Error while moving Y axis");
        }
        // The requested position the drive remembers from this job is dropped, even when the media
        // is being jogged.
        m.MediaAxisUnit->Set("InvalidateLastRequestedPosition", nullptr, 0);
    }
    if (abortingJob) HEAD_ReadStatusAll();
}
