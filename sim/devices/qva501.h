#pragma once
// The QVA501 magnetic-tape position sensor: position and speed in its first transmit PDO, measured every
// refresh period (0x1800:05, in 100 us units as the sensor counts them), a preset (0x6003 then 1 into 0x5115),
// node-id programming (0x5F0A:01), an error object (0x5122:01) with its emergency, offset and serial number.
// The tape follows a Z motor: the sensor reads the position of a drive model it is given.
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/devices/device_model.h"

namespace qv::sim {

class Qva501 : public DeviceModel {
public:
    static constexpr std::uint16_t kPreset = 0x6003, kApplyPreset = 0x5115, kNodeIdObject = 0x5F0A,
                                   kError = 0x5122, kOffset = 0x6509, kSerial = 0x650B, kPosition = 0x6004,
                                   kSpeed = 0x6030;
    static constexpr std::uint32_t kSerialNumber = 501042;

    static std::unique_ptr<Qva501> make(std::uint8_t nodeId);
    Qva501(ObjectDictionary dictionary, std::uint8_t nodeId);

    // Where the tape is: a reading of a motor's shaft position (in its counts) and the sensor counts per motor
    // count.
    void follow(std::function<double()> motorPosition, double countsPerMotorCount = 1.0);
    // The tape moved to here without a motor (no follow).
    void setRawPosition(double counts);
    // A sensor fault: its emergency code now and the error object set; 0 clears both (error-reset emergency).
    void setFault(std::uint16_t code);

    std::int32_t position() const;
    // The node id programmed into 0x5F0A:01 (0: none).
    int programmedNodeId() const;

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    double raw() const;

    std::function<double()> motor_;
    double scale_ = 1.0;
    double rawPosition_ = 0;
    double offset_ = 0;
    double lastRaw_ = 0;
    std::int64_t sampledAt_ = -1;
};

}  // namespace qv::sim
