/*
 * Simulates a motion PLC by running one small state machine per action, from command bit through
 * busy bit to completion. updateInputs() first advances the actions, then lets driveX() move the
 * carriage, and last publishes busy bits, references and encoders, so that the inputs show the
 * state after the step. The X speed and the Z target come from parameter block 1, which has to
 * arrive before they are used. driveX() also measures the carriage speed into statusWord, which
 * statusBlock() reports.
 */
#include "sim/devices/legacy_motion_plc.h"

#include <cmath>
#include <initializer_list>
#include <mutex>

#include "sim/devices/legacy_plc_dictionaries.h"

namespace qv::sim {

namespace {

constexpr int kStatusSize = 20;
constexpr int kBlockSize = 100;
constexpr int kEncoderRequest = 23, kEncoderReady = 14;
constexpr int kCappingPosition = 5, kCappingDown = 21, kCappingUp = 22;
constexpr int kDrivesFault = 2, kFrontDoorOpen = 10, kWarningFlag = 57;
constexpr int kZRefDone = 8, kXRefDone = 9;
// Wiper move commands and the position inputs they end on.
constexpr int kWiperToStart = 39, kWiperToEnd = 38;
constexpr int kWiperAtEnd = 55, kWiperAtStart = 56, kWiperAtDown = 59;
// "X High Speed" names the X move's speed field: 0 towards higher positions, 1 towards lower.
constexpr int kXSpeedField = 6;
// Indexed by the state of the speed field bit: 0 reads offset 48, 1 reads offset 68.
constexpr int kXSpeedOffsets[2] = {48, 68};

// Any one of the command bits starts the action, and several actions may share a busy bit.
struct Wiring {
    PlcAction action;
    std::initializer_list<int> commands;
    int busy;
    bool jog;  // busy while the command is held
};
// XHome, Wiping and WiperMove share busy bit 27. An action missing from this table never leaves
// the idle phase.
const Wiring kWiring[] = {
    {PlcAction::XHome, {29}, 27, false},   {PlcAction::XMove, {27, 26}, 29, false},
    {PlcAction::XJog, {15, 14}, 24, true}, {PlcAction::YMove, {25, 24}, 28, false},
    {PlcAction::YJog, {31, 30}, 23, true}, {PlcAction::ZHome, {0}, 18, false},
    {PlcAction::ZMove, {63}, 20, false},   {PlcAction::ZJog, {2, 1}, 19, true},
    {PlcAction::Wiping, {61}, 27, false},  {PlcAction::WiperMove, {39, 38, 37}, 27, false},
};
// Each busy bit of kWiring once. A new busy bit has to be added here as well, or it never reaches
// the inputs.
const int kBusyBits[] = {27, 29, 28, 24, 23, 18, 20, 19};

}  // namespace

LegacyMotionPlc::LegacyMotionPlc(std::uint8_t nodeId)
    : LegacyPlcModel(legacyMotionPlcDescription(), nodeId, kMotionPlcFirmware) {}

std::uint32_t LegacyMotionPlc::block1(int offset, int width) const {
    std::lock_guard lock(mutex());
    return getBigEndian(block1_, static_cast<std::size_t>(offset), width);
}

std::uint32_t LegacyMotionPlc::block2(int offset, int width) const {
    std::lock_guard lock(mutex());
    return getBigEndian(block2_, static_cast<std::size_t>(offset), width);
}

int LegacyMotionPlc::block1Writes() const {
    std::lock_guard lock(mutex());
    return block1Writes_;
}

int LegacyMotionPlc::block2Writes() const {
    std::lock_guard lock(mutex());
    return block2Writes_;
}

std::vector<std::uint8_t> LegacyMotionPlc::statusBlock() const {
    std::vector<std::uint8_t> s(kStatusSize);
    putBigEndian(s, 4, statusWord, 4);
    putBigEndian(s, 14, static_cast<std::uint16_t>(errorCode()), 2);
    putBigEndian(s, 18, firmwareVersion(), 2);
    return s;
}

void LegacyMotionPlc::onParameters(const std::vector<std::uint8_t>& block) {
    // A short block is ignored as a whole and not counted, because its last byte could not tell
    // which block it is.
    if (block.size() < kBlockSize) return;
    // The last byte names the block.
    if (block[kBlockSize - 1] == 0) {
        block1_.assign(block.begin(), block.begin() + kBlockSize);
        ++block1Writes_;
    } else {
        block2_.assign(block.begin(), block.begin() + kBlockSize);
        ++block2Writes_;
    }
}

// Takes target and speed once, when busy rises, so later changes to the outputs do not redirect a
// running move.
void LegacyMotionPlc::startXMove() {
    xTarget_ = outLong(1, 0);
    xPosition_ = encoders[0];
    const int direction = outBit(kXSpeedField) ? 1 : 0;
    // A speed word of 10 at 600 counts per unit gives 6'000 counts per second, or 60 counts in a
    // 10 ms step. The bit only selects the speed; the direction of travel follows from the target.
    xSpeed_ = block1(kXSpeedOffsets[direction], 2) * xCountsPerSpeed[direction];
    // Without a speed the move counts as arrived at once; it then ends by time alone and
    // updateInputs() puts the encoder on the target.
    xArrived_ = xSpeed_ <= 0 || xTarget_ == encoders[0];
}

void LegacyMotionPlc::driveX(std::int64_t now, std::int64_t elapsed, bool moving) {
    if (moving && !xArrived_) {
        const double step = xSpeed_ * static_cast<double>(elapsed) / 1e6;
        const double left = xTarget_ - xPosition_;
        // The last step is cut to the remaining distance, so the carriage cannot overshoot and
        // swing around the target.
        if (std::abs(left) <= step) {
            xPosition_ = xTarget_;
            xArrived_ = true;
        } else {
            xPosition_ += left > 0 ? step : -step;
        }
        // Only the encoder is rounded; xPosition_ keeps the fraction, or steps of less than half a
        // count would never add up.
        encoders[0] = static_cast<std::int32_t>(std::lround(xPosition_));
    }
    const bool travelling = moving && !xArrived_;
    // While the carriage rests, the window restarts at each step with windowMoving_ false. The
    // window in which a move begins is therefore thrown away, and the one cut off by the arrival
    // is too.
    if (windowSince_ < 0 || !travelling) {
        // A window counts only when the carriage ran through all of it: start and stop are no speed.
        windowSince_ = now;
        windowFrom_ = encoders[0];
        windowMoving_ = travelling;
        return;
    }
    if (now - windowSince_ < speedWindowUs) return;
    if (windowMoving_) {
        const double counts = std::abs(static_cast<double>(encoders[0]) - windowFrom_);
        // Divides by the real window length, as steps rarely end exactly on 50'000 us: 300 counts
        // in 50'000 us give 6'000 per second. A move too short for a full window after the
        // discarded one leaves the old value.
        statusWord = static_cast<std::uint32_t>(std::lround(counts * 1e6 / static_cast<double>(now - windowSince_)));
    }
    windowSince_ = now;
    windowFrom_ = encoders[0];
    windowMoving_ = true;
}

void LegacyMotionPlc::updateInputs(std::int64_t now, std::int64_t elapsed) {
    for (const Wiring& w : kWiring) {
        bool commanded = false;
        for (int b : w.commands) commanded = commanded || outBit(b);
        ActionState& s = actions_[static_cast<int>(w.action)];
        const PlcFault f = fault[static_cast<int>(w.action)];
        if (commanded && s.phase == 0) {
            s.phase = 1;
            s.since = now;
            // Latched with the command, since the bits may have dropped by the time the move ends.
            // Neither start nor end set means down.
            if (w.action == PlcAction::WiperMove) wiperTarget_ = outBit(kWiperToStart) ? 1 : outBit(kWiperToEnd) ? 2 : 0;
        }
        // With this fault the action waits here without busy until the command is released.
        if (s.phase == 1 && f == PlcFault::BusyNeverRises && !commanded) s.phase = 0;
        // Releasing the command early does not cancel the start: commanded at 100'000 us, the
        // action turns busy from 120'000 us on. A jog already released by then ends in the same
        // step.
        if (s.phase == 1 && f != PlcFault::BusyNeverRises && now - s.since >= riseDelayUs) {
            s.phase = 2;
            s.since = now;
            if (w.action == PlcAction::XMove) startXMove();
            // An error that is already present keeps its code; 103 is used only when there is
            // none.
            if (f == PlcFault::ErrorDuringMove) raiseError(errorCode() ? errorCode() : 103);
        }
        if (s.phase == 2) {
            bool ends = w.jog ? !commanded : now - s.since >= actionUs;
            // An X move needs both the minimum time and the arrival. driveX() runs after this
            // loop, so an arrival is noticed one step later.
            if (w.action == PlcAction::XMove) ends = ends && xArrived_;
            // Replaces the timing: the action stays busy until the error flag has been reset.
            if (f == PlcFault::ErrorDuringMove) ends = !errorFlag();
            if (f == PlcFault::BusyNeverFalls) ends = false;
            if (ends) {
                // A command still held goes to phase 3, which waits for its release; going
                // straight to idle would start the action again.
                s.phase = commanded ? 3 : 0;
                if (w.action == PlcAction::XMove) encoders[0] = xTarget_;
                // The Y and Z targets are read when the move ends, so a change made during the
                // move still counts.
                if (w.action == PlcAction::YMove) encoders[1] = outLong(1, 4);
                if (w.action == PlcAction::ZMove) encoders[3] = static_cast<std::int32_t>(block1(16, 4));
                if (w.action == PlcAction::WiperMove) wiperPosition_ = wiperTarget_;
                if (w.action == PlcAction::XHome) xHomed_ = true;
                if (w.action == PlcAction::ZHome) zHomed_ = true;
            }
        }
        if (s.phase == 3 && !commanded) s.phase = 0;
    }
    driveX(now, elapsed, actions_[static_cast<int>(PlcAction::XMove)].phase == 2);
    // Collected over the whole table before writing: with a shared bit, an idle Wiping would
    // otherwise clear the busy bit that a running XHome has set.
    bool busy[64] = {};
    for (const Wiring& w : kWiring)
        if (actions_[static_cast<int>(w.action)].phase == 2) busy[w.busy] = true;
    for (int bit : kBusyBits) setInBit(bit, busy[bit]);

    // Encoder fetch: ready rises a little after the request and drops with it.
    if (outBit(kEncoderRequest)) {
        // Only the first step of a request sets the start time; a held request must not push
        // "ready" further away.
        if (fetchSince_ < 0) fetchSince_ = now;
        setInBit(kEncoderReady, now - fetchSince_ >= riseDelayUs);
    } else {
        fetchSince_ = -1;
        setInBit(kEncoderReady, false);
    }
    // Capping follows its position command; "Capping down" is open.
    setInBit(kCappingDown, !cappingDevice || outBit(kCappingPosition));
    setInBit(kCappingUp, cappingDevice && !outBit(kCappingPosition));
    setInBit(kXRefDone, xHomed_);
    setInBit(kZRefDone, zHomed_);
    setInBit(kWarningFlag, false);
    setInBit(kDrivesFault, drivesFault);
    setInBit(kFrontDoorOpen, true);  // the bit is set while the door is closed
    // Exactly one position input is set; during a wiper move it still shows the previous position.
    setInBit(kWiperAtDown, wiperPosition_ == 0);
    setInBit(kWiperAtStart, wiperPosition_ == 1);
    setInBit(kWiperAtEnd, wiperPosition_ == 2);

    setInLong(1, 0, encoders[0]);
    setInLong(1, 4, encoders[1]);
    setInLong(2, 0, encoders[2]);
    setInLong(2, 4, encoders[3]);
    setInWord(3, 0, static_cast<std::int16_t>(errorCode()));
}

}  // namespace qv::sim
