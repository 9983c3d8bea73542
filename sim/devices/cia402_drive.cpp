/*
 * Models a CiA 402 servo drive, either a plain one or the LXM32M with its manufacturer objects.
 * Each step reads the controlword, runs the power state machine, then the motion of the active
 * operating mode, and last publishes statusword, position and velocity to the object dictionary.
 * Position and speed are kept as doubles in position units and units per second; scaling factors
 * convert speeds and ramps from and to the objects. Rising control bits are found by comparing
 * with the controlword of the previous step. Write handlers react between steps and use the time
 * of the last step.
 */
#include "sim/devices/cia402_drive.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {

constexpr std::uint32_t kAccessCode = 0x4252564D;
constexpr std::uint32_t kWarmStartCode = 0xA55A;
constexpr std::uint16_t kRestartRequired = 0x110E;
constexpr std::uint32_t kDefaultMotorCode = 15732101;  // BMI1002P16A
constexpr double kFactoryUnitsPerTurn = 131072;  // the position scaling the drive leaves the factory with
constexpr std::int64_t kPositionTraceUs = 250000;

// QV_SIM_TRACE_MOVES set: every profile-position move that ends is told on standard error, and a moving one's
// position every quarter of a second, so that a test of the whole machine sees its axes from outside the
// controller.
bool traceMoves() {
    static const bool on = std::getenv("QV_SIM_TRACE_MOVES") != nullptr;
    return on;
}

// Sub-indexes in this text are decimal while the code below writes them in hex: entries 39 to 42
// of 0x3001 are the 0x27 to 0x2A that hold the dictionary name. An object the code reads needs its
// entry here, since many reads fall back to a default without an error when it is absent.
std::string lexiumDescription() {
    using odtext::map;
    std::string s = odtext::identity(0x00420192, "LXM32M", 0x0800005A, 0x01640000);
    s += odtext::pdo(true, 1, 0x200, 0xFF, {map(0x300B, 0x0C, 16), map(0x300B, 0x0D, 16), map(0x3008, 0x11, 16)});
    s += odtext::pdo(true, 2, 0x300, 0xFF, {map(0x607A, 0, 32), map(0x6081, 0, 32)});
    s += odtext::pdo(true, 3, 0x400, 0xFF, {map(0x6083, 0, 32), map(0x6084, 0, 32)});
    s += odtext::pdo(true, 4, 0x500, 0xFF, {map(0x6040, 0, 16), map(0x6071, 0, 16), map(0x60FF, 0, 32)});
    s += odtext::pdo(false, 1, 0x180, 0xFF, {map(0x6041, 0, 16), map(0x300B, 1, 16), map(0x6064, 0, 32)});
    s += odtext::pdo(false, 2, 0x280, 0xFF, {map(0x6061, 0, 8)});
    s += odtext::pdo(false, 3, 0x380, 0xFF, {map(0x6064, 0, 32), map(0x606C, 0, 32)});
    s += odtext::pdo(false, 4, 0x480, 0xFF, {map(0x3008, 0x0F, 16)});
    s += R"(# identification and dictionary name
0x3001 1 u32 ro 1250
0x3001 2 u16 ro 201
0x3001 4 u16 ro 7
0x3001 11 u32 rw 0
0x3001 29 u16 rw 0
0x3001 39 u32 rw 0
0x3001 40 u32 rw 0
0x3001 41 u32 rw 0
0x3001 42 u32 rw 0
# commands: save, restore, motor data
0x3004 1 u16 rw 0
0x3004 15 u32 rw 0
0x3004 16 u32 rw 0
# scaling, ramps, monitoring
0x3006 3 u16 rw 0
0x3006 6 u16 rw 0
0x3006 7 i32 rw 131072
0x3006 8 i32 rw 1
0x3006 13 u16 rw 0
0x3006 33 i32 rw 1
0x3006 34 i32 rw 1
0x3006 48 i32 rw 1
0x3006 49 i32 rw 1
0x3006 61 u16 rw 0
0x3006 62 u16 rw 0
0x3006 64 i32 rw 20
# digital inputs and outputs
0x3007 1 u16 rw 1
0x3007 2 u16 rw 22
0x3007 3 u16 rw 23
0x3007 4 u16 rw 21
0x3007 5 u16 rw 1
0x3007 6 u16 rw 1
0x3007 11 u16 rw 1
0x3008 15 u16 ro 0
0x3008 17 u16 rw 0
# position registers
0x300B 1 u16 ro 0
0x300B 2 u16 rw 0
0x300B 3 u16 rw 0
0x300B 4 u16 rw 0
0x300B 5 u16 rw 0
0x300B 8 i32 rw 0
0x300B 10 i32 rw 0
0x300B 12 u16 rw 2
0x300B 13 u16 rw 2
0x300B 14 u16 rw 2
0x300B 15 u16 rw 2
0x300B 18 i32 rw 0
0x300B 19 i32 rw 0
0x300B 20 i32 rw 0
0x300B 21 i32 rw 0
# motor
0x300D 2 u32 ro 0
0x300D 6 u16 ro 300
0x3011 12 u16 rw 300
0x301C 8 u32 ro 0
0x301C 9 u16 ro 0
0x301C 12 u32 ro 0
0x3028 11 i32 rw 0
0x3041 11 u16 rw 0
0x3041 12 u16 rw 0
0x3041 13 u16 rw 0
0x3041 14 u16 rw 0
# I/O module
0x304F 1 i16 ro 0
0x304F 5 i16 ro 0
0x304F 36 i16 rw 0
0x304F 46 i16 rw 0
0x304F 53 u16 ro 0
0x304F 55 u16 rw 0
# drive profile
0x603F 0 u16 ro 0
0x6040 0 u16 rw 0
0x6041 0 u16 ro 0x0240
0x6060 0 i8 rw 0
0x6061 0 i8 ro 0
0x6064 0 i32 ro 0
0x606C 0 i32 ro 0
0x6071 0 i16 rw 0
0x607A 0 i32 rw 0
0x6081 0 u32 rw 60000
0x6083 0 u32 rw 600000
0x6084 0 u32 rw 600000
0x6087 0 u32 rw 10000
0x6098 0 i8 rw 1
0x6099 0 u8 ro 2
0x6099 1 u32 rw 60000
0x6099 2 u32 rw 6000
0x60FF 0 i32 rw 0
)";
    return s;
}

