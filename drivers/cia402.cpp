/*
 * Runs homing, jogging and idle power control of a CiA 402 drive on axis 0 as step machines, and
 * passes moves and torque on to the derived driver. Process is the cycle's entry: it applies a jog
 * adjustment left by SetCommon, sends a changed encoder refresh, and then lets runMachines pick
 * one machine, unless a power-off is still awaited. The current step lives in phase_, and the
 * profile's step table gives its number, time limit and error. setStep restarts the timer those
 * limits are measured with, so a step must be changed through it. The machines share reached,
 * haltStep and giveUp, and finish by setting Idle and ending their request.
 */
#include "drivers/cia402.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "automation/acc_dev.h"

using cia402::Step;
using cia402::StepRow;

namespace {
// A drive that never reports the power off holds back later requests only this much beyond the delay.
constexpr std::int32_t kPowerOffGraceMs = 1500;
// Bits 1 and 2 of the status word. Process takes the drive as off only when both are clear.
constexpr std::uint16_t kPowerBits = 0x0006;  // switched on, operation enabled
// In CiA 402, method 35 takes the present position as home without any travel. HomeInit selects it
// when a home position was set through SetCommon.
constexpr std::int32_t kHomeByPositionMethod = 35;

// The index is the CiA 402 mode number. Modes 2 and 5 keep their digit as a name so that later
// entries stay in place; ModeName's upper bound of 7 must follow the length of this table.
const char* const kModeNames[] = {"NONE", "PROFILE_POSITION", "2", "PROFILE_VELOCITY", "PROFILE_TORQUE", "5",
                                  "HOMING", "INTERPOLATED_POSITION"};

// Tells the acknowledge half of a halt from its wait half. An acknowledge step left out of this
// list would be handled by haltStep as a wait step and would look for kModeEnd instead of the
// profile's acknowledge bit.
bool isHaltAck(Step s) {
    return s == Step::HomeHaltAck || s == Step::JogHaltAck || s == Step::MoveHaltAck || s == Step::TorqueHaltAck;
}
}  // namespace

// Returns a pointer into the caller's text, not a copy, so the result lives only as long as that
// text. The text must not be null.
const char* cia402::WithoutPrefix(const char* text) { return std::strncmp(text, "$u|", 3) ? text : text + 3; }

// Takes what follows the first slash, cuts it to 15 characters and then drops everything from the
// first dot: "cfg/roll_1.cfg" gives "roll_1". Without a slash the whole path is used, and without
// a dot the cut text stays as it is.
std::string cia402::ConfigName(const std::string& path) {
    const std::size_t slash = path.find('/');
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1, 15);
    return base.substr(0, base.find('.'));
}

// A number outside 0 to 7 reads as "NONE" instead of running past the table.
const char* cia402::ModeName(int mode) { return kModeNames[mode >= 0 && mode <= 7 ? mode : 0]; }

Cia402Driver::Cia402Driver(const char* name, int unit, const cia402::Profile& profile, const char* stateNames)
    : DeviceDriver(name, unit), profile_(profile) {
    phase_.SetNames(name, stateNames);
}

// Steps ----------------------------------------------------------------------------------------------------

const StepRow* Cia402Driver::rowOf(Step s) const {
    // A null result means that this drive's table does not have the step. Callers have to test for
    // it, since profiles differ in the steps they list.
    for (int i = 0; i < profile_.stepCount; ++i)
        if (profile_.steps[i].step == s) return &profile_.steps[i];
    return nullptr;
}

// Translates the drive's own phase number back into the common step; the first row with that
// number wins. A phase that is not in the table reads as Idle.
Step Cia402Driver::step() const {
    const int phase = phase_;
    for (int i = 0; i < profile_.stepCount; ++i)
        if (profile_.steps[i].phase == phase) return profile_.steps[i].step;
    return Step::Idle;
}

// Idle is phase 0 of every drive.
void Cia402Driver::setStep(Step s) {
    // A step missing from the table falls back to phase 0, which stops the machine instead of
    // leaving it in the old step.
    const StepRow* row = rowOf(s);
    phase_.Set(row ? row->phase : 0);
    // Restarted even when the same step is set again, so that a time limit counts from the latest
    // entry.
    stateTimer_.Start(true);
}

std::int32_t Cia402Driver::stepMs() { return static_cast<std::int32_t>(stateTimer_.ElapsedMs()); }

