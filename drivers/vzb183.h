#pragma once
// VZB183 carriage board: one stepper axis (encoder, brake, home switch, two limit switches, search homing),
// sixteen level sensors, sixteen valves, an auxiliary input, motor supply monitoring and environment sensors.
// Its motion protocol is the VZB196 one.
#include <cstdint>
#include <string>

#include "drivers/vzb_axis_board.h"

namespace vzb183 {
enum class State : std::uint8_t {
    IDLE, HOME_INIT, HOME_SET_PARMS, HOME_SEARCH_START, HOME_SEARCH_WAIT, HOME_SEARCH_END, HOME_EXECUTE,
    HOME_WAIT_EXEC, HOME_WAIT_END, HOME_END, JOG_INIT, JOG_START, JOG_WAIT_ENABLE, JOG_WAIT_EXEC, JOG_WAIT_RELEASE,
    JOG_WAIT_END, JOG_END, MOVE_INIT, MOVE_WAIT_POWER, MOVE_START, MOVE_WAIT, MOVE_END,
};
extern const char* const kStateNames;
// Ready indication in bits 16-31 of input PDO 2: bit 16 on early firmware, "Ready" (bit 21) from 104 on.
constexpr std::uint16_t kReadyEarly = 1u << 0;
constexpr std::uint16_t kReadyBit = 1u << 5;
}  // namespace vzb183

class VZB183 : public VzbAxisBoard {
public:
    static VZB183* Create(const char* name, int unit, const char* address);
    VZB183(const char* name, int unit, const char* address);
    ~VZB183() override;

    int Set(const char* key, const char* text, int value) override;
    // Keys with a channel and a value ("AI Threshold").
    int SetValues(const char* key, const char* text, std::int32_t v1, std::int32_t v2);
    int Get(const char* key, void* out, int axis) override;
    int BindAxisInput(int axis, const char* signal, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;
    void PreCycle() override;
    void Process() override;
    int InitDevice() override;

    vzb183::State boardState() const { return static_cast<vzb183::State>(state()); }
    // Which bit of the upper input word says "drive ready" on this board (set by its initialisation).
    std::uint16_t readyMask() const { return readyMask_; }
    const std::uint16_t* environment() const { return env_; }

private:
    using State = vzb183::State;
    void runHome() override;
    void endHome();
    // A home that fails: its line logged, its axis error raised, the home ended.
    void failHome(const char* text, std::int32_t code, std::int32_t subcode);
    // A home halted in its stage s: ended at once where nothing moves, else the board's own stop given (the search's
    // "Stop Jog", the home's "Abort op"); true when this cycle's step is done.
    bool haltHome(State s);
    void to(State s, bool restart = true) { setState(static_cast<int>(s), restart); }

    std::string configFile_;
    std::int32_t aiThreshold_ = 0;
    // Each board keeps its own: carriage boards of one machine may run different firmware.
    std::uint16_t readyMask_ = vzb183::kReadyBit;
    std::uint16_t env_[2] = {};  // temperature, humidity
};