ObjectDictionary parseOrThrow(const std::string& description, std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(description, nodeId, &error);
    if (!od) throw std::logic_error("drive dictionary: " + error);
    return std::move(*od);
}

// The state bits of the statusword; publish() adds 0x0200 and the mode bits, so an enabled drive
// starts from 0x0237. Switched on, enabled and quick stop also carry bit 4, voltage present.
// NotReady has no state bits and falls to the default.
std::uint16_t powerBits(Cia402Drive::Power p) {
    switch (p) {
    case Cia402Drive::Power::SwitchOnDisabled: return 0x0040;
    case Cia402Drive::Power::ReadyToSwitchOn: return 0x0021;
    case Cia402Drive::Power::SwitchedOn: return 0x0033;
    case Cia402Drive::Power::OperationEnabled: return 0x0037;
    case Cia402Drive::Power::QuickStopActive: return 0x0017;
    case Cia402Drive::Power::Fault: return 0x0008;
    default: return 0;
    }
}

}  // namespace

std::unique_ptr<Cia402Drive> Cia402Drive::makeLxm32(std::uint8_t nodeId) {
    auto drive = std::make_unique<Cia402Drive>(parseOrThrow(lexiumDescription(), nodeId), nodeId, true);
    // The motor code is set before save() so that the saved state includes it.
    drive->setMotorCode(kDefaultMotorCode);
    drive->save();
    return drive;
}