// Resolves the row's limit, which is either a plain time in milliseconds or one of three markers:
// no limit, the axis's motion timeout (zero or less switches it off), or a stop time worked out
// from speed and deceleration.
bool Cia402Driver::stepTimedOut() {
    const StepRow* row = rowOf(step());
    if (!row || row->limitMs == cia402::kNoLimit) return false;
    std::int64_t limit = row->limitMs;
    if (limit == cia402::kMoveTimeout) {
        limit = axes[0].motionTimeoutMs;
        if (limit <= 0) return false;
    } else if (limit == cia402::kStopTime) {
        // The time to brake from stopSpeed_ plus 250 ms, but at least one second: speed 3000 with
        // deceleration 1000 gives 3250 ms, while speed 500 gives 750 and is raised to 1000. A
        // deceleration of zero or less counts as 1 to avoid dividing by zero, and the 64-bit
        // product cannot overflow.
        const std::int32_t jogDec = axes[0].jog[2];
        const std::int32_t dec = jogDec > 0 ? jogDec : 1;
        limit = std::max<std::int64_t>(1000, static_cast<std::int64_t>(stopSpeed_) * 1000 / dec + 250);
    }
    return stepMs() >= limit;
}

// Only reports the failure: a row with code 0 has the drive's own error reported, any other code
// is raised as a device error. The step is left alone, so the caller must end the machine
// afterwards.
void Cia402Driver::giveUp() {
    const StepRow* row = rowOf(step());
    if (row && row->timeoutText) Log(1, row->timeoutText, stopSpeed_, axes[0].jog[2].load());
    if (!row || row->code == 0) ReportDriveError(row ? row->errorContext : "");
    else RaiseDeviceError(row->code, 0, 0, 0);
}

// Waiting test shared by the steps. The condition is looked at first, so a drive that gets there
// in the very cycle its time runs out still passes. On false the machine may already have been
// ended and the step may be Idle, so the caller must do nothing more than leave its case.
bool Cia402Driver::reached(bool condition) {
    if (condition) return true;
    const StepRow* row = rowOf(step());
    // A negative modeErrorAfterMs switches this check off. Otherwise the error bit counts only
    // once the step has lasted that long.
    if (row && row->modeErrorAfterMs >= 0 && (statusword() & cia402::kModeError) && stepMs() >= row->modeErrorAfterMs) {
        ReportDriveError(row->errorContext);
        endMachine();
    } else if (stepTimedOut()) {
        giveUp();
        endMachine();
    }
    return false;
}

// Finds the running machine by ranges of the Step enumeration, so the steps of one machine must
// stay together and the torque steps must come last. runMachines relies on the same order.
void Cia402Driver::endMachine() {
    const Step s = step();
    if (s >= Step::HomeInit && s <= Step::HomeHaltWait) endHoming();
    else if (s >= Step::JogInit && s <= Step::JogHaltWait) endJog();
    else if (s >= Step::MoveInit && s <= Step::MoveQuickStopWait) EndMove(jogToLimit_);
    else if (s >= Step::TorqueInit) EndTorque();
}

void Cia402Driver::raiseHalt(Step ackStep) {
    // Remembered now because the Halt input or the abort may be gone by the time the drive stands.
    // haltStep uses it to decide whether error 510 is raised.
    haltAskedFor_ = !axes[0].halt && !axes[0].abortRequest;
    setControlword(controlword() | cia402::kHaltBit);
    Log(1, "Halt raised!");
    setStep(ackStep);
}

// Returns true once the halt is finished, by standstill or by timeout; the caller then ends its
// machine. False means call again in the next cycle.
bool Cia402Driver::haltStep() {
    const std::uint16_t sw = statusword();
    const Step s = step();
    const bool acknowledging = isHaltAck(s);
    // Each wait step must directly follow its acknowledge step in the enumeration. hasStep is
    // asked before it is entered, as some drives have no separate wait; for those the acknowledge
    // bit itself ends the halt.
    const Step waitStep = static_cast<Step>(static_cast<int>(s) + 1);
    if (acknowledging && (sw & profile_.haltAcknowledge) && hasStep(waitStep)) {
        Log(2, "Halt ackowledged!");
        setStep(waitStep);
        return false;
    }
    const bool over = (sw & (acknowledging ? profile_.haltAcknowledge : cia402::kModeEnd)) != 0;
    if (!over && !stepTimedOut()) return false;
    // Written after success and timeout alike, replacing the whole control word that raiseHalt had
    // extended with the halt bit.
    setControlword(profile_.restWord);
    if (!over) {
        // The drive never said that it stands: its power is taken, and the motion fails.
        giveUp();
        return true;
    }
    Log(2, "Halt done!");
    // A halt asked for stops the motion and is no fault; the Halt input or an abort is.
    if (!haltAskedFor_) RaiseDeviceError(510, 0, 0, 0);
    return true;
}

// True means that the move is refused and its error already raised: 508 without a reference, 509
// outside the limits. Equal limits mean no limits, and the limits themselves are allowed: with 0
// to 1000, target 1000 passes and 1001 is refused. Moves not marked absoluteChecked pass untested.
bool Cia402Driver::refuseMove(bool absoluteChecked, std::int32_t target) {
    const QVFaxis& ax = axes[0];
    if (!absoluteChecked) return false;
    std::int32_t code = 0;
    if (!Referenced()) code = 508;
    else if (ax.minPosition != ax.maxPosition && (target < ax.minPosition || target > ax.maxPosition)) code = 509;
    if (code) RaiseDeviceError(code, 0, 0, 0);
    return code != 0;
}

