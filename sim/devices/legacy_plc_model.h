#pragma once
// What the two CAN PLCs of the older machines share as device models (dictionary in legacy_plc_dictionaries.h):
// four 64-bit input and output PDOs addressed bit by bit across them (bit n is bit n mod 64 of PDO n / 64 + 1),
// the status block built on each read from the model's fields, the parameter block handed to the personality
// on each write, the error flag (input bit 30) with its code and the "Reset error" handshake (output bit 16),
// and the boot object 0x4800 whose command 0x28 hands the node to its boot loader (a host gives the model one:
// sim/canopen/model_boot_loader.h).
//
// Fault switches: refuseWrites (the next parameter writes are aborted: the master reports its result 4),
// failStatusReads (status reads time out), resetIgnored ("Reset error" leaves the flag set).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/device_model.h"

namespace qv::sim {

class LegacyPlcModel : public DeviceModel {
public:
    static constexpr int kErrorFlagBit = 30;
    static constexpr int kResetErrorBit = 16;
    static constexpr std::uint16_t kBootObject = 0x4800;
    static constexpr std::uint8_t kBootCommand = 0x28;

    bool inBit(int n) const;
    void setInBit(int n, bool on);
    bool outBit(int n) const;
    // Bytes of an input or output PDO (0-based), little-endian as on the wire.
    std::uint8_t inByte(int pdo, int offset) const;
    void setInByte(int pdo, int offset, std::uint8_t value);
    std::uint8_t outByte(int pdo, int offset) const;
    std::int32_t outLong(int pdo, int offset) const;
    void setInLong(int pdo, int offset, std::int32_t value);
    void setInWord(int pdo, int offset, std::int16_t value);

    // Raises the error flag with a code now, as the PLC does on a fault.
    void raiseError(std::int32_t code);
    // The code the next fault of the model's own raises (and the status block reports), without the flag.
    void setErrorCode(std::int32_t code);
    bool errorFlag() const;
    std::int32_t errorCode() const;

    // The next n parameter writes are aborted.
    void refuseWrites(int n);
    void failStatusReads(bool on);
    void setResetIgnored(bool on);
    void setFirmwareVersion(std::uint16_t version);
    std::uint16_t firmwareVersion() const;

    int parameterWrites() const;
    int statusReads() const;

protected:
    LegacyPlcModel(const char* description, std::uint8_t nodeId, std::uint16_t firmwareVersion);

    // The status block as the PLC sends it (big-endian fields), built from the model's fields.
    virtual std::vector<std::uint8_t> statusBlock() const = 0;
    // A parameter block the controller wrote (as sent: big-endian fields).
    virtual void onParameters(const std::vector<std::uint8_t>& block) = 0;
    // Input bits the personality keeps besides the error flag, once per step.
    virtual void updateInputs(std::int64_t nowUs, std::int64_t elapsedUs) = 0;

    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) final;

    static void putBigEndian(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value, int width);
    static std::uint32_t getBigEndian(const std::vector<std::uint8_t>& bytes, std::size_t offset, int width);

private:
    std::uint64_t inputs(int pdo) const;
    std::uint64_t outputs(int pdo) const;

    int refuse_ = 0;
    bool resetIgnored_ = false;
    bool errorFlag_ = false;
    std::int32_t errorCode_ = 0;
    std::uint16_t firmware_;
    int parameterWrites_ = 0;
    int statusReads_ = 0;
};

}  // namespace qv::sim
