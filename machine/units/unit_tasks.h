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
extern FillUpSlot FillUpSlots[kInkColours];
// Bit i set while colour i's fill-up runs; the pressure regulation pauses while it is not 0.
extern std::atomic<std::uint16_t> FillUpMask;

// Longest a fill-up may run, and longest its wait for the meniscus vacuum to fall, before it ends the colour.
namespace fillup {
constexpr std::int32_t kOverallLimitMs = 600000;
constexpr std::int32_t kDischargeLimitMs = 60000;
}  // namespace fillup

// The media ran out during a remote job (the print job control clears it when it resumes).
extern std::atomic<std::uint8_t> EndOfMedia;

// The Z durability test of the diagnostics page.
extern std::atomic<std::uint8_t> ZDurabilityRequest;
extern std::atomic<std::int32_t> ZDurabilityCount;      // cycles started, 0-10000
extern std::atomic<std::int32_t> ZDurabilityDeviation;  // counts: target minus actual at the last check
extern std::atomic<std::uint8_t> ZDurabilityFault;      // a deviation of 50 counts or more was seen

// Tests start every task's working storage afresh (the program keeps it for its whole life).
void ResetUnitTasks();
