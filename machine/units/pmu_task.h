#pragma once
// The pressure management unit's own state: its two state machines, the meniscus sensor's calibration, the
// loading statistics and the status text the ink-supply page shows. PMU_Task (unit_tasks.h) runs it.
#include <atomic>
#include <cstdint>

#include "automation/control/qvfphase.h"
#include "frameworklib/core/control/interval_timer.h"

namespace pmu {
// "PMU status" states by index.
enum class Status { CONFIG, INIT, CALIBRATING, IDLE, START, RUN_NEGATIVE, RUN_POSITIVE, FAULT, WAIT_RESET };
// "PID Meniscus" states by index.
enum class Meniscus { WAITING, INIT, RUNNING, PAUSED, DISABLED };
// Where the meniscus sensor's span calibration came from.
enum CalibrationSource { kSourceNone = 0, kSourceParameters = 1, kSourceEeprom = 2 };

// Time limits of the unit (ms).
constexpr std::int32_t kStartSettleMs = 200;
constexpr std::int32_t kZeroSettleMs = 5000;
constexpr std::int32_t kCycleLimitMs = 150000;
constexpr std::int32_t kProgressLimitMs = 20000;
constexpr std::int32_t kHaltArmingMs = 2000;
constexpr std::int32_t kExternalAirMs = 500;
constexpr std::int32_t kPidPeriodMs = 2000;
constexpr std::int32_t kPidSettleMs = 3000;
// Longest the vacuum may take to reach the meniscus before the carriage inlets open after a start.
constexpr std::int32_t kRefillLimitMs = 60000;
constexpr double kExternalAirMinMbar = 4500;
constexpr int kZeroRawMin = 900, kZeroRawMax = 1100;
constexpr double kIntegralLimit = 20;
constexpr int kSaturationLimit = 10;
constexpr int kTextSize = 64;
}  // namespace pmu

struct PmuUnitState {
    QVFphase PmuStatus;      // "PMU status"
    QVFphase MeniscusPhase;  // "PID Meniscus"

    // Meniscus sensor calibration.
    std::int32_t CalibrationRaw = 0;
    std::int32_t CalibrationMbar = 0;
    std::int32_t ZeroRaw = 0;
    std::int32_t CalibrationSource = pmu::kSourceNone;
    bool HighPrecision = false;
    const void* BoundBoard = nullptr;  // the board the meniscus sensor was last bound on

    std::atomic<std::uint8_t> CalibrationHold{0};  // the ink-supply page runs the span calibration
    std::uint8_t RefillAfterStart = 0;
    std::uint8_t ResumePositive = 0;
    std::int32_t LastNeg = 0, LastPos = 0;
    std::int32_t IntegralSaturations = 0;

    // Statistics.
    std::int32_t PumpRunningTime = 0;  // seconds
    std::int32_t PumpSwitchings = 0, NegativeValveSwitchings = 0, PositiveValveSwitchings = 0;
    std::int64_t LoadStartTime = 0;
    std::int32_t LastNegativeCycleTime = 0, LastPositiveCycleTime = 0;

    char PmuStatusText[pmu::kTextSize] = {};
    std::int32_t PmuTextPending = -1;
    std::uint8_t DegasserTrapLast = 0;

    IntervalTimer TankTimer, CycleTimer, ProgressTimer, ArmingTimer, ExternalAirTimer, PidTimer, RefillTimer;
    bool Armed = false;
    std::int32_t LastPrinterState = 0;
    double LastTarget = 0;
    bool Named = false;
};

// The unit's state, made on first use and kept for the life of the process.
PmuUnitState& PmuUnit();
// A fresh state (tests).
void ResetPmuUnit();
// A new board of the machine's build: the unit configures itself on it afresh.
void PmuUnitNewBoard();
