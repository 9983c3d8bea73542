#pragma once
// The motion PLC of the older machines as a device model (kind "legacy_motion_plc", node 103): command bits
// answered by busy bits after set delays, the encoder fetch handshake ("Enc.fetch ready"), capping feedback,
// "Drives fault", the error flag with "Last error" and its reset handshake, the status block (status word,
// error code, firmware version) and the two parameter blocks, decoded here so that tests read their fields.
// An X move drives the carriage at its speed word (block 1, offset 48 towards higher positions, 68 towards lower,
// chosen by "X High Speed") times xCountsPerSpeed, without ramps; the PLC measures the carriage's speed from the
// encoder's change over each 50 ms window and keeps the last full window of the last move in the status word,
// in encoder counts per second.
//
//   qv::sim::SteppedBus bus;
//   auto plc = qv::sim::LegacyMotionPlc::make();
//   bus.add("ixxat_can:103", plc);
//   plc->fault[int(PlcAction::XMove)] = PlcFault::BusyNeverFalls;
#include <array>
#include <cstdint>
#include <memory>

#include "sim/devices/legacy_plc_model.h"

namespace qv::sim {

enum class PlcAction { XHome, XMove, XJog, YMove, YJog, ZHome, ZMove, ZJog, Wiping, WiperMove, Count };
enum class PlcFault { None, BusyNeverRises, BusyNeverFalls, ErrorDuringMove };

class LegacyMotionPlc : public LegacyPlcModel {
public:
    static constexpr int kNode = 103;

    explicit LegacyMotionPlc(std::uint8_t nodeId = kNode);
    static std::shared_ptr<LegacyMotionPlc> make(std::uint8_t nodeId = kNode) {
        return std::make_shared<LegacyMotionPlc>(nodeId);
    }

    // A parameter block field by offset and width (1, 2 or 4 bytes), decoded from the big-endian block.
    std::uint32_t block1(int offset, int width) const;
    std::uint32_t block2(int offset, int width) const;
    int block1Writes() const;
    int block2Writes() const;

    // Settings and fault switches; set them while the model is not stepped by another thread.
    std::int64_t riseDelayUs = 20'000;  // command bit to busy bit
    std::int64_t actionUs = 200'000;    // busy time of a move or home
    std::array<PlcFault, static_cast<int>(PlcAction::Count)> fault{};
    std::uint32_t statusWord = 0x12345678;  // rewritten by the speed measurement of each X move
    // Carriage speed in encoder counts per second per unit of the speed word, per direction (0 towards higher
    // positions, 1 towards lower). 0 for a direction: its moves jump to the target after actionUs.
    double xCountsPerSpeed[2] = {600.0, 600.0};
    std::int64_t speedWindowUs = 50'000;
    std::int32_t encoders[4] = {};  // X, Y, S, Z
    bool drivesFault = false;
    // False on the machines whose capping is a carriage height (model codes 3 to 7 and 9): no capping device,
    // so "Capping down" stays set and never holds the carriage.
    bool cappingDevice = true;

protected:
    std::vector<std::uint8_t> statusBlock() const override;
    void onParameters(const std::vector<std::uint8_t>& block) override;
    void updateInputs(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    struct ActionState {
        std::int64_t since = 0;
        int phase = 0;  // 0 idle, 1 commanded, 2 busy, 3 done (command still set)
    };

    std::vector<std::uint8_t> block1_ = std::vector<std::uint8_t>(100), block2_ = std::vector<std::uint8_t>(100);
    int block1Writes_ = 0, block2Writes_ = 0;
    ActionState actions_[static_cast<int>(PlcAction::Count)];
    std::int64_t fetchSince_ = -1;
    int wiperPosition_ = 0;  // 0 down, 1 start, 2 end; where the last wiper move went
    int wiperTarget_ = 0;    // where the running wiper move goes
    // The running X move: the carriage's exact position and speed (counts, counts per second).
    double xPosition_ = 0, xSpeed_ = 0;
    std::int32_t xTarget_ = 0;
    bool xArrived_ = true;
    // Set once a homing of the axis has ended: the PLC then reports its reference done.
    bool xHomed_ = false, zHomed_ = false;
    // The speed measurement's window: where and when it began, and whether the carriage has moved all along.
    std::int64_t windowSince_ = -1;
    std::int32_t windowFrom_ = 0;
    bool windowMoving_ = false;

    void startXMove();
    void driveX(std::int64_t nowUs, std::int64_t elapsedUs, bool moving);
};

}  // namespace qv::sim
