#pragma once
// The wiper's down-position search of the mechanical parameters tree ("Find it"): the wiper is homed, jogged
// over its home sensor to find the sensor's far edge, driven back 20 steps past it and crept forward onto the
// edge again; that position becomes "Motion.Wiper.DownPos". Runs on the window's command thread.
#include <cstdint>

// What the search reads and drives: the machine's wiper drive, or a test's model of it.
class WiperSearchIo {
public:
    virtual ~WiperSearchIo() = default;
    virtual bool HasDrive() = 0;
    virtual void SetRoundUp(int value) = 0;  // the drive's "EncoderRoundUp"
    virtual bool Home() = 0;                 // CMD_WIPER_HOME, waiting
    virtual void Jog(int speed) = 0;         // forward at speed; 0 stops
    virtual int HomeInput() = 0;             // status 39
    virtual int Position() = 0;
    virtual bool Fault() = 0;
    virtual bool MoveAndWait(int target, int speed) = 0;  // false when the wait reports an error
    // False when the search's work was ended before or during it (a restart asked for the machine back): the
    // time did not pass as asked, and the search takes no further step.
    virtual bool Wait(int ms) = 0;
    virtual std::int64_t NowMs() = 0;
    virtual void StoreDownPosition(int position) = 0;  // the parameter set and its group saved at once
    virtual void ShowLocalMode() = 0;
    virtual int JogSpeed() = 0;   // by model
    virtual int WiperStep() = 0;  // pulses of one wiper step, by model
    virtual int ToStartSpeed() = 0;
};

// Encoder pulses of one wiper step on this model (set when the machine builds its wiper).
int WiperStepPulses();

// The machine's wiper drive and parameters, the pages' call log and the panel.
WiperSearchIo& MachineWiperSearchIo();

// Limits of the search.
constexpr int kWiperEdgeSearchLimitMs = 20000;  // the first search over the home sensor
constexpr int kWiperSlowJogDivider = 20;
// The slow search covers the same ground at a twentieth of the speed.
constexpr int kWiperSlowSearchLimitMs = kWiperEdgeSearchLimitMs * kWiperSlowJogDivider;
constexpr int kWiperSearchPollMs = 10;
constexpr int kWiperSearchSettleMs = 500;
constexpr int kWiperSearchSaveWaitMs = 1000;
constexpr int kWiperSearchBackSteps = 20;

// True when a new down position was stored; every stop leaves the parameter as it was. A search that a restart
// ends before it stored a position stores nothing, moves nothing more (the running jog is stopped) and says so.
bool FindWiperDownPosition(WiperSearchIo& io);
