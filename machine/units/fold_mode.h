#pragma once
// The unwinder of models 12 and 13 run from the keypad (a QVFauto task on the loop thread): in tension the
// drive holds the fabric with a torque the jog keys step and the roll diameter corrects while printing; in fold
// mode it first finds on which side the fabric loop lies, then feeds whenever the loop sensor is free, faster
// while the belt keeps moving.
#include <cstdint>

// A non-null argument is the set-up form: it only names the phase.
void FoldMode_Task(void* argument);

namespace fold_mode {
enum class Phase : std::uint8_t { IDLE, OPEN, CLOSE, DONE, ERROR };
constexpr std::int32_t kSearchLimitMs = 3000;
constexpr std::int32_t kHaltHoldMs = 1500;
constexpr std::int32_t kSearchSpeed = 50;
constexpr std::int32_t kJogSpeed = 100, kJogAcceleration = 1600, kJogDeceleration = 3100;
constexpr std::int32_t kFeedFloor = 300, kFeedStep = 50, kFeedStepMs = 500, kFeedCeiling = 2600;
constexpr std::int32_t kTorqueStart = 5, kTorqueMin = 2, kTorqueMax = 100;
constexpr std::int32_t kTorqueRamp = 10000;
constexpr std::int32_t kMinAdvance = 100;  // counts both drives must move between two diameter samples

Phase CurrentPhase();
std::int32_t FeedSpeed();
std::int32_t Torque();
std::int32_t StartDiameter();
}  // namespace fold_mode

// Tests start the task afresh (the program keeps its state for the whole run).
void ResetFoldMode();
