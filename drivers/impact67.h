#pragma once
// IMPACT67 CANopen I/O module, 16 digital inputs and 16 digital outputs, with a diagnostic byte: a low actuator
// supply that lasts 3 s and the emergency codes of a small table become device errors whose texts the pages
// show as the module's error and warning messages.
#include <cstdint>
#include <mutex>

#include "drivers/device_driver.h"
#include "frameworklib/core/control/interval_timer.h"

namespace impact67 {
constexpr std::uint16_t kSupplyTooLow = 0x3320;
constexpr std::uint8_t kDiagSupplyLow = 1u << 2;
constexpr std::int32_t kSupplyWatchMs = 3000;
constexpr std::uint16_t kDefaultInhibit = 100;  // units of 100 us
constexpr const char* kSupplyWarning = "Actuator power supply too low";

struct EmergencyRow {
    std::uint16_t code;
    const char* text;
    bool fromEmergency;  // raised when the module sends it; the supply row is raised by the supply watch
};
// The emergency table; null text for a code it does not hold.
const EmergencyRow* FindEmergency(std::uint16_t code);
}  // namespace impact67

class IMPACT67 : public DeviceDriver {
public:
    static IMPACT67* Create(const char* nodeName, int unit, const char* address);
    IMPACT67(const char* nodeName, int unit, const char* address);
    ~IMPACT67() override;

    int Set(const char* key, const char* text, int value) override;
    int Get(const char* key, void* out, int axis) override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void PreCycle() override;
    void Process() override;
    int InitDevice() override;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    std::uint16_t inhibitTime() const { return inhibit_; }
    std::uint8_t diagnostic() const { return in[1][0]; }

    // Process images: inputs, diagnostic byte; outputs.
    std::uint8_t in[2][8] = {};
    std::uint8_t out[1][8] = {};

private:
    void setText(char (&text)[64], const char* value);

    std::uint16_t inhibit_ = impact67::kDefaultInhibit;
    IntervalTimer supplyTimer_;
    // The pages read the texts on their own threads.
    mutable std::mutex textMutex_;
    char errorText_[64] = {}, warningText_[64] = {};
};