// A jog to the limit runs through the move steps but was asked for as a jog, so the matching
// request must be ended; the other one would leave the jog request standing.
void Cia402Driver::endMoveRequest(bool jogToLimit) {
    setStep(Step::Idle);
    powerOffTimer_.Start(true);
    Log(1, "Move End");
    EndRequest(0, jogToLimit ? drivers::Request::Jog : drivers::Request::Move);
}

// Called at the start of a motion; the limit goes to the drive only when it differs from the last
// one sent. currentSent_ is set before the call so that it already holds the new limit there.
void Cia402Driver::applyCurrentLimit() {
    if (axes[0].maxCurrent == currentSent_) return;
    currentSent_ = axes[0].maxCurrent;
    SendCurrentLimit();
}

// The direction comes from jogMode: 1 is positive, any other value negative. jogMagnitude_ itself
// carries no direction.
std::int32_t Cia402Driver::jogVelocity() const {
    const std::int32_t v = DriveUnits(jogMagnitude_);
    return axes[0].jogMode == 1 ? v : -v;
}

// With two-step power the drive is first brought to the switched-on state, and the machine sends
// enable operation once switchedOn confirms it. Otherwise enable operation goes out at once, and
// switchedOn waits for full power.
void Cia402Driver::startPowerUp() {
    if (profile_.twoStepPower) {
        setControlword(cia402::kShutdown);
        RequestMode(cia402::kNoMode);
    } else {
        setControlword(cia402::kEnableOperation);
    }
}

bool Cia402Driver::switchedOn() const {
    return profile_.twoStepPower ? (statusword() & cia402::kSwitchedOn) != 0 : powered();
}

// Settings and configuration --------------------------------------------------------------------------------

bool Cia402Driver::SetCommon(const char* key, std::int64_t v1, std::int32_t v2) {
    const int a = static_cast<int>(v1);
    // The pending flag lies above the low 32 bits, which makes an adjustment of 0 different from
    // no request. Going through an unsigned 32-bit value keeps the sign of a negative adjustment
    // out of the flag: -3 travels as 0xFFFFFFFD and is read back as -3. A second request before
    // the next cycle replaces the first.
    if (KeyIs(key, "AdjustJogSpeed")) {
        // The adjustment is the second argument; the first is not used. The cycle applies it: the output image
        // is the cycle's alone.
        jogAdjustRequest_.store(kJogAdjustPending | static_cast<std::uint32_t>(v2), std::memory_order_release);
    } else if (KeyIs(key, "EncoderScaling")) {
        scaleNum_ = a;
        scaleDenom_ = v2;
    } else if (KeyIs(key, "PowerTimeout")) {
        powerOffDelayMs_ = a;
    } else if (KeyIs(key, "MillimetersPerRound")) {
        // The raw bytes of the argument are copied, not its numeric value converted; the caller
        // passes the number's bit pattern.
        std::memcpy(&millimetersPerRound_, &v1, sizeof millimetersPerRound_);
    } else if (KeyIs(key, "HomePosition")) {
        // Position and flag are set before the homing is requested, because HomeInit reads both.
        homePosition_ = a;
        homePending_ = true;
        Home(0, qvfdrv::kKeep, qvfdrv::kKeep);
    } else {
        return false;
    }
    return true;
}

void Cia402Driver::DeclarePdos(std::uint8_t (*inputs)[8], std::initializer_list<std::uint8_t> inputFlags,
                               std::uint8_t (*outputs)[8], int outputCount) {
    // Identifiers follow the CANopen default scheme, to which the node number is added: inputs at
    // 0x180, 0x280 and so on, outputs at 0x200, 0x300 and so on. The order of inputFlags therefore
    // decides which buffer belongs to which PDO.
    if (!node) return;
    int i = 0;
    for (std::uint8_t flags : inputFlags) {
        node->AddRxPDO(inputs[i], static_cast<std::uint16_t>(0x180 + 0x100 * i), flags);
        ++i;
    }
    for (i = 0; i < outputCount; ++i) node->AddTxPDO(outputs[i], static_cast<std::uint16_t>(0x200 + 0x100 * i));
}

void Cia402Driver::AddStatusBitRows(std::vector<IO_MAP_ROW>& rows, const char* bit12) {
    // The position in the list is the bit number, 0 to 15, so the order must not change. Bit 12 is
    // named by the caller because its meaning depends on the operating mode.
    const char* const names[] = {"Ready",  "On",     "Enable", "Fault", "Vset",  "QuickStop", "Disabled", "Warning",
                                 "Halt",   "Remote", "Target", "Bit11", bit12,   "Error",     "End",      "Ref.Done"};
    for (const char* n : names) rows.push_back({1, n});
}

