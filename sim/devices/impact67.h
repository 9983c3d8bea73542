#pragma once
// The IMPACT67 I/O module as a device model:
//   0x6000 subs 1-2 u8 digital inputs 1-16 (transmit PDO 1)
//   0x2100 sub 1 u8 diagnostic byte: bit 1 output short circuit, bit 2 actuator supply too low (transmit PDO 6)
//   0x6200 subs 1-2 u8 digital outputs 1-16 (receive PDO 1)
// Its transmit PDOs carry an inhibit time (sub 3) and an event timer (sub 5) that the driver may write; the
// device name is given, so a test can place an output-only module.
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"

namespace qv::sim {

class Impact67Model : public DeviceModel {
public:
    static constexpr std::uint16_t kInputs = 0x6000, kOutputs = 0x6200, kDiagnostic = 0x2100;
    static constexpr std::uint8_t kShortCircuit = 1u << 1, kSupplyLow = 1u << 2;
    static constexpr const char* kDefaultName = "IMPACT67 C DIO";

    explicit Impact67Model(std::uint8_t nodeId, const std::string& deviceName = kDefaultName);
    static std::string description(const std::string& deviceName);

    void setInput(int n, bool on);
    bool input(int n) const;
    bool output(int n) const;
    void setDiagnostic(std::uint8_t value);
    std::uint8_t diagnostic() const;
    // The actuator supply drops below its limit, or comes back.
    void setSupplyLow(bool low);
    // An output short circuit: the diagnostic bit, and kEmergencyDelayUs later the emergency message; its end
    // sends the error reset the same way.
    void setShortCircuit(bool on);
    static constexpr std::int64_t kEmergencyDelayUs = 20'000;

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    bool emergencyPending_ = false;
    std::uint16_t pendingCode_ = 0;
    std::int64_t emergencyAt_ = 0;
};

}  // namespace qv::sim
