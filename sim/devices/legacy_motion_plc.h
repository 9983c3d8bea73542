#pragma once
// The motion PLC of the older machines as a device model: command bits answered by busy bits after set
// delays, the encoder fetch handshake, capping feedback, the error flag with its code and reset handshake,
// the status block and the two parameter blocks (big-endian on the wire, decoded here for tests).
//
//   qv::sim::LegacyMotionPlc plc;            // becomes the node of "ixxat_can:103" created after this
//   stepper.add([&](std::int64_t t) { plc.step(t); });
//   plc.fault[PlcAction::XMove] = PlcFault::BusyNeverFalls;
#include <array>
#include <cstdint>
#include <map>

class ACC_DEV;

namespace qv::sim {

enum class PlcAction { XHome, XMove, XJog, YMove, YJog, ZHome, ZMove, ZJog, Wiping, WiperMove, Count };
enum class PlcFault { None, BusyNeverRises, BusyNeverFalls, ErrorDuringMove };

class LegacyMotionPlc {
public:
    static constexpr int kNode = 103;
    static constexpr std::int32_t kRefused = 4;  // library result of a write the node refuses
    static constexpr std::int32_t kTimeout = 5;  // library result of a transfer the node never answers

    // Registers itself as the maker of CAN nodes; the next node created on "ixxat_can:" talks to this model.
    LegacyMotionPlc();
    ~LegacyMotionPlc();
    LegacyMotionPlc(const LegacyMotionPlc&) = delete;
    LegacyMotionPlc& operator=(const LegacyMotionPlc&) = delete;

    void step(std::int64_t nowUs);

    bool inBit(int n) const { return (in_[n / 64] >> (n % 64)) & 1; }
    void setInBit(int n, bool on);
    bool outBit(int n) const;
    std::int32_t outLong(int pdo, int offset) const;

    // A parameter block field by offset and width (1, 2 or 4 bytes), decoded from the big-endian block.
    std::uint32_t block1(int offset, int width) const { return field(block1_, offset, width); }
    std::uint32_t block2(int offset, int width) const { return field(block2_, offset, width); }
    int block1Writes = 0, block2Writes = 0, statusReads = 0;

    // Settings and fault switches.
    std::int64_t riseDelayUs = 20'000;  // command bit to busy bit
    std::int64_t actionUs = 200'000;    // busy time of a move or home
    std::array<PlcFault, static_cast<int>(PlcAction::Count)> fault{};
    std::int16_t errorCode = 0;       // "Last error" of ErrorDuringMove and of raiseError
    std::uint16_t firmwareVersion = 105;
    std::uint32_t statusWord = 0x12345678;
    std::int32_t encoders[4] = {};    // X, Y, S, Z
    int refuseWrites = 0;             // the next writes answered with library result 4
    bool failStatusRead = false;      // status reads time out
    bool drivesFault = false;
    bool resetIgnored = false;        // "Reset error" does not clear the error flag

    // Raises the error flag with a code now, as the PLC does on a fault.
    void raiseError(std::int16_t code);

    ACC_DEV* node() const { return node_; }

private:
    friend class LegacyPlcNode;
    struct ActionState {
        bool commanded = false;
        std::int64_t since = 0;
        int phase = 0;  // 0 idle, 1 commanded, 2 busy, 3 done (command still set)
    };
    static std::uint32_t field(const std::array<std::uint8_t, 100>& b, int offset, int width);
    bool sdoWrite(std::uint16_t index, const std::uint8_t* data, int length);
    int sdoRead(std::uint16_t index, std::uint8_t* data, int length);
    void runAction(PlcAction a, bool commanded, int busyBit, std::int64_t now);

    ACC_DEV* node_ = nullptr;
    std::uint64_t in_[4] = {};
    std::array<std::uint8_t, 100> block1_{}, block2_{};
    ActionState actions_[static_cast<int>(PlcAction::Count)];
    bool errorFlag_ = false;
    std::int64_t fetchSince_ = -1;
    std::int64_t now_ = 0;
};

}  // namespace qv::sim