void Cia402Driver::AddControlBitRows(std::vector<IO_MAP_ROW>& rows, const char* bit4, const char* bit5,
                                     const char* bit9) {
    // Bits 0 to 9 in order; the caller names those that differ between drives.
    const char* const names[] = {"On",         "Power", "QuickStop", "Enable", bit4, bit5, "Relative pos.",
                                 "Fault reset", "Halt",  bit9};
    for (const char* n : names) rows.push_back({1, n});
}

// Collects a name that the drive keeps in pieces of where.size bytes, under successive subindexes
// if where.sub is set, else under successive indexes. Four objects of 4 bytes fill offsets 0, 4, 8
// and 12; objects beyond 16 bytes are not read. Needs a node.
std::string Cia402Driver::ReadDictionaryName(const cia402::NameObjects& where) {
    char stored[17] = {};
    const char layout[2] = {static_cast<char>('0' + where.size), 0};
    const bool bySub = where.sub != 0;
    for (int i = 0; i < where.objects && (i + 1) * where.size <= 16; ++i)
        node->ReadSDOWithLayout(static_cast<std::uint16_t>(where.index + (bySub ? 0 : i)),
                                static_cast<std::uint8_t>(where.sub + (bySub ? i : 0)), where.size,
                                stored + where.size * i, layout);
    // Cuts the name to 15 characters, the same length WriteDictionaryName stores.
    stored[15] = 0;
    return stored;
}

void Cia402Driver::WriteDictionaryName(const cia402::NameObjects& where, const std::string& text) {
    char name16[16] = {};
    // At most 15 characters are taken and the rest stays zero. The padding is sent too, so a
    // shorter name leaves nothing of a longer one in the objects written.
    std::memcpy(name16, text.c_str(), std::min<std::size_t>(text.size(), 15));
    const char layout[2] = {static_cast<char>('0' + where.size), 0};
    const bool bySub = where.sub != 0;
    for (int i = 0; i < where.objects && (i + 1) * where.size <= 16; ++i)
        node->SendSDOWithLayout(static_cast<std::uint16_t>(where.index + (bySub ? 0 : i)),
                                static_cast<std::uint8_t>(where.sub + (bySub ? i : 0)), where.size,
                                name16 + where.size * i, layout);
}

// Also records the refresh time as sent, so that Process does not write it again until it changes.
// The result is ten times the setting: 20 gives 200.
std::int32_t Cia402Driver::encoderInhibit() {
    encoderRefreshSent_ = axes[0].encoderRefreshMs;
    return encoderRefreshSent_ * 10;
}

int Cia402Driver::LoadConfigFile(const std::string& path) {
    const int result = LoadSdoConfig(path.c_str(), false, nullptr);
    // Any failure other than a missing file is logged as a failed write; the caller gets the
    // unchanged result.
    if (result != 0)
        Log(1, "Config file %s: %s", path.c_str(), result == qvfdrv::kConfigMissing ? "missing" : "write failed");
    return result;
}

// Cycle ----------------------------------------------------------------------------------------------------

void Cia402Driver::applyJogAdjust(std::int32_t adjust) {
    const QVFaxis& ax = axes[0];
    jogAdjust_ = adjust;
    const std::int32_t target = targetVelocity();
    const std::int32_t highest = ax.maxJogSpeed, lowest = ax.minJogSpeed;
    // One count of adjustment is about one percent of the highest jog speed, in whole numbers:
    // 1024 gives steps of 10, and below 103 the step is 0. With no highest speed set, the
    // adjustment changes nothing.
    std::int32_t magnitude = std::abs(target) + jogAdjust_ * (highest * 5 / 512);
    if (highest && magnitude > highest) magnitude = highest;
    // Tested after the upper limit, so the lowest speed wins if the two contradict each other.
    if (magnitude < lowest) magnitude = lowest;
    setTargetVelocity(target < 0 ? -magnitude : magnitude);
    // The next periodic adjustment in runJog then comes a full interval later, not right after
    // this one.
    jogAdjustTimer_.Start(true);
}

void Cia402Driver::Process() {
    QVFaxis& ax = axes[0];
    // The exchange takes and clears the request in one operation, so an adjustment stored
    // meanwhile by another thread is kept for the next cycle and none is applied twice.
    if (const std::uint64_t r = jogAdjustRequest_.exchange(0, std::memory_order_acquire); r & kJogAdjustPending)
        applyJogAdjust(static_cast<std::int32_t>(static_cast<std::uint32_t>(r)));
    if (LogLevel() >= 4) traceWords();
    if (ax.encoderRefreshMs != encoderRefreshSent_) {
        encoderRefreshSent_ = ax.encoderRefreshMs;
        WriteValue(static_cast<std::uint16_t>(0x1800 + profile_.encoderPdo), 5, 2,
                   static_cast<std::uint32_t>(ax.encoderRefreshMs * 10));
        Log(2, "encoder refresh changed to %d ms", ax.encoderRefreshMs.load());
    }
    // After power is withdrawn no machine runs until the drive reports both power bits clear, so a
    // new request cannot switch it on again halfway. With a delay of 500 ms the wait ends after
    // 2000 ms at the latest. The cycle that releases the latch still returns; the machines go on
    // in the next one.
    if (powerOffLatch_) {
        if ((statusword() & kPowerBits) == 0) {
            powerOffLatch_ = false;
        } else if (latchTimer_.ElapsedMs() >= powerOffDelayMs_ + kPowerOffGraceMs) {
            // A drive that never reports the power off must not hold back every later request.
            powerOffLatch_ = false;
            Log(1, "---------------------> disable power timeout");
        }
        return;
    }
    runMachines();
    PublishMachine(step() != Step::Idle);
}

