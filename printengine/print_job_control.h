#pragma once
// The printer control side of a job: the motion profile fixed when the job starts (carriage speeds, ramps,
// anticipations, the carriage travel, the lamp windows, the time between passes), the start sequence the
// printer control thread runs before its first pass, and, as far as the acknowledges drive it, the release of
// swathes to the pass loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "frameworklib/core/hooks/hook.h"
#include "printengine/scaled_time.h"

namespace printengine {
// Carriage speed of each speed class, mm/s.
constexpr double kCarriageSpeeds[4] = {846.67, 1270, 1693.33, 2540};

// What the model allows of the carriage: speed limit (m/s), the servo drive's travel per motor turn (mm, 0
// without a servo carriage) and the speed range it runs with (rpm, 0: the parameter stays as it is).
struct CarriageLimits {
    double speedLimit;
    double millimetersPerRound;
    int maxSpeedRange;
};
CarriageLimits CarriageLimitsOf(int model, double printingWidthMm);
// Models whose carriage is a servo drive; the others move it through the legacy motion unit.
bool ServoCarriageModel(int model);

// A text that ends the start sequence; an empty text means the job was aborted.
class JobMotionError : public std::runtime_error {
public:
    explicit JobMotionError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace printengine

namespace printengine::hooks {
// What starts the heads printing (true: go on); without one the heads' own StartPrinting. A test installs its own.
extern qvf::Hook<bool()> StartPrinting;
// What the printer control thread runs; without one the pass loop. Tests of the acknowledges and the pipeline
// install their own, so no machine moves under them.
extern qvf::Hook<void()> PrinterControlBody;
}  // namespace printengine::hooks

namespace printengine {

// Waits of the pass loop: each names the step at which an abort is noticed.
constexpr Designed kSwatheWaitStep{500};
constexpr Designed kAvailableWaitStep{100};
constexpr Designed kHeadsProgressLimit{8000};
constexpr Designed kEndWaitStep{500};
// The job's end gives up on a printer control thread that has not started when no more swathes became
// available on the boards for this long.
constexpr Designed kThreadStartLimit{60000};
constexpr Designed kSimulatedPass{100};
constexpr int kMoveWaitSeconds = 30;
constexpr std::int32_t kErrorHeadsTimeout = 225;
// The printer control thread's name among the machine's running threads.
constexpr const char* kPrinterControlThread = "Printer control";
// Pass flag: the media is fed only after the passes with an odd number.
constexpr std::int32_t kJobFeedOddPasses = 0x10;
constexpr int kFeedWait = 0x4000;
// Swathes the loop keeps available before a pass while more than this many remain to print.
constexpr int kSwathesAhead = 2;
constexpr int kSpitPolls = 19;
constexpr Designed kSpitPollPause{100};

// What the print passes keep between jobs. A part of the engine's state (printengine/engine_state.h).
struct ControlPart {
    // The production rate of the last cycle of passes (the pass loop's, also after the job).
    std::atomic<float> lastProductionRate{0};
    // Set by some test prints: the start sequence leaves the pressure roll as it is; cleared at the job's end.
    std::atomic<std::uint8_t> skipStartMove{0};
    // The printer control threads started.
    std::atomic<int> threadStarts{0};
    // The passes of the previous job: a change moves the moving roll.
    int previousPasses = 0;
};
ControlPart& Control();
inline std::atomic<float>& LastProductionRate = Control().lastProductionRate;
}  // namespace printengine

inline std::atomic<std::uint8_t>& JobSkipStartMove = printengine::Control().skipStartMove;

// Time (s) of a move of d m at v m/s with acceleration a, deceleration b (m/s²) and jerk time j (s); 0 when the
// move cannot be computed (a speed or a ramp of 0).
double ComputeMoveTime(double d, double v, double a, double b, double j);
// Length of a ramp (m) to speed v with acceleration a and jerk time j; 0 when a is 0.
double RampLength(double v, double a, double j);
// Media movement (m) of a step of L m that may overlap the last E s of a carriage pass.
double ComputeYAnticipation(double E, double L, double v, double a, double b, double j);
// Sets the job's forward and back carriage speeds for the speed class; answers the acceleration ramp in
// carriage counts.
int ComputeXSpeed(int speedClass);

class PrintJobControl {
public:
    // One more swathe for the pass loop (nothing while the job is being aborted).
    static void ReleaseSwathe();
    // The heads are set up for a job: its end waits for the printer control thread to start.
    static void ExpectThread();
    // Starts the printer control thread of the job (once per job).
    static void StartThread();
    // The DataProcess thread's wait for the printing and the printer control thread: true unless aborted.
    static bool WaitEnd();
    // Waits up to the limit for the printer control thread (its job's end included) to end: true when none runs.
    static bool WaitThreadEnd(std::chrono::milliseconds limit);
    // Times StartThread was called, for tests.
    static std::atomic<int>& threadStarts;

    // The job's motion profile; false when the carriage travel passes a limit (the job is then aborted).
    static bool StartJob();
    // The start sequence before the first pass: throws JobMotionError.
    void StartJobMotion();
    // Mode 1 before the first moves (capping open, Z to the head gap), -2 after them (waits for both).
    void OpenCapping(int mode);

    // The passes until passes printed reaches the total swathes; throws JobMotionError when a move fails.
    void Loop();
    // Feeds the media by length media counts (flags: kFeedWait); false when printing is no longer allowed.
    bool FeedMedia(int length, int flags);
    // Brings the machine to rest after the job; failures are logged and the remaining steps still run.
    void EndJob(bool aborting);
    // Cleans the heads between passes when due: false when not due.
    bool ExecuteAutocleaning();
    bool ExecuteSpittingOnPrint();
    bool PrepareSpittingOnPrint(int x);

    std::int32_t feedSpeedPercent = 0;
    std::int32_t passesDone = 0;
    std::int32_t passesSinceSpitting = 0;
    std::int32_t passesSinceCleaning = 0;
    std::int32_t nextAntiFoamLength = 0;
    std::int32_t passesSinceBladeCleaning = 0;
    std::int32_t bladeCleaningInterval = 0;
    std::int64_t movingRollRequestTime = 0;  // seconds

private:
    void lowerPressureRoll();
    void raiseWasher();
    void moveToStart();
    // Modes: -1 move the media back, -2 wait for that move, 1 bring it forward again; false when a move failed.
    bool backFeed(int mode);

    // One pass of the loop: false ends it.
    bool bidirectionalPass(int pass, bool last);
    bool unidirectionalPass(int pass, bool last);
    bool simulatedLoop();
    bool waitSwathe();
    bool headsProgress();
    void accountPass(int pass, bool last);
    bool autocleaningDue() const;
    bool spittingDue() const;
    void antiFoam();
    // The feed of a pass with the media's compensation, media counts.
    static int compensated(int counts);
    // Holds (true) or releases printing: the operator's pause and the cleaning go through it.
    void holdPrinting(bool on);
    void bladeCleaning();

    std::int32_t backFeedStart_ = 0;
    bool backFeedMoved_ = false;
    std::int64_t cycleStartMs_ = 0;
    int feedPass_ = 0;  // the pass whose feed FeedMedia gives
    bool preloadFeed_ = false;
    bool cleaned_ = false;  // automatic cleaning ran after this pass
};