Cia402Drive::Cia402Drive(ObjectDictionary dictionary, std::uint8_t nodeId, bool lexium)
    : DeviceModel(std::move(dictionary), nodeId), lexium_(lexium) {
    nameBit("fault", kStatusword, 0, 3);
    nameBit("target", kStatusword, 0, 10);
    nameBit("mode_end", kStatusword, 0, 14);
    nameBit("ref_ok", kStatusword, 0, 15);
    // A drive sees each controlword as it is written: a reset pulse (0, 0x80, 0 by SDO) shorter than a step of
    // the model still clears the fault.
    onWrite(kControlword, 0, [this](const WriteEvent& e) -> std::uint32_t {
        if ((e.value & 0x80) && !(e.oldValue & 0x80)) resetFault();
        return 0;
    });
    if (!lexium_) return;
    autoClear(0x3004, 0x10, kCommandUs);
    autoClear(0x3004, 0x0F, kCommandUs);
    onWrite(0x3004, 0x01, [this](const WriteEvent& e) -> std::uint32_t {
        // The save ends when the drive has written its memory; only then is the value back to 0.
        if (e.value) saveDoneAt_ = now_ + kCommandUs;
        return 0;
    });
    onWrite(0x3001, 0x1D, [this](const WriteEvent& e) -> std::uint32_t {
        // Both checks come before the restart is armed: the value written must be the command
        // code, and the access code must already stand in 0x3001:11. Either refusal leaves the
        // drive running.
        if (e.value != kWarmStartCode) return sdoabort::kValueTooHigh;
        if (value(0x3001, 0x0B).value_or(0) != kAccessCode) return sdoabort::kUnsupportedAccess;
        // The drive answers the command, then restarts: silent from here to its boot-up.
        warmStarting_ = true;
        restartAfter(kWarmStartUs);
        return 0;
    });
    // Marks a parameter change for the restart notice after a save. The three skipped indexes do
    // not count, nor do PDO writes or writing the value already there. The mark stays until a
    // reboot, so each save before that repeats the notice.
    for (std::uint16_t index = 0x3005; index <= 0x3060; ++index) {
        if (index == 0x3008 || index == 0x300B || index == 0x3011) continue;
        onWrite(index, kAnySub, [this](const WriteEvent& e) -> std::uint32_t {
            if (e.source == WriteSource::Sdo && e.value != e.oldValue) parametersChanged_ = true;
            return 0;
        });
    }
}

void Cia402Drive::injectFault(std::uint16_t errorCode) {
    std::lock_guard lock(mutex());
    enterFault(errorCode, errorCode, {});
}

// Movement ends without a ramp. Error code and statusword are set before the emergency goes out,
// so a controller that reacts to the message can already read the fault. The reference survives:
// homed_ is not cleared.
void Cia402Drive::enterFault(std::uint16_t errorCode, std::uint16_t emcyCode, const std::uint8_t (&data)[5]) {
    power_ = Power::Fault;
    moving_ = homing_ = false;
    vel_ = 0;
    modeEnded_ = true;
    setValue(kErrorCode, 0, errorCode);
    publish(lastCw_);
    emergency(emcyCode, 0x01, data);
}

double Cia402Drive::settingHomePosition() {
    return static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value(0x3028, 0x0B).value_or(0))));
}

void Cia402Drive::setModeStuck(bool stuck) {
    std::lock_guard lock(mutex());
    modeStuck_ = stuck;
}
void Cia402Drive::setStalled(bool stalled) {
    std::lock_guard lock(mutex());
    stalled_ = stalled;
}
void Cia402Drive::setPowerRefused(bool refused) {
    std::lock_guard lock(mutex());
    powerRefused_ = refused;
}
void Cia402Drive::setModeErrorOnStart(bool on) {
    std::lock_guard lock(mutex());
    modeErrorOnStart_ = on;
}
void Cia402Drive::setHaltIgnored(bool ignored) {
    std::lock_guard lock(mutex());
    haltIgnored_ = ignored;
}
// Read when a homing starts, so a change during a run applies to the next one. The ending set
// below is read when the run ends and can still be changed meanwhile.
void Cia402Drive::setHomingUs(std::int64_t us) {
    std::lock_guard lock(mutex());
    homingUs_ = us;
}
void Cia402Drive::setHomingEnd(HomingEnd end) {
    std::lock_guard lock(mutex());
    homingEnd_ = end;
}

void Cia402Drive::setStoredDictionaryName(const std::string& name) {
    std::lock_guard lock(mutex());
    // Names over 16 characters are cut and shorter ones filled with zeros, at which reading back
    // stops. A name starting with ABCD puts 0x41424344 in 0x3001:39.
    char text[16] = {};
    for (std::size_t i = 0; i < name.size() && i < 16; ++i) text[i] = name[i];
    // The drive keeps each group of four characters as a number whose first character is the highest byte.
    for (int i = 0; i < 4; ++i) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<std::uint8_t>(text[4 * i + k]);
        setValue(0x3001, static_cast<std::uint8_t>(0x27 + i), v);
    }
    save();
}

std::string Cia402Drive::storedDictionaryName() const {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t v = static_cast<std::uint32_t>(value(0x3001, static_cast<std::uint8_t>(0x27 + i)).value_or(0));
        for (int k = 3; k >= 0; --k) {
            char c = static_cast<char>(v >> (8 * k));
            if (!c) return name;
            name += c;
        }
    }
    return name;
}

void Cia402Drive::setMotorCode(std::uint32_t code) { setValue(0x300D, 0x02, code); }

