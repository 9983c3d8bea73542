/*
 * Simulates a motor axis board, as wiper or carriage, that turns command bits into timed motions
 * and reports them in a status word. Commands arrive in the object dictionary; onStep finds their
 * edges, starts at most one motion, advances the position by the elapsed time and publishes
 * status, encoder and inputs. A motion passes through a start delay, the movement and a stop
 * delay, tracked by motion_, running_, stopping_ and motionAt_. The setters and fault methods
 * change the same state between steps, and most take the mutex to do so.
 */
#include "sim/devices/vzb_motion_board.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {

constexpr std::uint16_t kCmdRelative = 1u << 0, kCmdAbsolute = 1u << 1, kCmdStartJog = 1u << 2,
                        kCmdStopJog = 1u << 3, kCmdHome = 1u << 4, kCmdRun = 1u << 6, kCmdReset = 1u << 7,
                        kCmdAbort = 1u << 8, kCmdSetEncoder = 1u << 10;
constexpr std::uint16_t kReverse = 0x8000;
constexpr double kDefaultHomeSpeed = 1000;
constexpr std::uint8_t kErrorHomeNotExecuted = 21;
constexpr int kDefaultVersion[] = {106, 105};  // wiper, carriage

// QV_SIM_TRACE_OUTPUTS set: every change of a carriage board's outputs (its ink valves) is told on standard
// error, so that a test of the whole machine sees what the controller switched from outside it.
bool traceOutputs() {
    // Looked up once per process, so changing the variable after the first step of a carriage
    // board has no effect.
    static const bool on = std::getenv("QV_SIM_TRACE_OUTPUTS") != nullptr;
    return on;
}

const char* deviceName(VzbMotionBoard::Kind k) {
    return k == VzbMotionBoard::Kind::Wiper ? "VZ196 Motor Axis" : "VZ183 Carriage";
}

std::string versionText(int version) {
    char text[8];
    // Version 106 becomes "0106". The modulo keeps the text to four digits for larger numbers.
    std::snprintf(text, sizeof text, "%04d", version % 10000);
    return text;
}

ObjectDictionary motionBoardDictionary(VzbMotionBoard::Kind kind, std::uint8_t nodeId, int version) {
    std::string error;
    auto od = ObjectDictionary::parse(VzbMotionBoard::description(kind, version), nodeId, &error);
    if (!od) throw std::logic_error("VZB board dictionary: " + error);
    return std::move(*od);
}

}  // namespace

std::string VzbMotionBoard::description(Kind kind, int version) {
    using odtext::map;
    std::string s = odtext::identity(0x00000000, deviceName(kind));
    s += "0x100A 0 str ro \"" + versionText(version) + "\"\n";
    s += odtext::pdo(false, 1, 0x180, 0xFF, {map(kStatus, 1, 16), map(kStatus, 2, 8), map(kStatus, 3, 8),
                                             map(kStatus, 4, 32)});
    s += odtext::pdo(false, 2, 0x280, 0xFF, {map(kInputs, 1, 32), map(kInputs, 2, 8), map(kInputs, 3, 8),
                                             map(kInputs, 4, 16)});
    s += odtext::pdo(false, 3, 0, 0xFF, {});
    s += odtext::pdo(true, 1, 0x200, 0xFF, {map(kCommand, 1, 16), map(kCommand, 2, 16), map(kCommand, 3, 32)});
    s += odtext::pdo(true, 2, 0x300, 0xFF, {map(kOutputs, 1, 16)});
    s += R"(0x2100 0 u8 ro 4
0x2100 1 u16 ro 0
0x2100 2 u8 ro 0
0x2100 3 u8 ro 0
0x2100 4 i32 ro 0
0x2101 0 u8 ro 4
0x2101 1 u32 ro 0
0x2101 2 u8 ro 0
0x2101 3 u8 ro 0
0x2101 4 u16 ro 0
0x2200 0 u8 ro 3
0x2200 1 u16 rw 0
0x2200 2 u16 rw 0
0x2200 3 i32 rw 0
0x2201 0 u8 ro 1
0x2201 1 u16 rw 0
0x2011 0 u8 ro 16
0x2011 16 u16 rw 0
0x2071 0 u8 ro 42
)";
    for (int sub = 1; sub <= 42; ++sub) {
        // Sub 26 gets no entry although the highest sub is 42, so the numbering has a hole that a
        // loop over the object must expect.
        if (sub == 26) continue;
        const char* type = "u16";
        if (sub == 11 || sub == 16) type = "u32";
        if (sub == 17 || sub == 18 || (sub >= 19 && sub <= 21)) type = "i32";
        if (sub == 28 || sub == 40) type = "u8";
        s += "0x2071 " + std::to_string(sub) + " " + type + " rw 0\n";
    }
    return s;
}

