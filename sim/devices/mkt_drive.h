#pragma once
// The Axor MKT personality of the CiA 402 drive: the requested mode travels in the third receive PDO, the drive
// powers up in two steps (0x0006, then 0x000F), bit 4 of the statusword reports the main voltage, faults come
// as emergency messages (the generic 0x1000 carries the drive's alarm word in its manufacturer bytes), a fault
// reset sends the error-reset emergency, and the drive keeps its markers (0x30B1), its node id (0x3002), its bus
// termination (0x306D) and the name of the dictionary it holds (0x306E-0x3075, two characters each).
#include <cstdint>
#include <memory>
#include <string>

#include "sim/devices/cia402_drive.h"

namespace qv::sim {

class MktDrive : public Cia402Drive {
public:
    static constexpr std::uint16_t kMarker = 0x30B1, kNodeIdObject = 0x3002, kTermination = 0x306D,
                                   kNameFirst = 0x306E, kHomeOffset = 0x607C, kDigitalInputs = 0x60FD;
    static constexpr std::uint16_t kSaveDue = 0x5356, kHomed = 0x484D;
    static constexpr std::uint16_t kAlarmEmergency = 0x1000;
    // Homing by position setting takes the drive this long.
    static constexpr std::int64_t kSettingHomeUs = 10'000;

    static std::unique_ptr<MktDrive> make(std::uint8_t nodeId);
    MktDrive(ObjectDictionary dictionary, std::uint8_t nodeId);

    // Fault switches: an alarm bit of the drive's alarm word (EMCY 0x1000), or a fault with its own code.
    void injectAlarm(int bit);
    using Cia402Drive::injectFault;
    // An emergency that is only a warning: the drive goes on working.
    void warn(std::uint16_t code);

    void setStoredDictionaryName(const std::string& name);
    std::string storedDictionaryName() const;
    // Parameter saves (0x1010:01 "save") since the model was made.
    int saves() const;
    // Where the shaft is: the position counter without the jumps of homing by position setting (what a sensor
    // on the axis sees).
    double shaftPosition() const;

protected:
    std::uint16_t personalStatus(std::uint16_t sw) const override;
    double settingHomePosition() override;
    std::int64_t settingHomeUs() const override { return kSettingHomeUs; }
    void onFaultReset() override;

private:
    int saves_ = 0;
    double homeShift_ = 0;
};

}  // namespace qv::sim
