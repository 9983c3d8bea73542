#pragma once
// The safety controller's CANopen gateway as a device model:
//   0x2001 subs 1-8 u8 the 64 digital inputs (transmit PDO 1)
//   0x2002 subs 1-8 u8 device bytes of devices 2-7, then the Flexi Line bytes (transmit PDO 2)
//   0x2003 subs 1-8 u8 module diagnostic bytes of modules 1-8 (transmit PDO 3)
//   0x2004 subs 1-8 u8 FlexiLoop state bytes 1-7 and the version byte (transmit PDO 4)
//   0x2101-0x2104 subs 1-8 u8 the four receive PDOs: digital outputs (1) and control bits (4)
//   0x1008 device name, 0x100A software version (longer texts than the VZB boards')
// Every FlexiLoop starts online (state 0x01), every module without a fault.
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"

namespace qv::sim {

class FlexiModel : public DeviceModel {
public:
    static constexpr std::uint16_t kInputs = 0x2001, kLine = 0x2002, kModules = 0x2003, kLoops = 0x2004,
                                   kOutputs = 0x2101;
    static constexpr std::uint8_t kDefaultVersion = 3;

    explicit FlexiModel(std::uint8_t nodeId);
    static std::string description();

    void setInput(int n, bool on);
    void setInputs(std::uint64_t bits);
    // Device n = 2..7.
    void setDeviceByte(int device, std::uint8_t value);
    // Byte 6 (bit 0 "Global EMCY", bit 1 "Restart Enabled") and byte 7 ("SysStatus", "TeachReq", "PauseReq",
    // bit 7 "Operational") of the Flexi Line PDO.
    void setLine(std::uint8_t byte6, std::uint8_t byte7);
    void setModule(int module, std::uint8_t diagnostic);
    void setLoop(int loop, std::uint8_t state);
    void setVersion(std::uint8_t version);
    // The 32 digital outputs, and the control byte of receive PDO 4 ("Teach", "Machine is WIde", "Media feeding").
    std::uint32_t outputs() const;
    std::uint8_t control() const;
};

}  // namespace qv::sim
