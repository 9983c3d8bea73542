#pragma once
// VZB196 motor-axis board (the head wiper): one stepper axis with encoder, brake and home switch, three
// digital inputs and two digital outputs. The board runs its motions itself; the driver hands it parameters
// by SDO and commands by PDO and supervises each motion.
#include <atomic>
#include <cstdint>
#include <string>

#include "drivers/vzb_axis_board.h"

namespace vzb196 {
enum class State : std::uint8_t {
    IDLE, HOME_INIT, HOME_WAIT_SDO, HOME_WAIT_POWER, HOME_WAIT_EXEC, HOME_WAIT_END, HOME_END, JOG_INIT, JOG_START,
    JOG_WAIT_ENABLE, JOG_WAIT_EXEC, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END, MOVE_INIT, MOVE_WAIT_POWER,
    MOVE_START, MOVE_WAIT, MOVE_END, MOVE_RESET_ENCODER,
};
extern const char* const kStateNames;
}  // namespace vzb196

class VZB196 : public VzbAxisBoard {
public:
    static VZB196* Create(const char* name, int unit, const char* address);
    VZB196(const char* name, int unit, const char* address);
    ~VZB196() override;

    int Set(const char* key, const char* text, int value) override;
    int Get(const char* key, void* out, int axis) override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;
    void PreCycle() override;
    void Process() override;
    int InitDevice() override;

    vzb196::State boardState() const { return static_cast<vzb196::State>(state()); }
    bool encoderPending() const { return encoderPending_; }

private:
    using State = vzb196::State;
    void runHome() override;
    void endHome();
    void runIdle();

    std::string configFile_;
    bool invertHome_ = false, brake_ = false, brakeOverride_ = false;
    std::int32_t reverse_ = 0;
    std::int32_t homeSpeed1Sent_ = 0, homeSpeed2Sent_ = 0;
    std::atomic<bool> encoderPending_{false};
    std::atomic<std::int32_t> encoderValue_{0};
};
