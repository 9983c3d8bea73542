#pragma once
// The cyclic tasks of models 12 and 13 (QVFauto tasks, run on the loop thread):
//   CarriageTraps_Task (number of carriages)  ink in a carriage's vacuum or degasser trap: 64/33, 64/32
//   SafetyInputs_Task                         power phases (65), heads power feedback (70), fold switch (71/1)
//   BeltHeater_Task                           the belt heater's run request and its thermal switches (73/1-3)

void CarriageTraps_Task(void* carriages);
void SafetyInputs_Task(void* argument);
void BeltHeater_Task(void* argument);

namespace zod_tasks {
constexpr int kPhasesMs = 2000;
constexpr int kHeadsPowerMs = 2000;
constexpr int kBeltIdleMs = 30000;
constexpr int kThermalMs = 1000;
}  // namespace zod_tasks

// Tests start the tasks' latches afresh (the program keeps them for its whole run).
void ResetZodTasks();