void Cia402Drive::setPosition(double position) {
    std::lock_guard lock(mutex());
    pos_ = target_ = position;
    vel_ = 0;
    moving_ = false;
    // Makes the refresh test in publish() true, so the new position reaches the dictionary now and
    // not after the rest of the refresh interval.
    positionAt_ = -kPositionRefreshUs;
    publish(lastCw_);
}

Cia402Drive::Power Cia402Drive::power() const {
    std::lock_guard lock(mutex());
    return power_;
}
double Cia402Drive::position() const {
    std::lock_guard lock(mutex());
    return pos_;
}
double Cia402Drive::velocity() const {
    std::lock_guard lock(mutex());
    return vel_ / velocityFactor();
}
int Cia402Drive::warmStarts() const {
    std::lock_guard lock(mutex());
    return warmStarts_;
}

// The axis does not move during a restart, so pos_ is kept and written back to the dictionary, but
// the reference is lost and must be homed again. Only a restart asked for by the warm start
// command raises warmStarts_.
void Cia402Drive::onReboot() {
    power_ = Power::SwitchOnDisabled;
    moving_ = homing_ = homed_ = false;
    vel_ = torque_ = 0;
    setpointAck_ = modeError_ = false;
    targetReached_ = modeEnded_ = true;
    lastCw_ = 0;
    saveDoneAt_ = 0;
    if (warmStarting_) ++warmStarts_;
    warmStarting_ = false;
    transitionAt_ = modeChangeAt_ = 0;
    parametersChanged_ = false;
    auto& od = dictionary();
    od.set(kControlword, 0, 0);
    od.set(kModeDisplay, 0, 0);
    od.set(kPosition, 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(std::lround(pos_))));
    od.set(kStatusword, 0, 0x0240);
}

void Cia402Drive::lexiumCommands(std::int64_t nowUs) {
    // A saveDoneAt_ of 0 means no save is running. The command object goes back to 0 before
    // save(), so the saved state does not hold a pending command.
    if (saveDoneAt_ && nowUs >= saveDoneAt_) {
        saveDoneAt_ = 0;
        setValue(0x3004, 0x01, 0);
        save();
        // Parameters that take effect only after a restart were changed: the drive says so.
        if (parametersChanged_) setValue(0x301C, 0x09, kRestartRequired);
    }
}

double Cia402Drive::scaleRatio(std::uint8_t numerator, std::uint8_t denominator, double factory) const {
    auto get = [&](std::uint8_t sub) {
        const auto raw = static_cast<std::uint32_t>(value(kScaling, sub).value_or(0));
        return static_cast<double>(static_cast<std::int32_t>(raw));
    };
    const double n = get(numerator), d = get(denominator);
    // The real drive refuses a scaling of 0 or below; the model keeps its factory setting then.
    return n > 0 && d > 0 ? n / d : factory;
}

// Position units per second for one velocity unit. The position pair goes in denominator first to
// give units per turn. At the factory ratios 131072 and 1 this is 131072 / 60, about 2184.5, so a
// velocity of 60 is one turn per second. An entry of 0 or below drops its whole pair to the
// factory ratio.
double Cia402Drive::velocityFactor() const {
    if (!lexium_) return 1.0;
    return scaleRatio(kPositionDenominator, kPositionNumerator, kFactoryUnitsPerTurn) *
           scaleRatio(kVelocityNumerator, kVelocityDenominator, 1.0) / 60.0;
}

// The same conversion for ramps: at the factory ratios, 600 ramp units are 1310720 position units
// per second squared.
double Cia402Drive::rampFactor() const {
    if (!lexium_) return 1.0;
    return scaleRatio(kPositionDenominator, kPositionNumerator, kFactoryUnitsPerTurn) *
           scaleRatio(kRampNumerator, kRampDenominator, 1.0) / 60.0;
}

// The order matters. now_ comes first because the stages time themselves by it; power runs before
// motion so that a move can start in the step that enables operation; publish() sees the result of
// both. lastCw_ changes last, or the stages would no longer find a rising bit.
void Cia402Drive::onStep(std::int64_t nowUs, std::int64_t elapsedUs) {
    now_ = nowUs;
    if (lexium_) lexiumCommands(nowUs);
    auto& od = dictionary();
    const auto cw = static_cast<std::uint16_t>(od.get(kControlword, 0).value_or(0));
    stepPower(cw);
    stepMotion(cw, static_cast<double>(elapsedUs) / 1e6);
    motionTrace_.Step(lexium_ ? "LXM32 drive" : "CiA 402 drive", nodeId(), vel_ != 0, pos_);
    publish(cw);
    lastCw_ = cw;
}

