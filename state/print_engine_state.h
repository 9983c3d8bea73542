#pragma once
// The print engine's state that the machine side reads each cycle without a lock (and, for a few flags,
// writes). Atomic so that the plain reads and writes of the other threads are well defined.
#include <atomic>
#include <cstdint>

namespace printengine {
// Job states (JobState). The engine never sets 3; the pages read it as ready to print.
constexpr std::int32_t kJobNone = 0, kJobClaimed = 1, kJobReceiving = 2, kJobReadyToPrint = 3, kJobHeating = 4,
                       kJobPrinting = 5, kJobAborting = 6;
// Job flags (JobFlags and the job header's flag word).
constexpr std::int32_t kJobInternal = 0x0001, kJobNoFeed = 0x0002, kJobSecondTestMode = 0x0008,
                       kJobTwoBitInput = 0x0800, kJobTopSpeed = 0x8000;
constexpr int kHeadTemperatureSlots = 100;  // by head-layout code: tens the controller, units the channel
constexpr int kHeadEncoders = 8;             // entries 0 and 5 are read
}  // namespace printengine

// The job state (printengine::kJob...): 0 no job, 5 printing, other values while a job is set up or ended.
extern std::atomic<std::int32_t> JobState;
// Counts the jobs claimed since start, so that a request can tell the job it was made for from a later one.
extern std::atomic<std::uint32_t> JobStarts;
// Asks the job in progress to stop (state 6). With no job nothing changes: a 6 left behind would refuse every
// later job. True when a job was asked.
inline bool AbortJobInProgress() {
    std::int32_t state = JobState.load();
    while (state != printengine::kJobNone && !JobState.compare_exchange_weak(state, printengine::kJobAborting)) {
    }
    return state != printengine::kJobNone;
}
// Set by the panel's command handler; CTRL_EnterRemoteMode clears it. Positions in X encoder counts.
extern std::atomic<std::int32_t> ResumeRequest;
extern std::atomic<std::int32_t> ResumeXPosition;
extern std::atomic<std::int32_t> PassStartXPosition;
// CTRL_EnterLocalMode sets it, the job start clears it.
extern std::atomic<std::uint8_t> JobStopNotice;
// Set when a job is paused and when remote mode is left, cleared when the job's media feed resumes.
extern std::atomic<std::uint8_t> JobPaused;
extern std::atomic<std::uint8_t> TestPrintActive;
// The current job's flag word: 0 an ordinary job; 0x2040 heads connection test, 0x2000 full density test,
// 2 X encoder check.
extern std::atomic<std::int32_t> JobFlags;
// The engine's copy of MediaPresent, taken when a job start succeeds.
extern std::atomic<std::uint8_t> JobMediaPresent;
// Belt encoder counts of the media advance of the current job's first pass.
extern std::atomic<std::int32_t> JobFirstPassAdvance;
// Heads of the current job: how many and the first one.
extern std::atomic<std::int32_t> JobHeadCount;
extern std::atomic<std::int32_t> JobFirstHead;
// Dots per inch; 600 once the heads are set up.
extern std::atomic<std::int32_t> PrintResolution;
// Seconds; when the last job ended.
extern std::atomic<std::int64_t> LastJobEndTime;
namespace printengine {
// Head states (HeadsState): off (no power), not initialised, initialising, ready, failed, simulated.
constexpr std::int32_t kHeadsOff = -1, kHeadsNotInitialised = 0, kHeadsInitialising = 2, kHeadsReady = 3,
                       kHeadsFailed = 7, kHeadsSimulated = 9;
}  // namespace printengine
// printengine::kHeadsOff heads off, kHeadsReady heads ready, other values while the heads power up, initialise
// or fail.
extern std::atomic<std::int32_t> HeadState;
// The print engine's name for the same state (printengine::kHeads...).
inline std::atomic<std::int32_t>& HeadsState = HeadState;
// Hundredths of a degree per head-controller channel.
extern std::atomic<std::int32_t> HeadTemperatures[printengine::kHeadTemperatureSlots];
extern std::atomic<std::int32_t> HeadEncoders[printengine::kHeadEncoders];
// Ticks of the 100 ms loop, set by the head logic.
extern std::atomic<std::int32_t> HeadHeaterCountdown;
// The UV lamp controls: lamp 1 (left), lamp 2 (right), lamps enabled, lamp power in percent, and the lamp
// windows the job start computes (left start, left end, right start, right end; X encoder counts).
extern std::atomic<std::uint8_t> UvLamp1, UvLamp2, UvLampsEnabled;
extern std::atomic<std::int32_t> UvLampPower;
extern std::atomic<std::int32_t> UvLampWindows[4];

// Whether the data port reads a RIP's job: the test prints close it while they print.
extern std::atomic<bool> DataPortEnabled;

namespace printengine {
// This part back to the state of a program that has just started (heads off, no job); printengine::ResetState
// (printengine/engine_state.h) resets it with the rest of the engine's state.
void ResetSharedState();
}  // namespace printengine
