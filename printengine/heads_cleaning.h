#pragma once
// Heads cleaning: purges ink through the heads of the selected colours (the operator's selection, or the
// machine's cleaning selection IdleCleaningColours of the idle and the automatic cleaning),
// restores the ink pressure on a thread of its own while the heads are uncapped and wiped column group by
// column group, brings the carriage back and records a production event. It runs on the caller's thread (UI
// command thread, the timed-events thread or the printer control thread); one cleaning at a time. Once a restart
// asks the machine back from that thread, or the stop ends an idle cleaning (CtrlWorkEnded), it takes no further
// step, records nothing more and ends as at an error in that stage. Every end but a whole cleaning's during a job
// brings the machine to rest one way (machine/ctrl/ctrl_rest.h): the heads capped over a carriage that stands at
// its capping position where nothing holds it, else left uncapped with the reason.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "automation/control/qvfphase.h"
#include "printengine/scaled_time.h"

namespace printengine {

constexpr int kCleaningStrengths = 3;
constexpr const char* kStrengthNames[kCleaningStrengths] = {"Soft", "Normal", "Strong"};
constexpr int kCleaningEventBase = 140;  // production event code 140 + strength

// One valve step: the seven output levels of each selected colour (its ink inlet, ink outlet, high-pressure,
// negative-pressure and air valves, its colour fault and its capping pump), how long they stay, and whether the
// step runs colour by colour in cleaning order.
constexpr int kCleaningLevels = 7;
struct CleaningStep {
    std::uint8_t levels[kCleaningLevels];
    std::int32_t durationMs;
    std::int32_t grouped;
};
constexpr int kMaxCleaningSteps = 3;
struct CleaningTable {
    CleaningStep steps[kMaxCleaningSteps];
    int count;
};
// The step table of a strength (0 to 2) from the current parameters.
CleaningTable CleaningSteps(int strength);
// The order in which grouped steps take the colours: by colour index (0 to 24); 30 for "Unused" and for an
// index outside the table.
int CleaningRank(int colourIndex);
constexpr int kLastCleaningRank = 24;

// States of the "Restore Pres." phase.
enum RestorePhase : int { kRestoreIdle, kRestoreAtmospheric, kRestoreNegative, kRestoreOpenInlet, kRestoreDone, kRestoreError };

// Limits the design leaves open: the restore thread's end after a successful wipe, the wait for the carriage
// height to leave the wiper, and the pressure wait before wiping (160 polls of 250 ms).
constexpr Designed kRestoreFinishLimit{120000};
constexpr int kWipeClearMs = 30000;
constexpr int kPressurePolls = 160;
constexpr int kPressurePollMs = 250;
constexpr int kWaitPendingS = 30;
constexpr Designed kSimulatedCleaning{5000};

}  // namespace printengine

namespace printengine {
// A part of the engine's state (printengine/engine_state.h).
struct CleaningPart {
    // The carriage drive's wiping flag: set while the heads are wiped on models 8 and 10 to 14.
    std::atomic<std::uint8_t> carriageWiping{0};
};
CleaningPart& Cleaning();
}  // namespace printengine

inline std::atomic<std::uint8_t>& CarriageWiping = printengine::Cleaning().carriageWiping;

class HeadsCleaning {
public:
    HeadsCleaning();
    ~HeadsCleaning();
    HeadsCleaning(const HeadsCleaning&) = delete;
    HeadsCleaning& operator=(const HeadsCleaning&) = delete;
    // The one object of the process.
    static HeadsCleaning& Instance();

    // The cleaning of the strength (0 Soft, 1 Normal, 2 Strong): the event writer's result after a successful
    // cleaning, 0 otherwise (also when another cleaning runs or the strength is unknown). Its colours are those
    // given (8 bytes, non-zero where the colour takes part: the operator's selection), or without them the
    // cleaning selection its caller set (IdleCleaningColours: the idle and the automatic cleaning's).
    std::int32_t Clean(int strength, const std::uint8_t* colours = nullptr);

    // The stages, each true when it succeeded; false too once the thread's work was ended (CtrlWorkEnded: a
    // restart's request, or the stop of an idle cleaning, see CtrlIdleDuty), which no stage takes a step past. The
    // start move holds the heads' firing while a job prints; the return move releases it when it brings the
    // carriage back to the print.
    bool StartMove();
    bool RunStepTable(int strength);
    bool Wipe();
    bool WipingMotion();
    bool ReturnMove();
    void StartPressureRestore(int mode);
    // Ends the restore thread (told to stop when failed) and returns its exit code.
    int StopPressureRestore(bool failed);
    // The restore thread's routine: mode 1 atmospheric, 2 negative, 3 open the inlets only. Returns 4.
    int RestorePressureThread(int mode);
    void CountCleaning(int strength);
    // Closes every carriage ink valve (then 1 s), or opens those of the enabled colours.
    void SetInkValves(bool open);

    // The colours the cleaning takes: the selection as it stood at the start.
    void SetSelection(const std::uint8_t selected[8]);
    bool Selected(int colour) const { return selected_[colour] != 0; }
    // 1 when the colour does not take part or has been wiped.
    bool Done(int colour) const { return done_[colour].load() != 0; }
    void MarkDone(int colour) { done_[colour] = 1; }
    // Registers the "Restore Pres." phase with its state names (each cleaning does it first).
    void RegisterPhase();
    QVFphase& Phase() { return phase_; }
    bool Running() const { return running_.load(); }

private:
    void setLevels(int colour, const std::uint8_t* levels);
    // Every end but a whole cleaning's during a job: the machine brought to rest (machine/ctrl/ctrl_rest.h), the heads
    // capped where that is safe.
    void bringToRest(bool whole);
    void releasePause();
    bool waitRestoreEnd(printengine::Designed limit);
    void restoreBody(int mode);

    std::int32_t savedX_ = 0;
    std::uint8_t selected_[8] = {};
    std::atomic<std::uint8_t> done_[8] = {};
    printengine::AbortSignal stop_;
    QVFphase phase_;
    std::thread restoreThread_;
    std::mutex restoreMutex_;
    std::condition_variable restoreEnded_;
    bool restoreFinished_ = true;
    int restoreExit_ = 0;
    std::atomic<bool> running_{false};
    bool paused_ = false;  // the start move holds the heads' firing
    bool wiping_ = false;  // the wiping motion moved the wiper, and it is not back at its rest
};

// Readies the heads-cleaning object before start-up: no cleaning runs.
void HeadsCleaning_Init();
