#pragma once
// The two service threads of the built machine: the capping handshake of the model codes 0 to 2 (a pass every
// 250 ms) and the housekeeping loop (a pass every 100 ms: ink levels, covers, fold, remote-mode time-out,
// automatic logout, idle recirculation, cleaning and spitting, capping pumps, media meter).
#include <atomic>
#include <cstdint>

#include "machine/plotter.h"

class ManualEvent;

// State of the housekeeping loop, shared with the units and the pages without locks (RecirculationPump and
// InkSupplyPulseCountdown are beside the machine object).
extern std::atomic<std::uint8_t> FoldLatch;
extern std::atomic<std::uint16_t> FoldCounter;
extern std::atomic<std::uint8_t> IdleRecirculation;
extern std::atomic<std::uint8_t> IdleCleaningActive;
extern std::atomic<std::uint8_t> IdleCleaningColours[kInkColours];
extern std::atomic<std::uint8_t> IdleSpittingActive;
extern std::atomic<std::int32_t> CappingPumpCountdown[kInkColours];  // ticks of 100 ms
// The last main-tank states seen by CTRL_UpdateInkLevels; 0xFF = none yet.
extern std::uint8_t LastTankLow[16];
extern std::uint8_t LastTankEmpty[16];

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
