/*
 * Drives one stepper axis by writing a command word, a speed word and a target into the output
 * image and reading status, error bytes and encoder back from the input image. One phase number
 * serves the home, jog and move machines: zero is idle, and the layout's two start indices divide
 * the other values between them. A call of RunMachines lets the chosen machine handle its current
 * phase, with a timer that phase changes normally restart bounding the waits. Jogs and moves end
 * through finish, which returns the phase to zero and ends the request; a halted move first waits
 * for the board to stand.
 */
#include "drivers/vzb_axis_board.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "automation/acc_dev.h"

using drivers::Request;
namespace {
// Waits that give up, with the axis error they raise; the axis time-out stands for 0.
struct WaitLimit {
    std::int32_t ms;
    std::int32_t code;
};
constexpr WaitLimit kJogStart{vzb::kJogStartLimitMs, 501};
constexpr WaitLimit kJogStop{vzb::kJogStopLimitMs, 504};
constexpr WaitLimit kMoveStart{vzb::kStartLimitMs, 503};
constexpr WaitLimit kMoveEnd{0, 506};

// Bits the motion machines leave alone when they set the command word: brake and error reset have their
// own steps in every cycle.
constexpr std::uint16_t kKeptBits = vzb::kUnlockBrake | vzb::kResetError | vzb::kBrakeOverride;

// In these three tables the position is the bit number, so a name inserted in the middle would
// shift those after it; an empty text holds the place of a bit without a name.
const char* const kCommandNames[] = {"RELPOS ", "ABSPOS ", "START_JOG ", "STOP_JOG ", "HOME ", "UNLOCK BRAKE ",
                                     "MOTOR_RUN ", "RESET ", "ABORT ", "REQ_ENCODER", "SET_ENCODER"};
const char* const kStatusNames[] = {"RUN ", "", "ERROR ", "SND_POS ", "NO_PARMS ", "POS_1 ", "POS_2 ",
                                    "POS_3 ", "", "", "", "NO_ENV_SENS", "REF_DONE", "EMERGENCY"};
const char* const kInputNames[] = {"READY ", "HOME ", "LIMIT_H ", "LIMIT_L ", "DO_OK"};

// Builds the title followed by the names of the set bits. Status 0x1005 has bits 0, 2 and 12 set
// and gives "status: RUN ERROR REF_DONE". Bits beyond the end of the table are left out.
template <std::size_t N>
void bitNames(char (&line)[200], const char* title, std::uint16_t word, const char* const (&names)[N]) {
    std::strcpy(line, title);
    for (std::size_t i = 0; i < N; ++i)
        if (word & (1u << i)) std::strncat(line, names[i], sizeof line - std::strlen(line) - 1);
}
}  // namespace

VzbAxisBoard::VzbAxisBoard(const char* name, int unit, const Layout& layout)
    : DeviceDriver(name, unit), layout_(layout) {
    axes[0].motionTimeoutMs = vzb::kDefaultAxisTimeoutMs;
}

VzbAxisBoard::~VzbAxisBoard() = default;

// The encoder sits in bytes 4 to 7 of input PDO 1. Copying the bytes avoids an unaligned access
// and takes them in host order, so host and bus must both be little-endian.
std::int32_t VzbAxisBoard::encoder() const {
    std::int32_t v;
    std::memcpy(&v, in[0] + 4, 4);
    return v;
}

std::int32_t VzbAxisBoard::targetWord() const {
    std::int32_t v;
    std::memcpy(&v, out[0] + 4, 4);
    return v;
}

const char* VzbAxisBoard::stateName() const { return phase_.Label(); }

void VzbAxisBoard::setCommand(std::uint16_t v) {
    out[0][0] = static_cast<std::uint8_t>(v);
    out[0][1] = static_cast<std::uint8_t>(v >> 8);
}