void Cia402Driver::runMachines() {
    QVFaxis& ax = axes[0];
    const Step s = step();
    const bool homing = s >= Step::HomeInit && s <= Step::HomeHaltWait;
    const bool moving = s >= Step::MoveInit && s <= Step::MoveQuickStopWait;
    const bool torque = s >= Step::TorqueInit;
    // The order of the branches is the priority: homing, move, torque, jog, idle. Homing and
    // torque are also chosen by their step, so they run to their end after the request is gone.
    if (Requested(0, drivers::Request::Home) || homing) {
        runHoming();
    } else if (Requested(0, drivers::Request::Move)) {
        runMove(false);
    } else if (profile_.hasTorque && (Requested(0, drivers::Request::Velocity) || torque)) {
        RunTorque();
    } else if (Requested(0, drivers::Request::Jog) || s != Step::Idle) {
        // A jog to the limit runs as a move; once begun it finishes as one.
        if (moving || (s == Step::Idle && ax.minPosition != ax.maxPosition && Referenced())) runMove(true);
        else runJog();
    } else {
        runIdle();
    }
}

void Cia402Driver::runIdle() {
    QVFaxis& ax = axes[0];
    // Reached only when nothing runs and nothing is requested, so an abort cannot linger and stop
    // the next motion.
    ax.abortRequest = 0;
    if (ax.power) {
        // The power-off delay counts from the moment Power is withdrawn, however long the axis stood before.
        powerOffTimer_.Start(true);
        // A fault takes the enable bits away entirely, while a halt only falls back to the
        // profile's rest word. In normal standing the bits are added, which keeps the others in
        // the word.
        if (ax.fault) setControlword(0);
        else if (ax.halt) setControlword(profile_.restWord);
        else setControlword(controlword() | cia402::kEnableOperation);
    } else if (powerOffTimer_.Expired(powerOffDelayMs_)) {
        // Logged only if the word held bits beyond the rest word, so an axis that is already off
        // does not fill the log.
        if (controlword() & ~profile_.restWord) Log(1, "disable power");
        setControlword(0);
        powerOffLatch_ = true;
        latchTimer_.Start(true);
    }
}

// Homing ---------------------------------------------------------------------------------------------------

void Cia402Driver::endHoming() {
    // HomeInit changed the drive's home position and method for this one homing. The position goes
    // back to 0 and the method to the one HomeInit read.
    if (homePending_) {
        WriteValue(profile_.homePositionIndex, profile_.homePositionSub, 4, 0);
        WriteValue(0x6098, 0, 1, savedHomeMethod_);
        homePending_ = false;
    }
    setControlword(profile_.restWord);
    HomingEnded();
    setStep(Step::Idle);
    homeRetries_ = 0;
    EndRequest(0, drivers::Request::Home);
}

// For a halt that comes before HomeInit: nothing was written to the drive yet, so unlike endHoming
// there is nothing to put back and the control word stays as it is.
void Cia402Driver::dropHoming() {
    Log(2, "Home halted before its start");
    homePending_ = false;
    setStep(Step::Idle);
    EndRequest(0, drivers::Request::Home);
}

