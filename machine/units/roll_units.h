#pragma once
// The roll control of the machines with built-in roll drives and an I/O station (model codes 10, 11 and 14):
// the merged jog requests of keys and pages, the dancer limits, media end and near end, the dual unwinder's
// active drive, and the unwinder, winder and feeder managers, which jog a roll (learning its winding direction
// from the dancer) and in AUTO hold its dancer at the set point with a PID controller and the belt's speed
// as feed-forward. One cyclic task runs it all; the builder sets up the controllers and phases.
#include <cstdint>

class QVFpid;
class QVFphase;

namespace roll_units {
enum class Roll { Unwinder = 0, Winder = 1, Feeder = 2 };
// The managers' states, numbered as their phases show them (SEARCH_T0 is never entered).
enum class State { IDLE, RUN, SEARCH_T0, WAIT_RELEASE, WAIT_END, WAIT_END_2, ENTER_AUTO, WAIT_AUTO, AUTO };
constexpr const char* kStateNames = "IDLE,RUN,SEARCH T0,WAIT RELEASE,WAIT END,WAIT END 2,ENTER AUTO,WAIT AUTO,AUTO";
constexpr const char* kPhaseNames[3] = {"Unwinder mgr", "Winder mgr", "Feeder. mgr"};
constexpr const char* kPidNames[3] = {"Unwinder", "Winder", "Feeder"};

constexpr int kSearchLimitMs = 10000;
constexpr int kWaitAutoPeriodMs = 10, kAutoPeriodMs = 5;
// Dancer movement (engineering units) that tells the roll's direction during a jog: more than this.
constexpr double kUnwinderLearnStep = 10, kWinderLearnStep = 3;
constexpr double kFeederLow = 10, kFeederHigh = 90;
constexpr double kWinderDiameterHysteresis = 50;
// Below this diameter (mm, or unknown) an unwinder jog starts at the slow speed.
constexpr double kSlowJogDiameter = 50;
constexpr std::int32_t kSlowJogSpeed = 300;
}  // namespace roll_units

class PLOTTER;

// The cyclic task (registered with argument 0, after the other tasks of these machines).
void RollUnits_Task(void* argument);
// The builder's set-up of the unwinder's and winder's phases and controllers ("Options.BuiltinWinderUnwinder"
// as given), and of the feeder's right after its drive.
void RollUnits_Prepare(PLOTTER& machine, int option);
void RollUnits_PrepareFeeder(PLOTTER& machine);

// The managers' controllers and phases, which the builder names and scales.
QVFpid& RollPid(roll_units::Roll roll);
QVFphase& RollPhase(roll_units::Roll roll);
roll_units::State RollState(roll_units::Roll roll);

// Tests start the task's working storage afresh (the program keeps it for its whole life).
void ResetRollUnits();