void Cia402Drive::onLifeGuardingLost() {
    constexpr std::uint16_t kLifeGuardError = 0x8130;
    enterFault(kLifeGuardError, kLifeGuardError, {});
}

// Reached from the controlword write handler and from stepPower(), so a second call for the same
// pulse must do nothing. The first transition afterwards waits kTransitionUs.
void Cia402Drive::resetFault() {
    if (power_ != Power::Fault) return;
    power_ = Power::SwitchOnDisabled;
    dictionary().set(kErrorCode, 0, 0);
    modeError_ = false;
    transitionAt_ = now_ + kTransitionUs;
    onFaultReset();
}

// Makes at most one transition per call, then waits kTransitionUs. A constant 0x0F thus climbs
// from SwitchOnDisabled through ReadyToSwitchOn and SwitchedOn to OperationEnabled in three
// transitions, since leaving the first state needs only bits 1 and 2.
void Cia402Drive::stepPower(std::uint16_t cw) {
    if (power_ == Power::Fault) {
        if ((cw & 0x80) && !(lastCw_ & 0x80)) resetFault();
        return;
    }
    if (now_ < transitionAt_) return;
    const Power before = power_;
    const bool voltage = cw & 0x2, quickStopOff = cw & 0x4;
    switch (power_) {
    case Power::NotReady: power_ = Power::SwitchOnDisabled; break;
    case Power::SwitchOnDisabled:
        if (!powerRefused_ && voltage && quickStopOff) power_ = Power::ReadyToSwitchOn;
        break;
    case Power::ReadyToSwitchOn:
        if (!voltage || !quickStopOff) power_ = Power::SwitchOnDisabled;
        else if ((cw & 0x7) == 0x7) power_ = Power::SwitchedOn;
        break;
    case Power::SwitchedOn:
        if (!voltage || !quickStopOff) power_ = Power::SwitchOnDisabled;
        else if ((cw & 0xF) == 0xF) power_ = Power::OperationEnabled;
        else if ((cw & 0x7) == 0x6) power_ = Power::ReadyToSwitchOn;
        break;
    case Power::OperationEnabled:
        if (!voltage) power_ = Power::SwitchOnDisabled;
        else if (!quickStopOff) power_ = Power::QuickStopActive;
        else if ((cw & 0xF) == 0x7) power_ = Power::SwitchedOn;
        else if ((cw & 0x7) == 0x6) power_ = Power::ReadyToSwitchOn;
        break;
    case Power::QuickStopActive:
        // The way back into operation waits until stepMotion() has braked the axis to a stand;
        // dropping the voltage bit does not wait for that.
        if (!voltage) power_ = Power::SwitchOnDisabled;
        else if (quickStopOff && vel_ == 0) power_ = Power::OperationEnabled;
        break;
    case Power::Fault: break;
    }
    if (power_ != before) {
        transitionAt_ = now_ + kTransitionUs;
        // Without power the speed drops to 0 at once. Quick stop is excepted because its braking
        // still needs vel_. targetReached_ is left alone, so a move cut off here is not reported
        // as reached.
        if (power_ != Power::OperationEnabled && power_ != Power::QuickStopActive) {
            moving_ = homing_ = false;
            vel_ = torque_ = 0;
            modeEnded_ = true;
        }
    }
}

void Cia402Drive::rampVelocity(double target, double acc, double dec, double dt) {
    if (stalled_) {
        vel_ = 0;
        return;
    }
    // Acceleration applies when the speed grows in its own direction, deceleration when it shrinks
    // or reverses. From 50 towards -100 with a deceleration of 200 and a step of 0.1 s the rate is
    // 20 and the speed becomes 30. A rate of 0 jumps straight to the target.
    const double rate = (std::fabs(target) > std::fabs(vel_) && target * vel_ >= 0 ? acc : dec) * dt;
    if (rate <= 0 || std::fabs(target - vel_) <= rate) vel_ = target;
    else vel_ += target > vel_ ? rate : -rate;
    pos_ += vel_ * dt;
}