// The sign of the speed is dropped and only reverse sets the direction: -300 with reverse gives
// 0x012C | 0x8000 = 0x812C, stored as 2C 81. The magnitude has 15 bits.
void VzbAxisBoard::setSpeed(std::int32_t speed, bool reverse) {
    std::uint16_t w = static_cast<std::uint16_t>(std::abs(speed) & 0x7FFF);
    if (reverse) w |= vzb::kReverse;
    out[0][2] = static_cast<std::uint8_t>(w);
    out[0][3] = static_cast<std::uint8_t>(w >> 8);
}

void VzbAxisBoard::setTarget(std::int32_t v) { std::memcpy(out[0] + 4, &v, 4); }

// Without a timer restart, stateMs goes on counting from the last phase change that did restart
// it.
void VzbAxisBoard::setState(int s, bool restartTimer) {
    phase_.Set(s);
    if (restartTimer) timer_.Start(true);
}

// Zero or a negative setting means the default of 45000 ms, so a wait on this limit cannot expire
// at once for lack of a setting.
std::int32_t VzbAxisBoard::axisTimeoutMs() const {
    const std::int32_t limit = axes[0].motionTimeoutMs;
    return limit > 0 ? limit : vzb::kDefaultAxisTimeoutMs;
}

// The abort bit must go here, or it would still be set in the command word when the next motion
// starts. Clearing the halt flag lets a later move react to its own halt.
void VzbAxisBoard::finish(Request r) {
    clearBits(vzb::kAbort);
    halting_ = false;
    setState(0);
    EndRequest(0, r);
}

void VzbAxisBoard::abortMotion() {
    // One write removes the start bits and adds the abort, so the image never asks for both. Run
    // and brake bits stay as they were, which keeps the motor powered while it stops.
    setCommand((commandWord() & ~(vzb::kMoveBits | vzb::kHome | vzb::kJogBits)) | vzb::kAbort);
    awaitStand();
}

void VzbAxisBoard::awaitStand() {
    halting_ = true;
    settleTimer_.Start(true);
}

// Time with "Execute" down must be unbroken: if it drops 300 ms after the abort, the motion ends
// at 350 ms, but if it shows again at 320 ms the 50 ms start anew. The 1000 ms limit counts from
// the last phase change, so the caller must restart that timer when the halt begins.
bool VzbAxisBoard::haltedMotionStands(std::int32_t code) {
    if (status(vzb::kExecute)) settleTimer_.Start(true);
    else if (settleTimer_.ElapsedMs() >= vzb::kHaltSettleMs) return true;
    if (stateMs() < vzb::kJogStopLimitMs) return false;
    // Nothing else would stop a board that does not: take the motor's power.
    Log(1, "Halt not confirmed by the board");
    clearBits(vzb::kRun);
    RaiseDeviceError(code, 0, 0, 0);
    return true;
}

void VzbAxisBoard::createBoardNode(const char* address, std::uint8_t boardCode, const char* deviceType) {
    CreateBusNode(address, accdev::kNodeGuarded, {boardCode}, deviceType);
    if (!node) return;
    // Directions are the host's: the 0x180, 0x280 and 0x380 messages fill the input images, 0x200
    // and 0x300 carry the output images. The arrays are members, so their addresses hold as long
    // as this object does.
    node->AddRxPDO(in[0], 0x180, 0);
    node->AddRxPDO(in[1], 0x280, 0);
    node->AddRxPDO(in[2], 0x380, accdev::kRxDirect);
    node->AddTxPDO(out[0], 0x200);
    node->AddTxPDO(out[1], 0x300);
}

void VzbAxisBoard::addStatusWordRows(std::vector<IO_MAP_ROW>& rows, std::int32_t encoderBits) const {
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Status and inputs");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    // The widths must add up to the 16 bits of the status word: five single bits, a gap of 6,
    // three single bits and a gap of 2. A wrong gap would shift the error bytes and the encoder
    // behind it.
    for (const char* b : {"Execute", static_cast<const char*>(nullptr), "Error bit", "Pos.sent", "No parms"}) row(1, b);
    row(6, nullptr);
    for (const char* b : {"No Env. Sensors", "Ref.Done", layout_.emergencyName}) row(1, b);
    row(2, nullptr);
    row(8, "Error");
    row(8, "Parm error");
    row(encoderBits, "Encoder");
}

