#pragma once
// The motion PLC of the older machines (CAN node 103): it runs X, Y, Z, the moving roll and the wiper itself;
// this unit exchanges command and busy bits, targets and encoders with it by PDO, and sends it two parameter
// blocks and reads its status block by SDO (all big-endian on the PLC side).
#include <atomic>
#include <cstdint>
#include <cstring>

#include "machine/legacy/legacy_plc.h"
#include "machine/legacy/legacy_sequences.h"

class ACC_SDO;

namespace legacy {
constexpr int kMotionNode = 103;
constexpr std::uint16_t kStatusObject = 0x2510;
constexpr std::uint16_t kParameterObject = 0x2500;
constexpr int kStatusSize = 20;
constexpr int kStatusRequestSize = 40;
constexpr int kBlockSize = 100;
constexpr const char* kStatusLayout = "442222112";
constexpr const char* kBlock1Layout = "22111144444444222222222222222222111111111111111111111111";
constexpr const char* kBlock2Layout = "4444444444222222222222222222111111111111111111111111";
enum Axis { AxisX = 0, AxisY = 1, AxisZ = 2, AxisS = 3, AxisWiper = 4 };

// The status block as the PLC sends it, in host order once read.
struct MotionStatus {
    std::uint32_t reserved0;
    std::uint32_t statusWord;
    std::uint16_t reserved8, reserved10, reserved12;
    std::uint16_t errorCode;
    std::uint8_t reserved16, reserved17;
    std::uint16_t firmwareVersion;  // 105 is V1.05
};
static_assert(sizeof(MotionStatus) == kStatusSize);

// A parameter block: fields in host order at their offsets; the transfer layout makes them big-endian.
struct ParameterBlock {
    std::uint8_t bytes[kBlockSize] = {};
    // Stores a field; true when its value changed.
    template <class T>
    bool put(int offset, T value) {
        if (std::memcmp(bytes + offset, &value, sizeof value) == 0) return false;
        std::memcpy(bytes + offset, &value, sizeof value);
        return true;
    }
    template <class T>
    T get(int offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    }
};
}  // namespace legacy

// Create and Instance (SingleLegacyPlc) give the sequences and the ink-supply unit the single instance.
class Legacy_Motion_PLC : public SingleLegacyPlc<Legacy_Motion_PLC> {
public:
    Legacy_Motion_PLC(const char* selector, const char* deviceName, int unitNumber, const char* address);
    ~Legacy_Motion_PLC() override;

    // Set(key, "<axis>[,<value1>]", value); Get(key, arguments, axis).
    int Set(const char* key, const char* text, int value) override;
    int Get(const char* key, void* out, int axis) override;
    bool ReadStatus() override;
    bool WriteCommands() override;  // UpdateEncoders
    bool UpdateSettings() override;  // TransmitUnitParameters
    void PreCycle() override;
    void Process() override;
    void Unload() override;
    int InitDevice() override;

    // "AccDecRamp" with integer arguments n, d, a and s.
    static int AccDecRamp(int n, int d, int a, int s);

    std::int32_t InLong(int pdo, int offset) const;
    std::int16_t InWord(int pdo, int word) const;
    void SetOutLong(int pdo, int offset, std::int32_t value);

    const char* FirmwareBaseName() const { return firmwareBase_; }
    bool UsesBlock2() const { return block2_; }
    const legacy::MotionStatus& Status() const { return status_; }
    const legacy::ParameterBlock& Block1() const { return block1_; }
    const legacy::ParameterBlock& Block2() const { return block2Image_; }

    // Per-axis settings of X (0) and Y (1).
    struct AxisSettings {
        int approach = 0, minThreshold = 0, checkDriverFault = 0, keepSlow = 0, keepFast = 0;
    } axisSettings[2];
    int adjustJogSpeed = 0;

    // Washer outputs, set by the legacy washer logic.
    std::uint8_t washerWater1 = 0, washerWater2 = 0, antifoam = 0;
    // The roll-home pulse request of the start-up sequence and the print engine.
    std::atomic<std::uint8_t> rollHomeRequest{0};

    std::atomic<std::uint8_t> transmitBlock1{0}, transmitBlock2{0}, statusRequest{0}, encoderRequest{0};

private:
    friend class LegacySequences;
    bool refreshBlock1();
    bool refreshBlock2();
    void sdoService();
    bool writeBlock(int block);
    void machineInputs();
    void machineOutputs();

    char firmwareBase_[16] = {};
    bool block2_ = false;
    legacy::MotionStatus status_{};
    legacy::ParameterBlock block1_, block2Image_;
    ACC_SDO* statusSdo_ = nullptr;
    ACC_SDO* block1Sdo_ = nullptr;
    ACC_SDO* block2Sdo_ = nullptr;
    std::int64_t lastStatusReadMs_ = -1;
    int retries_ = 0;
    LegacySequences sequences_;
};