void Cia402Drive::moveTowards(double target, double speed, double acc, double dec, double dt) {
    if (stalled_) {
        vel_ = 0;
        return;
    }
    const double distance = target - pos_;
    if (std::fabs(distance) < 0.5) {
        pos_ = target;
        vel_ = 0;
        return;
    }
    const double direction = distance > 0 ? 1.0 : -1.0;
    // The speed from which the axis can still stop at the target.
    const double reachable = dec > 0 ? std::sqrt(2 * dec * std::fabs(distance)) : speed;
    // The braking curve caps the speed: at deceleration 100 and distance 50 the cap is sqrt(2 *
    // 100 * 50) = 100, however high the profile speed. The floor of 1 unit per second keeps the
    // axis from creeping ever slower and not arriving.
    const double wanted = direction * std::max(std::min(speed, reachable), 1.0);
    const double rate = (std::fabs(wanted) > std::fabs(vel_) && wanted * vel_ >= 0 ? acc : dec) * dt;
    if (rate <= 0 || std::fabs(wanted - vel_) <= rate) vel_ = wanted;
    else vel_ += wanted > vel_ ? rate : -rate;
    const double stepDistance = vel_ * dt;
    // True only when the step goes towards the target and would reach or pass it; pos_ then gets
    // the exact target, which the caller compares with. An axis still moving away, after a new
    // target behind it, gives a negative product and goes on braking.
    if (stepDistance * direction >= std::fabs(distance)) {
        pos_ = target;
        vel_ = 0;
    } else {
        pos_ += stepDistance;
    }
}

// The operating modes the drive model runs: profile position, profile velocity, profile torque and homing.
namespace {
constexpr std::int8_t kModeProfilePosition = 1, kModeProfileVelocity = 3, kModeProfileTorque = 4, kModeHoming = 6;
}  // namespace

void Cia402Drive::traceEnd() const {
    if (traceMoves())
        std::fprintf(stderr, "%s drive node %d: move ended at %.0f\n", lexium_ ? "LXM32" : "CiA 402", nodeId(), pos_);
}

double Cia402Drive::signedObjectValue(std::uint16_t index, std::uint8_t sub) {
    return static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(objectValue(index, sub))));
}

std::uint64_t Cia402Drive::objectValue(std::uint16_t index, std::uint8_t sub) {
    return dictionary().get(index, sub).value_or(0);
}

void Cia402Drive::stepMotion(std::uint16_t cw, double dt) {
    auto& od = dictionary();
    const auto requested = static_cast<std::int8_t>(objectValue(kMode));
    auto display = static_cast<std::int8_t>(objectValue(kModeDisplay));
    if (requested != display && !modeStuck_) {
        // Here 0 means no change is pending. The first step that sees a new mode starts the delay,
        // and the display follows once kModeChangeUs has passed, also with the power off.
        if (!modeChangeAt_) modeChangeAt_ = now_ + kModeChangeUs;
        if (now_ >= modeChangeAt_) {
            modeChangeAt_ = 0;
            display = requested;
            od.set(kModeDisplay, 0, static_cast<std::uint8_t>(display));
            moving_ = homing_ = setpointAck_ = modeError_ = false;
            targetReached_ = modeEnded_ = true;
        }
    }
    const double rf = rampFactor();
    const Ramp ramp{static_cast<double>(objectValue(kAcceleration)) * rf,
                    static_cast<double>(objectValue(kDeceleration)) * rf};
    const bool enabled = power_ == Power::OperationEnabled;
    const bool halt = (cw & 0x100) && !haltIgnored_;
    halted_ = enabled && halt;

    if (power_ == Power::QuickStopActive) {
        // A quick stop interrupts a homing: it does not go on once the quick stop is released.
        homing_ = settingHome_ = false;
        // Ramping to 0 uses only the deceleration argument, here twice the configured one.
        rampVelocity(0, ramp.dec, ramp.dec * 2, dt);
        if (vel_ == 0) {
            modeEnded_ = true;
            // A quick stop aborts the motion task: back in operation the drive waits for a new set-point.
            homing_ = false;
            if (moving_) {
                moving_ = false;
                targetReached_ = true;
                traceEnd();
            }
        }
        return;
    }
    if (!enabled) return;

    switch (display) {
    case kModeProfilePosition: stepProfilePosition(cw, ramp, dt); break;
    case kModeProfileVelocity: stepProfileVelocity(halt, ramp, dt); break;
    case kModeProfileTorque: stepProfileTorque(halt, dt); break;
    case kModeHoming: stepHoming(cw, halt, ramp, dt); break;
    default: break;
    }
    if (vel_ != 0 && traceMoves() && now_ - positionTracedAt_ >= kPositionTraceUs) {
        positionTracedAt_ = now_;
        std::fprintf(stderr, "%s drive node %d: moving at %.0f\n", lexium_ ? "LXM32" : "CiA 402", nodeId(), pos_);
    }
}