void VzbAxisBoard::addCommandWordRows(std::vector<IO_MAP_ROW>& rows, const char* title,
                                      std::initializer_list<const char*> encoderCommands,
                                      std::int32_t targetBits) const {
    static constexpr const char* kCommands[] = {"Relative Pos.", "Absolute Pos.", "Start Jog",
                                                "Stop Jog",      "Home",          "Unlock Brake",
                                                "Run",           "Reset Error",   "Abort op"};
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, title);
    row(qvfdrv::kMapOutputPdo + 0, out[0]);
    for (const char* b : kCommands) row(1, b);
    for (const char* b : encoderCommands) row(1, b);
    // Fills the command word up to 16 bits: nine shared commands and two encoder commands leave a
    // gap of 5. The names above must stay in bit order, as their position alone ties them to a
    // bit.
    row(static_cast<std::int32_t>(16 - std::size(kCommands) - encoderCommands.size()), nullptr);
    row(15, "Speed");  // the speed word's top bit is the direction
    row(1, "Reverse");
    row(targetBits, "Target Pos.");
}

// The table's codes are registered as details of error 500, matching the way the machines raise
// 500 with the board's error byte as the second value.
void VzbAxisBoard::registerBoardErrors() {
    RegisterError(500, "$u|<Driver error>", 0);
    for (int i = 0; i < vzb::BoardErrorCount(); ++i) {
        vzb::BoardError e = vzb::BoardErrorAt(i);
        RegisterError(500, e.code, e.text, e.flags);
    }
}

// The reference is tested first, so a home that has it ends normally even if a halt came in the
// same cycle. The result only says that waiting is over; the phase is left for the caller to end.
bool VzbAxisBoard::homeEndOver() {
    if (status(vzb::kRefDone)) return true;
    if (IsHalted(0)) {
        Log(2, "Home halted");
        return true;
    }
    if (stateMs() < vzb::kRefDoneLimitMs) return false;
    Log(1, "Home Execution Ended without reference");
    RaiseDeviceError(508, 0, 0, 0);
    return true;
}

// The phase is published after the step, so the cycle that ends a motion still returns true but
// already reports the machine as idle.
bool VzbAxisBoard::RunMachines() {
    const bool ran = runMachine();
    PublishMachine(state() != 0);
    return ran;
}

bool VzbAxisBoard::runMachine() {
    using drivers::Machine;
    // Home phases must lie below jogInit and jog phases below moveInit. With jogInit 10 and
    // moveInit 17, phase 12 goes to runJog as its step 2, WAIT_ENABLE.
    const int s = state();
    if (s != 0) {
        // A machine under way runs to its end before another request is served.
        if (s < layout_.jogInit) runHome();
        else if (s < layout_.moveInit) runJog();
        else runMove();
        return true;
    }
    switch (NextMachine(0, false, false, false)) {
    case Machine::Home: runHome(); return true;
    case Machine::Move: runMove(); return true;
    case Machine::Jog: runJog(); return true;
    default: return false;
    }
}

// Equal limits mean no limits. The values seen start at 0 and 0, so an axis that never had limits
// set returns at once and writes nothing.
void VzbAxisBoard::applyLimits() {
    QVFaxis& ax = axes[0];
    if (ax.minPosition == minSeen_ && ax.maxPosition == maxSeen_) return;
    minSeen_ = ax.minPosition;
    maxSeen_ = ax.maxPosition;
    limitsEnabled_ = ax.maxPosition != ax.minPosition;
    if (limitsEnabled_) {
        configWord_ |= vzb::kConfigLimits;
        // Both limits are handed over before the configuration word that switches them on, so the
        // board is not told to enforce a range it has yet to receive.
        WriteChanged(vzb::kAxisObject, 17, 4, ax.minPosition, minSent_);
        WriteChanged(vzb::kAxisObject, 18, 4, ax.maxPosition, maxSent_);
    } else {
        configWord_ &= ~vzb::kConfigLimits;
    }
    WriteChanged(vzb::kAxisObject, 3, 2, configWord_, configSent_);
}