void Cia402Driver::runHoming() {
    QVFaxis& ax = axes[0];
    if (ax.fault && step() != Step::Idle) {
        // The drive's fault ends the homing; its error is raised where the fault is seen.
        endHoming();
        return;
    }
    const std::uint16_t sw = statusword();
    const Step s = step();
    // HomeEnd is left out because it must first see whether home was attained before the halt, and
    // the two halt steps because they already handle it.
    if (IsHalted(0) && s != Step::HomeEnd && s != Step::HomeHaltAck && s != Step::HomeHaltWait) {
        if (s == Step::Idle) {
            dropHoming();
        } else if (s == Step::HomeWaitStart || s == Step::HomeWaitEnd) {
            // The drive homes: its halt interrupts the homing, which ends once the drive stands.
            raiseHalt(Step::HomeHaltAck);
        } else {
            // Powered, or still powering up: nothing moves yet.
            Log(2, "Home halted before its start");
            endHoming();
        }
        return;
    }
    switch (s) {
    default:
        // Idle leads here, and so does a step of another machine when homing takes over from it.
        setStep(Step::HomeInit);
        [[fallthrough]];
    case Step::HomeInit: {
        std::int32_t method = 0;
        if (ReadValue(0x6098, 0, 1, method)) savedHomeMethod_ = static_cast<std::uint8_t>(method);
        if (homePending_) {
            WriteValue(0x6098, 0, 1, kHomeByPositionMethod);
            WriteValue(profile_.homePositionIndex, profile_.homePositionSub, 4,
                       static_cast<std::uint32_t>(homePosition_));
        }
        applyCurrentLimit();
        // In CiA 402 subindex 1 is the speed for finding the switch and subindex 2 the one for
        // finding zero. A speed of zero leaves the drive's own value in place unless the profile
        // wants zeros written.
        if (ax.home[1] || profile_.homeSpeedsWhenZero)
            WriteValue(0x6099, 0x01, 4, static_cast<std::uint32_t>(DriveUnits(ax.home[1])));
        if (ax.home[0] || profile_.homeSpeedsWhenZero)
            WriteValue(0x6099, 0x02, 4, static_cast<std::uint32_t>(DriveUnits(ax.home[0])));
        SetRamps(ax.homeAcceleration, ax.homeDeceleration, Ramp::Home);
        startPowerUp();
        Log(2, profile_.homeStartText, DriveUnits(ax.home[1]), DriveUnits(ax.home[0]),
            DriveUnits(ax.homeAcceleration), DriveUnits(ax.homeDeceleration));
        setStep(Step::HomeWaitPower);
        break;
    }
    case Step::HomeWaitPower:
        // Must come before reached, which would end the homing on the same timeout. With two
        // retries allowed, the first two timeouts go back to HomeInit and the third is given up.
        if (!switchedOn() && stepTimedOut() && homeRetries_ < profile_.homePowerRetries) {
            ++homeRetries_;
            setControlword(cia402::kQuickStopPulse);
            Log(2, "Home wait power1 retry: %d", homeRetries_);
            setStep(Step::HomeInit);
            break;
        }
        if (reached(switchedOn())) {
            HomingPowered();
            RequestMode(cia402::kHoming);
            if (profile_.twoStepPower) setControlword(cia402::kEnableOperation);
            Log(3, "Home Driver Power");
            setStep(profile_.twoStepPower ? Step::HomeWaitEnable : Step::HomeWaitOpMode);
        }
        break;
    case Step::HomeWaitEnable:
        if (reached(powered())) {
            RequestMode(cia402::kHoming);
            Log(3, "Home Driver Enabled");
            setStep(Step::HomeWaitOpMode);
        }
        break;
    case Step::HomeWaitOpMode:
        // The start bit has its homing meaning only in homing mode, so it is raised only after the
        // drive shows that mode.
        if (reached(displayMode() == cia402::kHoming)) {
            Log(3, "Home OpMode ok");
            setControlword(cia402::kHomingStart);
            setStep(Step::HomeWaitStart);
        }
        break;
    case Step::HomeWaitStart:
        // The target bit going away shows that the drive has begun to move. A drive already at
        // home may never drop it, so a profile can accept bit 12, home attained, as the end
        // instead.
        if (sw & cia402::kModeError) {
            Log(1, "Homing Error");
            RaiseDeviceError(502, 0, 0, 0);
            endHoming();
        } else if (!(sw & cia402::kTarget)) {
            setStep(Step::HomeWaitEnd);
        } else if (profile_.homeAttainedEnds && (sw & cia402::kModeBit12)) {
            setStep(Step::HomeEnd);
        } else if (stepTimedOut()) {
            giveUp();
            endHoming();
        }
        break;
    case Step::HomeWaitEnd:
        // The bit's return says only that the motion is over; HomeEnd decides between success and
        // error.
        if (sw & cia402::kTarget) {
            setStep(Step::HomeEnd);
        } else if (stepTimedOut()) {
            giveUp();
            endHoming();
        }
        break;
    case Step::HomeEnd:
        // The homing is done when the drive says it attained its home, not when it stopped: a homing that stops
        // with its error, or interrupted, leaves no reference.
        if (sw & cia402::kModeError) {
            Log(1, "Homing Error");
            RaiseDeviceError(502, 0, 0, 0);
            endHoming();
        } else if (sw & cia402::kModeBit12) {
            Homed();
            endHoming();
        } else if (IsHalted(0)) {
            // Stopped before its home, as it was asked to: no reference, and no fault.
            Log(2, "Home halted");
            endHoming();
        } else if (stepMs() >= cia402::kHomeAttainedLimitMs) {
            Log(1, "Home Execution Ended without reference");
            RaiseDeviceError(508, 0, 0, 0);
            endHoming();
        }
        break;
    case Step::HomeHaltAck:
    case Step::HomeHaltWait:
        if (haltStep()) endHoming();
        break;
    }
}

// Jog ------------------------------------------------------------------------------------------------------

