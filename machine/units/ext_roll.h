#pragma once
// The external unwinder and winder of models 12 and 13: units beside the machine chosen by
// "Options.ExternalUnwinderType" / "Options.ExternalWinderType" (0 not connected, 1 an unmanaged unit, 2 the
// unit's own servo drive behind gateway 4 or 5, 3 an outside unit told the media speeds over Modbus). For type 2
// a manager task jogs the roll by its keys (learning the winding direction from the dancer), guards the dancer
// limits and the media end, and follows the belt in AUTO; while printing the print engine sets the roll speed
// once per media step through the print phases.
#include <atomic>
#include <cstdint>

class PLOTTER;
struct RollRecord;

namespace ext_roll {
enum class Manager : std::uint8_t { IDLE, RUN, SEARCH_T0, WAIT_RELEASE, WAIT_END, WAIT_END_2, ENTER_AUTO, WAIT_AUTO,
                                    AUTO, WAIT_TORQUE };
enum class Unit : std::uint8_t { Unwinder, Winder };

constexpr std::int32_t kKeyJogSpeedMmS = 150;
constexpr std::int32_t kSearchLimitMs = 5000;
constexpr std::int32_t kPidPeriodMs = 100;
// Longest wait of print phase 4 for the manager to reach AUTO or IDLE: the setpoint search ends after
// kSearchLimitMs at the latest.
constexpr std::int32_t kPhase4LimitMs = 2 * kSearchLimitMs;
constexpr std::int32_t kPhase4PollMs = 50;
constexpr int kUnwinderEntry = 4, kWinderEntry = 5;
constexpr std::int32_t kUnwinderSetpoint = 30, kWinderSetpoint = 65, kWinderKeySetpoint = 67;

// The motor speed (r/min) and acceleration for a media speed in mm/s on a roll of the given geometry.
struct Drive {
    std::int32_t rpm = 0;
    std::int32_t acceleration = 0;
};
// False, with a zero speed, when the diameter is 0 or less: the roll has no speed for that media speed.
bool SpeedFor(double speedMmS, double gearRatio, double diameterMm, Drive& out);

// What a test or a page may look at.
Manager ManagerState(Unit unit);
std::int32_t Setpoint(Unit unit);
std::int32_t LastRpm(Unit unit);
}  // namespace ext_roll

namespace machine_state {
// The external rolls' part of the machine's state (machine/machine_state.h).
struct ExtRollPart {
    std::atomic<bool> unwinderSettled{false}, winderSettled{false};
};
ExtRollPart& ExtRolls();
}  // namespace machine_state

// Set by the managers when AUTO is reached, left or given up; the ready task reports them to CMD_UW_SETOPMODE.
inline std::atomic<bool>& ExtUnwinderSettled = machine_state::ExtRolls().unwinderSettled;
inline std::atomic<bool>& ExtWinderSettled = machine_state::ExtRolls().winderSettled;

// (v in mm/s, unit) -> rpm and acceleration from the unit's gear ratio and measured diameter; false (rpm and
// acceleration 0, a log line) when the diameter is 0 or less.
bool ExtRoll_SpeedToRpm(std::int32_t speedMmS, ext_roll::Unit unit, std::int32_t* rpm, std::int32_t* acceleration);

// Print phases, called on the print engine's pass-loop thread: 1 start of job, 2 end of job, 3 jog off,
// 4 enter AUTO and wait for it (bounded), 5 media step.
void ExtUnwinder_OnPrintPhase(PLOTTER& machine, int phase);
void ExtWinder_OnPrintPhase(PLOTTER& machine, int phase);

// Tasks (QVFauto, argument 0).
void ExtRollsReady_Task(void* argument);
void ExtUnwinderManager_Task(void* argument);
void ExtWinderManager_Task(void* argument);
void ExtUnwinderLink_Task(void* argument);
void ExtWinderLink_Task(void* argument);
void ExtUnwinderStatus_Task(void* argument);
void ExtWinderStatus_Task(void* argument);

// The units' working state afresh (the builder calls it before it adds the units; tests too).
void ResetExtRolls();
// Releases the roll drives of units of type 2 with the machine's other units, so a rebuild makes new ones.
void ReleaseExtRollDrives(PLOTTER& machine);