// The remembered words start as 0xFFFF, so the first call at a sufficient log level normally
// prints the state found, and later ones only print changes.
void VzbAxisBoard::traceWords(bool withCommands) {
    if (LogLevel() <= 3) return;
    char line[200];
    if (withCommands && commandWord() != tracedCommand_) {
        tracedCommand_ = commandWord();
        bitNames(line, "cmds: ", tracedCommand_, kCommandNames);
        Log(4, "%s", line);
    }
    if (statusWord() != tracedStatus_) {
        tracedStatus_ = statusWord();
        bitNames(line, "status: ", tracedStatus_, kStatusNames);
        Log(4, "%s", line);
    }
    if (upperInputs() != tracedInputs_) {
        tracedInputs_ = upperInputs();
        bitNames(line, "m_inputs: ", tracedInputs_, kInputNames);
        Log(4, "%s", line);
    }
}

// Jog ---------------------------------------------------------------------------------------------------

void VzbAxisBoard::endJog() {
    clearBits(vzb::kJogBits);
    // Clearing the whole word also drops the run and brake bits. On the other path run stays set
    // after the jog.
    if (layout_.jogEndClearsAll || powerOffAtEnd()) setCommand(0);
    finish(Request::Jog);
}

void VzbAxisBoard::runJog() {
    QVFaxis& ax = axes[0];
    // Idle maps straight to START, so the cycle that picks up the request already prepares the
    // jog.
    const JogStep s = state() == 0 ? JogStep::START : static_cast<JogStep>(state() - layout_.jogInit);
    switch (s) {
    case JogStep::INIT:
    case JogStep::START: {
        ax.done.Set();  // a jog is acknowledged at once
        const bool positive = ax.jogMode == 1;
        Log(2, "%s Jog Request Speed=%d", positive ? "Positive" : "Negative", ax.jog[0].load());
        if (layout_.writesRamps) {
            WriteChanged(vzb::kAxisObject, 7, 2, ax.jog[1], accSent_);
            WriteChanged(vzb::kAxisObject, 8, 2, ax.jog[2], decSent_);
        }
        // Bits of an earlier motion are dropped and run is set, but the start bit waits for a
        // later step, so the speed is in place before the jog is requested.
        setCommand((commandWord() & kKeptBits) | vzb::kRun);
        setSpeed(ax.jog[0], !positive);
        jogTo(JogStep::WAIT_ENABLE);
        // Only a jog leading further out is refused: with limits -100 to 100 and the encoder at
        // 120, a positive jog ends here while a negative one may bring the axis back.
        if (limitsEnabled_ && !positive && encoder() < ax.minPosition) {
            Log(2, "Jog Software Negative Limit");
            endJog();
        } else if (limitsEnabled_ && positive && encoder() > ax.maxPosition) {
            Log(2, "Jog Software Positive Limit");
            endJog();
        }
        break;
    }
    case JogStep::WAIT_ENABLE:
        if (stateMs() >= vzb::kJogEnableMs) {
            setBits(vzb::kStartJog);
            jogTo(JogStep::WAIT_EXEC);
        }
        break;
    case JogStep::WAIT_EXEC:
        // The error bit is tested before "Execute", so a board showing both ends the jog with its
        // error instead of counting as started.
        if (status(vzb::kErrorBit)) {
            Log(1, "Jog Execution Error %d", errorCode());
            RaiseDeviceError(500, errorCode(), 0, 0);
            endJog();
        } else if (status(vzb::kExecute)) {
            jogTo(JogStep::WAIT_RELEASE);
        } else if (stateMs() >= kJogStart.ms) {
            Log(1, "Jog Execution Begin Timeout!");
            // The board may have started without saying so, and nothing would stop its jog: take its power.
            setCommand(commandWord() & kKeptBits);
            RaiseDeviceError(kJogStart.code, 0, 0, 0);
            endJog();
        }
        break;
    case JogStep::WAIT_RELEASE:
        if (status(vzb::kErrorBit)) {
            Log(1, "Jog Execution Error %d", errorCode());
            setCommand(commandWord() & kKeptBits);
            RaiseDeviceError(500, errorCode(), 0, 0);
            endJog();
        } else if (!Requested(0, Request::Jog)) {
            // The jog lasts as long as its request stands. Rebuilding the word swaps the start bit
            // for the stop bit in one write and keeps run set, so the board can brake under power.
            setCommand((commandWord() & kKeptBits) | vzb::kRun | vzb::kStopJog);
            jogTo(JogStep::WAIT_END);
        }
        break;
    case JogStep::WAIT_END:
        if (!status(vzb::kExecute)) {
            jogTo(JogStep::END);
        } else if (stateMs() >= kJogStop.ms) {
            Log(1, "Jog Execution End Timeout!");
            RaiseDeviceError(kJogStop.code, 0, 0, 0);
            endJog();
        }
        break;
    case JogStep::END:
        Log(2, "Jog Execution done");
        endJog();
        break;
    }
}