void Cia402Driver::endJog() {
    setStep(Step::Idle);
    powerOffTimer_.Start(true);
    JogEnded();
    EndRequest(0, drivers::Request::Jog);
}

void Cia402Driver::runJog() {
    QVFaxis& ax = axes[0];
    // A fault skips the remaining steps. The step is read again below, so JogEnd is carried out in
    // this same call.
    if (ax.fault && step() != Step::Idle && step() != Step::JogEnd) setStep(Step::JogEnd);
    const std::uint16_t sw = statusword();
    const bool request = Requested(0, drivers::Request::Jog);
    const Step s = step();
    auto clampJog = [&](std::int32_t m) {
        const std::int32_t highest = ax.maxJogSpeed;
        if (highest && m > highest) m = highest;
        return std::max(m, ax.minJogSpeed.load());
    };
    // The limited speed is written back to jog[0]. Without that, a setting of 1200 with a highest
    // speed of 1000 would differ from jogMagnitude_ in each cycle and be sent and logged again and
    // again.
    auto newSpeed = [&](std::int32_t magnitude, const char* text) {
        jogMagnitude_ = clampJog(magnitude);
        ax.jog[0] = jogMagnitude_;
        setTargetVelocity(jogVelocity());
        Log(4, text, jogMagnitude_);
    };
    // Earlier steps have no set point other than zero yet, and JogWaitEnd is already stopping.
    if ((s == Step::JogWaitOpMode || s == Step::JogWaitStart || s == Step::JogWaitRelease) && halted()) {
        raiseHalt(Step::JogHaltAck);
        return;
    }
    switch (s) {
    default:
        setStep(Step::JogInit);
        [[fallthrough]];
    case Step::JogInit:
        applyCurrentLimit();
        jogMagnitude_ = std::abs(ax.jog[0]);
        if (ax.maxJogSpeed && jogMagnitude_ > ax.maxJogSpeed) jogMagnitude_ = ax.maxJogSpeed;
        SetRamps(ax.jog[1], ax.jog[2], Ramp::Jog);
        Log(2, profile_.jogStartText, ax.jogMode == 1 ? "Positive" : "Negative", jogMagnitude_, currentSent_,
            DriveUnits(ax.jog[1]), DriveUnits(ax.jog[2]));
        // Clears a set point left from before, so the drive does not turn as soon as it is
        // enabled. The real speed follows only when velocity mode is confirmed.
        setTargetVelocity(0);
        startPowerUp();
        // Set as the jog starts, not when it ends.
        ax.done.Set();
        setStep(Step::JogWaitPower);
        break;
    case Step::JogWaitPower:
        if (reached(switchedOn())) {
            RequestMode(cia402::kProfileVelocity);
            if (profile_.twoStepPower) setControlword(cia402::kEnableOperation);
            Log(3, "Jog Driver Power");
            setStep(profile_.twoStepPower ? Step::JogWaitEnable : Step::JogWaitOpMode);
        }
        break;
    case Step::JogWaitEnable:
        if (reached(powered())) {
            RequestMode(cia402::kProfileVelocity);
            Log(3, "Jog Driver Enabled");
            setStep(Step::JogWaitOpMode);
        }
        break;
    case Step::JogWaitOpMode:
        if (reached(displayMode() == cia402::kProfileVelocity)) {
            Log(3, "Jog OpMode");
            setTargetVelocity(jogVelocity());
            setStep(Step::JogWaitStart);
        }
        break;
    case Step::JogWaitStart:
        if (reached(displayMode() == cia402::kProfileVelocity)) setStep(Step::JogWaitRelease);
        break;
    case Step::JogWaitRelease:
        if (request && (sw & cia402::kModeError)) {
            ReportDriveError(rowOf(s)->errorContext);
            endJog();
        } else if (!request) {
            setTargetVelocity(0);
            // Keeps the speed the braking starts from; stepTimedOut needs it to work out the stop
            // time.
            stopSpeed_ = jogMagnitude_;
            Log(4, "Jog stop");
            setStep(Step::JogWaitEnd);
        } else {
            // Without an adjustment the speed follows changes of jog[0]. With one, it moves on by
            // a step per interval until a limit holds it; an interval of 0 in the profile switches
            // this off.
            if (jogAdjust_ == 0) {
                if (ax.jog[0] != jogMagnitude_) newSpeed(ax.jog[0], "Jog speed changed (%d)");
            } else if (profile_.jogAdjustEveryMs && jogAdjustTimer_.Expired(profile_.jogAdjustEveryMs)) {
                newSpeed(std::abs(targetVelocity()) + (ax.maxJogSpeed * 5 / 512) * jogAdjust_, "Jog speed adjusted %d");
            }
            if (profile_.rampsFollowJog) SetRamps(ax.jog[1], ax.jog[2], Ramp::Jog);
        }
        break;
    case Step::JogWaitEnd:
        // A new request during braking takes the jog up again at once, without another power-up.
        // In velocity mode bit 12 means standstill, and it is tested before the error bit, so a
        // drive that has stopped ends normally.
        if (request) {
            jogMagnitude_ = ax.jog[0];
            setTargetVelocity(jogVelocity());
            setStep(Step::JogWaitRelease);
        } else if (sw & cia402::kModeBit12) {
            powerOffTimer_.Start(true);
            setStep(Step::JogEnd);
        } else if (sw & cia402::kModeError) {
            ReportDriveError(rowOf(s)->errorContext);
            endJog();
        } else if (stepTimedOut()) {
            giveUp();
            endJog();
        }
        break;
    case Step::JogEnd:
        Log(2, "%s", profile_.jogEndText);
        endJog();
        break;
    case Step::JogHaltAck:
    case Step::JogHaltWait:
        if (haltStep()) endJog();
        break;
    }
}