// A start of a mode whose start the test set to fail: the drive reports the mode error instead.
bool Cia402Drive::startFails() {
    if (!modeErrorOnStart_) return false;
    // Used up by one start, so the next one runs normally.
    modeErrorOnStart_ = false;
    modeError_ = true;
    return true;
}

void Cia402Drive::stepProfilePosition(std::uint16_t cw, const Ramp& ramp, double dt) {
    // A start needs bit 4 to rise between two steps. Holding it high from before operation was
    // enabled starts nothing.
    const bool newSetpoint = (cw & 0x10) && !(lastCw_ & 0x10);
    if (newSetpoint) {
        if (startFails()) return;
        const double t = signedObjectValue(kTargetPosition);
        // Bit 6 makes the target relative: to the old target during a move, else to the present
        // position. With +500 ordered at 400 on the way to 1000, the new target is 1500; at rest
        // at 400 it is 900. It replaces the old target at once.
        target_ = (cw & 0x40) ? (moving_ ? target_ : pos_) + t : t;
        setpointAck_ = true;
        moving_ = true;
        targetReached_ = false;
        modeEnded_ = false;
    }
    // The other half of the handshake: the acknowledge, bit 12 of the statusword in this mode,
    // falls when the controller takes bit 4 back.
    if (!(cw & 0x10)) setpointAck_ = false;
    const bool wasMoving = moving_;
    if (cw & 0x100) {
        rampVelocity(0, ramp.acc, ramp.dec, dt);
        if (vel_ == 0) {
            moving_ = false;
            targetReached_ = modeEnded_ = true;
        }
    } else if (moving_) {
        const double speed = static_cast<double>(objectValue(kProfileVelocity)) * velocityFactor();
        moveTowards(target_, speed, ramp.acc, ramp.dec, dt);
        if (pos_ == target_ && vel_ == 0) {
            moving_ = false;
            targetReached_ = modeEnded_ = true;
        }
    }
    if (wasMoving && !moving_) traceEnd();

}

void Cia402Drive::stepProfileVelocity(bool halt, const Ramp& ramp, double dt) {
    const double target = halt ? 0 : signedObjectValue(kTargetVelocity) * velocityFactor();
    rampVelocity(target, ramp.acc, ramp.dec, dt);
    // Exact comparison works because rampVelocity() assigns the target itself on the last step. A
    // stalled axis thus reaches only a target of 0.
    targetReached_ = vel_ == target;
    modeEnded_ = halt && vel_ == 0;
}

void Cia402Drive::stepProfileTorque(bool halt, double dt) {
    const double target = halt ? 0 : static_cast<double>(static_cast<std::int16_t>(objectValue(kTargetTorque)));
    // The slope is per second: 10000 in a step of 1 ms allows a change of 10, so a torque of 100
    // takes ten steps. A slope of 0 leaves the torque where it is, unlike a zero rate in
    // rampVelocity().
    const double slope = static_cast<double>(objectValue(kTorqueSlope)) * dt;
    if (std::fabs(target - torque_) <= slope) torque_ = target;
    else torque_ += target > torque_ ? slope : -slope;
    // The motor runs free at a speed that follows the torque: 100 velocity units per 0.1 %.
    vel_ = stalled_ ? 0 : torque_ * 100.0 * velocityFactor();
    pos_ += vel_ * dt;
    targetReached_ = torque_ == target;
    modeEnded_ = halt && torque_ == 0;
}

