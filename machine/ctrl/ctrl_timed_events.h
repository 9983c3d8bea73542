#pragma once
// The two service threads of the built machine: the capping handshake of the model codes 0 to 2 (a pass every
// 250 ms) and the housekeeping loop (a pass every 100 ms: ink levels, covers, fold, remote-mode time-out,
// automatic logout, idle recirculation, cleaning and spitting, capping pumps, media meter).
#include <atomic>
#include <cstdint>

#include "machine/plotter.h"

class ManualEvent;

namespace machine_state {
// The housekeeping loop's part of the machine's state (machine/machine_state.h).
struct TimedEventsPart {
    // Shared with the units and the pages without locks (RecirculationPump and InkSupplyPulseCountdown are
    // beside the machine object).
    std::atomic<std::uint8_t> foldLatch{0};
    std::atomic<std::uint16_t> foldCounter{0};
    std::atomic<std::uint8_t> idleRecirculation{0};
    std::atomic<std::uint8_t> idleCleaningActive{0};
    std::atomic<std::uint8_t> idleCleaningColours[kInkColours] = {};
    std::atomic<std::uint8_t> idleSpittingActive{0};
    std::atomic<std::int32_t> cappingPumpCountdown[kInkColours] = {};  // ticks of 100 ms
    // The last main-tank states seen by CTRL_UpdateInkLevels; 0xFF = none yet.
    std::uint8_t lastTankLow[16] = {};
    std::uint8_t lastTankEmpty[16] = {};
    // The loop's own; only its thread (or a test's passes) touches them.
    struct Loop {
        std::uint32_t tick = 0;
        std::uint8_t lastCovers = 0, lastProtection = 0;
        std::int64_t logoutStart = 0;
        std::int64_t lastSpitting = 0, lastCleaning = 0, lastRecirculation = 0;
        std::int32_t dutyCounter = 0;
    } loop;
    // The capping handshake's countdown of passes.
    int cappingCountdown = 0;
};
TimedEventsPart& TimedEvents();
}  // namespace machine_state

inline std::atomic<std::uint8_t>& FoldLatch = machine_state::TimedEvents().foldLatch;
inline std::atomic<std::uint16_t>& FoldCounter = machine_state::TimedEvents().foldCounter;
inline std::atomic<std::uint8_t>& IdleRecirculation = machine_state::TimedEvents().idleRecirculation;
inline std::atomic<std::uint8_t>& IdleCleaningActive = machine_state::TimedEvents().idleCleaningActive;
inline std::atomic<std::uint8_t> (&IdleCleaningColours)[kInkColours] = machine_state::TimedEvents().idleCleaningColours;
inline std::atomic<std::uint8_t>& IdleSpittingActive = machine_state::TimedEvents().idleSpittingActive;
inline std::atomic<std::int32_t> (&CappingPumpCountdown)[kInkColours] = machine_state::TimedEvents().cappingPumpCountdown;
inline std::uint8_t (&LastTankLow)[16] = machine_state::TimedEvents().lastTankLow;
inline std::uint8_t (&LastTankEmpty)[16] = machine_state::TimedEvents().lastTankEmpty;

// The state a housekeeping thread starts from: covers and protection as they are, idle timers now.
void TimedEventsStart();
// One pass of the housekeeping loop.
void TimedEventsPass();
// One pass of the capping handshake.
void PendingCommandsPass();

// The thread routines: passes until the stop event is signalled, then 0.
int CheckPendingCommands(ManualEvent& stop);
int CheckTimedEventsThread(ManualEvent& stop);

// Pass periods; tests shorten them.
struct ServiceThreadTiming {
    int cappingPassMs = 250;
    int cappingSettleMs = 500;  // feedback seen to the command's event
    int timedPassMs = 100;
};
void SetServiceThreadTiming(const ServiceThreadTiming& timing);
ServiceThreadTiming GetServiceThreadTiming();