// Move --------------------------------------------------------------------------------------------------

void VzbAxisBoard::endMove(bool reached) {
    clearBits(vzb::kMoveBits);
    if (powerOffAtEnd()) setCommand(0);
    // A rotating axis folds its encoder back into one revolution, but only where the target was reached:
    // after a failed or refused move the target says nothing about where the axis is.
    if (layout_.roundUp && roundUp_ != 0 && reached && axes[0].moveKind == 0) {
        // Continues the round-up: a move sent to 3700 with a revolution of 3600 sets the encoder
        // to 100, the position first asked for. The request stays open until RESET_ENCODER ends
        // it, so no other motion starts on the old count.
        setTarget(moveTarget_ % roundUp_);
        setBits(vzb::kSetEncoder);
        moveTo(MoveStep::RESET_ENCODER);
        return;
    }
    axes[0].actualPosition = encoder();
    finish(Request::Move);
}

void VzbAxisBoard::moveError() {
    Log(1, "Move Execution Error %d", errorCode());
    // Code 8 is "Invalid parameter" in the error table; the status message's next byte then tells
    // which one.
    if (errorCode() == 8) Log(1, "Move Execution Parameter %d invalid", parmError());
    RaiseDeviceError(500, errorCode(), 0, 0);
    endMove(false);
}

