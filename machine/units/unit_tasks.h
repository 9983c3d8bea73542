#pragma once
// The machine's cyclic unit tasks that belong to no single model, and the values they share with the pages,
// the command layer and the application. Every task is a QVFauto task (one pointer-sized argument, run once per
// automation cycle on the loop thread); a task with a set-up form only names its phases when called with a
// non-null argument.
#include <atomic>
#include <cstdint>

#include "machine/plotter.h"

// Pressure management unit: "PMU status" and "PID Meniscus" (pmu_task.cpp).
void PMU_Task(void* argument);
// Refills the carriage tanks from the main tanks and watches the main tanks (ink_pumps.cpp).
void InkPumps_Task(void* argument);
// The operator's fill-up of a colour's carriage circuit; set-up form with the text "Init" (ink_fillup.cpp).
void InkFillUp_Task(void* argument);
// The rest (unit_tasks.cpp).
void DryerStatus_Task(void* argument);
void Covers_Task(void* argument);
void WasherSupport_Task(void* argument);
void MediaDetect_Task(void* argument);
void FoldInputs_Task(void* argument);
void StaticBars_Task(void* argument);
void ZDurability_Task(void* argument);
void MediaSpeed_Task(void* argument);

// One colour's fill-up, shared with the ink-supply page (it sets and clears Request).
struct FillUpSlot {
    std::atomic<std::uint8_t> Request{0};  // 1 requested; the task clears it when it cancels
    std::atomic<std::uint8_t> Stage{0};    // 0 done or idle, 1 running, 3 waiting for the other colours
    std::int16_t LoadSeconds = 0;  // from the start of loading until the carriage tank reached its minimum
    std::int64_t StartTime = 0;    // seconds; start of the current loading step
};

namespace machine_state {
// The unit tasks' shared values in the machine's state (machine/machine_state.h).
struct UnitTasksPart {
    FillUpSlot fillUpSlots[kInkColours];
    std::atomic<std::uint16_t> fillUpMask{0};
    std::atomic<std::uint8_t> endOfMedia{0};
    std::atomic<std::uint8_t> zDurabilityRequest{0};
    std::atomic<std::int32_t> zDurabilityCount{0};
    std::atomic<std::int32_t> zDurabilityDeviation{0};
    std::atomic<std::uint8_t> zDurabilityFault{0};
};
UnitTasksPart& UnitTasks();
}  // namespace machine_state

inline FillUpSlot (&FillUpSlots)[kInkColours] = machine_state::UnitTasks().fillUpSlots;
// Bit i set while colour i's fill-up runs; the pressure regulation pauses while it is not 0.
inline std::atomic<std::uint16_t>& FillUpMask = machine_state::UnitTasks().fillUpMask;

// Longest a fill-up may run, and longest its wait for the meniscus vacuum to fall, before it ends the colour.
namespace fillup {
constexpr std::int32_t kOverallLimitMs = 600000;
constexpr std::int32_t kDischargeLimitMs = 60000;
}  // namespace fillup

// The media ran out during a remote job (the print job control clears it when it resumes).
inline std::atomic<std::uint8_t>& EndOfMedia = machine_state::UnitTasks().endOfMedia;

// The Z durability test of the diagnostics page.
inline std::atomic<std::uint8_t>& ZDurabilityRequest = machine_state::UnitTasks().zDurabilityRequest;
// Cycles started, 0-10000.
inline std::atomic<std::int32_t>& ZDurabilityCount = machine_state::UnitTasks().zDurabilityCount;
// Counts: target minus actual at the last check.
inline std::atomic<std::int32_t>& ZDurabilityDeviation = machine_state::UnitTasks().zDurabilityDeviation;
// A deviation of 50 counts or more was seen.
inline std::atomic<std::uint8_t>& ZDurabilityFault = machine_state::UnitTasks().zDurabilityFault;

// Tests start every task's working storage afresh (the program keeps it for its whole life).
void ResetUnitTasks();