// Version 0 means the default for the kind: the comparison gives index 0 for the wiper and 1 for
// the carriage. The same choice is made twice because the dictionary text and version_ must agree.
VzbMotionBoard::VzbMotionBoard(Kind kind, std::uint8_t nodeId, int version)
    : DeviceModel(motionBoardDictionary(kind, nodeId, version ? version : kDefaultVersion[kind == Kind::Carriage]), nodeId),
      kind_(kind),
      version_(version ? version : kDefaultVersion[kind == Kind::Carriage]) {
    nameBit("execute", kStatus, 1, 0);
    nameBit("error", kStatus, 1, 2);
    nameBit("refdone", kStatus, 1, 12);
}

void VzbMotionBoard::setVersion(int version) {
    std::lock_guard lock(mutex());
    // The number and the text change together: onStep picks the ready input from the number, while
    // the host reads the text.
    version_ = version;
    std::string text = versionText(version);
    setBytes(0x100A, 0, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void VzbMotionBoard::setDeviceName(const std::string& name) {
    setBytes(0x1008, 0, std::vector<std::uint8_t>(name.begin(), name.end()));
}

std::int32_t VzbMotionBoard::position() const {
    std::lock_guard lock(mutex());
    return static_cast<std::int32_t>(std::lround(position_));
}

void VzbMotionBoard::setPosition(std::int32_t counts) {
    std::lock_guard lock(mutex());
    // The encoder object is written at once instead of waiting for its refresh. A motion under way
    // goes on from the new position toward its old target.
    position_ = counts;
    setValue(kStatus, 4, static_cast<std::uint32_t>(counts));
}

std::uint16_t VzbMotionBoard::command() const { return static_cast<std::uint16_t>(value(kCommand, 1).value_or(0)); }
std::uint16_t VzbMotionBoard::statusWord() const { return static_cast<std::uint16_t>(value(kStatus, 1).value_or(0)); }
std::uint16_t VzbMotionBoard::outputs() const { return static_cast<std::uint16_t>(value(kOutputs, 1).value_or(0)); }

void VzbMotionBoard::setLevelInputs(std::uint16_t bits) {
    std::lock_guard lock(mutex());
    std::uint64_t in = value(kInputs, 1).value_or(0);
    // Only the low 16 bits are replaced. The home, ready and auxiliary bits are worked out again
    // by onStep, whatever was set here.
    setValue(kInputs, 1, (in & ~0xFFFFull) | bits);
}

void VzbMotionBoard::setEnvironment(std::uint8_t temperature, std::uint8_t humidity, std::uint16_t ptc) {
    std::lock_guard lock(mutex());
    dictionary().set(kInputs, 2, temperature);
    dictionary().set(kInputs, 3, humidity);
    setValue(kInputs, 4, ptc);
}

void VzbMotionBoard::setStatusBits(std::uint16_t bits, bool on) {
    // Reading and writing are separate calls with no lock here; setSto holds the mutex around
    // both.
    std::uint64_t s = value(kStatus, 1).value_or(0);
    setValue(kStatus, 1, on ? (s | bits) : (s & ~std::uint64_t{bits}));
}

void VzbMotionBoard::boardError(std::uint8_t code, std::uint8_t parameter) {
    std::lock_guard lock(mutex());
    // The motion stops; error code, parameter and status leave in one PDO.
    motion_ = Motion::None;
    running_ = stopping_ = aborted_ = false;
    velocity_ = 0;
    dictionary().set(kStatus, 2, code);
    dictionary().set(kStatus, 3, parameter);
    // With the error bit set, onStep starts no motion until the host's reset has been held long
    // enough.
    setValue(kStatus, 1, (statusWord() & ~kExecute) | kErrorBit);
}

void VzbMotionBoard::onLifeGuardingLost() {
    // Motion ends without an error code. The status word isn't touched here; the next step clears
    // "Execute" because running_ is false. The position is kept.
    motion_ = Motion::None;
    running_ = stopping_ = aborted_ = false;
    velocity_ = 0;
}

void VzbMotionBoard::setSto(bool on) {
    std::lock_guard lock(mutex());
    // onStep takes the ready input away for as long as this bit is set.
    setStatusBits(kEmergency, on);
}

void VzbMotionBoard::setDriveEnabled(bool enabled) {
    std::lock_guard lock(mutex());
    driveEnabled_ = enabled;
}

// Works in a fixed order: command edges, error reset, start of a motion, progress of the motion,
// then publishing. The status is edited in a local copy and written back at the end, so a motion
// can start and move on within one step.
void VzbMotionBoard::onStep(std::int64_t now, std::int64_t elapsedUs) {
    // Everything a step changes goes out in one PDO each: the entries are set quietly and the status word,
    // set last through the model (stuck bits hold), sends what changed.
    auto& od = dictionary();
    if (kind_ == Kind::Carriage && traceOutputs()) {
        const auto outputs = static_cast<std::uint16_t>(od.get(kOutputs, 1).value_or(0));
        if (outputs != tracedOutputs_) {
            std::fprintf(stderr, "VZB183 node %d: outputs 0x%04x\n", nodeId(), outputs);
            tracedOutputs_ = outputs;
        }
    }
    const std::uint16_t cmd = command();
    const std::uint16_t speedWord = static_cast<std::uint16_t>(od.get(kCommand, 2).value_or(0));
    const std::int32_t requested = static_cast<std::int32_t>(od.get(kCommand, 3).value_or(0));
    // Motions start on a bit that was clear in the previous step. Going from 0x0040 to 0x0042
    // leaves 0x0002 here, an absolute move; holding 0x0042 starts nothing more.
    const std::uint16_t rising = cmd & ~lastCommand_;
    const std::uint16_t falling = ~cmd & lastCommand_;
    lastCommand_ = cmd;
    const double dt = static_cast<double>(elapsedUs) / 1e6;
    // The low 15 bits are the speed and bit 15 is the direction, which only a jog uses: 0x8064
    // jogs backwards at 100 times the scale.
    const double speed = (speedWord & 0x7FFF) * speedScale_;
    std::uint16_t status = statusWord();
    auto finish = [&] {
        motion_ = Motion::None;
        running_ = stopping_ = aborted_ = false;
        velocity_ = 0;
    };

    // The error stays until the host has asked for its reset for a while.
    if ((status & kErrorBit) && (cmd & kCmdReset)) {
        // A negative value means no reset is being timed. Releasing the bit early puts it back to
        // -1, so the full delay starts over.
        if (resetSince_ < 0) resetSince_ = now;
        if (now - resetSince_ >= kResetDelayUs) {
            od.set(kStatus, 2, 0);
            od.set(kStatus, 3, 0);
            status &= ~kErrorBit;
            resetSince_ = -1;
        }
    } else {
        resetSince_ = -1;
    }

    // An edge that arrives during a motion or an error isn't queued: lastCommand_ already holds
    // it, so the host must drop the bit and raise it again. If several bits rise together, home
    // wins over jog, jog over a move, and a move over setting the encoder.
    if (!(status & kErrorBit) && motion_ == Motion::None) {
        if (rising & kCmdHome) {
            motion_ = Motion::Home;
        } else if (rising & kCmdStartJog) {
            motion_ = Motion::Jog;
            velocity_ = (speedWord & kReverse) ? -speed : speed;
        } else if (rising & (kCmdRelative | kCmdAbsolute)) {
            // An absolute target has no meaning before homing, so it raises an error instead of
            // moving. A relative move needs no reference.
            if ((rising & kCmdAbsolute) && !(status & kRefDone)) {
                od.set(kStatus, 2, kErrorHomeNotExecuted);
                status |= kErrorBit;
            } else {
                motion_ = Motion::Move;
                // From position 500, a request of -200 gives target 300 if relative and -200 if
                // absolute. The sign of the speed comes from the target, not from the direction
                // bit.
                target_ = (rising & kCmdRelative) ? position_ + requested : requested;
                velocity_ = target_ >= position_ ? speed : -speed;
            }
        } else if (rising & kCmdSetEncoder) {
            // The position changes at once and without "Run". The motion lasts until the command
            // bit falls, so that the host sees "Execute" as its acknowledgement.
            motion_ = Motion::SetEncoder;
            position_ = requested;
            running_ = true;
        }
        if (motion_ != Motion::None && motion_ != Motion::SetEncoder) motionAt_ = now;
    }

    switch (motion_) {
    case Motion::None:
        break;
    case Motion::SetEncoder:
        if (falling & kCmdSetEncoder) finish();
        break;
    case Motion::Home:
    case Motion::Jog:
    case Motion::Move:
        // Without "Run" the motor has no power: whatever ran stops where it is.
        if (!(cmd & kCmdRun)) {
            finish();
            break;
        }
        if (rising & kCmdAbort) {
            // Aborted before it started: it never does; under way: it stops as at its end, without its result.
            if (!running_) {
                finish();
                break;
            }
            if (!stopping_) {
                stopping_ = aborted_ = true;
                motionAt_ = now;
            }
        }
        if (!running_) {
            // "Execute" stays low during this delay. Once it is over, the same step goes on to
            // move the axis.
            if (now - motionAt_ < kStartDelayUs) break;
            running_ = true;
        }
        if (stopping_) {
            // Home point, stop or target reached: "Execute" falls after the stop delay.
            if (now - motionAt_ >= stopDelayUs_) {
                // The reference counts only after the stop delay. An aborted homing leaves the bit
                // as it was before.
                if (motion_ == Motion::Home && !aborted_) status |= kRefDone;
                finish();
            }
            break;
        }
        if (motion_ == Motion::Home) {
            // A setting of 0 falls back to 1000 counts per second, to which the speed scale isn't
            // applied.
            double homeSpeed = static_cast<double>(od.get(kAxis, 12).value_or(0)) * speedScale_;
            if (homeSpeed <= 0) homeSpeed = kDefaultHomeSpeed;
            // Homing runs toward lower positions, whatever the direction bit says. Where the
            // switch is found becomes position 0.
            position_ -= homeSpeed * dt;
            if (homeSwitchRepeat_ > 0 ? homeSwitchActive(position_) : position_ <= homeSwitchAt_) {
                position_ = 0;
                stopping_ = true;
                motionAt_ = now;
            }
        } else if (motion_ == Motion::Jog) {
            position_ += velocity_ * dt;
            if (rising & kCmdStopJog) {
                stopping_ = true;
                motionAt_ = now;
            }
        } else {
            position_ += velocity_ * dt;
            // A step can overshoot, so the position is set back to the target. At 1000 counts per
            // second and 20 ms steps, a move from 0 to 50 passes 20 and 40, reaches 60 and ends at
            // 50.
            if ((velocity_ >= 0 && position_ >= target_) || (velocity_ < 0 && position_ <= target_)) {
                position_ = target_;
                stopping_ = true;
                motionAt_ = now;
            }
        }
        break;
    }

    motionTrace_.Step(kind_ == Kind::Wiper ? "VZB196" : "VZB183", nodeId(),
                      running_ && !stopping_ && motion_ != Motion::None && motion_ != Motion::SetEncoder, position_);
    status = running_ ? (status | kExecute) : (status & ~kExecute);
    // The encoder object is refreshed on a status change, at the first step, after the refresh
    // interval, or when the clock has gone backwards. In between it lags behind position_, which
    // keeps PDO traffic down during a motion.
    if (status != statusWord() || encoderAt_ < 0 || now - encoderAt_ >= kEncoderRefreshUs || now < encoderAt_) {
        od.set(kStatus, 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(position_))));
        encoderAt_ = now;
    }
    std::uint64_t in = od.get(kInputs, 1).value_or(0) & ~std::uint64_t{kHomeSwitch | kReady | kAuxIn};
    if (homeSwitchActive(position_)) in |= kHomeSwitch;
    // Carriage versions below 104, and 9999, report readiness on the auxiliary input; the others
    // use the ready bit. Both were cleared above, so at most one is set.
    const bool earlyReady = kind_ == Kind::Carriage && (version_ < 104 || version_ == 9999);
    // "Ready" is the drive's own state: a motor at rest without "Run" is still ready to move.
    if (driveEnabled_ && !(status & kEmergency)) in |= earlyReady ? kAuxIn : kReady;
    od.set(kInputs, 1, in);
    setValue(kStatus, 1, status);
}

bool VzbMotionBoard::homeSwitchActive(double position) const {
    const std::int64_t at = std::lround(position);
    if (homeSwitchRepeat_ <= 0) return at <= homeSwitchAt_;
    // The cam passes the switch once a turn, either way round: active within the home flag's width of every
    // multiple of the turn.
    const std::int64_t width = std::max<std::int64_t>(std::abs(homeSwitchAt_), 1);
    // The double modulo brings negative positions into the range from 0 to one turn. With a turn
    // of 1000 and the switch at -50, position -30 becomes 970 and is active, since 970 >= 950;
    // position 200 is not.
    const std::int64_t phase = ((at % homeSwitchRepeat_) + homeSwitchRepeat_) % homeSwitchRepeat_;
    return phase <= width || phase >= homeSwitchRepeat_ - width;
}

}  // namespace qv::sim