void VzbAxisBoard::runMove() {
    QVFaxis& ax = axes[0];
    const bool relative = ax.moveKind == 1;
    const MoveStep s = state() == 0 ? MoveStep::INIT : static_cast<MoveStep>(state() - layout_.moveInit);
    // The halt flag lets this block act once per move. Otherwise each cycle would restart both
    // timers and neither the settle time nor the stop limit could run out.
    if (IsHalted(0) && !halting_) {
        if (s == MoveStep::INIT || s == MoveStep::WAIT_POWER) {
            // Nothing was asked of the board yet.
            Log(2, "Move halted before its start");
            endMove(false);
            return;
        }
        if (s == MoveStep::START || s == MoveStep::WAIT) {
            Log(2, "Move halted");
            abortMotion();
            moveTo(MoveStep::WAIT);
            return;
        }
    }
    switch (s) {
    case MoveStep::INIT:
        Log(2, "%s Move Request Position=%d Speed=%d Encoder=%d", relative ? "Relative" : "Absolute", ax.target.load(),
            ax.move[0].load(), ax.actualPosition.load());
        // Without a reference an absolute target has no meaning, so the move is refused before run
        // or a target is set. Relative moves need no homing.
        if (!relative && !ax.refDone) {
            Log(1, "Absolute move before homing");
            RaiseDeviceError(508, 0, 0, 0);
            endMove(false);
            break;
        }
        if (layout_.writesRamps) {
            WriteChanged(vzb::kAxisObject, 7, 2, ax.move[1], accSent_);
            WriteChanged(vzb::kAxisObject, 8, 2, ax.move[2], decSent_);
        }
        setBits(vzb::kRun);
        setSpeed(ax.move[0], false);
        moveTarget_ = ax.target;
        // Round-up concerns positions: a relative target is a distance and is sent as given.
        if (layout_.roundUp && !relative &&
            ((roundUp_ > 0 && ax.target < encoder()) || (roundUp_ < 0 && ax.target > encoder()))) {
            Log(2, "Roundup adjustment: encoder=%d cur_pos=%d new_pos=%d", encoder(), ax.target.load(),
                ax.target + roundUp_);
            // With a round-up of 3600, the encoder at 3000 and a target of 100, the axis is sent
            // to 3700 and goes on forwards instead of turning back. A negative round-up does the
            // same the other way, for targets above the encoder.
            moveTarget_ = ax.target + roundUp_;
        }
        setTarget(moveTarget_);
        // Speed, target and run stand in the image for one cycle before the start bit joins them.
        // The timer may run on, as WAIT_POWER does not read it and START gets a fresh one.
        moveTo(MoveStep::WAIT_POWER, false);
        break;
    case MoveStep::WAIT_POWER:
        setBits(relative ? vzb::kRelativePos : vzb::kAbsolutePos);
        moveTo(MoveStep::START);
        break;
    case MoveStep::START:
        if (status(vzb::kErrorBit)) {
            moveError();
        } else if (status(vzb::kExecute)) {
            // "Execute" acknowledges the start, so the start bit has done its work and is
            // withdrawn while the move is under way.
            clearBits(vzb::kMoveBits);
            moveTo(MoveStep::WAIT);
        } else if (stateMs() >= kMoveStart.ms) {
            Log(1, "Move Execution Begin Timeout!");
            RaiseDeviceError(kMoveStart.code, 0, 0, 0);
            endMove(false);
        }
        break;
    case MoveStep::WAIT:
        if (status(vzb::kErrorBit)) {
            moveError();
        } else if (halting_) {
            // Tested ahead of the normal end, since "Execute" also drops after an abort; the
            // halted move would otherwise count as having reached its target.
            if (haltedMotionStands(kMoveEnd.code)) endMove(false);
        } else if (!status(vzb::kExecute)) {
            // Arrival is taken from "Execute" going down without an error; the encoder is not
            // compared with the target.
            Log(2, "Move Target Reached");
            endMove(true);
        } else if (stateMs() >= axisTimeoutMs()) {
            Log(1, "Move Timeout!");
            RaiseDeviceError(kMoveEnd.code, 0, 0, 0);
            endMove(false);
        }
        break;
    case MoveStep::END:
        endMove(true);
        break;
    case MoveStep::RESET_ENCODER:
        // The board confirms the new encoder value with "Execute"; a board that never does must not hold
        // the move (and its waiting caller) for ever.
        if (status(vzb::kExecute) || stateMs() >= axisTimeoutMs()) {
            if (!status(vzb::kExecute)) {
                Log(1, "Encoder reset not confirmed");
                RaiseDeviceError(kMoveEnd.code, 0, 0, 0);
            }
            // Withdrawn by hand because finish only clears the abort bit, and the next move adds
            // its bits to whatever the command word still holds.
            clearBits(vzb::kSetEncoder);
            ax.actualPosition = encoder();
            finish(Request::Move);
        }
        break;
    }
}
