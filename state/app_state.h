#pragma once
// Values the application shares with the machine side and the panel: the idle block, the pressure-roll question
// and the print's end, the current media preset (state/media_record.h), and the shared variables the boot thread
// publishes to other machine units.
#include <atomic>
#include <cstdint>

#include "frameworklib/core/var/qvfvar.h"
#include "state/media_record.h"

class QVFshare;

// Set and cleared by the panel's start-up error handling; while set, idle recirculation, cleaning and
// spitting do not start.
extern std::atomic<std::uint8_t> IdleBlocked;
// Asks the operator once whether the pressure roll should go down before the media first moves forward; the
// boot sets it, the panel's feed commands clear it.
extern std::atomic<std::uint8_t> PressureRollQuestion;
// The print's right end (mm): print start plus print width, set at the boot and kept by the panel when either
// changes.
extern std::atomic<std::int32_t> PrintEnd;


// The shared variables of the boot thread.
extern QVFvar<bool> PrintingON;
extern QVFvar<int> MediaFeeding;         // 1 forward, -1 backward, 0 stopped
extern QVFvar<float> MediaFeedingSpeed;  // m/s
extern QVFvar<std::uint8_t> MediaIsMoving;
extern QVFvar<double> MediaFeedForward;  // percent of the belt motor's maximum speed
extern QVFvar<float> AverageProductionSpeed;  // m/s, written by the print engine
extern QVFvar<int> MachineIsWide;  // 1 when the printing width is 2301 mm or more

// Publishes the shared variables to other units and adds them to a link (none: only publishes), in the
// order other units expect: "MediaFeeding", "MediaIsMoving", "MediaFeedingSpeed", "MediaFeedForward", "PrintingON",
// "AverageProductionSpeed".
void PublishBootVariables(QVFshare* link);