// A rising bit 4 starts one of three runs: method 35 with a delay, method 35 at once, or another
// method as a timed movement. The two that take time clear homed_ at the start and set it only on
// success.
void Cia402Drive::stepHoming(std::uint16_t cw, bool halt, const Ramp& ramp, double dt) {
    const bool newSetpoint = (cw & 0x10) && !(lastCw_ & 0x10);
    if (newSetpoint) {
        if (startFails()) return;
        modeError_ = false;  // a new homing forgets how the last one ended
        if (objectValue(kHomingMethod) == 35 && settingHomeUs() > 0) {
            // Position setting that takes the drive a moment: bit 10 clear until it is done.
            homing_ = settingHome_ = true;
            homed_ = false;
            homingEndsAt_ = now_ + settingHomeUs();
            targetReached_ = modeEnded_ = false;
        } else if (objectValue(kHomingMethod) == 35) {
            // Position setting: the present position becomes the home value at once.
            pos_ = settingHomePosition();
            homed_ = true;
            targetReached_ = modeEnded_ = true;
        } else {
            homing_ = true;
            homed_ = settingHome_ = false;
            homingEndsAt_ = now_ + homingUs_;
            targetReached_ = modeEnded_ = false;
        }
    }
    if (homing_ && halt) {
        // Interrupted: the axis stops with its deceleration, and the run leaves no reference.
        rampVelocity(0, ramp.dec, ramp.dec, dt);
        if (vel_ == 0) {
            homing_ = settingHome_ = false;
            targetReached_ = modeEnded_ = true;
        }
        return;
    }
    if (homing_ && settingHome_) {
        if (now_ >= homingEndsAt_) {
            homing_ = settingHome_ = false;
            homed_ = true;
            vel_ = 0;
            pos_ = settingHomePosition();
            targetReached_ = modeEnded_ = true;
        }
        return;
    }
    // While stalled the run neither moves nor ends. Its end time does not shift, so it may end on
    // the first step after the stall is released.
    if (!homing_ || stalled_) return;
    // No switch is modelled: the axis runs in the negative direction for the whole homing time,
    // and a found reference sets the position to 0 wherever it stopped.
    vel_ = -static_cast<double>(objectValue(kHomingSpeeds, 1)) * velocityFactor();
    pos_ += vel_ * dt;
    if (now_ >= homingEndsAt_) {
        homing_ = false;
        vel_ = 0;
        targetReached_ = modeEnded_ = true;
        if (homingEnd_ == HomingEnd::Found) {
            homed_ = true;
            pos_ = 0;
        }
        modeError_ = homingEnd_ == HomingEnd::Error;
    }
}

// Bit 12 depends on the mode: set-point acknowledged in 1, standstill in 3, homing attained in 6.
// Homed at rest in mode 6 with operation enabled gives 0x0237 plus 0x0400, 0x1000, 0x4000 and
// 0x8000, which is 0xD637 before personalStatus() has its say.
void Cia402Drive::publish(std::uint16_t cw) {
    auto& od = dictionary();
    const int display = static_cast<std::int8_t>(od.get(kModeDisplay, 0).value_or(0));
    std::uint16_t sw = powerBits(power_) | 0x0200;
    if (lexium_ && od.get(0x301C, 0x0C).value_or(0)) sw |= 0x0080;
    if (halted_) sw |= 0x0100;
    if (targetReached_) sw |= 0x0400;
    bool bit12 = false;
    if (display == 1) bit12 = setpointAck_;
    else if (display == 3) bit12 = vel_ == 0;
    else if (display == 6) bit12 = homed_ && !homing_;
    if (bit12) sw |= 0x1000;
    if (modeError_) sw |= 0x2000;
    if (modeEnded_) sw |= 0x4000;
    if (homed_) sw |= 0x8000;
    sw = personalStatus(sw);
    // The position objects refresh at the drive's sampling rate, and with every new status, so that the event
    // PDO that carries a status carries the position that goes with it.
    const auto oldSw = static_cast<std::uint16_t>(od.get(kStatusword, 0).value_or(0));
    // The last condition covers a clock that reads earlier than the last refresh, which would
    // otherwise hold the position back until it caught up.
    if (sw != oldSw || now_ - positionAt_ >= kPositionRefreshUs || now_ < positionAt_) {
        positionAt_ = now_;
    } else {
        setValue(kStatusword, 0, sw);
        return;
    }
    // Everything first, the statusword last: one event PDO carries the whole new state.
    od.set(kPosition, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(pos_))));
    const auto velocity = static_cast<std::int32_t>(std::lround(vel_ / velocityFactor()));
    od.set(kVelocity, 0, static_cast<std::uint32_t>(velocity));
    if (lexium_) {
        std::uint64_t regs = 0;
        const auto p = static_cast<std::int32_t>(std::lround(pos_));
        // Each register compares only while its control entry is 1; the default 2 leaves its bit
        // clear. With thresholds of 1000 and 2000 and both on, position 1500 sets both bits and
        // 2500 only bit 0.
        if (od.get(0x300B, 0x0C).value_or(2) == 1 &&
            p >= static_cast<std::int32_t>(static_cast<std::uint32_t>(od.get(0x300B, 0x08).value_or(0))))
            regs |= 1;
        if (od.get(0x300B, 0x0D).value_or(2) == 1 &&
            p <= static_cast<std::int32_t>(static_cast<std::uint32_t>(od.get(0x300B, 0x0A).value_or(0))))
            regs |= 2;
        od.set(0x300B, 0x01, regs);
    }
    setValue(kStatusword, 0, sw);
    (void)cw;
}

}  // namespace qv::sim