// Move -----------------------------------------------------------------------------------------------------

void Cia402Driver::runMove(bool jogToLimit) {
    // Kept for endMachine, which has to end the right request when reached gives up inside the
    // drive's own RunMove.
    jogToLimit_ = jogToLimit;
    // As in the jog, a fault leads straight to MoveEnd, which is carried out in this same call.
    if (axes[0].fault && step() != Step::Idle && step() != Step::MoveEnd) setStep(Step::MoveEnd);
    switch (step()) {
    case Step::MoveEnd:
        // The end position from a fresh input PDO.
        if (node) node->RequestPDO(1);
        EndMove(jogToLimit);
        break;
    case Step::MoveHaltAck:
    case Step::MoveHaltWait:
        if (haltStep()) EndMove(jogToLimit);
        break;
    default:
        RunMove(jogToLimit);
        break;
    }
}

// Trace ----------------------------------------------------------------------------------------------------

void Cia402Driver::bitText(char* text, std::size_t size, std::uint16_t word, bool status, int mode) const {
    static const char* const statusNames[] = {"READY", "ON", "ENABLE", "FAULT", "VSET", "QSTOP", "DISABLED", "WARNING"};
    static const char* const controlNames[] = {"ON", "POWER", "QSTOP", "ENABLE"};
    std::size_t n = 0;
    text[0] = 0;
    for (int b = 0; b < 16; ++b) {
        if (!(word >> b & 1)) continue;
        char number[8];
        std::snprintf(number, sizeof number, "%d", b);
        const char* s = nullptr;
        if (status) {
            // These modes name no status bit.
            if (mode == 2 || mode == 5 || mode == 7) continue;
            if (b < 8) s = statusNames[b];
            else if (b == 10 && (mode == 1 || mode == 3 || mode == 4 || mode == 6)) s = "TARGET";
            else if (b == 12 && mode == 1) s = "T.ACK";
            else if (b == 12 && (mode == 3 || mode == 4)) s = "STEADY";
            else s = StatusBitName(b, mode);
        } else {
            if (b < 4) s = controlNames[b];
            else if (b == 7) s = "RESET";
            else if (b == 8) s = "HALT";
            else if (mode == 6 && b == 4) s = "START";
            else if (mode == 1 && b >= 4 && b <= 6) s = b == 4 ? "SETPOINT" : b == 5 ? "IMMEDIATE" : "RELATIVE";
            else s = ControlBitName(b, mode);
        }
        // Compared by address, not by text: kBitNumber is a marker with which a drive asks for
        // "BIT9" instead of a plain "9".
        if (s == cia402::kBitNumber) {
            std::snprintf(number, sizeof number, "BIT%d", b);
            s = number;
        }
        // snprintf returns the full length even when it had to cut, so n can pass size; from then
        // on a size of 0 is given and nothing more is written.
        n += std::snprintf(text + n, n < size ? size - n : 0, "%s ", s ? s : number);
    }
}

void Cia402Driver::traceWords() {
    // Modes above 7 are named as mode 0, but tracedMode_ keeps the real number, so a change
    // between two such modes is still logged.
    const int m = displayMode() <= 7 ? displayMode() : 0;
    char text[200];
    const std::uint16_t sw = statusword();
    // The last traced value is kept, so a line appears only on a change and not in each cycle.
    if (sw != tracedStatus_) {
        tracedStatus_ = sw;
        bitText(text, sizeof text, sw, true, m);
        TraceStatus(text);
    }
    if (displayMode() != tracedMode_) {
        tracedMode_ = displayMode();
        Log(4, "OPMODE: %s", cia402::ModeName(m));
    }
    TraceMore();
    const std::uint16_t cw = controlword();
    if (cw != tracedControl_) {
        tracedControl_ = cw;
        bitText(text, sizeof text, cw, false, m);
        Log(4, "CONTROL: %s", text);
    }
    if (currentSent_ != tracedCurrent_) {
        tracedCurrent_ = currentSent_;
        Log(5, "I_MAX %d", currentSent_);
    }
}
